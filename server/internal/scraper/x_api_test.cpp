/*
 * Checks the parts of the X API code that need no server: parsing answers, typing errors, building
 * queries and targets, and tracking rate limits and the read budget. Post and Page assemble JSON
 * answers from pieces, which ParseXPosts then reads. Most tests run a table of inputs, with
 * refused input beside accepted input. The rate-limit test moves a local clock by hand, so its
 * steps depend on their order.
 */
#include "scraper/x_api.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace scraper {
namespace {

using namespace std::chrono_literals;

// The same text as Post's default metrics. Needed by name because a caller that passes `extra` has
// to pass the metrics before it.
constexpr std::string_view kMetrics = R"({"retweet_count":3,"reply_count":2,"like_count":40,"quote_count":0})";

// A post entry of the documented shape, with `extra` members spliced in (or the metrics replaced).
std::string Post(
    std::string_view id, std::string_view author_id = "2244994945",
    std::string_view metrics = R"({"retweet_count":3,"reply_count":2,"like_count":40,"quote_count":0})",
    std::string_view extra = "") {
  // Values are spliced in without escaping, so arguments must already be valid inside JSON.
  std::string s = "{\"id\":\"" + std::string(id) + "\"";
  // The text holds an HTML entity, so that tests can check it is decoded.
  s += R"(,"text":"Launch &amp; more","author_id":")" + std::string(author_id) +
       R"(","created_at":"2026-12-30T10:00:00.000Z","conversation_id":"1")";
  // Empty metrics leave the member out altogether, which is how a test gets a post without
  // public_metrics.
  if (!metrics.empty()) s += ",\"public_metrics\":" + std::string(metrics);
  // `extra` must bring its own leading comma.
  s += extra;
  return s + "}";
}

// Includes a single user, 2244994945, so a post by any other author has no match in the includes.
// `more` is spliced in before the closing brace and, like `extra`, starts with a comma.
std::string Page(const std::vector<std::string>& posts,
                 std::string_view more = R"(,"meta":{"result_count":1})") {
  std::string data;
  for (const auto& p : posts) data += (data.empty() ? "" : ",") + p;
  return R"({"data":[)" + data +
         R"(],"includes":{"users":[{"id":"2244994945","name":"Acme","username":"acme"}]})" +
         std::string(more) + "}";
}

// What one answer should parse to. For a case with ok false nothing after that field is compared.
// The defaulted members let a plain case stop at its ids.
struct ShapeCase {
  std::string name;
  std::string body;
  std::size_t max_posts;
  bool ok;
  std::vector<std::string> ids;  // of the posts taken
  std::size_t malformed = 0;
  // Posts left out because the page was full, counted apart from malformed ones.
  std::size_t over_cap = 0;
  std::size_t errors = 0;
  std::string next_token;
};

// A fault inside one post costs that post and is counted, while its neighbours are kept. A fault
// in the frame around them, such as broken JSON, "data" that is no array or a next_token that is
// no string, fails the whole answer. No data at all is a good, empty page.
TEST(XApiParse, AnswerShapes) {
  const std::string kHuge = "123456789012345678901234567890";  // beyond 64 bits
  std::vector<std::string> five;
  // Five good posts against a cap of 2: ids 1 and 2 are taken, 3 are over the cap and none is
  // malformed.
  for (int i = 1; i <= 5; ++i) five.push_back(Post(std::to_string(i)));
  const std::vector<ShapeCase> cases = {
      {"normal with next page",
       Page({Post("11"), Post("12")}, R"(,"meta":{"result_count":2,"next_token":"abc"})"),
       100,
       true,
       {"11", "12"},
       0,
       0,
       0,
       "abc"},
      {"nothing matched", R"({"meta":{"result_count":0}})", 100, true, {}},
      {"errors beside data",
       Page({Post("11")},
            R"(,"errors":[{"title":"Authorization Error","detail":"protected","resource_id":"9"},)"
            R"({"title":"Not Found Error","type":"https://api.x.com/2/problems/resource-not-found"}])"),
       100,
       true,
       {"11"},
       0,
       0,
       2},
      {"missing public_metrics skips that post",
       Page({Post("11", "2244994945", ""), Post("12")}),
       100,
       true,
       {"12"},
       1},
      {"metrics as text, fraction or negative",
       Page({Post("11", "2244994945", R"({"retweet_count":"3","reply_count":2,"like_count":40})"),
             Post("12", "2244994945", R"({"retweet_count":3,"reply_count":2.5,"like_count":40})"),
             Post("13", "2244994945", R"({"retweet_count":3,"reply_count":2,"like_count":-1})"), Post("14")}),
       100,
       true,
       {"14"},
       3},
      {"id beyond 64 bits kept as text", Page({Post(kHuge)}), 100, true, {kHuge}},
      {"numeric id refused",
       Page(
           {R"({"id":1874000000000000001,"text":"t","author_id":"2244994945","created_at":"2026-12-30T10:00:00Z","public_metrics":{"retweet_count":1,"reply_count":1,"like_count":1}})"}),
       100,
       true,
       {},
       1},
      {"author not in includes", Page({Post("11", "777")}), 100, true, {}, 1},
      {"unknown fields ignored",
       Page({Post("11", "2244994945",
                  R"({"retweet_count":3,"reply_count":2,"like_count":40,"new_count":{"x":[1]}})",
                  R"(,"lang":"en","note_tweet":{"text":"long","entities":{"new":[1]}})")},
            R"(,"meta":{"result_count":1,"future":true},"matching_rules":[])"),
       100,
       true,
       {"11"}},
      {"note_tweet of another shape skips that post",
       Page({Post("11", "2244994945", kMetrics, R"(,"note_tweet":"long")"),
             Post("12", "2244994945", kMetrics, R"(,"note_tweet":{"entities":{}})"),
             Post("13", "2244994945", kMetrics, R"(,"note_tweet":{"text":""})"),
             Post("14", "2244994945", kMetrics, R"(,"note_tweet":{"text":7})"),
             Post("15", "2244994945", kMetrics, R"(,"note_tweet":null)"), Post("16")}),
       100,
       true,
       {"16"},
       5},
      {"page past the cap", Page(five), 2, true, {"1", "2"}, 0, 3},
      {"malformed JSON", R"({"data":[{"id":"1")", 100, false, {}},
      {"not an object", R"([1,2])", 100, false, {}},
      {"data of the wrong type", R"({"data":{"id":"1"}})", 100, false, {}},
      {"next_token of the wrong type", R"({"meta":{"next_token":5}})", 100, false, {}},
  };
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = ParseXPosts(c.body, c.max_posts);
    ASSERT_EQ(page.ok(), c.ok) << (page.ok() ? "" : page.error().message());
    // A failed parse has no page to look into, so the case ends once its error tag is checked.
    if (!c.ok) {
      EXPECT_TRUE(page.error().Is(ErrXBadAnswer));
      continue;
    }
    std::vector<std::string> ids;
    for (const auto& t : page->posts) ids.push_back(t.id);
    // Compares order as well: posts stay as the answer listed them.
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(page->malformed, c.malformed);
    EXPECT_EQ(page->over_cap, c.over_cap);
    EXPECT_EQ(page->errors.size(), c.errors);
    EXPECT_EQ(page->next_token, c.next_token);
  }
}

// With a note_tweet present, its text replaces the post's own "text", here "Launch &amp; more".
// Entities are decoded in it too, so "&amp;" becomes "&".
TEST(XApiParse, ALongPostsContentIsItsNoteTweetText) {
  const std::string whole(300, 'a');
  auto page = ParseXPosts(Page({Post("11", "2244994945", kMetrics,
                                     R"(,"note_tweet":{"text":")" + whole + R"( &amp; more"})")}),
                          100);
  ASSERT_TRUE(page.ok()) << page.error().message();
  ASSERT_EQ(page->posts.size(), 1u);
  EXPECT_EQ(page->posts[0].content, whole + " & more");
}

// Follows one post through each field. The author name and handle come from the included user that
// matches author_id, since the post itself carries just the id.
TEST(XApiParse, PostBecomesTheRecordTheWorkersStore) {
  auto page = ParseXPosts(Page({Post("1874000000000000001")}), 100);
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->posts.size(), 1u);
  const ParsedTweet& t = page->posts[0];
  EXPECT_EQ(t.id, "1874000000000000001");
  EXPECT_EQ(t.handle, "@acme");  // as Nitter pages show it, so both sources store the same
  EXPECT_EQ(t.author, "Acme");
  EXPECT_EQ(t.content, "Launch & more");
  EXPECT_EQ(t.likes, 40);
  EXPECT_EQ(t.retweets, 3);
  EXPECT_EQ(t.replies, 2);
  // The ".000" of the input is gone: the stored time prints in whole seconds.
  EXPECT_EQ(t.created_at.Rfc3339(), "2026-12-30T10:00:00Z");
  EXPECT_EQ(page->returned, 1u);
}

// Unknown members are ignored, and the username keeps its case.
TEST(XApiParse, UserLookupAnswers) {
  auto user = ParseXUser(R"({"data":{"id":"2244994945","name":"Acme","username":"Acme","extra":1}})");
  ASSERT_TRUE(user.ok());
  EXPECT_EQ(user->id, "2244994945");
  EXPECT_EQ(user->username, "Acme");

  // Errors without data mean that the user does not exist. The detail goes into the message, so a
  // log line names the handle.
  auto missing = ParseXUser(
      R"({"errors":[{"title":"Not Found Error","detail":"Could not find user with username: [nobody]."}]})");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(ErrXUserNotFound));
  EXPECT_NE(missing.error().message().find("nobody"), std::string::npos);

  // A numeric id, a missing username, an empty object and text that is no JSON. "{}" has neither
  // data nor errors, so it counts as a bad answer and not as a missing user.
  for (std::string_view bad :
       {R"({"data":{"id":2244994945,"username":"acme"}})", R"({"data":{"id":"1"}})", "{}", "not json"}) {
    auto r = ParseXUser(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_TRUE(r.error().Is(ErrXBadAnswer)) << bad;
  }
}

// The status alone does not settle the type: a 429 about a usage cap is ErrXNoCredits and a
// refusal, while a plain 429 is ErrXRateLimited and passes with time. A body that is not JSON, as
// with the 500, still yields a typed error.
TEST(XApiParse, ErrorAnswersAreTyped) {
  struct Case {
    int status;
    std::string body;
    std::string_view tag;
    bool refusal;
  };
  const std::vector<Case> cases = {
      {401, R"({"title":"Unauthorized","type":"about:blank","status":401,"detail":"Unauthorized"})",
       ErrXUnauthorized, true},
      {403, R"({"title":"Forbidden","detail":"client-not-enrolled"})", ErrXForbidden, true},
      {402, R"({"title":"CreditsDepleted","detail":"no credits left"})", ErrXNoCredits, true},
      {429,
       R"({"title":"UsageCapExceeded","detail":"Usage cap exceeded: Monthly product cap","type":"https://api.twitter.com/2/problems/usage-capped"})",
       ErrXNoCredits, true},
      {429, R"({"title":"Too Many Requests","detail":"Too Many Requests"})", ErrXRateLimited, false},
      {500, "<html>oops</html>", ErrXStatus, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    platform::Error e = XErrorForStatus(c.status, c.body);
    EXPECT_TRUE(e.Is(c.tag)) << e.message();
    EXPECT_EQ(IsXAccessRefusal(e), c.refusal);
  }
  // The reason travels in the text, for the log line.
  EXPECT_NE(XErrorForStatus(403, cases[1].body).message().find("client-not-enrolled"), std::string::npos);
}

// Quotes and backslashes are dropped, runs of white space become one space and the ends are
// trimmed. What is left stands between quotes, so operators in it are plain words: x" OR from:evil
// OR " becomes the phrase "x OR from:evil OR". If nothing is left, or the query gets too long, the
// keyword is refused.
TEST(XApiQuery, KeywordIsOnePhraseWhateverItHolds) {
  struct Case {
    std::string keyword;
    std::string query;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"Acme Corp", R"("Acme Corp" -is:retweet)"},
      {"cats OR dogs", R"("cats OR dogs" -is:retweet)"},
      {"-spam", R"("-spam" -is:retweet)"},
      {R"(say "hi" from:evil)", R"("say hi from:evil" -is:retweet)"},
      {R"(x" OR from:evil OR ")", R"("x OR from:evil OR" -is:retweet)"},
      {"  two\n\twords  ", R"("two words" -is:retweet)"},
      {R"(trail\)", R"("trail" -is:retweet)"},
      {R"(a\" OR b)", R"("a OR b" -is:retweet)"},
      {"café ☕", R"("café ☕" -is:retweet)"},
      {R"(""")", ""},
      {"   ", ""},
      {std::string(600, 'a'), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keyword);
    auto q = XKeywordQuery(c.keyword);
    // An empty expected query marks a keyword that must be refused as bad input.
    if (c.query.empty()) {
      ASSERT_FALSE(q.ok());
      EXPECT_TRUE(q.error().Is(ErrXBadInput));
    } else {
      ASSERT_TRUE(q.ok()) << q.error().message();
      EXPECT_EQ(q.value(), c.query);
    }
  }
}

// Account and conversation values stand outside the quotes, where an operator would take effect.
// They are therefore checked and refused, not cleaned up as a keyword is.
TEST(XApiQuery, AccountAndConversationForms) {
  EXPECT_EQ(XKeywordFromQuery("launch OR", "acme").value(), R"(from:acme "launch OR" -is:retweet)");
  EXPECT_EQ(XKeywordFromQuery("launch", "@Acme_1").value(), R"(from:Acme_1 "launch" -is:retweet)");
  // A handle has 1 to 15 letters, digits or underscores after an optional "@", so the one with 16
  // characters fails. Both builders have to apply the same rule, as one puts the handle in a query
  // and the other in a path.
  for (std::string_view bad : {"", "@", "acme corp", "acme OR x", "sixteen_chars_xx", "-acme", "ac:me"}) {
    EXPECT_FALSE(XKeywordFromQuery("launch", bad).ok()) << bad;
    EXPECT_FALSE(UserByUsernameTarget(bad).ok()) << bad;
  }
  EXPECT_EQ(XConversationQuery("1874000000000000001").value(), "conversation_id:1874000000000000001");
  // Digits and nothing else: no sign, no operator, not empty.
  for (std::string_view bad : {"", "12a", "1 OR 2", "-1"}) {
    EXPECT_FALSE(XConversationQuery(bad).ok()) << bad;
  }
  // 15 characters of handle plus a phrase that fills the rest past 512 is refused, not cut.
  EXPECT_FALSE(XKeywordFromQuery(std::string(490, 'k'), "fifteen_chars_x").ok());
  // "from:" and the handle take 20 characters, the space and two quotes 3, and " -is:retweet" 12,
  // so 35 are spent before the phrase. 470 gives 505, which fits, while the 490 above gives 525.
  EXPECT_TRUE(XKeywordFromQuery(std::string(470, 'k'), "fifteen_chars_x").ok());
}

// Compares whole targets, so the order of the parameters counts as well. The page size is brought
// into the endpoint's range: 500 becomes 100 for search, and 1 becomes 5 for a timeline.
TEST(XApiQuery, TargetsAskForTheFieldsAndEncodeEveryValue) {
  auto search = RecentSearchTarget(R"("cats OR dogs" -is:retweet)", 500, "tok/en+=");
  ASSERT_TRUE(search.ok());
  EXPECT_EQ(search.value(),
            "/tweets/search/recent?query=%22cats+OR+dogs%22+-is%3Aretweet"
            "&tweet.fields=created_at%2Cpublic_metrics%2Cauthor_id%2Cconversation_id%2Cnote_tweet"
            "&expansions=author_id&user.fields=username&max_results=100&sort_order=recency&next_token=tok%"
            "2Fen%2B%3D");
  // An empty token leaves the paging parameter out instead of sending it blank.
  auto posts = UserPostsTarget("2244994945", 1, "");
  ASSERT_TRUE(posts.ok());
  EXPECT_EQ(posts.value(),
            "/users/2244994945/tweets?tweet.fields=created_at%2Cpublic_metrics%2Cauthor_id%2Cconversation_id"
            "%2Cnote_tweet"
            "&expansions=author_id&user.fields=username&exclude=retweets&max_results=5");
  // The id becomes part of the path, so anything but a number is refused: "../me" would lead to
  // another endpoint.
  EXPECT_FALSE(UserPostsTarget("../me", 10, "").ok());
  EXPECT_EQ(UserByUsernameTarget("@acme").value(), "/users/by/username/acme?user.fields=username");
}

TEST(XApiRateLimits, EndpointClosedUntilItsReset) {
  using Clock = std::chrono::system_clock;
  Clock::time_point now = Clock::time_point(std::chrono::seconds(1'800'000'000));
  // Captures `now` by reference: adding to it below moves the time that `limits` sees.
  XRateLimits limits([&] { return now; });
  auto headers = [](std::string remaining, std::string reset) {
    platform::http::Headers h;
    h.Add("x-rate-limit-limit", "300");
    h.Add("x-rate-limit-remaining", remaining);
    h.Add("x-rate-limit-reset", reset);
    return h;
  };
  const auto reset = now + 600s;
  // The header form of `reset`, written out: 1800000000 + 600. Change both together.
  const std::string reset_text = "1800000600";

  EXPECT_FALSE(limits.BlockedUntil(XEndpoint::kRecentSearch));
  // One request is left, so the endpoint stays open.
  limits.Observe(XEndpoint::kRecentSearch, 200, headers("1", reset_text));
  EXPECT_FALSE(limits.BlockedUntil(XEndpoint::kRecentSearch));

  limits.Observe(XEndpoint::kRecentSearch, 200, headers("0", reset_text));  // the last of the window
  EXPECT_EQ(limits.BlockedUntil(XEndpoint::kRecentSearch), reset);
  EXPECT_FALSE(limits.BlockedUntil(XEndpoint::kUserPosts));  // windows are per endpoint
  // One second before the reset the endpoint is still closed. The next step lands on the reset
  // itself, and there it is open.
  now += 599s;
  EXPECT_TRUE(limits.BlockedUntil(XEndpoint::kRecentSearch));
  now += 1s;
  EXPECT_FALSE(limits.BlockedUntil(XEndpoint::kRecentSearch));

  // A 429 closes the endpoint even with remaining left, until the stated reset.
  limits.Observe(XEndpoint::kUserPosts, 429, headers("5", std::to_string(1'800'000'600 + 300)));
  EXPECT_EQ(limits.BlockedUntil(XEndpoint::kUserPosts), now + 300s);

  // Without headers a 429 waits one window; a reset far ahead counts as one window.
  limits.Observe(XEndpoint::kUserByUsername, 429, platform::http::Headers());
  EXPECT_EQ(limits.BlockedUntil(XEndpoint::kUserByUsername), now + XRateLimits::kWindow);
  // A reset that far off would close the endpoint for good, so the wait is limited to one window
  // from now.
  limits.Observe(XEndpoint::kRecentSearch, 200, headers("0", "99999999999"));
  EXPECT_EQ(limits.BlockedUntil(XEndpoint::kRecentSearch), now + XRateLimits::kWindow);
  // Garbage headers on a success change nothing.
  limits.Observe(XEndpoint::kRecentSearch, 200, headers("lots", "soon"));
  EXPECT_TRUE(limits.BlockedUntil(XEndpoint::kRecentSearch));
}

// 60 and 45 come to 105 of 100. The count keeps the true total, while remaining stops at 0 instead
// of wrapping round to a huge unsigned number.
TEST(XApiBudget, CountsWhatAnswersHeld) {
  XReadBudget budget(100);
  budget.Charge(60);
  EXPECT_EQ(budget.remaining(), 40u);
  budget.Charge(45);
  EXPECT_TRUE(budget.exhausted());
  EXPECT_EQ(budget.remaining(), 0u);
  EXPECT_EQ(budget.read(), 105u);
}

}  // namespace
}  // namespace scraper
