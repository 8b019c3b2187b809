#pragma once
// Helpers shared by the fuzz targets: inputs are split into fields at a separator, so that seed
// files stay readable ("pattern\norigin") and the fuzzer can still grow each field.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string_view>
#include <vector>

namespace fuzz {

inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// `n` fields: the first n - 1 end at `separator`; the last holds the rest. Missing fields are empty.
inline std::vector<std::string_view> Fields(std::string_view input, char separator, std::size_t n) {
  std::vector<std::string_view> fields;
  while (fields.size() + 1 < n) {
    std::size_t at = input.find(separator);
    if (at == std::string_view::npos) break;
    fields.push_back(input.substr(0, at));
    input.remove_prefix(at + 1);
  }
  fields.push_back(input);
  fields.resize(n);
  return fields;
}

// A broken property: reported like a crash, so the fuzzer keeps the input.
#define FUZZ_CHECK(condition)                                                        \
  do {                                                                               \
    if (!(condition)) {                                                              \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                  \
    }                                                                                \
  } while (0)

}  // namespace fuzz
