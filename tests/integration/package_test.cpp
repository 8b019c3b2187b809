// The Debian package of the build under test: unpacked into a scratch root, its server runs from
// anywhere with MIGRATIONS_DIR pointing at the packaged migrations, and its service unit passes
// `systemd-analyze verify`.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/test_db.hpp"

namespace {

namespace fs = std::filesystem;

TEST(Package, UnpackedServerRunsFromAnywhereAndItsUnitVerifies) {
  testsupport::WorkDir scratch;
  const std::string out = scratch.path() + "/out";
  const std::string root = scratch.path() + "/root";
  std::string log;
  ASSERT_EQ(testsupport::RunShell("cpack --config " SERVER_BUILD_DIR "/CPackConfig.cmake -G DEB -B " + out, log), 0) << log;
  std::string deb;
  for (const auto& entry : fs::directory_iterator(out)) {
    if (entry.path().extension() == ".deb") deb = entry.path();
  }
  ASSERT_FALSE(deb.empty()) << log;
  ASSERT_EQ(testsupport::RunShell("dpkg-deb -x " + deb + " " + root, log), 0) << log;
  log.clear();
  ASSERT_EQ(testsupport::RunShell("dpkg-deb -f " + deb + " Package Version Depends", log), 0) << log;
  EXPECT_NE(log.find("Package: reply-assistant\n"), std::string::npos) << log;
  EXPECT_NE(log.find("libpq5"), std::string::npos) << log;  // shared-library dependencies are declared

  const std::string migrations = root + "/usr/share/reply-assistant/migrations";
  EXPECT_TRUE(fs::exists(migrations + "/0001_init.up.sql"));
  EXPECT_TRUE(fs::exists(root + "/usr/bin/reply-assistant-server-reduced"));

  // A working folder without migrations: the setting alone finds them.
  testing::TestDb db(testing::TestDb::Schema::kEmpty);
  int port = testsupport::FreePort();
  testsupport::ServerProcess server({.binary = root + "/usr/bin/reply-assistant-server",
                                     .env = {{"DATABASE_URL", db.url()},
                                             {"SERVER_PORT", std::to_string(port)},
                                             {"MIGRATIONS_DIR", migrations},
                                             {"NITTER_BASE_URL", "http://127.0.0.1:1"}},
                                     .work_dir = root});
  ASSERT_TRUE(server.WaitUntilServing(port)) << server.Stderr();
  EXPECT_NE(server.Stderr().find("Database migrations applied successfully"), std::string::npos) << server.Stderr();
  EXPECT_EQ(db.Value("SELECT count(*) FROM users"), "0");
  auto health = testsupport::Fetch(port, "GET", "/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);

  // The unit, checked inside the unpacked root (its ExecStart must exist there), with the system's
  // targets beside it; any warning fails too.
  const std::string units = root + "/usr/lib/systemd/system";
  log.clear();
  ASSERT_EQ(testsupport::RunShell("mkdir -p " + units + " && cp -L /usr/lib/systemd/system/*.target " + units, log), 0) << log;
  log.clear();
  EXPECT_EQ(testsupport::RunShell("systemd-analyze verify --root=" + root + " reply-assistant.service", log), 0) << log;
  EXPECT_EQ(log, "");
  std::string unit;
  testsupport::RunShell("cat " + units + "/reply-assistant.service", unit);
  for (const char* line : {"DynamicUser=yes", "ProtectSystem=strict", "NoNewPrivileges=yes", "Restart=on-failure",
                           "KillSignal=SIGTERM", "TimeoutStopSec=15s", "EnvironmentFile=/etc/reply-assistant/env",
                           "Environment=MIGRATIONS_DIR=/usr/share/reply-assistant/migrations"}) {
    EXPECT_NE(unit.find(std::string(line) + "\n"), std::string::npos) << line;
  }
}

}  // namespace
