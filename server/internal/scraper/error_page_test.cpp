#include "scraper/error_page.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "scraper/parser.hpp"
#include "support/nitter_fixture.hpp"

namespace scraper {
namespace {

using testsupport::NitterFixture;

std::vector<ParsedTweet> MustParse(std::string_view html) {
  auto parsed = ParseTimeline(html);
  EXPECT_TRUE(parsed.ok()) << (parsed.ok() ? "" : parsed.error().message());
  return parsed.ok() ? parsed.value() : std::vector<ParsedTweet>{};
}

// A timeline page, laid out as Nitter lays it out, with one tweet whose text is `text`.
std::string PageWithOneTweet(std::string_view text) {
  return "<!DOCTYPE html><html lang=\"en\"><head><title>t | nitter</title></head><body class=\"fixed-nav\">"
         "<div class=\"container\"><div class=\"timeline\"><div class=\"timeline-item \">"
         R"(<a class="tweet-link" href="/alice/status/42#m"></a><div class="tweet-content">)" +
         std::string(text) + "</div></div></div></div></body></html>";
}

// What an instance serves instead of tweets is told apart from a real empty result, which the
// parser alone reads the same way (no tweets).
TEST(DetectErrorPage, NamesEachKindOfErrorPage) {
  struct Case {
    std::string fixture;
    std::optional<ErrorPage> kind;
  };
  const std::vector<Case> cases = {
      {"errors/error_panel.html", ErrorPage::kErrorPanel},
      {"errors/rate_limited.html", ErrorPage::kRateLimit},
      {"errors/search_disabled_panel.html", ErrorPage::kSearchDisabled},
      {"errors/search_disabled.txt", ErrorPage::kSearchDisabled},
      {"errors/cloudflare_challenge.html", ErrorPage::kBotChallenge},
      {"errors/anubis_challenge.html", ErrorPage::kBotChallenge},
      {"errors/not_html.json", ErrorPage::kNotHtml},
      // Real results, empty or not.
      {"empty.html", std::nullopt},
      {"timeline_end.html", std::nullopt},
      {"protected.html", std::nullopt},
      {"timeline.html", std::nullopt},
      {"thread.html", std::nullopt},
      {"search.html", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::string page = NitterFixture(c.fixture);
    EXPECT_EQ(DetectErrorPage(page), c.kind) << c.fixture;
    if (c.kind) {
      EXPECT_TRUE(MustParse(page).empty()) << c.fixture;
    }
  }
}

TEST(DetectErrorPage, TweetsThatQuoteErrorTextsAreNoErrorPage) {
  // Tweets may say anything an error page says; only a page without items can be one.
  for (std::string_view text : {"Search has been disabled", "Instance has been rate limited.", "Just a moment...",
                                "I am not a bot", "error-panel"}) {
    const std::string page = PageWithOneTweet(text);
    EXPECT_EQ(DetectErrorPage(page), std::nullopt) << text;
    EXPECT_EQ(MustParse(page).size(), 1u) << text;
  }
  EXPECT_EQ(DetectErrorPage(""), std::nullopt);
  EXPECT_EQ(DetectErrorPage(" \n"), std::nullopt);
  EXPECT_EQ(DetectErrorPage("\xEF\xBB\xBF<html><body>quiet</body></html>"), std::nullopt);
  EXPECT_EQ(DetectErrorPage("\xEF\xBB\xBF{}"), ErrorPage::kNotHtml);
}

}  // namespace
}  // namespace scraper
