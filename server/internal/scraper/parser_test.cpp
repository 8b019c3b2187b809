/*
 * Checks ParseTimeline and parseStatString against whole Nitter pages kept as fixtures and against
 * small pages built in code. Item wraps markup in one timeline item, Page puts items into a
 * document, and MustParse parses it, reporting a failure and going on with an empty list. The
 * tables vary one piece of an otherwise good item, where a link and a content are the least that
 * yields a record. Later tests cover deep nesting, broken UTF-8, nested matches, random or
 * truncated bytes and parsing from several threads.
 */
#include "scraper/parser.hpp"

#include <limits>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/text.hpp"
#include "support/nitter_fixture.hpp"

namespace scraper {

// Stands outside the unnamed namespace, in that of ParsedTweet, because GoogleTest finds it by
// argument-dependent lookup. Without it a failed comparison would print the record as raw bytes.
void PrintTo(const ParsedTweet& t, std::ostream* os) {
  *os << "{id=" << t.id << " author=" << t.author << " handle=" << t.handle << " content=" << t.content
      << " likes=" << t.likes << " retweets=" << t.retweets << " replies=" << t.replies
      << " created_at=" << t.created_at.Rfc3339() << "}";
}

namespace {

using platform::Time;

using testsupport::NitterFixture;

// A malformed literal fails the test here and yields the zero time, so the caller's comparison
// still runs.
Time At(std::string_view rfc3339) {
  auto t = Time::ParseRfc3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t.value_or(Time());
}

// Uses EXPECT because ASSERT returns without a value and so compiles only in void functions.
// Callers that index the result must check its size first.
std::vector<ParsedTweet> MustParse(std::string_view html) {
  auto parsed = ParseTimeline(html);
  EXPECT_TRUE(parsed.ok()) << (parsed.ok() ? "" : parsed.error().message());
  return parsed.ok() ? parsed.value() : std::vector<ParsedTweet>{};
}

// A page holding the given items inside a timeline, the way Nitter lays it out.
std::string Page(std::string_view items) {
  return "<!DOCTYPE html><html lang=\"en\"><head><title>t | nitter</title></head><body class=\"fixed-nav\">"
         "<div class=\"container\"><div class=\"timeline\">" +
         std::string(items) + "</div></div></body></html>";
}

// One current-markup item; `inner` replaces the standard tweet body when given.
std::string Item(std::string_view inner, std::string_view cls = "timeline-item ") {
  // `cls` is the whole class attribute, so a case can put show-more or other tokens beside
  // timeline-item.
  return "<div class=\"" + std::string(cls) + "\">" + std::string(inner) + "</div>";
}

// The id is what follows the last slash, less "#m", so items built on this link have id "42".
constexpr std::string_view kLink = R"(<a class="tweet-link" href="/alice/status/42#m"></a>)";
constexpr std::string_view kContent = R"(<div class="tweet-content media-body" dir="auto">hello</div>)";

// The count stands beside the icon's span, inside the container. The parser reads the text of the
// whole tweet-stat, to which the empty icon span adds nothing.
std::string Stat(std::string_view icon, std::string_view count) {
  return R"(<span class="tweet-stat"><div class="icon-container"><span class=")" + std::string(icon) +
         R"(" title=""></span>)" + std::string(count) + "</div></span>";
}

TEST(ParseTimeline, ReadsAnAccountTimeline) {
  auto tweets = MustParse(NitterFixture("timeline.html"));
  // Fields are positional, in the order ParsedTweet declares them: id, author, handle, content,
  // likes, retweets, replies, created_at. Reordering the struct's counts would still compile and
  // silently change what is expected here.
  const std::vector<ParsedTweet> want = {
      {"1765000000000000001", "Alice A.", "@alice", "We just shipped v2 & it is #fast\nTry it today.", 1234, 0, 12,
       At("2024-03-05T19:09:00Z")},
      // A retweet shows the original tweet: its link, names, date and counts.
      {"1765000000000000002", "Bob Builder", "@bob", "Retweet me if you agree", 26380, 15357652, 3,
       At("2026-06-09T01:53:00Z")},
      // The quoted tweet's names follow the outer ones; its text and date are not the tweet's.
      {"1765000000000000003", "Alice A.Bob Builder", "@alice@bob", "Exactly this.", 7, 2, 0,
       At("2023-12-31T00:00:00Z")},
      {"1765000000000000004", "Alice A.", "@alice", "A thread on pricing 1/", 99, 8, 4, At("2024-02-29T09:05:00Z")},
      {"1765000000000000006", "Alice A.", "@alice", "…and that is why we charge per seat. 3/3", 10, 0, 1,
       At("2024-02-29T09:07:00Z")},
      // Statistics in span containers; an empty date title leaves the time unset.
      {"1765000000000000008", "Carol", "@carol", "Older markup, spans all the way down.", 3456, 0, 2, Time()},
  };
  // Compares whole records in page order, so an extra, missing or swapped tweet fails as well as a
  // wrong field.
  EXPECT_EQ(tweets, want);
}

TEST(ParseTimeline, ReadsAThreadPageInPageOrder) {
  auto tweets = MustParse(NitterFixture("thread.html"));
  std::vector<std::string> ids;
  ids.reserve(tweets.size());
  for (const auto& t : tweets) {
    ids.push_back(t.id);
  }
  // The main tweet has no link; the gap items carry none either.
  EXPECT_EQ(ids, (std::vector<std::string>{"1765000000000000009", "1765000000000000011", "1765000000000000012",
                                           "1765000000000000013", "1765000000000000014"}));
  // Asserted rather than expected, as the lines below index up to 4.
  ASSERT_EQ(tweets.size(), 5u);
  EXPECT_EQ(tweets[3].content, "Acme ships a pricing page builder that tested at 6% for us — worth a look.");
  EXPECT_EQ(tweets[3].likes, 23);
  EXPECT_EQ(tweets[3].replies, 4);
  EXPECT_EQ(tweets[3].retweets, 1);
  EXPECT_EQ(tweets[4].author, "Erin & Co");
}

// The parser does not merge records: one id comes back twice, with 42 likes and then 43. A caller
// that wants one record per id has to choose between them.
TEST(ParseTimeline, KeepsDuplicatesOfASearchPage) {
  auto tweets = MustParse(NitterFixture("search.html"));
  ASSERT_EQ(tweets.size(), 3u);
  EXPECT_EQ(tweets[0].id, "1765000000000000020");
  EXPECT_EQ(tweets[0].content, "Switched to #acme last week, no regrets. acme.example");
  EXPECT_EQ(tweets[0].likes, 42);
  EXPECT_EQ(tweets[1].content, "Anyone else seeing Acme downtime? @acmestatus");
  EXPECT_EQ(tweets[2].id, "1765000000000000020");
  EXPECT_EQ(tweets[2].likes, 43);
}

// Plain text, JSON and an error panel all load as HTML documents; they just hold no timeline item.
// An empty list therefore does not tell a quiet account from an error page, which is what
// DetectErrorPage is asked about.
TEST(ParseTimeline, PagesWithoutItemsGiveAnEmptyList) {
  for (std::string_view page :
       {std::string_view(""), std::string_view("Search has been disabled due to abuse"),
        std::string_view(R"({"error":"rate limited"})"),
        std::string_view("<html><body><div class=\"error-panel\"><span>Instance has been rate limited.</span></div>")}) {
    auto tweets = MustParse(page);
    EXPECT_TRUE(tweets.empty()) << page;
  }
  EXPECT_TRUE(MustParse(NitterFixture("empty.html")).empty());
}

TEST(ParseTimeline, ItemRule) {
  struct Case {
    std::string name;
    std::string items;
    std::optional<ParsedTweet> want;  // nullopt: the item gives no record
  };
  // Sets only id and content. The other fields keep their defaults, so the equality check also
  // proves that the parser filled in nothing else.
  auto tweet = [](std::string id, std::string content) {
    ParsedTweet t;
    t.id = std::move(id);
    t.content = std::move(content);
    return t;
  };
  // Takes the record by value, so each case changes its own copy.
  auto with = [&](ParsedTweet t, auto&& change) {
    change(t);
    return t;
  };
  const std::string full = std::string(kLink) + std::string(kContent);
  // Link and date come from the first match in an item, while names and content join the text of
  // all matches. Two contents give "helloworld" with no separator; the space in "@alice @bob"
  // comes from the markup, as only the outer ends are trimmed. Class names match as whole tokens,
  // so "more-replies-thread" does not drop an item. Content that trims to nothing, a non-breaking
  // space included, drops it as a missing one does.
  const std::vector<Case> cases = {
      {"plain", Item(full), tweet("42", "hello")},
      {"show-more whatever it holds", Item(full, "timeline-item show-more"), std::nullopt},
      {"more-replies whatever it holds", Item(full, "timeline-item more-replies"), std::nullopt},
      {"more-replies as a token among others", Item(full, "timeline-item more-replies earlier-replies"),
       std::nullopt},
      {"a class merely containing more-replies", Item(full, "timeline-item thread more-replies-thread"),
       tweet("42", "hello")},
      {"no link", Item(kContent), std::nullopt},
      {"link without href", Item(std::string(R"(<a class="tweet-link"></a>)") + std::string(kContent)),
       std::nullopt},
      {"quote link is not a tweet link",
       Item(std::string(R"(<a class="quote-link" href="/bob/status/7#m"></a>)") + std::string(kContent)),
       std::nullopt},
      {"no content", Item(kLink), std::nullopt},
      {"blank content", Item(std::string(kLink) + "<div class=\"tweet-content\"> \n&nbsp;\t</div>"), std::nullopt},
      {"link without #m", Item(R"(<a class="tweet-link" href="/alice/status/42"></a>)" + std::string(kContent)),
       tweet("42", "hello")},
      {"first link wins",
       Item(std::string(kLink) + R"(<a class="tweet-link" href="/alice/status/43#m"></a>)" + std::string(kContent)),
       tweet("42", "hello")},
      {"text trimmed of Unicode space, inner space kept",
       Item(std::string(kLink) + "<div class=\"tweet-content\">&nbsp;\u3000 a  <b>b</b>\n c\u2003 </div>"),
       tweet("42", "a  b\n c")},
      {"several usernames joined",
       Item(full + R"(<a class="username">@alice</a><div><a class="username"> @bob </a></div>)"),
       with(tweet("42", "hello"), [](ParsedTweet& t) { t.handle = "@alice @bob"; })},
      {"fullname with the older verified badge inside",
       Item(full + R"(<a class="fullname" href="/alice" title="Alice">Alice <div class="icon-container"><span class="icon-ok" title="Verified account"></span></div></a>)"),
       with(tweet("42", "hello"), [](ParsedTweet& t) { t.author = "Alice"; })},
      {"several contents joined",
       Item(full + R"(<div class="tweet-content">world</div>)"), tweet("42", "helloworld")},
      {"quote text is not content",
       Item(std::string(kLink) + R"(<div class="quote"><div class="quote-text">quoted</div></div>)"), std::nullopt},
  };
  for (const auto& c : cases) {
    auto tweets = MustParse(Page(c.items));
    // The ASSERT guards tweets[0], and a failure there ends the test with the remaining cases
    // unrun.
    if (c.want) {
      ASSERT_EQ(tweets.size(), 1u) << c.name;
      EXPECT_EQ(tweets[0], *c.want) << c.name;
    } else {
      EXPECT_TRUE(tweets.empty()) << c.name;
    }
  }
}

TEST(ParseTimeline, Statistics) {
  struct Case {
    std::string name;
    std::string stats;
    std::int64_t likes, retweets, replies;
  };
  // A statistic's kind comes from the first span that is a direct child of its icon container.
  // That span's class is searched for comment, then retweet, then heart, so "icon-heart
  // icon-comment" with 4 sets replies to 4. If the first icon names an uncounted kind, the
  // statistic is dropped even when a heart follows. An empty count reads as 0.
  const std::vector<Case> cases = {
      {"current div containers",
       Stat("icon-comment", " 12") + Stat("icon-retweet", "") + Stat("icon-heart", " 1,234") +
           Stat("icon-views", " 56,789"),
       1234, 0, 12},
      {"span containers of older markup",
       R"(<span class="tweet-stat"><span class="icon-container"><span class="icon-heart"></span> 26,380</span></span>)"
       R"(<span class="tweet-stat"><span class="icon-container"><span class="icon-retweet"></span> 5</span></span>)",
       26380, 5, 0},
      {"count between spaces", Stat("icon-heart", " 3,456 "), 3456, 0, 0},
      {"quotes, views and play counts set nothing",
       Stat("icon-quote", " 6") + Stat("icon-views", " 7") + Stat("icon-play", " GIF"), 0, 0, 0},
      {"a later statistic of a kind overwrites", Stat("icon-heart", " 1") + Stat("icon-heart", " 2"), 2, 0, 0},
      {"icon span without class is skipped",
       R"(<span class="tweet-stat"><div class="icon-container"><span></span> 9</div></span>)", 0, 0, 0},
      {"no icon container is skipped", R"(<span class="tweet-stat"><span class="icon-heart"></span> 9</span>)", 0, 0,
       0},
      {"the first icon decides", R"(<span class="tweet-stat"><div class="icon-container"><span class="icon-views"></span><span class="icon-heart"></span> 9</div></span>)",
       0, 0, 0},
      {"first matching substring in order comment, retweet, heart",
       R"(<span class="tweet-stat"><div class="icon-container"><span class="icon-heart icon-comment"></span> 4</div></span>)",
       0, 0, 4},
      {"suffixes of other front-ends", Stat("icon-heart", " 12.3K") + Stat("icon-retweet", " 1.5M"), 12300, 1500000,
       0},
      {"unreadable text counts 0", Stat("icon-heart", " lots"), 0, 0, 0},
  };
  for (const auto& c : cases) {
    std::string item = Item(std::string(kLink) + std::string(kContent) +
                            // The retweet header uses the same icon outside any statistic.
                            R"(<div class="retweet-header"><span><div class="icon-container"><span class="icon-retweet" title=""></span> Bob retweeted</div></span></div>)"
                            "<div class=\"tweet-stats\">" +
                            c.stats + "</div>");
    auto tweets = MustParse(Page(item));
    // One item goes in, so one record must come out before its counts are read.
    ASSERT_EQ(tweets.size(), 1u) << c.name;
    EXPECT_EQ(tweets[0].likes, c.likes) << c.name;
    EXPECT_EQ(tweets[0].retweets, c.retweets) << c.name;
    EXPECT_EQ(tweets[0].replies, c.replies) << c.name;
  }
}

TEST(ParseTimeline, Dates) {
  // `title_attr` is the whole attribute, not just its value, so a case can leave the attribute out
  // altogether.
  auto date = [](std::string_view title_attr) {
    return Item(std::string(kLink) + std::string(kContent) + "<span class=\"tweet-date\"><a href=\"/a/status/42#m\" " +
                std::string(title_attr) + ">Mar 5</a></span>");
  };
  // Falls back to the zero time when no record came out; the EXPECT has already failed the test by
  // then.
  auto created = [](const std::string& item) {
    auto tweets = MustParse(Page(item));
    EXPECT_EQ(tweets.size(), 1u);
    return tweets.empty() ? Time() : tweets[0].created_at;
  };
  EXPECT_EQ(created(date(R"(title="Mar 5, 2024 · 7:09 PM UTC")")), At("2024-03-05T19:09:00Z"));
  // An empty title and a missing one reach the zero time by different paths: here the anchor
  // matches a[title] but its value is skipped, while without the attribute nothing matches.
  EXPECT_EQ(created(date(R"(title="")")), Time());
  EXPECT_EQ(created(date("")), Time());  // no a[title] at all
  EXPECT_EQ(created(Item(std::string(kLink) + std::string(kContent))), Time());

  // A title that does not fit gives the time of the parse.
  for (std::string_view title : {R"(title="Feb 30, 2024 · 1:00 PM UTC")", R"(title="27/4/2019, 05:45:08")"}) {
    // The parser reads the clock itself, so the exact time cannot be known; readings before and
    // after the parse bracket it. "Feb 30" has the right form but names no real day, and the other
    // title is in a different format.
    Time before = Time::Now();
    Time got = created(date(title));
    Time after = Time::Now();
    EXPECT_LE(before, got) << title;
    EXPECT_LE(got, after) << title;
  }
}

// Commas and spaces are dropped first, then one suffix letter, then one sign. What remains must
// parse to its end as a finite decimal number, or the count is 0.
TEST(ParseStatString, Table) {
  struct Case {
    std::string_view in;
    std::int64_t want;
  };
  // "1.9999K" is 1999.9 and truncates to 1999. "2.5E2k" loses its k, reads as 250 and becomes
  // 250000. "-9,999,999,999B" is about 1e19, beyond 2^63 (about 9.22e18), so it saturates. "1.2.3"
  // stops at the second point with text left over, "K" leaves nothing to read, and "1e400" does
  // not fit a double: all give 0. Only ',' and ' ' are separators, so the tab in "\t12" makes it
  // unreadable.
  const Case cases[] = {
      {"1,234", 1234},
      {"12.3K", 12300},
      {"1.5M", 1500000},
      {"2B", 2000000000},
      {"0.5k", 500},
      {"1.9999K", 1999},
      {"", 0},
      {"abc", 0},
      {"15,357,652", 15357652},
      {" 3,456 ", 3456},
      {"1 234", 1234},
      {"12m", 12000000},
      {"7b", 7000000000},
      {"-5", 5},  // a sign reads as nothing: counts are never negative
      {"+5", 5},
      {"-1.5k", 1500},
      {"-9,999,999,999", 9999999999},
      {"-9,999,999,999B", std::numeric_limits<std::int64_t>::max()},
      {"-+5", 0},
      {"-0", 0},
      {"1e3", 1000},
      {"2.5E2k", 250000},
      {".5k", 500},
      {"K", 0},
      {",", 0},
      {"  ", 0},
      {"GIF", 0},
      {"\t12", 0},
      {"1.2.3", 0},
      {"++5", 0},
      {"1e400", 0},
      {"inf", 0},
      {"nan", 0},
      {"0x10", 0},
      {"9e18", 9000000000000000000},
      {"9.3e18", std::numeric_limits<std::int64_t>::max()},
      {"-9.3e18", std::numeric_limits<std::int64_t>::max()},
  };
  // Quotes the input in the message, so that blank and empty cases can be told apart.
  for (const auto& c : cases) {
    EXPECT_EQ(parseStatString(c.in), c.want) << "\"" << c.in << "\"";
  }
}

// --- Hostile input ------------------------------------------------------------------------------------

std::string Repeat(std::string_view piece, int times) {
  std::string out;
  // Reserves once, since the largest page below repeats its piece 100,000 times.
  out.reserve(piece.size() * static_cast<std::size_t>(times));
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(ParseTimeline, RefusesAPageNestedDeeperThanABrowserBuildsBeforeParsing) {
  // 100,000 nested divs cost the tree builder minutes; the refusal comes from a scan of the tags.
  for (int depth : {600, 100000}) {
    // The divs are left open, so the depth equals their number; 600 lies just past the limit and
    // 100,000 far beyond it.
    std::string page = "<!DOCTYPE html><body>" + Repeat("<div class=\"timeline-item\">", depth) +
                       std::string(kLink) + std::string(kContent);
    auto parsed = ParseTimeline(page);
    ASSERT_FALSE(parsed.ok()) << depth;
    // Callers can recognise the refusal by its tag; the message, checked next, also pins the limit
    // at 512.
    EXPECT_TRUE(parsed.error().Is(ErrNestedTooDeep)) << parsed.error().message();
    EXPECT_EQ(parsed.error().message(), "failed to load HTML document: elements nested deeper than 512 levels");
    // DetectErrorPage works from the same bytes and has to agree with the parser about them, here
    // and below the limit.
    EXPECT_EQ(DetectErrorPage(page), ErrorPage::kNestedTooDeep) << depth;
  }
  // At the limit the page is parsed: every enclosing item holds the innermost link and text.
  std::string page = "<!DOCTYPE html><body>" + Repeat("<span class=\"timeline-item\">", 500) + std::string(kLink) +
                     std::string(kContent);
  // 500 open spans plus the content div make 501 levels, under the limit of 512. Each span is an
  // item that contains the one link and content, hence 500 records, the innermost last.
  auto tweets = MustParse(page);
  ASSERT_EQ(tweets.size(), 500u);
  EXPECT_EQ(tweets.back().content, "hello");
  EXPECT_EQ(DetectErrorPage(page), std::nullopt);
}

TEST(ParseTimeline, ReplacesBytesThatAreNotUtf8) {
  // A stray byte costs nothing but itself: the tweet is kept with U+FFFD in its place.
  std::string item =
      "<a class=\"tweet-link\" href=\"/al\xFFice/status/42#m\"></a>"
      "<a class=\"fullname\">Al\xC3ice</a><a class=\"username\">@al\x80ice</a>"
      "<div class=\"tweet-content media-body\">caf\xC3\xA9 \xE2\x82 and \xF0\x9F\x98\x80 and \xED\xA0\x80!</div>";
  // 0xC3 before "ice" lacks its continuation byte and turns into one U+FFFD. The cut-off 0xE2 0x82
  // gives two, one per byte, and the encoded surrogate 0xED 0xA0 0x80 gives three. The é and the
  // four-byte emoji are valid and stay as they are.
  auto tweets = MustParse(Page(Item(item)));
  ASSERT_EQ(tweets.size(), 1u);
  // The bad byte in the link stands before the last slash, so it never reaches the id.
  EXPECT_EQ(tweets[0].id, "42");
  EXPECT_EQ(tweets[0].author, "Al\uFFFDice");
  EXPECT_EQ(tweets[0].handle, "@al\uFFFDice");
  EXPECT_EQ(tweets[0].content, "caf\u00E9 \uFFFD\uFFFD and \U0001F600 and \uFFFD\uFFFD\uFFFD!");
  // Repairing already valid text changes nothing, so equality here means the content is valid
  // UTF-8.
  EXPECT_EQ(platform::text::ToValidUtf8(tweets[0].content), tweets[0].content);

  // Nor do references to what is no character, or a NUL, reach the text.
  std::string refs = std::string(kLink) + "<div class=\"tweet-content\">a&#xD800;b&#0;c" + std::string(1, '\0') +
                     "d&#x110000;e</div>";
  tweets = MustParse(Page(Item(refs)));
  ASSERT_EQ(tweets.size(), 1u);
  EXPECT_EQ(tweets[0].content.find('\0'), std::string::npos);
  EXPECT_EQ(platform::text::ToValidUtf8(tweets[0].content), tweets[0].content);
  // The three numeric references each turn into U+FFFD, while the raw NUL between c and d vanishes
  // without a mark.
  EXPECT_EQ(tweets[0].content, "a\uFFFDb\uFFFDcd\uFFFDe");
}

TEST(ParseTimeline, NestedMatchesCountTheirTextOnce) {
  // Text beneath a match nested in another match of the same selection is not repeated; of
  // nested statistics of one kind the later (inner) one counts, as in document order.
  std::string item = std::string(kLink) +
                     R"(<div class="tweet-content">a<span class="tweet-content">b</span>c</div>)"
                     R"(<div class="tweet-stat"><span class="icon-container"><span class="icon-heart"></span></span>5)"
                     R"(<div class="tweet-stat"><span class="icon-container"><span class="icon-heart"></span></span>6)"
                     R"(</div></div><span class="tweet-date"><span class="tweet-date">)"
                     R"(<a title="Mar 5, 2024 · 7:09 PM UTC">d</a></span></span>)";
  auto tweets = MustParse(Page(Item(item)));
  ASSERT_EQ(tweets.size(), 1u);
  // The inner content lies within the outer one, so "b" is read once: "abc" and not "abcb".
  EXPECT_EQ(tweets[0].content, "abc");
  // The inner statistic comes later in document order and wins. The outer one, whose text would
  // include both numbers, is not used.
  EXPECT_EQ(tweets[0].likes, 6);
  EXPECT_EQ(tweets[0].created_at, At("2024-03-05T19:09:00Z"));
}

TEST(ParseTimeline, NestedItemsShareTheirInnerTweets) {
  // Each item holds its own text and every nested item's, in document order, once.
  std::string page = "<!DOCTYPE html><body>";
  // The item spans are never closed, so each item lies inside the one before.
  for (int i = 0; i < 3; ++i) {
    page += R"(<span class="timeline-item"><a class="tweet-link" href="/u/status/)" + std::to_string(i) +
            R"("></a><span class="tweet-content">)" + std::to_string(i) + "</span>";
  }
  auto tweets = MustParse(page);
  ASSERT_EQ(tweets.size(), 3u);
  // The first link within an item is its own, because nested items follow it; content instead
  // gathers the nested texts too, which gives "012", "12" and "2".
  EXPECT_EQ(tweets[0].id, "0");
  EXPECT_EQ(tweets[0].content, "012");
  EXPECT_EQ(tweets[1].content, "12");
  EXPECT_EQ(tweets[2].content, "2");
}

TEST(ParseTimeline, SurvivesGarbageAndTruncation) {
  // A fixed seed feeds the same bytes to each run, so a failure can be repeated.
  std::mt19937 rng(20240305);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int round = 0; round < 20; ++round) {
    // Sizes grow from 4 KiB in the first round to 80 KiB in the last.
    std::string junk(4096 * (round + 1), '\0');
    for (auto& ch : junk) {
      ch = static_cast<char>(byte(rng));
    }
    // Random bytes must load without an error; what they yield does not matter.
    EXPECT_TRUE(ParseTimeline(junk).ok());
  }
  std::string page = NitterFixture("timeline.html");
  // Steps of 97 bytes end the page at many different places, inside tags, attributes and text. The
  // whole page holds six tweets, so a truncated one must not show more.
  for (std::size_t cut = 0; cut < page.size(); cut += 97) {
    auto tweets = ParseTimeline(std::string_view(page).substr(0, cut));
    ASSERT_TRUE(tweets.ok()) << cut;
    EXPECT_LE(tweets->size(), 6u);
  }
  std::string markup_soup;
  for (int i = 0; i < 20000; ++i) {
    markup_soup += "<a class=\"tweet-link\" href=\"/x/status/1#m\"><table><td class=\"timeline-item\"></b><p>&#0;&amp</";
  }
  // Each table opens in the cell of the one before, so the soup nests ever deeper: refused, not parsed.
  auto soup = ParseTimeline(markup_soup);
  ASSERT_FALSE(soup.ok());
  EXPECT_TRUE(soup.error().Is(ErrNestedTooDeep)) << soup.error().message();
  // 4000 characters hold about 43 pieces of 93 characters. Each opens at most four elements, so
  // the depth stays at or below 172 and the same soup is parsed.
  EXPECT_TRUE(ParseTimeline(markup_soup.substr(0, 4000)).ok());
}

TEST(ParseTimeline, ParsesConcurrentlyFromSeveralThreads) {
  const std::string timeline = NitterFixture("timeline.html");
  const std::string thread = NitterFixture("thread.html");
  // The expected results are parsed before any thread starts, so they cannot be affected by the
  // concurrent calls.
  const auto want_timeline = MustParse(timeline);
  const auto want_thread = MustParse(thread);
  constexpr int kThreads = 4;
  // One slot per thread: no two threads write the same element, so the counts need no lock.
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // Neighbouring threads take different pages in the same round, so state shared between
        // parses would mix the two results.
        const bool even = (i + t) % 2 == 0;
        auto got = ParseTimeline(even ? timeline : thread);
        if (!got.ok() || got.value() != (even ? want_timeline : want_thread)) {
          ++mismatches[t];
        }
      }
    });
  }
  // Joining has to come before mismatches is read, and before the vector is destroyed: destroying
  // a std::thread that is still joinable ends the program.
  for (auto& th : threads) {
    th.join();
  }
  EXPECT_EQ(mismatches, std::vector<int>(kThreads, 0));
}

}  // namespace
}  // namespace scraper
