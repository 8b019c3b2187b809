// Start-up, health, routing answers, logging destinations and exit statuses of the built server.

#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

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

// Starts the built server as a separate process under different settings and checks what shows
// from outside: its HTTP answers, where each log line lands, and its exit status. Tests of a
// working server first wait until it serves, and the mirror test also waits for the exit before it
// reads the log file. Tests of a start that fails by itself go straight to the exit status. Listen
// plays a taken port or a silent database, and ReadFile gives back an empty string when the file
// cannot be opened.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A TCP listener on `address`, port chosen by the system; the caller closes it.
int Listen(in_addr_t address, int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Callers pass host-order constants such as INADDR_LOOPBACK, so the conversion belongs here. The
  // port stays 0 from the initialiser, which asks the system for a free one.
  addr.sin_addr.s_addr = htonl(address);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    // The descriptor is already closed and port is left untouched, so callers must check for a
    // negative result before using either.
    return -1;
  }
  // Only after bind is the chosen port known, so it is read back from the socket.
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
  // The same 73 bytes appear as 73B in the access log line awaited below; changing the health body
  // means changing both.
  EXPECT_EQ(health->body.size(), 73u);

  // The access line may be written after the client already has its answer, so the test waits for
  // it instead of searching the output at once.
  EXPECT_TRUE(server.WaitForStdout("\"GET http://127.0.0.1:" + std::to_string(port) + "/health HTTP/1.1\" from 127.0.0.1:"));
  EXPECT_TRUE(server.WaitForStdout(" - 200 73B in "));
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
  // The route is registered for GET alone, and HEAD is not served in its place.
  EXPECT_EQ(head->HeaderValues("Allow"), std::vector<std::string>{"GET"});

  auto brew = client.Request("BREW", "/health");
  ASSERT_TRUE(brew);
  EXPECT_EQ(brew->status, 405);
  // A method name outside the standard set also gets 405, but with no Allow header to list
  // alternatives.
  EXPECT_FALSE(brew->HasHeader("Allow"));
  EXPECT_EQ(brew->body, "");

  auto missing = client.Request("GET", "/api/v1/nothing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "404 page not found\n");

  auto preflight = client.Request("OPTIONS", "/api/v1/ai/generate",
                                  {{"Origin", "https://app.example"},
                                   {"Access-Control-Request-Method", "POST"},
                                   {"Access-Control-Request-Headers", "authorization, content-type"}});
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->status, 200);
  EXPECT_EQ(preflight->Header("Access-Control-Allow-Origin"), "*");
  // The names were asked for in lower case and come back in canonical form.
  EXPECT_EQ(preflight->Header("Access-Control-Allow-Headers"), "Authorization, Content-Type");
  EXPECT_EQ(preflight->HeaderValues("Vary").size(), 3u);
  EXPECT_EQ(preflight->body, "");

  EXPECT_TRUE(server.WaitForStdout(" - 405 0B in "));
  // 19 bytes are the 18 characters of the not-found text plus its newline.
  EXPECT_TRUE(server.WaitForStdout(" - 404 19B in "));
}

TEST(Startup, MirrorsTheStandardLogToStdoutAndTheFile) {
  testing::TestDb db;
  int port = FreePort();
  testsupport::WorkDir dir;
  std::string log_path = dir.path() + "/app.log";
  {
    // The temporary stream is closed at the end of the statement, so the line is on disk before
    // the server opens the file.
    std::ofstream(log_path) << "earlier line\n";
  }
  ServerProcess server({.env = {{"DATABASE_URL", db.url()},
                                {"SERVER_PORT", std::to_string(port)},
                                {"LOG_FILE_PATH", log_path}},
                        .work_dir = dir.path()});
  ASSERT_TRUE(server.WaitUntilServing(port)) << server.Stderr();
  ASSERT_TRUE(Fetch(port, "GET", "/health"));
  // Makes sure the access line has been written before the stop. Without it, the later check that
  // the file lacks this line could pass merely because the line was never logged.
  ASSERT_TRUE(server.WaitForStdout(" - 200 73B in "));
  server.Signal(SIGTERM);
  ASSERT_EQ(server.WaitExit(), 0) << server.Stderr();

  std::string file = ReadFile(log_path);
  std::string out = server.Stdout();
  // Searching backwards from position 0 can match only at the start, so 0 means that the file
  // begins with the earlier line.
  EXPECT_EQ(file.rfind("earlier line\n", 0), 0u) << "the file is appended to";
  // Lines of the standard log: with a mirror set they go to both the file and standard output, and
  // no longer to standard error.
  for (const char* line : {"Application logs are now being mirrored to: ", "Running database migrations...",
                           "Start shutdown... signal: terminated", "Server stopped"}) {
    EXPECT_NE(file.find(line), std::string::npos) << line;
    EXPECT_NE(out.find(line), std::string::npos) << line;
    EXPECT_EQ(server.Stderr().find(line), std::string::npos) << line;
  }
  // These lines go straight to standard output and bypass the standard log, so the mirror must not
  // hold them.
  for (const char* line : {"Database connection established", "Server starting on", "/health HTTP/1.1"}) {
    EXPECT_EQ(file.find(line), std::string::npos) << line;
  }
}

TEST(Startup, ReadsDotenvWithoutOverridingTheEnvironment) {
  testing::TestDb db;
  int port = FreePort();
  testsupport::WorkDir dir;
  // The database address is given only here, so a server that comes up has read the file. Port 1
  // conflicts with the environment on purpose: answering on the other port shows that the
  // environment wins.
  dir.WriteFile(".env", "DATABASE_URL=" + db.url() + "\nSERVER_PORT=1\n");
  ServerProcess server({.env = {{"SERVER_PORT", std::to_string(port)}}, .work_dir = dir.path()});
  ASSERT_TRUE(server.WaitUntilServing(port)) << server.Stderr();
  EXPECT_EQ(server.Stderr().find("No .env file found"), std::string::npos);
}

TEST(Startup, MigratesAFreshDatabaseAndSkipsMigrationsForKeyValueConnectionStrings) {
  testing::TestDb empty(testing::TestDb::Schema::kEmpty);
  {
    // The block ends this server before the next one starts on the same database, which by then
    // has its tables.
    int port = FreePort();
    ServerProcess server({.env = {{"DATABASE_URL", empty.url()}, {"SERVER_PORT", std::to_string(port)}}});
    ASSERT_TRUE(server.WaitUntilServing(port)) << server.Stderr();
    EXPECT_TRUE(server.WaitForStderr("Database migrations applied successfully"));
    EXPECT_EQ(empty.Value("SELECT count(*) FROM information_schema.tables WHERE table_name = 'tweets'"), "1");
  }
  // key=value form: the database is used, the migration runner cannot start.
  std::string url = empty.url();
  auto at = url.find("://");
  ASSERT_NE(at, std::string::npos);
  // The port is asked of the database server itself, which avoids taking the URL apart.
  std::string kv = "host=127.0.0.1 port=" + testing::QueryValue(empty.url(), "SELECT current_setting('port')").value() +
                   " user=postgres dbname=" + empty.name() + " sslmode=disable";
  int port = FreePort();
  ServerProcess server({.env = {{"DATABASE_URL", kv}, {"SERVER_PORT", std::to_string(port)}}});
  ASSERT_TRUE(server.WaitUntilServing(port)) << server.Stderr();
  // A migration runner that cannot start is logged and passed over; the server has already
  // answered by this point, so the error is not fatal.
  EXPECT_NE(server.Stderr().find("Failed to initialize migrate, skipping: "), std::string::npos);
}

struct FailureCase {
  const char* name;
  std::map<std::string, std::string> env;
  const char* expected_stderr;
};

TEST(Startup, FatalErrorsExitWithStatusOne) {
  testing::TestDb db;
  // Nothing listens on this port, so a connection to it is refused at once and the start fails
  // without a long wait.
  int unused = FreePort();
  const FailureCase cases[] = {
      {"no database", {}, "DATABASE_URL environment variable is required"},
      {"database unreachable",
       {{"DATABASE_URL", "postgres://postgres@127.0.0.1:" + std::to_string(unused) + "/x?sslmode=disable"}},
       "failed to connect database:"},
  };
  for (const auto& c : cases) {
    ServerProcess server({.env = c.env});
    EXPECT_EQ(server.WaitExit(), 1) << c.name;
    EXPECT_NE(server.Stderr().find(c.expected_stderr), std::string::npos) << c.name << ": " << server.Stderr();
  }
  // Runs the second case again to check its other output, since the loop's processes are gone. The
  // index depends on the order of the table above.
  ServerProcess unreachable({.env = cases[1].env});
  ASSERT_EQ(unreachable.WaitExit(), 1);
  EXPECT_NE(unreachable.Stdout().find("failed to initialize database, got error"), std::string::npos);
  EXPECT_EQ(unreachable.Stderr().find("failed to connect database: "), std::string::npos) << "no space after the colon";
}

TEST(Startup, PortInUseExitsAfterTheStartingLine) {
  testing::TestDb db;
  int port = 0;
  // Binding every IPv4 address keeps the port taken whichever of them the server tries.
  int fd = Listen(INADDR_ANY, port);
  ASSERT_GE(fd, 0);

  ServerProcess server({.env = {{"DATABASE_URL", db.url()}, {"SERVER_PORT", std::to_string(port)}}});
  EXPECT_EQ(server.WaitExit(), 1);
  // The line is printed before the port is taken, so it does not prove that the server is serving.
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
    // Waits up to 20 seconds for the server's connection. Signalling earlier could hit the process
    // before it reaches the database wait that this test is about.
    pollfd pending{.fd = fd, .events = POLLIN, .revents = 0};
    ASSERT_EQ(::poll(&pending, 1, 20000), 1) << "the server never connected";
    // Takes the connection off the queue, so that the next round's poll reports the next server
    // and not this one. It is kept open until the exit, because closing it would end the wait
    // under test.
    int conn = ::accept(fd, nullptr, nullptr);
    server.Signal(sig);
    // For SIGINT, which is 2, this is 130, and for SIGTERM, which is 15, it is 143. A server that
    // is already serving exits with 0 on SIGTERM instead.
    EXPECT_EQ(server.WaitExit(), 128 + sig) << strsignal(sig) << " must end the process as for any program";
    ::close(conn);
  }
  ::close(fd);
}

}  // namespace
