// Model answers streamed in pieces: the event decoder and the candidate reader must give the same
// result wherever the network splits the bytes. Input: one byte choosing the cut, then the stream.

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/input.hpp"
#include "platform/sse.hpp"
#include "service/reply_stream.hpp"

namespace {

struct Outcome {
  std::vector<std::string> events;
  bool failed = false;
  std::vector<std::string> candidates;
  bool list = false;
};

Outcome Read(std::string_view text, std::size_t cut) {
  Outcome out;
  platform::sse::Decoder decoder(512);
  service::ReplyStream replies([&](const nlohmann::json& c) { out.candidates.push_back(c.dump()); });
  auto sink = [&](const platform::sse::Event& e) {
    out.events.push_back(e.type + '\n' + e.data);
    return platform::Status();
  };
  for (std::string_view piece : {text.substr(0, cut), text.substr(cut)}) {
    if (!out.failed) out.failed = !decoder.Feed(piece, sink).ok();
    replies.Feed(piece);
  }
  out.list = replies.Finish();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text = fuzz::AsText(data + 1, size - 1);
  Outcome whole = Read(text, text.size());
  Outcome split = Read(text, data[0] % (text.size() + 1));
  FUZZ_CHECK(whole.failed == split.failed);
  if (!whole.failed) FUZZ_CHECK(whole.events == split.events);
  FUZZ_CHECK(whole.candidates == split.candidates);
  FUZZ_CHECK(whole.list == split.list);
  return 0;
}
