/*
 * Checks the parser on texts in memory, and the loader on temporary files together with the real
 * process environment. The environment is shared by the tests of one process, so those that depend
 * on a variable set or unset it first, under names with a prefix of their own. Errors and warnings
 * are compared as whole messages, so their wording and line numbers are part of what is tested.
 */
#include "platform/dotenv.hpp"

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(Dotenv, ReadsTheCommonDialect) {
  // A doubled backslash here is a single one in the parsed text: SINGLE keeps \n as two
  // characters, while DOUBLE turns it into a newline. MULTI contains a real newline.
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
  // Comparing whole maps also catches a variable that should not be there.
  EXPECT_EQ(vars.value(), want);
}

// The first malformed line is named with its number and what is wrong with it.
TEST(Dotenv, RejectsMalformedFilesNamingTheLine) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {"NOEQUALS\n", ".env:1: expected '=' after NOEQUALS"},
      {"A=1\n# comment\n\n=value\nB=2\n", ".env:4: expected a variable name"},
      {"A=1\r\nB\r\n", ".env:2: expected '=' after B"},
      {"A=1\nB=\"unterminated\nC=3\n", ".env:2: unterminated quoted value"},
      {"A=\"two\nlines\"\nB='x' junk\n", ".env:3: unexpected text after quoted value"},
      {"1A=b\n", ".env:1: expected a variable name"},
      {"A=1\nLAST", ".env:2: expected '=' after LAST"},
  };
  for (const Case& c : cases) {
    auto vars = ParseDotenv(c.text);
    ASSERT_FALSE(vars.ok()) << c.text;
    EXPECT_EQ(vars.error().message(), c.error) << c.text;
  }
  EXPECT_EQ(ParseDotenv("A\n", "/etc/app/env").error().message(), "/etc/app/env:1: expected '=' after A");

  // A value that names itself twice doubles at every line; it is refused once past 1 MiB.
  std::string doubling = "B=" + std::string(1000, 'x') + "\n";
  for (int i = 0; i < 40; ++i) doubling += "B=$B${B}\n";
  auto vars = ParseDotenv(doubling);
  ASSERT_FALSE(vars.ok());
  EXPECT_EQ(vars.error().message(), ".env:12: the value of B expands past 1048576 bytes");
}

TEST(Dotenv, SkipsALeadingByteOrderMark) {
  // The literal is split because a hex escape takes every hex digit that follows: the F of FIRST
  // would otherwise join \xBF.
  auto vars = ParseDotenv("\xEF\xBB\xBF" "FIRST=1\nSECOND=2\n");
  ASSERT_TRUE(vars.ok()) << vars.error().message();
  EXPECT_EQ(vars.value(), (std::map<std::string, std::string>{{"FIRST", "1"}, {"SECOND", "2"}}));
  // Only at the very start: elsewhere it is not part of a name.
  EXPECT_FALSE(ParseDotenv("FIRST=1\n\xEF\xBB\xBF" "SECOND=2\n").ok());
}

// An expansion that gives nothing is usually a "$" meant literally or a forgotten variable.
TEST(Dotenv, WarnsOfExpansionsThatGiveNothing) {
  // Overwrites whatever the test run inherited, so that the three names are known to be set, empty
  // and unset.
  setenv("DOTENV_TEST_FROM_ENV", "env", 1);
  setenv("DOTENV_TEST_EMPTY_ENV", "", 1);
  unsetenv("DOTENV_TEST_UNSET");
  struct Case {
    std::string_view text;
    std::string value;  // of V
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {"V=pa$DOTENV_TEST_UNSET\n", "pa", {".env:1: $DOTENV_TEST_UNSET expands to nothing: DOTENV_TEST_UNSET is not set"}},
      {"A=1\n\nV=\"x${DOTENV_TEST_UNSET}y\"\n",
       "xy",
       {".env:3: ${DOTENV_TEST_UNSET} expands to nothing: DOTENV_TEST_UNSET is not set"}},
      {"V=$DOTENV_TEST_EMPTY_ENV\n", "", {".env:1: $DOTENV_TEST_EMPTY_ENV expands to nothing: DOTENV_TEST_EMPTY_ENV is empty"}},
      {"E=\nV=a${E}\n", "a", {".env:2: ${E} expands to nothing: E is empty"}},
      {"V=\"multi\nline $DOTENV_TEST_UNSET\"\nW=$DOTENV_TEST_UNSET\n",
       "multi\nline ",
       {".env:1: $DOTENV_TEST_UNSET expands to nothing: DOTENV_TEST_UNSET is not set",
        ".env:3: $DOTENV_TEST_UNSET expands to nothing: DOTENV_TEST_UNSET is not set"}},
      // Expansions that give something, and dollars that expand nothing, are quiet.
      {"A=1\nV=${A}$DOTENV_TEST_FROM_ENV\n", "1env", {}},
      {"V='$DOTENV_TEST_UNSET' \n", "$DOTENV_TEST_UNSET", {}},
      {"V=\"\\$DOTENV_TEST_UNSET\"\n", "$DOTENV_TEST_UNSET", {}},
      {"V=5$ or ${ or $-\n", "5$ or ${ or $-", {}},
  };
  for (const Case& c : cases) {
    // Fresh for each case, since the parser appends to the list it is given.
    std::vector<std::string> warnings;
    auto vars = ParseDotenv(c.text, ".env", &warnings);
    ASSERT_TRUE(vars.ok()) << c.text << ": " << vars.error().message();
    EXPECT_EQ(vars.value()["V"], c.value) << c.text;
    EXPECT_EQ(warnings, c.warnings) << c.text;
  }
  unsetenv("DOTENV_TEST_FROM_ENV");
  unsetenv("DOTENV_TEST_EMPTY_ENV");
}

TEST(Dotenv, NeverOverridesTheEnvironment) {
  // An array, not a pointer to a literal: mkstemp writes the generated name over the X characters.
  char path[] = "/tmp/dotenv_testXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string text = "DOTENV_TEST_SET=from_file\nDOTENV_TEST_NEW=new\n";
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  // One name is set and the other is not, so a single load shows both outcomes: the first keeps
  // its value, the second takes the file's.
  setenv("DOTENV_TEST_SET", "from_env", 1);
  unsetenv("DOTENV_TEST_NEW");
  ASSERT_TRUE(LoadDotenv(path).ok());
  EXPECT_STREQ(getenv("DOTENV_TEST_SET"), "from_env");
  EXPECT_STREQ(getenv("DOTENV_TEST_NEW"), "new");
  unlink(path);
  // With the file just removed, the same path now gives the missing-file error.
  Status missing = LoadDotenv(path);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(kDotenvMissing));
}

TEST(Dotenv, AMalformedFileSetsNothing) {
  char path[] = "/tmp/dotenv_testXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string text = "DOTENV_TEST_BEFORE=1\nbroken line\n";
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  unsetenv("DOTENV_TEST_BEFORE");
  Status st = LoadDotenv(path);
  ASSERT_FALSE(st.ok());
  EXPECT_FALSE(st.error().Is(kDotenvMissing));
  EXPECT_EQ(st.error().message(), std::string(path) + ":2: expected '=' after broken");
  EXPECT_EQ(getenv("DOTENV_TEST_BEFORE"), nullptr);
  // There but unreadable is not "missing" either.
  Status unreadable = LoadDotenv(std::string(path) + "/.env");
  // A regular file used as a directory makes the open fail with an error other than "no such
  // file", whatever the permissions of the user running the test.
  ASSERT_FALSE(unreadable.ok());
  EXPECT_FALSE(unreadable.error().Is(kDotenvMissing));
  EXPECT_EQ(unreadable.error().message(), std::string(path) + "/.env: Not a directory");
  unlink(path);
}

}  // namespace
}  // namespace platform
