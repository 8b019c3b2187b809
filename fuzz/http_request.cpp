// HTTP/1.x requests as the server reads them from a connection: any bytes, and whatever follows a
// complete request read as the next one, as on a keep-alive connection.

#include <cstdint>
#include <string>

#include "fuzz/input.hpp"
#include "platform/http/request_reader.hpp"

namespace {

using platform::http::Request;
using platform::http::RequestLimits;
using platform::http::RequestReader;

// Small limits, so that the fuzzer reaches them.
constexpr RequestLimits kLimits{.header = 2048, .body = 2048};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes = fuzz::AsText(data, size);
  for (int request = 0; request < 4 && !bytes.empty(); ++request) {
    Request r;
    std::size_t used = 0;
    auto step = platform::http::ReadRequest(bytes, kLimits, r, &used);
    FUZZ_CHECK(used <= bytes.size());
    if (step != RequestReader::Step::kDone) break;
    FUZZ_CHECK(r.body.size() <= kLimits.body);
    FUZZ_CHECK(!r.method.empty());
    if (used == 0) break;
    bytes.remove_prefix(used);
  }
  return 0;
}
