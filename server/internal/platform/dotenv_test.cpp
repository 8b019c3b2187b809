/*
 * Checks the dotenv parser on in-memory text, comparing whole maps or expecting an error, then
 * runs the loader on a temporary file to see how it changes the process environment.
 */
#include "platform/dotenv.hpp"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(Dotenv, ReadsTheCommonDialect) {
  auto vars = ParseDotenv(
      "# settings\n"
      "PLAIN=value\n"
      "export EXPORTED=yes\n"
      "SPACED = padded value  \n"
      "COMMENTED=abc # trailing comment\n"
      "HASH=a#b\n"
      "SINGLE='literal ${PLAIN} \\n'\n"
      "DOUBLE=\"line\\nbreak \\\"q\\\" ${PLAIN}\"\n"
      "COLON: colon\n"
      "EMPTY=\n"
      "MULTI=\"one\ntwo\"\n"
      "\n"
      "URL=postgres://u@h:5432/db?sslmode=disable\n");
  ASSERT_TRUE(vars.ok()) << vars.error().message();
  // Comparing the whole map also catches extra names. An unquoted # with no space before it stays
  // (a#b), and ${PLAIN} becomes "value" only in double quotes.
  const std::map<std::string, std::string> want = {
      {"PLAIN", "value"},
      {"EXPORTED", "yes"},
      {"SPACED", "padded value"},
      {"COMMENTED", "abc"},
      {"HASH", "a#b"},
      {"SINGLE", "literal ${PLAIN} \\n"},
      {"DOUBLE", "line\nbreak \"q\" value"},
      {"COLON", "colon"},
      {"EMPTY", ""},
      {"MULTI", "one\ntwo"},
      {"URL", "postgres://u@h:5432/db?sslmode=disable"},
  };
  EXPECT_EQ(vars.value(), want);
}

TEST(Dotenv, RejectsMalformedFiles) {
  // Each text has one defect, so accepting it points to a single missing check.
  for (std::string_view text : {"NOEQUALS\n", "=value\n", "A=\"unterminated\n", "A='x' junk\n", "1A=b\n"}) {
    EXPECT_FALSE(ParseDotenv(text).ok()) << text;
  }
}

TEST(Dotenv, NeverOverridesTheEnvironment) {
  // mkstemp writes the generated name into this array, so it must be writable.
  char path[] = "/tmp/dotenv_testXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string text = "DOTENV_TEST_SET=from_file\nDOTENV_TEST_NEW=new\n";
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  setenv("DOTENV_TEST_SET", "from_env", 1);
  // Clears any inherited value, so "new" can only come from the file.
  unsetenv("DOTENV_TEST_NEW");
  ASSERT_TRUE(LoadDotenv(path).ok());
  EXPECT_STREQ(getenv("DOTENV_TEST_SET"), "from_env");
  EXPECT_STREQ(getenv("DOTENV_TEST_NEW"), "new");
  unlink(path);
  EXPECT_FALSE(LoadDotenv(path).ok());
}

}  // namespace
}  // namespace platform
