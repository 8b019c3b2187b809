// HTTP/1.x requests as the server reads them from a connection: any bytes, arriving in pieces of any
// size (the first input byte picks it), and whatever follows a complete request read as the next one,
// as on a keep-alive connection.

#include <cstdint>
#include <string>

#include "fuzz/input.hpp"
#include "platform/http/request_reader.hpp"

namespace {

using platform::http::Request;
using platform::http::RequestLimits;
using platform::http::RequestReader;
using Step = RequestReader::Step;

// Small limits, so that the fuzzer reaches them.
constexpr RequestLimits kLimits{.header = 2048, .body = 2048};

// Reads one request the way a connection does: unused bytes stay in front of the next piece, and
// what the request leaves unread stays in `pending` for the next one.
Step ReadOne(std::string& pending, std::size_t piece, Request& request) {
  RequestReader reader(request, kLimits);
  std::string buffer;
  std::size_t sent = 0;
  for (;;) {
    std::size_t used = reader.Feed(buffer);
    FUZZ_CHECK(used <= buffer.size());
    buffer.erase(0, used);
    if (reader.step() == Step::kHeader) continue;
    if (reader.step() != Step::kMore) break;
    if (sent == pending.size()) {
      reader.FeedEnd();
      break;
    }
    std::size_t n = std::min(piece, pending.size() - sent);
    buffer.append(pending, sent, n);
    sent += n;
  }
  pending = buffer + pending.substr(sent);
  return reader.step();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t piece = 1 + data[0] % 16;
  std::string pending(fuzz::AsText(data + 1, size - 1));
  for (int request = 0; request < 4 && !pending.empty(); ++request) {
    Request r;
    std::size_t before = pending.size();
    Step step = ReadOne(pending, piece, r);
    FUZZ_CHECK(pending.size() <= before);
    if (step != Step::kDone) break;
    FUZZ_CHECK(r.body.size() <= kLimits.body);
    FUZZ_CHECK(!r.method.empty());
    if (pending.size() == before) break;
  }
  return 0;
}
