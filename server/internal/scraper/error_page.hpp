#pragma once
// Pages an instance serves instead of tweets, told apart by the texts and markup that give them away.

#include <optional>
#include <string_view>

namespace scraper {

// Tag of the failure a page is when an instance served an error page instead of tweets; the
// error's text names the kind.
inline constexpr std::string_view ErrErrorPage = "nitter error page";

// What an instance serves instead of tweets when it cannot or will not answer. Such a page holds no
// timeline items, so ParseTimeline alone would read it as "no tweets".
enum class ErrorPage { kErrorPanel, kRateLimit, kSearchDisabled, kBotChallenge, kNotHtml, kNestedTooDeep };
std::string_view ErrorPageName(ErrorPage kind);

// The kind of error page `html` is: kNestedTooDeep for any page NestsTooDeep refuses, whatever it
// holds; otherwise nullopt for a page with timeline items, a real empty result
// (timeline-none, timeline-end, a protected account), an empty body, or a page with no sign of
// either. A pure function of the bytes, like ParseTimeline.
std::optional<ErrorPage> DetectErrorPage(std::string_view html);

}  // namespace scraper
