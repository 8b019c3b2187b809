/*
 * Runs the decoder over a table of small streams and checks the events it hands to its sink.
 * Decode makes a fresh decoder, feeds the stream in pieces cut at given offsets and gathers
 * events, status and the open-event flag, so one table serves both the whole-stream test and the
 * one that tries many splits. The tests of the size bound and of a failing sink drive a decoder
 * directly, as they need a small bound or their own sink.
 */
#include "platform/sse.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::sse {
namespace {

// Events as "type|data" lines, for short expectations.
struct Decoded {
  std::vector<std::string> events;
  Status status;
  // Stays false when a piece fails, because Decode returns before it asks the decoder.
  bool in_event = false;
};

// Feeds `stream` in pieces cut at `cuts` (ascending offsets).
Decoded Decode(std::string_view stream, const std::vector<std::size_t>& cuts, std::size_t max = 1024) {
  Decoder decoder(max);
  Decoded out;
  auto sink = [&](const Event& e) {
    // Copies the event's text, since the decoder reuses one Event object for the next event.
    out.events.push_back(e.type + "|" + e.data);
    return Status();
  };
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    // The cuts must ascend: with a cut below `at`, the unsigned `cut - at` would wrap and the
    // piece would run to the end of the stream.
    if (out.status = decoder.Feed(stream.substr(at, cut - at), sink); !out.status.ok()) return out;
    at = cut;
  }
  // Feeds what follows the last cut: the whole stream when there are no cuts, and an empty piece
  // when the last cut is the stream's length.
  out.status = decoder.Feed(stream.substr(at), sink);
  out.in_event = decoder.InEvent();
  return out;
}

// One stream with the events it must give; the default of in_event suits streams that end between
// events.
struct Case {
  const char* name;
  std::string stream;
  std::vector<std::string> events;
  bool in_event = false;  // an event is still open at the end
};

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"one event", "data: hi\n\n", {"message|hi"}},
      {"named", "event: ping\ndata: {}\n\n", {"ping|{}"}},
      {"crlf", "event: a\r\ndata: x\r\n\r\ndata: y\r\n\r\n", {"a|x", "message|y"}},
      {"lone cr", "event: a\rdata: x\r\rdata: y\r\r", {"a|x", "message|y"}},
      {"mixed ends", "data: 1\r\n\ndata: 2\n\r\ndata: 3\r\r\n", {"message|1", "message|2", "message|3"}},
      {"multi-line data", "data: a\ndata:b\ndata:  c\ndata\n\n", {"message|a\nb\n c\n"}},
      {"only one space goes", "data:   x \n\n", {"message|  x "}},
      {"comments", ": keep-alive\n\n:x\ndata: z\n: mid\n\n", {"message|z"}},
      {"no data, no event", "event: lonely\n\ndata: after\n\n", {"message|after"}},
      {"empty data is an event", "data:\n\n", {"message|"}},
      {"id, retry and unknown fields", "id: 7\nretry: 10\nfoo: bar\ndata: d\n\n", {"message|d"}},
      {"name resets per event", "event: a\ndata: 1\n\ndata: 2\n\n", {"a|1", "message|2"}},
      {"colon in value", "data: {\"a\":\"b:c\"}\n\n", {"message|{\"a\":\"b:c\"}"}},
      {"byte-order mark", "\xEF\xBB\xBF" "data: bom\n\n", {"message|bom"}},
      {"open at the end", "data: done\n\ndata: cut", {"message|done"}, true},
      {"unfinished event", "event: x\ndata: y\n", {}, true},
  };
  return cases;
}

TEST(SseDecoder, DecodesEachCaseWhole) {
  for (const auto& c : Cases()) {
    Decoded got = Decode(c.stream, {});
    ASSERT_TRUE(got.status.ok()) << c.name << ": " << got.status.error().message();
    EXPECT_EQ(got.events, c.events) << c.name;
    EXPECT_EQ(got.in_event, c.in_event) << c.name;
  }
}

// The network splits a stream anywhere: in a field name, between "\r" and "\n", inside a byte-order
// mark. Every one and every pair of cut points gives the same events.
TEST(SseDecoder, GivesTheSameEventsForEverySplit) {
  for (const auto& c : Cases()) {
    // Both ends are included, so a cut at 0 or at the full length also feeds an empty piece, which
    // must change nothing.
    for (std::size_t i = 0; i <= c.stream.size(); ++i) {
      Decoded one = Decode(c.stream, {i});
      ASSERT_TRUE(one.status.ok()) << c.name << " cut at " << i;
      EXPECT_EQ(one.events, c.events) << c.name << " cut at " << i;
      EXPECT_EQ(one.in_event, c.in_event) << c.name << " cut at " << i;
      // Starting at `i` keeps the cuts ascending, and `j == i` puts an empty piece in the middle
      // of the stream.
      for (std::size_t j = i; j <= c.stream.size(); ++j) {
        EXPECT_EQ(Decode(c.stream, {i, j}).events, c.events) << c.name << " cut at " << i << ", " << j;
      }
    }
    std::vector<std::size_t> every_byte;
    // Runs from 1 to size - 1, so each piece is exactly one byte: the 7 bytes of "data:\n\n" get
    // cuts 1 to 6 and make 7 pieces.
    for (std::size_t i = 1; i < c.stream.size(); ++i) every_byte.push_back(i);
    EXPECT_EQ(Decode(c.stream, every_byte).events, c.events) << c.name << " byte by byte";
  }
}

// An event may hold at most the bound, counted over its name, its data lines and the line being
// read; an endless line or an endless event fails without growing past it, and stays failed.
TEST(SseDecoder, FailsAnEventPastItsBound) {
  constexpr std::size_t kMax = 64;
  struct Bound {
    const char* name;
    std::string stream;
    bool fails;
  };
  // The field name counts while its line is being read: "data:" is 5 bytes, so 59 letters fill the
  // bound of 64 exactly, while 64 letters make a line of 69 and fail.
  const Bound cases[] = {
      {"at the bound", "data:" + std::string(kMax - 5, 'a') + "\n\n", false},
      {"one line past", "data:" + std::string(kMax, 'a') + "\n\n", true},
      {"endless line", std::string(10 * kMax, 'x'), true},
      {"endless comment", ":" + std::string(10 * kMax, 'x'), true},
      {"many short lines", [] {
         std::string s;
         // Each line is only 8 characters, but 40 values of "ab" joined with "\n" come to 119
         // bytes, so the bound must cover the gathered data and not just the current line.
         for (int i = 0; i < 40; ++i) s += "data: ab\n";
         return s;
       }(), true},
      {"many bounded events", [] {
         std::string s;
         // Each line is 55 bytes and fits; the stream of 2280 bytes passes only if the count
         // starts again after each event.
         for (int i = 0; i < 40; ++i) s += "data:" + std::string(50, 'a') + "\n\n";
         return s;
       }(), false},
  };
  for (const auto& c : cases) {
    // Byte by byte, in sevens and whole: the verdict must not depend on how the bytes arrive.
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, c.stream.size()}) {
      Decoder decoder(kMax);
      Status st;
      // Stops at the first failure so that `st` still holds it for the checks below; substr
      // shortens the last piece when fewer bytes remain.
      for (std::size_t at = 0; at < c.stream.size() && st.ok(); at += piece) {
        st = decoder.Feed(std::string_view(c.stream).substr(at, piece), [](const Event&) { return Status(); });
      }
      EXPECT_EQ(!st.ok(), c.fails) << c.name << " in pieces of " << piece;
      if (c.fails) {
        EXPECT_TRUE(st.error().Is(kErrEventTooLarge)) << c.name;
        EXPECT_EQ(st.error().message(), "sse: event larger than 64 bytes");
        // This event is complete and would fit the bound by itself, so only the remembered failure
        // can refuse it.
        EXPECT_FALSE(decoder.Feed("data: later\n\n", [](const Event&) { return Status(); }).ok()) << c.name;
      }
    }
  }
}

TEST(SseDecoder, StopsAtTheFirstFailureOfItsSink) {
  Decoder decoder(1024);
  std::vector<std::string> seen;
  // All three events arrive in one Feed, so the failure on the second must stop the decoder in the
  // middle of its input; "2" is still seen because the sink records before it fails.
  Status st = decoder.Feed("data: 1\n\ndata: 2\n\ndata: 3\n\n", [&](const Event& e) {
    seen.push_back(e.data);
    return e.data == "2" ? Status(Error("bad event")) : Status();
  });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "bad event");
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "2"}));
}

}  // namespace
}  // namespace platform::sse
