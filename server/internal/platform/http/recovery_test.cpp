/*
 * Runs the recovery middleware around small handlers that throw, return normally or catch their
 * own exception, and checks what is left behind. RunChain does the shared work: it builds request
 * and response, captures standard error around the call and returns everything as an Outcome for
 * the test to inspect. The last two tests call the text helpers directly, with no exception
 * involved.
 */
#include "platform/http/recovery.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace platform::http {
namespace {

// Kept out of line so that the function has a stack frame of its own; inlined into the calling
// lambda, its name might not head the reported stack.
[[gnu::noinline]] void ExplodeForRecoveryTest() { throw std::runtime_error("boom"); }

struct Outcome {
  int status;
  std::string body;
  Headers headers;
  std::string stderr_text;
};

// An exception that got past the recoverer would leave this function before the Outcome is built,
// so each returned Outcome also shows that the exception was stopped.
Outcome RunChain(Handler inner, const std::vector<std::pair<std::string, std::string>>& request_headers = {}) {
  Handler h = Recoverer()(std::move(inner));
  Request r;
  r.method = "GET";
  r.path = "/x";
  for (const auto& [k, v] : request_headers) r.headers.Add(k, v);
  ResponseWriter w;
  w.header().Set("Vary", "Origin");  // set before the failure, like the CORS layer does
  ::testing::internal::CaptureStderr();
  h(w, r);
  std::string err = ::testing::internal::GetCapturedStderr();
  return {w.status(), w.body(), w.header(), err};
}

TEST(RecoveryTest, ExceptionBecomes500WithEmptyBodyAndAStackBlock) {
  Outcome out = RunChain([](ResponseWriter&, Request&) { ExplodeForRecoveryTest(); });
  EXPECT_EQ(out.status, 500);
  EXPECT_EQ(out.body, "");
  EXPECT_EQ(out.headers.Get("Vary"), "Origin");
  EXPECT_EQ(out.stderr_text.rfind("\n panic: boom\n \n -> ", 0), 0u) << out.stderr_text;
  // The marked frame is the function that threw, not the catch site.
  std::string first = out.stderr_text.substr(out.stderr_text.find(" -> "));
  // Keeps only the marked function line; the location follows on a second marked line.
  first = first.substr(0, first.find('\n'));
  EXPECT_NE(first.find("ExplodeForRecoveryTest"), std::string::npos) << out.stderr_text;
  EXPECT_NE(out.stderr_text.find("recovery_test.cpp:"), std::string::npos) << out.stderr_text;
}

TEST(RecoveryTest, NonStandardExceptionsAndUpgradeRequests) {
  // An int has no what(), so the panic text is the demangled name of the thrown type.
  Outcome thrown_int = RunChain([](ResponseWriter&, Request&) { throw 42; });
  EXPECT_EQ(thrown_int.status, 500);
  EXPECT_NE(thrown_int.stderr_text.find(" panic: int\n"), std::string::npos);

  Outcome upgrade = RunChain([](ResponseWriter&, Request&) { ExplodeForRecoveryTest(); }, {{"Connection", "Upgrade"}});
  // Status 0 means nothing was written: for an upgrade request the recoverer reports the panic but
  // leaves the response alone.
  EXPECT_EQ(upgrade.status, 0);
  // The header value is compared exactly, so lower-case "upgrade" does not count as an upgrade and
  // gets the 500.
  Outcome not_exact = RunChain([](ResponseWriter&, Request&) { ExplodeForRecoveryTest(); }, {{"Connection", "upgrade"}});
  EXPECT_EQ(not_exact.status, 500);
}

TEST(RecoveryTest, StatusAlreadyWrittenStays) {
  Outcome out = RunChain([](ResponseWriter& w, Request&) {
    // The recoverer still calls WriteHeader(500) after the throw; the first status has to win.
    w.WriteHeader(201);
    w.Write("partial");
    ExplodeForRecoveryTest();
  });
  EXPECT_EQ(out.status, 201);
  EXPECT_EQ(out.body, "partial");
}

TEST(RecoveryTest, NoFailureNoOutput) {
  Outcome out = RunChain([](ResponseWriter& w, Request&) {
    try {
      // The throw hook records this stack too, but printing happens only in the recoverer's own
      // catch block, which is not reached.
      ExplodeForRecoveryTest();  // handled inside: not a panic
    } catch (const std::exception&) {
    }
    w.WriteHeader(204);
  });
  EXPECT_EQ(out.status, 204);
  EXPECT_EQ(out.stderr_text, "");
}

TEST(RecoveryTest, DropArguments) {
  // Trailing qualifiers go first, then the last balanced pair of parentheses. Earlier pairs, as in
  // {lambda(int)#1}, stay, and so does a return type such as the void of f<int>.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ns::Foo::Bar(int, std::string const&) const", "ns::Foo::Bar"},
      {"ns::{lambda(int)#1}::operator()(int) const", "ns::{lambda(int)#1}::operator()"},
      {"start_thread", "start_thread"},
      {"void f<int>(int)", "void f<int>"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(DropArguments(in), want);
}

TEST(RecoveryTest, FormatPanicMarksTheFirstFrame) {
  std::string block = FormatPanic("bad", {{"a::Thrower", "/src/a.cpp:10"}, {"b::Caller", "/src/b.cpp:20"}}, false);
  EXPECT_EQ(block,
            "\n panic: bad\n \n"
            " -> a::Thrower\n ->   /src/a.cpp:10\n\n"
            "    b::Caller\n      /src/b.cpp:20\n");
}

}  // namespace
}  // namespace platform::http
