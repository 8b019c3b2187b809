/*
 * Feeds whole requests to RequestReader in pieces of different sizes and expects the same step,
 * body and leftover bytes each time. FeedInPieces plays the connection: it keeps unused bytes at
 * the front of its buffer and signals the end of the stream once all input is sent. A second test
 * reads refusals and a plain HTTP/1.0 request.
 */
#include "platform/http/request_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::http {
namespace {

using Step = RequestReader::Step;

// Feeds `bytes` the way a connection does, `piece` bytes at a time: unused bytes stay in front
// of the next ones. Returns the step reached and the bytes left over for the next request.
Step FeedInPieces(std::string_view bytes, std::size_t piece, Request& request, std::string& rest) {
  RequestReader reader(request, RequestLimits{});
  std::string buffer;
  std::size_t sent = 0;
  for (;;) {
    // The first pass feeds an empty buffer, so the reader must stay at kMore until bytes arrive.
    std::size_t used = reader.Feed(buffer);
    buffer.erase(0, used);
    if (reader.step() != Step::kMore && reader.step() != Step::kHeader) break;
    // At kHeader nothing is appended: body bytes may already sit in the buffer behind the header,
    // so the same buffer is fed again first.
    if (reader.step() == Step::kMore) {
      if (sent == bytes.size()) {
        reader.FeedEnd();
        break;
      }
      // A `piece` of zero would append nothing and loop forever.
      std::size_t n = std::min(piece, bytes.size() - sent);
      buffer.append(bytes.substr(sent, n));
      sent += n;
    }
  }
  // Leftovers come from two places: bytes buffered but not used, and bytes never sent because the
  // reader finished early.
  rest = buffer + std::string(bytes.substr(sent));
  return reader.step();
}

TEST(RequestReader, ReadsTheSameRequestWhateverPiecesTheBytesComeIn) {
  struct Case {
    std::string name, bytes;
    Step step;
    std::string body, rest;
  };
  const std::string next = "GET /next HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::vector<Case> cases = {
      {"no body", "GET /a?b=c HTTP/1.1\r\nHost: x\r\n\r\n" + next, Step::kDone, "", next},
      {"length", "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello" + next, Step::kDone, "hello", next},
      {"chunked, any case", "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n" + next,
       Step::kDone, "hello", next},
      {"chunked, empty, with a trailer",
       "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: 1\r\n\r\n" + next, Step::kDone, "", next},
      {"chunked, empty", "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", Step::kDone, "", ""},
      {"refused coding: the body is left alone",
       "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n" + next, Step::kRefuse, "", next},
      {"cut in the header", "GET /a HTTP/1.1\r\nHost:", Step::kEnd, "", ""},
      {"cut in the body", "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhel", Step::kEnd, "hel", ""},
  };
  for (const auto& c : cases) {
    // One-byte pieces put a cut at every position, inside line ends and chunk sizes too; the last
    // size delivers everything at once.
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, c.bytes.size()}) {
      SCOPED_TRACE(c.name + ", pieces of " + std::to_string(piece));
      Request request;
      std::string rest;
      EXPECT_EQ(FeedInPieces(c.bytes, piece, request, rest), c.step);
      EXPECT_EQ(request.body, c.body);
      // A cut header stays unused in the buffer, so the leftovers of a kEnd case are not compared.
      if (c.step != Step::kEnd) {
        EXPECT_EQ(rest, c.rest);
      }
    }
  }
}

TEST(RequestReader, ReadRequestTellsWhatWasRefusedAndWhy) {
  Request request;
  std::string_view bytes = "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\nabc";
  EXPECT_EQ(ReadRequest(bytes, RequestLimits{}, request), Step::kRefuse);

  RequestReader reader(request, RequestLimits{});
  reader.Feed("POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n");
  EXPECT_EQ(reader.step(), Step::kRefuse);
  EXPECT_EQ(reader.refusal_status(), "501 Not Implemented");
  EXPECT_EQ(reader.refusal_body(), "Unsupported transfer encoding");

  Request parsed;
  std::size_t used = 0;
  // No Host line here, yet this HTTP/1.0 request is expected to reach kDone.
  std::string_view get = "GET /path?q=1 HTTP/1.0\r\n\r\n";
  EXPECT_EQ(ReadRequest(get, RequestLimits{}, parsed, &used), Step::kDone);
  EXPECT_EQ(used, get.size());
  EXPECT_EQ(parsed.path, "/path");
  EXPECT_EQ(parsed.raw_query, "q=1");
  EXPECT_EQ(parsed.proto, "HTTP/1.0");
}

}  // namespace
}  // namespace platform::http
