/*
 * Sorts a response body into one kind of error page, or none, by searching its raw bytes for
 * telltale phrases without regard to case. Nothing is parsed, so a phrase counts wherever it
 * stands, even in an attribute or script. The checks run in a fixed order and the first hit
 * decides, which is why moving one changes the result for pages that fit several kinds.
 */
#include "scraper/error_page.hpp"

#include <algorithm>
#include <initializer_list>

#include "platform/text.hpp"
#include "scraper/nesting.hpp"

namespace scraper {
namespace {

// Only the haystack is lowered, so a needle holding an upper-case letter can never match.
bool ContainsFold(std::string_view haystack, std::string_view lower_needle) {
  auto it = std::search(haystack.begin(), haystack.end(), lower_needle.begin(), lower_needle.end(),
                        [](char a, char b) { return platform::text::ToLower(a) == b; });
  return it != haystack.end();
}

bool ContainsAnyFold(std::string_view haystack, std::initializer_list<std::string_view> lower_needles) {
  return std::any_of(lower_needles.begin(), lower_needles.end(),
                     [&](std::string_view n) { return ContainsFold(haystack, n); });
}

// Texts and markup that give each kind away. Nitter's own pages write the first ones; the others
// come from the proxies and challenge walls put in front of public instances.
bool LooksRateLimited(std::string_view page) {
  return ContainsAnyFold(page, {"rate limited", "rate limit exceeded", "too many requests"});
}
bool LooksSearchDisabled(std::string_view page) {
  return ContainsAnyFold(page, {"search has been disabled", "search is disabled"});
}
bool LooksLikeChallenge(std::string_view page) {
  return ContainsAnyFold(page, {"just a moment...", "cf-chl", "cf_chl", "/cdn-cgi/challenge-platform",
                                "checking your browser", "anubis", "not a bot", "captcha"});
}

}  // namespace

std::string_view ErrorPageName(ErrorPage kind) {
  switch (kind) {
    case ErrorPage::kErrorPanel: return "error panel";
    case ErrorPage::kRateLimit: return "rate limit page";
    case ErrorPage::kSearchDisabled: return "search disabled";
    case ErrorPage::kBotChallenge: return "bot challenge";
    case ErrorPage::kNotHtml: return "non-HTML body";
    case ErrorPage::kNestedTooDeep: return "nested too deep";
  }
  // Reached only by a value outside the enumerators; without a default label, compilers can warn
  // when a new kind lacks its case.
  return "error page";
}

std::optional<ErrorPage> DetectErrorPage(std::string_view html) {
  std::string_view page = platform::text::TrimSpace(html);
  if (page.starts_with("\xEF\xBB\xBF")) {
    page.remove_prefix(3);
  }
  // Must precede the '<' test, which would call a blank body kNotHtml.
  if (page.empty()) {
    return std::nullopt;
  }
  if (NestsTooDeep(page)) {
    return ErrorPage::kNestedTooDeep;
  }
  // Tweets, or a real empty result: what the texts below say, they say inside a tweet.
  if (ContainsAnyFold(page, {"timeline-item", "timeline-none", "timeline-end", "timeline-protected"})) {
    return std::nullopt;
  }
  // Challenge markers are not looked for here: a JSON body that mentions "captcha" stays kNotHtml.
  if (!page.starts_with('<')) {
    if (LooksSearchDisabled(page)) return ErrorPage::kSearchDisabled;
    if (LooksRateLimited(page)) return ErrorPage::kRateLimit;
    return ErrorPage::kNotHtml;
  }
  if (LooksLikeChallenge(page)) return ErrorPage::kBotChallenge;
  if (LooksRateLimited(page)) return ErrorPage::kRateLimit;
  if (LooksSearchDisabled(page)) return ErrorPage::kSearchDisabled;
  // Comes last as the least specific sign: a panel saying "Search has been disabled" has already
  // returned kSearchDisabled.
  if (ContainsFold(page, "error-panel")) return ErrorPage::kErrorPanel;
  return std::nullopt;
}

}  // namespace scraper
