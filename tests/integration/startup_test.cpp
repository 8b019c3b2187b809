// Start-up, health, routing answers, logging destinations and exit statuses of the built server.

#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/test_db.hpp"

namespace {

using testsupport::Fetch;
using testsupport::FreePort;
using testsupport::ServerProcess;

// Reads the whole file in one go. A file that cannot be opened gives an empty string, not an
// error, so a check that some text is absent also passes for a missing file; the tests here pair
// such checks with one for text that must be present.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A TCP listener on `address`, port chosen by the system; the caller closes it.
int Listen(in_addr_t address, int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero-initialising leaves sin_port at 0, which asks the system to pick a free port.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The INADDR_* constants are in host byte order, hence the conversion.
  addr.sin_addr.s_addr = htonl(address);
  // Once listen succeeds, the kernel completes incoming connections by itself, so a client can
  // connect before anyone calls accept.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  // getsockname reads the buffer size from len and writes the address length back; the port the
  // system chose is known only after this call.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

TEST(Startup, ServesHealthWithOnlyTheDatabaseSet) {
  testing::TestDb db;
  int port = FreePort();
  ServerProcess server({.env = {{"DATABASE_URL", db.url()}, {"SERVER_PORT", std::to_string(port)}}});
  ASSERT_TRUE(server.WaitUntilServing(port)) << server.Stderr();

  auto health = Fetch(port, "GET", "/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->Header("Content-Type"), "application/json");
  EXPECT_EQ(health->body, R"({"code":200,"message":"ok","data":{"status":"healthy","version":"1.0.0"}})");
  // The same 73 bytes must show up as "73B" in the request log below, so a change to the body
  // means changing both.
  EXPECT_EQ(health->body.size(), 73u);

  // The log line may arrive after the client has its response, so the test waits for it. The
  // expected text stops at the colon because the client's port differs from run to run.
  EXPECT_TRUE(server.WaitForStdout("\"GET http://127.0.0.1:" + std::to_string(port) + "/health HTTP/1.1\" from 127.0.0.1:"));
  EXPECT_TRUE(server.WaitForStdout(" - 200 73B in "));
  // Taken after both waits, so the snapshot holds the request line as well as the start-up lines
  // printed before it.
  std::string out = server.Stdout();
  EXPECT_NE(out.find("Database connection established\n"), std::string::npos);
  EXPECT_NE(out.find("Server starting on :" + std::to_string(port) + "\n"), std::string::npos);
  // Without a mirror file the standard log stays on standard error.
  std::string err = server.Stderr();
  EXPECT_NE(err.find("No .env file found, relying on system environment variables"), std::string::npos);
  EXPECT_NE(err.find("Running database migrations..."), std::string::npos);
  EXPECT_NE(err.find("Database migrations applied successfully"), std::string::npos);
  EXPECT_EQ(out.find("Running database migrations..."), std::string::npos);
}

TEST(Startup, AnswersUnknownMethodsPathsAndPreflightsWithoutTheDatabase) {
  testing::TestDb db;
  int port = FreePort();
  ServerProcess server({.env = {{"DATABASE_URL", db.url()}, {"SERVER_PORT", std::to_string(port)}}});
  ASSERT_TRUE(server.WaitUntilServing(port)) << server.Stderr();

  testsupport::HttpClient client(port);
  auto head = client.Request("HEAD", "/health");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 405);
  // HEAD is not served by the GET route; the refusal names GET as the method that would work.
  EXPECT_EQ(head->HeaderValues("Allow"), std::vector<std::string>{"GET"});

  // A made-up method gets the same 405 as HEAD but without an Allow header, so the two refusals
  // are told apart.
  auto brew = client.Request("BREW", "/health");
  ASSERT_TRUE(brew);
  EXPECT_EQ(brew->status, 405);
  EXPECT_FALSE(brew->HasHeader("Allow"));
  EXPECT_EQ(brew->body, "");

  auto missing = client.Request("GET", "/api/v1/nothing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  // 18 characters and a newline make 19 bytes, the "404 19B" looked for in the log at the end.
  EXPECT_EQ(missing->body, "404 page not found\n");

  auto preflight = client.Request("OPTIONS", "/api/v1/ai/generate",
                                  {{"Origin", "https://app.example"},
                                   {"Access-Control-Request-Method", "POST"},
                                   {"Access-Control-Request-Headers", "authorization, content-type"}});
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->status, 200);
  EXPECT_EQ(preflight->Header("Access-Control-Allow-Origin"), "*");
  // The names were sent in lower case and come back with canonical capitals.
  EXPECT_EQ(preflight->Header("Access-Control-Allow-Headers"), "Authorization, Content-Type");
  // Pins only how many Vary values there are, not what they say.
  EXPECT_EQ(preflight->HeaderValues("Vary").size(), 3u);
  EXPECT_EQ(preflight->body, "");

  EXPECT_TRUE(server.WaitForStdout(" - 405 0B in "));
  EXPECT_TRUE(server.WaitForStdout(" - 404 19B in "));
}

TEST(Startup, MirrorsTheStandardLogToStdoutAndTheFile) {
  testing::TestDb db;
  int port = FreePort();
  testsupport::WorkDir dir;
  std::string log_path = dir.path() + "/app.log";
  {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the server opens it.
    std::ofstream(log_path) << "earlier line\n";
  }
  ServerProcess server({.env = {{"DATABASE_URL", db.url()},
                                {"SERVER_PORT", std::to_string(port)},
                                {"LOG_FILE_PATH", log_path}},
                        .work_dir = dir.path()});
  ASSERT_TRUE(server.WaitUntilServing(port)) << server.Stderr();
  ASSERT_TRUE(Fetch(port, "GET", "/health"));
  // Seeing the request line on stdout first gives weight to the later check that it is missing
  // from the file: it was written, just not there.
  ASSERT_TRUE(server.WaitForStdout(" - 200 73B in "));
  server.Signal(SIGTERM);
  // Reading the file and stdout only after the exit ensures that the last line, "Server stopped",
  // is included.
  ASSERT_EQ(server.WaitExit(), 0) << server.Stderr();

  std::string file = ReadFile(log_path);
  std::string out = server.Stdout();
  // rfind with position 0 can match only at the start, so this is a prefix test; a server that
  // truncated the file would fail it.
  EXPECT_EQ(file.rfind("earlier line\n", 0), 0u) << "the file is appended to";
  // Standard log lines: each must be in the file and on stdout, and no longer on stderr once a
  // mirror file is set.
  for (const char* line : {"Application logs are now being mirrored to: ", "Running database migrations...",
                           "Start shutdown... signal: terminated", "Server stopped"}) {
    EXPECT_NE(file.find(line), std::string::npos) << line;
    EXPECT_NE(out.find(line), std::string::npos) << line;
    EXPECT_EQ(server.Stderr().find(line), std::string::npos) << line;
  }
  // These lines are printed to stdout directly rather than through the standard log, so the mirror
  // must not pick them up.
  for (const char* line : {"Database connection established", "Server starting on", "/health HTTP/1.1"}) {
    EXPECT_EQ(file.find(line), std::string::npos) << line;
  }
}

TEST(Startup, ReadsDotenvWithoutOverridingTheEnvironment) {
  testing::TestDb db;
  int port = FreePort();
  testsupport::WorkDir dir;
  // The two settings test opposite things: DATABASE_URL exists only here, so the server starts
  // only if the file is read, while SERVER_PORT=1 clashes with the real environment and must lose,
  // or nothing would answer on the expected port.
  dir.WriteFile(".env", "DATABASE_URL=" + db.url() + "\nSERVER_PORT=1\n");
  ServerProcess server({.env = {{"SERVER_PORT", std::to_string(port)}}, .work_dir = dir.path()});
  ASSERT_TRUE(server.WaitUntilServing(port)) << server.Stderr();
  EXPECT_EQ(server.Stderr().find("No .env file found"), std::string::npos);
}

// A .env that cannot be parsed is named with its line, and none of it applies; one that can is applied
// with a warning for each expansion that gives nothing.
TEST(Startup, ReportsOperatorMistakesInDotenv) {
  testing::TestDb db;
  {
    testsupport::WorkDir dir;
    dir.WriteFile(".env", "# settings\nDATABASE_URL=" + db.url() + "\nSERVER_PORT 8080\n");
    ServerProcess server({.work_dir = dir.path()});
    EXPECT_EQ(server.WaitExit(), 1);
    std::string err = server.Stderr();
    EXPECT_NE(err.find(" .env:3: expected '=' after SERVER_PORT; ignoring the file\n"), std::string::npos) << err;
    EXPECT_NE(err.find("No .env file found, relying on system environment variables"), std::string::npos) << err;
    EXPECT_NE(err.find("DATABASE_URL environment variable is required"), std::string::npos) << err;
  }
  int port = FreePort();
  testsupport::WorkDir dir;
  // The file opens with a UTF-8 byte order mark, which must not become part of the first key. The
  // literal is split after it because a hex escape takes in every hex digit that follows, and the
  // D and A of DATABASE_URL are hex digits.
  dir.WriteFile(".env", "\xEF\xBB\xBF"
                        "DATABASE_URL=" + db.url() + "\nSERVER_PORT=" + std::to_string(port) +
                        "\nCORS_ORIGINS=https://$APP_HOST\n");
  ServerProcess server({.work_dir = dir.path()});
  ASSERT_TRUE(server.WaitUntilServing(port)) << server.Stderr();
  std::string err = server.Stderr();
  // CORS_ORIGINS is on the third line. Unlike the syntax error above, an unset variable only
  // warns, and the server still starts with the other values.
  EXPECT_NE(err.find(" .env:3: $APP_HOST expands to nothing: APP_HOST is not set\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("No .env file found"), std::string::npos) << err;
}

// What logrotate does: rename the file, then SIGHUP. The server keeps running and writes on into a
// new file at the configured path.
TEST(Startup, HangupReopensTheLogFile) {
  testing::TestDb db;
  int port = FreePort();
  testsupport::WorkDir dir;
  std::string log_path = dir.path() + "/app.log";
  ServerProcess server({.binary = SERVER_BINARY,  // the reduced edition has no log mirror
                        .env = {{"DATABASE_URL", db.url()},
                                {"SERVER_PORT", std::to_string(port)},
                                {"LOG_FILE_PATH", log_path}},
                        .work_dir = dir.path()});
  ASSERT_TRUE(server.WaitUntilServing(port)) << server.Stderr();
  // A rename does not affect a file that is already open: until it reopens, the server goes on
  // writing to what is now app.log.1.
  ASSERT_EQ(std::rename(log_path.c_str(), (log_path + ".1").c_str()), 0);
  server.Signal(SIGHUP);
  // SIGTERM must not be sent before the reopening is done, or "Server stopped" could land in the
  // renamed file.
  ASSERT_TRUE(server.WaitForStdout("Log file reopened after SIGHUP: " + log_path + "\n")) << server.Stdout();
  // The default action of SIGHUP ends a process, so an answer here shows that the signal was
  // handled.
  auto health = Fetch(port, "GET", "/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  server.Signal(SIGTERM);
  ASSERT_EQ(server.WaitExit(), 0) << server.Stderr();

  std::string rotated = ReadFile(log_path + ".1");
  std::string current = ReadFile(log_path);
  EXPECT_NE(rotated.find("Application logs are now being mirrored to: "), std::string::npos) << rotated;
  EXPECT_EQ(rotated.find("Server stopped"), std::string::npos) << rotated;
  EXPECT_NE(current.find("Log file reopened after SIGHUP: " + log_path + "\n"), std::string::npos) << current;
  EXPECT_NE(current.find("Server stopped\n"), std::string::npos) << current;
}

// Whatever a client puts in its request, each request stays one line of the request log and no
// control character of it reaches a terminal: the parser refuses most of them (unlogged 400s), an
// escaped newline is logged as sent, and what passes the parser (a tab in Host) is escaped.
TEST(Startup, TheRequestLogEscapesControlCharacters) {
  testing::TestDb db;
  int port = FreePort();
  ServerProcess server({.env = {{"DATABASE_URL", db.url()}, {"SERVER_PORT", std::to_string(port)}}});
  ASSERT_TRUE(server.WaitUntilServing(port)) << server.Stderr();
  const std::string requests[] = {
      "GET /health%0A2026/01/01%2000:00:00%20forged HTTP/1.1\r\nHost: a\r\n\r\n",
      "GET /health%0D%0A%1B[2J HTTP/1.1\r\nHost: a\r\n\r\n",
      "GET /health\x1b[2J HTTP/1.1\r\nHost: a\r\n\r\n",
      "GET /health\x7f HTTP/1.1\r\nHost: a\r\n\r\n",
      "GET /health HTTP/1.1\r\nHost: a\x1b]0;owned\x07\r\n\r\n",
      "GET /health HTTP/1.1\r\nHost: tab\tbed\r\n\r\n",
  };
  for (const std::string& request : requests) {
    // A new connection for each request, so that one closed after a refusal cannot disturb the
    // next.
    testsupport::HttpClient client(port);
    ASSERT_TRUE(client.SendRaw(request));
    // Any well-formed response will do, since some of these requests are refused and others
    // served.
    ASSERT_TRUE(client.ReadResponse()) << client.error();
  }
  // A marker sent after all the others were answered; its log line is the cue to take the
  // snapshot.
  ASSERT_TRUE(Fetch(port, "GET", "/health?last"));
  ASSERT_TRUE(server.WaitForStdout("/health?last HTTP/1.1"));
  std::string out = server.Stdout();
  // Newline is left out because it ends each log line; the loop over lines below covers forged
  // ones.
  for (char raw : {'\x1b', '\x7f', '\t', '\r', '\x07'}) {
    EXPECT_EQ(out.find(raw), std::string::npos) << static_cast<int>(raw) << " in " << out;
  }
  // The %0A stays in its escaped form; decoded, it would have started a line of its own beginning
  // with "2026/01/01".
  EXPECT_NE(out.find("\"GET http://a/health%0A2026/01/01%2000:00:00%20forged HTTP/1.1\" from 127.0.0.1:"),
            std::string::npos)
      << out;
  // In this literal "\\t" is a backslash and a letter t: the raw tab from the Host header as the
  // log must show it.
  EXPECT_NE(out.find("\"GET http://tab\\tbed/health HTTP/1.1\" from 127.0.0.1:"), std::string::npos) << out;
  // Each line must be blank, a known start-up line or a request line. The forged text, if split
  // off, would match none of these.
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    bool expected = line.empty() || line.starts_with("Database connection established") ||
                    line.starts_with("Server starting on") || line.find("\" from 127.0.0.1:") != std::string::npos;
    EXPECT_TRUE(expected) << "a line of its own: " << line;
  }
}

TEST(Startup, MigratesAFreshDatabaseAndSkipsMigrationsForKeyValueConnectionStrings) {
  testing::TestDb empty(testing::TestDb::Schema::kEmpty);
  {
    int port = FreePort();
    ServerProcess server({.env = {{"DATABASE_URL", empty.url()}, {"SERVER_PORT", std::to_string(port)}}});
    ASSERT_TRUE(server.WaitUntilServing(port)) << server.Stderr();
    EXPECT_TRUE(server.WaitForStderr("Database migrations applied successfully"));
    EXPECT_EQ(empty.Value("SELECT count(*) FROM information_schema.tables WHERE table_name = 'tweets'"), "1");
  }
  // key=value form: the database is used, the migration runner cannot start.
  std::string url = empty.url();
  // The first half proves something about URLs only if the test database hands one out, which is
  // checked here before the other form is built.
  auto at = url.find("://");
  ASSERT_NE(at, std::string::npos);
  // The port is asked of the database itself instead of being cut out of the URL.
  std::string kv = "host=127.0.0.1 port=" + testing::QueryValue(empty.url(), "SELECT current_setting('port')").value() +
                   " user=postgres dbname=" + empty.name() + " sslmode=disable";
  int port = FreePort();
  ServerProcess server({.env = {{"DATABASE_URL", kv}, {"SERVER_PORT", std::to_string(port)}}});
  // The server can serve although migrations are skipped; the tables are already there from the
  // first server, which used the same database.
  ASSERT_TRUE(server.WaitUntilServing(port)) << server.Stderr();
  EXPECT_NE(server.Stderr().find("Failed to initialize migrate, skipping: "), std::string::npos);
}

// One start that must fail: the environment given to the server and a piece of text that must
// appear on its stderr. The name only labels failure messages.
struct FailureCase {
  const char* name;
  std::map<std::string, std::string> env;
  const char* expected_stderr;
};

TEST(Startup, FatalErrorsExitWithStatusOne) {
  testing::TestDb db;
  // Used as an address where nothing listens, so that connecting to it is refused.
  int unused = FreePort();
  const FailureCase cases[] = {
      {"no database", {}, "DATABASE_URL environment variable is required"},
      {"database unreachable",
       {{"DATABASE_URL", "postgres://postgres@127.0.0.1:" + std::to_string(unused) + "/x?sslmode=disable"}},
       "failed to connect database:"},
  };
  for (const auto& c : cases) {
    ServerProcess server({.env = c.env});
    // EXPECT rather than ASSERT, so a failing case does not keep the next one from running.
    EXPECT_EQ(server.WaitExit(), 1) << c.name;
    EXPECT_NE(server.Stderr().find(c.expected_stderr), std::string::npos) << c.name << ": " << server.Stderr();
  }
  // Runs the second table entry again to look at stdout too; the index depends on the order of the
  // cases above.
  ServerProcess unreachable({.env = cases[1].env});
  ASSERT_EQ(unreachable.WaitExit(), 1);
  EXPECT_NE(unreachable.Stdout().find("failed to initialize database, got error"), std::string::npos);
  // The loop has already found this text without the trailing space, so together the two checks
  // fix the exact punctuation.
  EXPECT_EQ(unreachable.Stderr().find("failed to connect database: "), std::string::npos) << "no space after the colon";
}

TEST(Startup, PortInUseExitsAfterTheStartingLine) {
  testing::TestDb db;
  int port = 0;
  // The socket stays open until the server has exited, so its own attempt to bind the port has to
  // fail.
  int fd = Listen(INADDR_ANY, port);
  ASSERT_GE(fd, 0);

  ServerProcess server({.env = {{"DATABASE_URL", db.url()}, {"SERVER_PORT", std::to_string(port)}}});
  EXPECT_EQ(server.WaitExit(), 1);
  // The starting line is printed before the port is bound, so it appears even in a start that
  // fails.
  EXPECT_NE(server.Stdout().find("Server starting on :" + std::to_string(port)), std::string::npos);
  EXPECT_NE(server.Stderr().find("Error starting server: "), std::string::npos) << server.Stderr();
  ::close(fd);
}

TEST(Startup, SignalsEndAStartThatHangsOnTheDatabase) {
  // A "database" that takes the connection and never answers: the start-up waits on it for ever.
  int port = 0;
  int fd = Listen(INADDR_LOOPBACK, port);
  ASSERT_GE(fd, 0);
  for (int sig : {SIGINT, SIGTERM}) {
    ServerProcess server(
        {.env = {{"DATABASE_URL", "postgres://postgres@127.0.0.1:" + std::to_string(port) + "/x?sslmode=disable"},
                 {"SERVER_PORT", std::to_string(FreePort())}}});
    // Waits up to 20 seconds for the server's connection, so the signal arrives while the start-up
    // is held by the database and not before. poll returns 1 when the listener is ready and 0 on a
    // timeout.
    pollfd pending{.fd = fd, .events = POLLIN, .revents = 0};
    ASSERT_EQ(::poll(&pending, 1, 20000), 1) << "the server never connected";
    // Taking the connection off the queue keeps the next round's poll from seeing this one. It
    // stays open until the exit, since closing it would end the wait being tested.
    int conn = ::accept(fd, nullptr, nullptr);
    server.Signal(sig);
    // The shell convention for death by signal: SIGINT is 2 and gives 130, SIGTERM is 15 and gives
    // 143.
    EXPECT_EQ(server.WaitExit(), 128 + sig) << strsignal(sig) << " must end the process as for any program";
    ::close(conn);
  }
  ::close(fd);
}

}  // namespace
