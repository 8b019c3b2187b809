#pragma once
// Nitter pages built to order for the worker tests: the markup of a timeline, search or thread page,
// reduced to what the parser reads.

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace worker::testpages {

struct PageTweet {
  std::string id;
  std::string handle;   // without "@"
  std::string content;  // HTML text: no markup characters
  std::int64_t likes = 0;
  std::int64_t retweets = 0;
  std::int64_t replies = 0;
  std::string date;  // a title such as "Mar 5, 2024 · 7:09 PM UTC"; empty: the page shows no date
};

inline std::string Stat(std::string_view icon, std::int64_t count) {
  return fmt::format(
      R"(<span class="tweet-stat"><span class="icon-container"><span class="{}"></span> {}</span></span>)",
      icon, count);
}

inline std::string Page(const std::vector<PageTweet>& tweets) {
  std::string html =
      R"(<!DOCTYPE html><html lang="en"><head><meta charset="utf-8"><title>nitter</title></head>)"
      R"(<body><div class="container"><div class="timeline">)";
  for (const PageTweet& t : tweets) {
    std::string date;
    if (!t.date.empty()) {
      date = fmt::format(R"(<span class="tweet-date"><a href="/{0}/status/{1}#m" title="{2}">{2}</a></span>)",
                         t.handle, t.id, t.date);
    }
    html += fmt::format(
        R"(<div class="timeline-item"><a class="tweet-link" href="/{0}/status/{1}#m"></a><div class="tweet-body">)"
        R"(<div class="tweet-header"><a class="fullname" href="/{0}">{0} name</a>)"
        R"(<a class="username" href="/{0}">@{0}</a>{2}</div>)"
        R"(<div class="tweet-content media-body" dir="auto">{3}</div>)"
        R"(<div class="tweet-stats">{4}{5}{6}</div></div></div>)",
        t.handle, t.id, date, t.content, Stat("icon-comment", t.replies), Stat("icon-retweet", t.retweets),
        Stat("icon-heart", t.likes));
  }
  html += R"(<div class="timeline-item show-more"><a href="?cursor=1">Load more</a></div>)";
  html += "</div></div></body></html>";
  return html;
}

}  // namespace worker::testpages
