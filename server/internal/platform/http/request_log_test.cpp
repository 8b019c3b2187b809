/*
 * Checks the text of the request line by building it straight from a sample request, without
 * running the middleware or writing to standard output. The cases cover the plain layout, the
 * choice of colours, and the escaping of bytes the client controls. The date prefix is absent
 * because the caller adds it.
 */
#include "platform/http/request_log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace platform::http {
namespace {

using namespace std::chrono_literals;

// Fixes host, protocol and client address, so the expected strings vary only with method, target
// and the values passed beside the request.
Request Sample(std::string method, std::string target) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.host = "localhost:8080";
  r.proto = "HTTP/1.1";
  r.remote_addr = "127.0.0.1:54321";
  return r;
}

TEST(RequestLogTest, LineWithoutColours) {
  struct Case {
    std::string method, target;
    int status;
    std::size_t bytes;
    std::chrono::nanoseconds elapsed;
    std::string want;
  };
  // Besides ordinary answers, these cover status 0 padded to 000 and durations in each unit style:
  // 900ns, 41.2µs, 1.5s and 2m30s.
  const std::vector<Case> cases = {
      {"GET", "/health", 200, 73, 41200ns,
       "\"GET http://localhost:8080/health HTTP/1.1\" from 127.0.0.1:54321 - 200 73B in 41.2µs"},
      {"GET", "/api/v1/tweets/search?q=a%20b&limit=5", 404, 19, 1500ms,
       "\"GET http://localhost:8080/api/v1/tweets/search?q=a%20b&limit=5 HTTP/1.1\" from 127.0.0.1:54321 - "
       "404 19B in 1.5s"},
      {"BREW", "/health", 0, 0, 900ns,
       "\"BREW http://localhost:8080/health HTTP/1.1\" from 127.0.0.1:54321 - 000 0B in 900ns"},
      {"POST", "/x", 500, 0, 150s,
       "\"POST http://localhost:8080/x HTTP/1.1\" from 127.0.0.1:54321 - 500 0B in 2m30s"},
  };
  for (const auto& c : cases) {
    std::string line;
    AppendRequestLogLine(line, Sample(c.method, c.target), c.status, c.bytes, c.elapsed, false);
    EXPECT_EQ(line, c.want);
  }
}

TEST(RequestLogTest, ColoursByStatusAndElapsedTime) {
  std::string line;
  AppendRequestLogLine(line, Sample("GET", "/health"), 200, 73, 2ms, true);
  // Compared byte for byte, so moving a space or quote across a colour boundary fails here even if
  // the line looks the same.
  EXPECT_EQ(line,
            "\033[36m\"\033[0m\033[35;1mGET \033[0m\033[36mhttp://localhost:8080/health HTTP/1.1\" \033[0m"
            "from 127.0.0.1:54321 - \033[32;1m200\033[0m\033[34;1m 73B\033[0m in \033[32m2ms\033[0m");

  struct Case {
    int status;
    std::chrono::nanoseconds elapsed;
    std::string status_code, time_code;
  };
  // Times sit on both sides of each limit: 499 ms is green (32) and 500 ms yellow (33), 4999 ms
  // yellow and 5 s red (31). Status 0 shares blue with 101.
  const std::vector<Case> cases = {
      {101, 1ms, "34;1", "32"},  {204, 499ms, "32;1", "32"}, {302, 500ms, "36;1", "33"},
      {404, 4999ms, "33;1", "33"}, {503, 5s, "31;1", "31"},  {0, 10s, "34;1", "31"},
  };
  for (const auto& c : cases) {
    std::string l;
    AppendRequestLogLine(l, Sample("GET", "/"), c.status, 0, c.elapsed, true);
    // The text before the escape ties each code to its field, since the same colour number may
    // occur elsewhere in the line.
    EXPECT_NE(l.find("- \033[" + c.status_code + "m"), std::string::npos) << l;
    EXPECT_NE(l.find(" in \033[" + c.time_code + "m"), std::string::npos) << l;
  }
}

// The client's bytes cannot end the line or set the terminal's colours; the line's own colours stay.
TEST(RequestLogTest, ClientValuesHaveTheirControlCharactersEscaped) {
  // Line feed, carriage return and tab come out as short escapes, while ESC and DEL become \x1b
  // and \x7f.
  Request r = Sample("GET", "/p\nq?x=\x1b[2J\x7f");
  r.host = "h\r\tost";
  std::string plain;
  AppendRequestLogLine(plain, r, 200, 1, 1ms, false);
  EXPECT_EQ(plain, "\"GET http://h\\r\\tost/p\\nq?x=\\x1b[2J\\x7f HTTP/1.1\" from 127.0.0.1:54321 - 200 1B in 1ms");
  std::string coloured;
  AppendRequestLogLine(coloured, r, 200, 1, 1ms, true);
  // The colour sequences around the address must stay real escape bytes while the client's own ESC
  // is spelled out.
  EXPECT_NE(coloured.find("\033[36mhttp://h\\r\\tost/p\\nq?x=\\x1b[2J\\x7f HTTP/1.1\" \033[0m"), std::string::npos)
      << coloured;
}

}  // namespace
}  // namespace platform::http
