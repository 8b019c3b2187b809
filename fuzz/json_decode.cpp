// Request bodies as the handlers decode them: any bytes, every field kind, and the key matching,
// surrogate rewrite and UTF-8 repair they rely on.

#include <algorithm>
#include <cstdint>
#include <string>

#include "fuzz/input.hpp"
#include "platform/json/decode.hpp"
#include "platform/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body = fuzz::AsText(data, size);

  if (auto decoder = platform::json::ObjectDecoder::Parse(body); decoder.ok()) {
    std::string text;
    std::int64_t integer = 0;
    double number = 0;
    bool flag = false;
    platform::Uuid id;
    platform::Time at;
    auto& d = decoder.value();
    // Each key is read as every kind, so a value of any shape meets every reader.
    for (const char* key : {"name", "id", "count", "score", "enabled", "created_at"}) {
      d.String(key, text).Int(key, integer).Double(key, number).Bool(key, flag).Uuid(key, id).Time(key, at);
    }
  }

  // The surrogate rewrite keeps every offset and leaves nothing for a second pass.
  std::string rewritten = platform::json::ReplaceLoneSurrogateEscapes(body);
  FUZZ_CHECK(rewritten.size() == body.size());
  FUZZ_CHECK(platform::json::ReplaceLoneSurrogateEscapes(rewritten) == rewritten);

  std::string repaired = platform::text::ToValidUtf8(body);
  FUZZ_CHECK(platform::text::ToValidUtf8(repaired) == repaired);

  // Field names are ASCII; a key differing from one only in letter case names it.
  auto fields = fuzz::Fields(body, '\n', 2);
  platform::json::KeyMatches(fields[0], fields[1]);
  std::string field = platform::text::ToLower(fields[0]);
  bool ascii = std::all_of(field.begin(), field.end(), [](char c) { return c > 0; });
  if (ascii) FUZZ_CHECK(platform::json::KeyMatches(fields[0], field));
  return 0;
}
