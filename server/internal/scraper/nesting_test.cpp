/*
 * Pins how detail::NestingDepth counts open elements in raw HTML, using a table of snippets with
 * the depth expected for each. Repeat makes the inputs long, so a rule miscounted once per piece
 * shows up as a depth in the hundreds. An expected 513 is kMaxNestingDepth + 1: counting stops
 * once the limit is passed. Two fixture pages must then pass NestsTooDeep.
 */
#include "scraper/nesting.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/nitter_fixture.hpp"

namespace scraper {
namespace {

using testsupport::NitterFixture;

// `times` must not be negative, since the cast would turn it into a huge reserve.
std::string Repeat(std::string_view piece, int times) {
  std::string out;
  out.reserve(piece.size() * static_cast<std::size_t>(times));
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(NestingDepth, CountsAsTheTreeBuilderNests) {
  struct Case {
    std::string name;
    std::string html;
    std::size_t depth;
  };
  // In the outer-element case three "<div><span>" open six elements, and each "</div>" takes its
  // span along, so seven new divs give 7; spans left open would give 10. Only written tags count:
  // table, tr and td make 3, with no implied tbody.
  const std::vector<Case> cases = {
      {"nested", "<div><section><span>x</span></section></div>", 3},
      {"siblings", Repeat("<div>x</div>", 1000), 1},
      {"closing an outer element closes the inner ones",
       Repeat("<div><span>", 3) + "</div></div></div>" + Repeat("<div>", 7), 7},
      {"end tags are not case-sensitive", Repeat("<DIV></div>", 600), 1},
      {"void elements hold nothing", "<div>" + Repeat("<img src=x><br><input />", 1000) + "</div>", 1},
      {"document elements merge", Repeat("<html><head><body>", 1000), 0},
      {"repeated p, li and td close their own kind",
       Repeat("<p>a", 700) + "</p><ul>" + Repeat("<li>b", 700) + "</ul><table><tr>" + Repeat("<td>c", 700), 3},
      {"stray end tags open nothing", Repeat("</span>", 700) + "<div>", 1},
      {"comments, doctype and script text are no tags",
       "<!DOCTYPE html><!-- " + Repeat("<div>", 700) + " --><script>" + Repeat("<div>", 700) +
           "</SCRIPT><style>" + Repeat("<p><div>", 700) + "</style><div>",
       1},
      {"a \">\" inside a quoted attribute value ends no tag", "<div title=\"a>b\" class='c>'><span>", 2},
      {"\"/>\" does not close a div", Repeat("<div/>", 700), 513},
      {"\"/>\" closes inside svg", "<svg>" + Repeat("<path d=\"M0\"/>", 700) + "</svg>", 1},
      {"markup inside an svg title is parsed", "<svg><title>" + Repeat("<div>", 700), 513},
      {"formatting elements closed by another's end tag may be reopened",
       Repeat("<p><b class=\"x\"></p>", 700), 513},
      {"a formatting element's own end tag ends it", Repeat("<p><b></p></b>", 700), 2},
      {"a lone \"<\" is text", Repeat("1 < 2 > 0 ", 700) + "<div>", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::NestingDepth(c.html, kMaxNestingDepth), c.depth) << c.name;
  }
  EXPECT_FALSE(NestsTooDeep(NitterFixture("timeline.html")));
  EXPECT_FALSE(NestsTooDeep(NitterFixture("thread.html")));
}

}  // namespace
}  // namespace scraper
