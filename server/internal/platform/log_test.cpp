#include "platform/log.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace platform::log {
namespace {

TEST(LogEscaping, ControlCharactersAreWrittenAsEscapes) {
  struct Case {
    std::string_view text, want;
  };
  const Case cases[] = {
      {"plain text, \"quoted\" and \\n as typed: unchanged", "plain text, \"quoted\" and \\n as typed: unchanged"},
      {"user\n2026/01/01 00:00:00 forged line", "user\\n2026/01/01 00:00:00 forged line"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {std::string_view("nul\0bel\a", 8), "nul\\x00bel\\x07"},
      {"\x01\x1f\x7f", "\\x01\\x1f\\x7f"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80 \xff", "caf\xc3\xa9 \xf0\x9f\x98\x80 \xff"},  // bytes above DEL are kept
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeControls(c.text), c.want);
    std::string out = "kept ";
    AppendEscapingControls(out, c.text);
    EXPECT_EQ(out, "kept " + std::string(c.want));
  }
}

TEST(LogEscaping, AStandardLogLineStaysOneLine) {
  testsupport::LogCapture capture;
  Line("plain message");
  Line("ends with its own break\n");
  Printf("Invalid handle {}", "x\ny\x1b[2J");
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"plain message", "ends with its own break",
                                                       "Invalid handle x\\ny\\x1b[2J"}));
}

// What a rotation does: rename the file, then ask for a reopen; the next line lands in a new file.
TEST(LogMirror, ReopenStartsANewFileAtThePath) {
  char dir_template[] = "/tmp/log_testXXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  std::string dir = dir_template;
  std::string path = dir + "/app.log";
  std::string error;
  EXPECT_FALSE(ReopenMirror(error)) << "nothing to reopen before a mirror is set";
  // Keep the test's own output on standard error: the mirror sends lines to standard output too.
  ASSERT_TRUE(MirrorToFile(path, error)) << error;
  EXPECT_EQ(MirrorPath(), path);
  Line("before rotation");
  ASSERT_EQ(std::rename(path.c_str(), (path + ".1").c_str()), 0);
  Line("still the old file");
  ASSERT_TRUE(ReopenMirror(error)) << error;
  Line("after rotation");
  auto read = [](const std::string& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  std::string old_file = read(path + ".1");
  std::string new_file = read(path);
  EXPECT_NE(old_file.find("before rotation\n"), std::string::npos);
  EXPECT_NE(old_file.find("still the old file\n"), std::string::npos);
  EXPECT_EQ(old_file.find("after rotation"), std::string::npos);
  EXPECT_NE(new_file.find("after rotation\n"), std::string::npos);
  EXPECT_EQ(new_file.find("before rotation"), std::string::npos);

  // A path that cannot be opened any more keeps the file in use.
  ASSERT_EQ(std::remove(path.c_str()), 0);
  ASSERT_EQ(std::remove((path + ".1").c_str()), 0);
  ASSERT_EQ(::rmdir(dir.c_str()), 0);
  EXPECT_FALSE(ReopenMirror(error));
  EXPECT_NE(error.find(path), std::string::npos) << error;
}

}  // namespace
}  // namespace platform::log
