/*
 * Drives an XApiClient over HTTP against FakeXApi and checks both what a caller gets back and
 * which requests went out. A test seeds the fake with posts, limits or canned answers, builds a
 * client, calls it with a read budget, then compares the result with the fake's request log.
 * XApiClientTest holds the fake and the current client, whose clock is the real one plus an
 * offset. XApiWaitTest puts a hand-moved clock under both client and fake, so that a wait of
 * minutes is recorded instead of slept, except in the last test, which interrupts a real sleep.
 */
#include "scraper/x_api_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/types.hpp"
#include "support/fake_x_api.hpp"

namespace scraper {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeResponse;
using testsupport::FakeXApi;
using testsupport::RecordedRequest;

// Truncated to whole seconds, the form in which the fake takes its window resets. A reset built as
// UnixNow() + 900 can therefore lie up to a second less than 900 s ahead of the real clock.
std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Splits the raw query at "&" and unescapes the value after that, so an encoded "&" inside a value
// cannot break a pair. With "a=1&next_token=t10" and key "next_token", the first pair is passed
// over, `at` becomes 4 and "t10" is returned. An absent parameter gives "", just as an empty one
// does.
std::string QueryParam(const RecordedRequest& r, std::string_view key) {
  std::string q = r.Query();
  // The "=" belongs to the prefix so that a key does not match a longer one that starts with it.
  std::string prefix = std::string(key) + "=";
  for (std::size_t at = 0; at < q.size();) {
    std::size_t amp = q.find('&', at);
    std::string pair = q.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
    if (pair.starts_with(prefix)) return platform::http::QueryUnescape(pair.substr(prefix.size()));
    // Needed to end the loop: npos + 1 wraps to 0, and the scan would start again from the front.
    if (amp == std::string::npos) break;
    at = amp + 1;
  }
  return "";
}

// Members are destroyed in reverse order, so client_ goes before offset_ and x_, which its clock
// and its requests use. Keep client_ declared after them.
class XApiClientTest : public ::testing::Test {
 protected:
  // Two accounts, so that a test can tell whether one account's posts leak into the other's.
  // "Acme" has a capital, which makes lookups by "@acme" and "ACME" a real test of case.
  XApiClientTest() {
    x_.AddUser({"2244994945", "Acme", "Acme Inc"});
    x_.AddUser({"99", "other", "Other"});
  }

  // A client of the fake whose rate limits read `offset_` on top of the real clock.
  XApiClient& Client(XPageLimits search = DefaultXPageLimits(XPageKind::kSearch),
                     std::string token = "test-bearer") {
    XApiClientOptions o;
    o.bearer_token = std::move(token);
    // Given with a trailing slash here and without one in XApiWaitTest. The check on the path
    // "/2/users/2244994945/tweets" would fail if the client doubled it.
    o.base_url = x_.BaseUrl() + "/";
    o.search = search;
    // Small pages make paging cheap to reach: 12 posts already need a second page. Conversation
    // limits are left at their defaults.
    o.timeline = {.max_results = 10, .max_pages = 3};
    // offset_ is read at each call, so storing a new value moves the clock of a client that
    // already exists.
    o.now = [this] { return std::chrono::system_clock::now() + std::chrono::seconds(offset_.load()); };
    // Replaces the client of an earlier call, and any reference to that one dangles from here on.
    client_ = std::make_unique<XApiClient>(std::move(o));
    return *client_;
  }

  // Ids go on rising across calls, so two batches in one test do not collide. The index ends up in
  // both the text and the likes, which lets a test name the post it expects: the third of a batch
  // reads "<text> 2" and has 2 likes.
  void AddPosts(int n, std::string_view text, std::string author = "2244994945") {
    for (int i = 0; i < n; ++i) {
      x_.AddPost({.id = std::to_string(1874000000000000000 + next_id_++),
                  .author_id = author,
                  .text = std::string(text) + " " + std::to_string(i),
                  .likes = i});
    }
  }

  // Counts in the fake's own log, so it shows what was really sent, whatever the client's counters
  // say. The comparison adds 1 for a match and 0 otherwise.
  std::size_t Sent(std::string_view endpoint) const {
    std::size_t n = 0;
    for (const auto& r : x_.requests()) n += FakeXApi::EndpointOf(r) == endpoint;
    return n;
  }

  platform::Context ctx_ = platform::Context::Background();
  FakeXApi x_;
  // Seconds the client's clock runs ahead of the real one. The fake is not moved by it.
  std::atomic<std::int64_t> offset_{0};
  std::unique_ptr<XApiClient> client_;
  int next_id_ = 1;
};

// Two spellings of one handle must cost one lookup and two timeline reads. Each read returns
// Acme's three posts, so counter and budget both reach 6, and the two posts of the other account
// are not among them.
TEST_F(XApiClientTest, AccountPostsLookTheIdUpOnceAndSendTheBearerToken) {
  AddPosts(3, "from acme");
  AddPosts(2, "from other", "99");
  XApiClient& client = Client();
  XReadBudget budget(100);

  auto first = client.AccountPosts(ctx_, "@acme", budget);  // handle case and "@" do not matter
  ASSERT_TRUE(first.ok()) << first.error().message();
  auto second = client.AccountPosts(ctx_, "ACME", budget);
  ASSERT_TRUE(second.ok()) << second.error().message();

  ASSERT_EQ(first->posts.size(), 3u);
  // The handle is spelled as in the user record, not as the caller typed it, and gets an "@" in
  // front. The newest post comes first, hence index 2 of the batch.
  EXPECT_EQ(first->posts[0].handle, "@Acme");
  EXPECT_EQ(first->posts[0].content, "from acme 2");
  EXPECT_EQ(first->posts[0].likes, 2);
  EXPECT_EQ(Sent("users/by/username"), 1u);
  EXPECT_EQ(Sent("users/tweets"), 2u);
  EXPECT_EQ(client.counters().user_lookups.load(), 1u);
  EXPECT_EQ(client.counters().posts_read.load(), 6u);
  EXPECT_EQ(budget.read(), 6u);
  // Covers the lookup as well as the timeline reads: both need the token.
  for (const RecordedRequest& r : x_.requests()) {
    EXPECT_EQ(r.Header("Authorization"), "Bearer test-bearer");
  }
  const RecordedRequest timeline = x_.requests().back();
  EXPECT_EQ(timeline.Path(), "/2/users/2244994945/tweets");
  EXPECT_EQ(QueryParam(timeline, "tweet.fields"),
            "created_at,public_metrics,author_id,conversation_id,note_tweet");
  EXPECT_EQ(QueryParam(timeline, "expansions"), "author_id");
  EXPECT_EQ(QueryParam(timeline, "user.fields"), "username");

  auto missing = client.AccountPosts(ctx_, "nobody", budget);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(ErrXUserNotFound)) << missing.error().message();
}

// 35 posts would fill four pages of 10. The limit of two pages stops at 20 posts, and `cut` tells
// the caller that more was there.
TEST_F(XApiClientTest, SearchSendsTheKeywordAsDataAndFollowsPagesWithinBounds) {
  AddPosts(35, "cats OR dogs");
  XApiClient& client = Client({.max_results = 10, .max_pages = 2});
  XReadBudget budget(1000);

  // The keyword holds a search operator. It must reach the API inside quotes, as one phrase, or it
  // would match posts with either word.
  auto query = XKeywordQuery("cats OR dogs");
  ASSERT_TRUE(query.ok());
  auto got = client.Search(ctx_, query.value(), budget);
  ASSERT_TRUE(got.ok()) << got.error().message();

  EXPECT_EQ(got->posts.size(), 20u);
  EXPECT_EQ(got->pages, 2);
  EXPECT_EQ(got->cut, "max pages");
  auto requests = x_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(QueryParam(requests[0], "query"), R"("cats OR dogs" -is:retweet)");
  // Looks at the raw query, since QueryParam has already undone the encoding.
  EXPECT_EQ(requests[0].Query().find_first_of(" \""), std::string::npos);  // encoded on the wire
  EXPECT_EQ(QueryParam(requests[0], "next_token"), "");
  // The token the fake gave out after the first ten posts, passed back unchanged.
  EXPECT_EQ(QueryParam(requests[1], "next_token"), "t10");
  EXPECT_EQ(QueryParam(requests[1], "max_results"), "10");
}

// 12 posts at 10 a page make pages of 10 and 2. The second carries no further token, so the read
// is complete and `cut` stays empty. Search passes its token as next_token, while a timeline
// passes it as pagination_token.
TEST_F(XApiClientTest, LastPageEndsWithoutCutAndTimelinePagesUsePaginationToken) {
  AddPosts(12, "post");
  XApiClient& client = Client();
  XReadBudget budget(1000);
  auto got = client.AccountPosts(ctx_, "acme", budget);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->posts.size(), 12u);
  EXPECT_EQ(got->pages, 2);
  EXPECT_EQ(got->cut, "");
  EXPECT_EQ(QueryParam(x_.requests().back(), "pagination_token"), "t10");
}

// The fake gives out the same token on each page. Limits of 50 pages and 1000 posts are far off,
// so a stop after two requests can come from nothing but the repeated token.
TEST_F(XApiClientTest, RepeatedNextTokenStopsTheLoop) {
  AddPosts(10, "loop");
  x_.SetLoopingToken("same");
  XApiClient& client = Client({.max_results = 10, .max_pages = 50});
  XReadBudget budget(1000);
  auto got = client.Search(ctx_, "loop", budget);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->pages, 2);  // the first page's token, then the same again
  EXPECT_EQ(got->cut, "repeated next_token");
  EXPECT_EQ(x_.requests().size(), 2u);
}

// The first page takes 20 of the 25, leaving 5. The second has to ask for 10, so the total read
// goes to 30: a budget can be overrun by the rest of one page, and the check is whether it is
// exhausted, not whether it was met exactly.
TEST_F(XApiClientTest, ReadBudgetStopsPagingAndSizesPages) {
  AddPosts(50, "budget");
  XApiClient& client = Client({.max_results = 20, .max_pages = 10});
  XReadBudget budget(25);
  auto got = client.Search(ctx_, "budget", budget);
  ASSERT_TRUE(got.ok()) << got.error().message();
  auto requests = x_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(QueryParam(requests[0], "max_results"), "20");
  EXPECT_EQ(QueryParam(requests[1], "max_results"), "10");  // 5 left, but the endpoint's least is 10
  EXPECT_EQ(got->cut, "read budget");
  EXPECT_TRUE(budget.exhausted());

  // A spent budget is no error: the call succeeds with zero pages and sends nothing.
  auto none = client.Search(ctx_, "budget", budget);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->pages, 0);
  EXPECT_EQ(x_.requests().size(), 2u);
}

// The client must learn from a good answer that the window is used up, and refuse the next call by
// itself. This budget allows no waiting, so the refusal comes at once.
TEST_F(XApiClientTest, ExhaustedWindowSendsNothingUntilItsReset) {
  AddPosts(3, "limited");
  x_.SetRateLimit("tweets/search/recent", 300, 1, UnixNow() + 900);
  XApiClient& client = Client();
  XReadBudget budget(1000);

  ASSERT_TRUE(client.Search(ctx_, "limited", budget).ok());  // answered with remaining 0
  auto refused = client.Search(ctx_, "limited", budget);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(ErrXRateLimited));
  EXPECT_EQ(x_.requests().size(), 1u);
  EXPECT_TRUE(client.rate_limits().BlockedUntil(XEndpoint::kRecentSearch));
  // Windows are kept per endpoint: a closed search leaves timelines open.
  EXPECT_FALSE(client.rate_limits().BlockedUntil(XEndpoint::kUserPosts));

  offset_ = 901;  // past the reset: the next call is sent
  // offset_ moved the client's clock alone, so the fake is handed a fresh window here.
  x_.SetRateLimit("tweets/search/recent", 300, 300, UnixNow() + 900);
  ASSERT_TRUE(client.Search(ctx_, "limited", budget).ok());
  EXPECT_EQ(x_.requests().size(), 2u);
}

// With 0 remaining the very first request is refused, so the client learns of the window from the
// 429 itself. The second call must fail without reaching the fake.
TEST_F(XApiClientTest, TooManyRequestsWaitsForTheReset) {
  AddPosts(3, "limited");
  x_.SetRateLimit("tweets/search/recent", 300, 0, UnixNow() + 600);
  XApiClient& client = Client();
  XReadBudget budget(1000);

  auto first = client.Search(ctx_, "limited", budget);
  ASSERT_FALSE(first.ok());
  EXPECT_TRUE(first.error().Is(ErrXRateLimited)) << first.error().message();
  // A rate limit passes with time, so it must not count as a refusal of access.
  EXPECT_FALSE(IsXAccessRefusal(first.error()));
  auto until = client.rate_limits().BlockedUntil(XEndpoint::kRecentSearch);
  ASSERT_TRUE(until);
  // 500 s instead of the full 600 leaves room for the truncated second and for the time the test
  // has taken so far.
  EXPECT_GT(*until, std::chrono::system_clock::now() + 500s);
  EXPECT_FALSE(client.Search(ctx_, "limited", budget).ok());
  EXPECT_EQ(x_.requests().size(), 1u);
}

// Both failures stay until someone changes the account or the token, so they need error tags that
// differ from a rate limit. The second arrives with status 429 as well, and the problem in its
// body tells the two apart.
TEST_F(XApiClientTest, RefusedTokenAndUsedUpCreditsAreTypedRefusals) {
  XApiClient& client = Client(DefaultXPageLimits(XPageKind::kSearch), "wrong");
  XReadBudget budget(1000);
  auto bad = client.Search(ctx_, "x", budget);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Is(ErrXUnauthorized)) << bad.error().message();
  EXPECT_TRUE(IsXAccessRefusal(bad.error()));
  EXPECT_NE(bad.error().message().find("Unauthorized"), std::string::npos);

  // Destroys the client behind `client`, which must not be used below this line.
  XApiClient& good = Client();
  // A pushed answer is served in place of the one the fake would work out itself.
  x_.Push(FakeXApi::Problem(429, "UsageCapExceeded", "Usage cap exceeded: Monthly product cap",
                            "https://api.twitter.com/2/problems/usage-capped"));
  auto capped = good.Search(ctx_, "x", budget);
  ASSERT_FALSE(capped.ok());
  EXPECT_TRUE(capped.error().Is(ErrXNoCredits)) << capped.error().message();
  // A used-up cap is the operator's to mend, not a window to wait out.
  EXPECT_FALSE(good.rate_limits().BlockedUntil(XEndpoint::kRecentSearch));
}

// The conversation is the question plus ten answers, 11 posts, and post 600 lies outside it. An
// error entry for a single resource comes back beside the posts and does not fail the call.
TEST_F(XApiClientTest, ConversationKeepsPartialErrorsAndAFailedLaterPage) {
  x_.AddPost({.id = "500", .author_id = "99", .text = "the question", .conversation_id = "500"});
  for (int i = 0; i < 10; ++i) {
    x_.AddPost({.id = std::to_string(501 + i),
                .author_id = "2244994945",
                .text = "answer " + std::to_string(i),
                .likes = 12,
                .replies = 1,
                .conversation_id = "500"});
  }
  x_.AddPost({.id = "600", .author_id = "99", .text = "elsewhere"});
  x_.AddPartialError("77", "Authorization Error",
                     "Sorry, you are not authorized to see the user with id: [77].");
  XApiClient& client = Client();
  XReadBudget budget(1000);

  // Default conversation bounds: pages of 100; all eleven fit one page.
  auto got = client.Conversation(ctx_, "500", budget);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->posts.size(), 11u);
  ASSERT_EQ(got->errors.size(), 1u);
  EXPECT_EQ(got->errors[0].resource_id, "77");
  EXPECT_EQ(QueryParam(x_.requests().back(), "query"), "conversation_id:500");
  // A conversation id has to be a plain number. Anything else is refused, as it could widen the
  // query.
  EXPECT_FALSE(client.Conversation(ctx_, "500 OR 1", budget).ok());
}

// An answer that cannot be parsed fails the call if it is the first page. On a later page the
// posts already read are kept, the call succeeds and the failure is put in later_error.
TEST_F(XApiClientTest, FailedLaterPageKeepsThePagesBefore) {
  XApiClient& client = Client({.max_results = 10, .max_pages = 3});
  XReadBudget budget(1000);
  // JSON that breaks off inside the first post, with status 200, so that parsing fails and not the
  // HTTP exchange.
  const std::string broken = R"({"data":[{"id":"1")";
  // Pushed answers are served in order. The token "n1" in this one makes the client ask for the
  // second page, which is the broken one.
  x_.Push(FakeResponse::Json(
      200,
      R"({"data":[{"id":"7","text":"kept","author_id":"99","created_at":"2026-12-30T10:00:00Z",)"
      R"("public_metrics":{"like_count":1,"retweet_count":0,"reply_count":0}}],)"
      R"("includes":{"users":[{"id":"99","username":"other"}]},"meta":{"result_count":1,"next_token":"n1"}})"));
  x_.Push(FakeResponse::Json(200, broken));
  auto got = client.Search(ctx_, "kept", budget);
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->posts.size(), 1u);
  EXPECT_EQ(got->posts[0].id, "7");
  EXPECT_EQ(got->pages, 1);
  ASSERT_FALSE(got->later_error.ok());
  EXPECT_TRUE(got->later_error.error().Is(ErrXBadAnswer));

  // The same broken body as a first page: there is nothing to keep, so the error is the result.
  x_.Push(FakeResponse::Json(200, broken));
  auto failed = client.Search(ctx_, "kept", budget);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().Is(ErrXBadAnswer));
}

// The server sends 10000 posts where 20 were asked for. The first 20 are kept and the other 9980
// are counted in `malformed`, although each of them is well formed.
TEST_F(XApiClientTest, OversizedPageIsCutAtWhatWasAskedFor) {
  std::string data;
  for (int i = 0; i < 10000; ++i) {
    data += (i ? "," : "") + std::string(R"({"id":")") + std::to_string(1874000000000000000 + i) +
            R"(","text":"p","author_id":"99","created_at":"2026-12-30T10:00:00Z",)"
            R"("public_metrics":{"like_count":1,"retweet_count":0,"reply_count":0}})";
  }
  // No "meta" and so no next token: the read ends with this page.
  x_.Push(FakeResponse::Json(
      200, R"({"data":[)" + data + R"(],"includes":{"users":[{"id":"99","username":"other"}]}})"));
  XApiClient& client = Client();  // pages of 20
  XReadBudget budget(100);
  auto got = client.Search(ctx_, "p", budget);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->posts.size(), 20u);
  EXPECT_EQ(got->malformed, 9980u);
  EXPECT_EQ(budget.read(), 10000u);  // charged as returned, so the cycle's budget is spent
}

// Rate-limit waits with an injected clock: it stands still but for the waits, each of which moves it
// to the instant waited for; the fake's windows read the same clock.
class XApiWaitTest : public XApiClientTest {
 protected:
  using TimePoint = std::chrono::system_clock::time_point;
  // A fixed start, from which the tests below give their resets and deadlines as offsets.
  static constexpr std::int64_t kStart = 1798000000;

  // One wait as the client asked for it. sent_before tells a wait that follows a refused request
  // from one that comes before anything is sent.
  struct Wait {
    std::int64_t until;       // Unix seconds
    std::size_t sent_before;  // requests the fake had received when the wait began
    friend bool operator==(const Wait&, const Wait&) = default;
  };

  // The fake must read clock_ too. Otherwise its window would not reopen when a recorded wait
  // moves the time on.
  XApiWaitTest() {
    AddPosts(3, "limited");
    x_.SetClock([this] { return clock_.load(); });
  }

  static TimePoint At(std::int64_t unix_seconds) { return TimePoint(std::chrono::seconds(unix_seconds)); }

  // Returned by value so that a test can change a hook before it builds a client. Page limits stay
  // at their defaults.
  XApiClientOptions Options() {
    XApiClientOptions o;
    o.bearer_token = "test-bearer";
    o.base_url = x_.BaseUrl();
    o.now = [this] { return At(clock_.load()); };
    // Stands in for sleeping: notes the wait, then moves the clock to its end, so the window is
    // open when the client looks again. Returning true lets the client carry on with its request.
    o.sleep_until = [this](TimePoint until, const std::stop_token&) {
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(until.time_since_epoch()).count();
      waits_.push_back({secs, x_.requests().size() - base_});
      clock_ = secs;
      return true;
    };
    return o;
  }

  // A new client for each case starts with no closed windows and with its wait counter at 0, which
  // the table test compares with the case's own waits.
  XApiClient& WaitingClient() {
    client_ = std::make_unique<XApiClient>(Options());
    return *client_;
  }

  // Without a value the budget is left as constructed, which permits no waiting. The allowance is
  // an instant, not a length: 300 becomes kStart + 300.
  static XReadBudget AllowingWait(std::optional<std::int64_t> seconds) {
    XReadBudget budget(1000);
    if (seconds) budget.AllowWaitUntil(At(kStart + *seconds));
    return budget;
  }

  std::atomic<std::int64_t> clock_{kStart};
  std::vector<Wait> waits_;
  std::size_t base_ = 0;  // requests before the case at hand
};

// The allowance includes its last instant: with 300 s allowed, a reset at 300 is waited for and
// one at 301 is not. A call that may not wait ends with the error after its single request.
TEST_F(XApiWaitTest, TooManyRequestsWaitsUntilTheResetWhenTheBudgetAllowsIt) {
  struct Case {
    std::string name;
    std::int64_t reset_in;                // seconds from the start
    std::optional<std::int64_t> allowed;  // seconds of waiting the budget allows
    std::vector<Wait> waits;
    // Includes the refused request, so a wait with its retry makes 2.
    std::size_t sent;
  };
  const std::vector<Case> cases = {
      {"a reset within the allowance is waited for, then the request is sent again",
       40, 900, {{kStart + 40, 1}}, 2},
      {"a reset at the allowance's very end is waited for", 300, 300, {{kStart + 300, 1}}, 2},
      {"a reset past the allowance ends the call", 301, 300, {}, 1},
      {"no allowance, no wait", 40, std::nullopt, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An earlier case may have moved the clock and recorded waits. The fake's log is not cleared,
    // so base_ marks where this case begins.
    clock_ = kStart;
    waits_.clear();
    base_ = x_.requests().size();
    x_.SetRateLimit("tweets/search/recent", 450, 0, kStart + c.reset_in);
    XApiClient& client = WaitingClient();
    XReadBudget budget = AllowingWait(c.allowed);

    auto got = client.Search(ctx_, "limited", budget);

    EXPECT_EQ(waits_, c.waits);
    const auto sent = x_.requests();
    EXPECT_EQ(sent.size() - base_, c.sent);
    EXPECT_EQ(client.counters().waits.load(), c.waits.size());
    if (c.waits.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.error().Is(ErrXRateLimited)) << got.error().message();
      EXPECT_NE(got.error().message().find("closed until"), std::string::npos) << got.error().message();
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got->posts.size(), 3u);
      // An equal query shows that the refused request was repeated, with no page skipped.
      EXPECT_EQ(sent.back().Query(), sent[base_].Query()) << "the same request again";
    }
  }
}

// One timeline request is left in the window. The first call spends it after the lookup, making
// two requests. The second call must wait before it sends: sent_before is 2, and would be 3 if it
// had tried first.
TEST_F(XApiWaitTest, AUsedUpWindowIsWaitedForBeforeAnythingIsSent) {
  x_.SetRateLimit("users/tweets", 900, 1, kStart + 120);
  XApiClient& client = WaitingClient();
  XReadBudget budget = AllowingWait(900);

  ASSERT_TRUE(client.AccountPosts(ctx_, "acme", budget).ok());  // the lookup, then the last of the window
  auto got = client.AccountPosts(ctx_, "acme", budget);

  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->posts.size(), 3u);
  EXPECT_EQ(waits_, (std::vector<Wait>{{kStart + 120, 2}}));
  EXPECT_EQ(Sent("users/tweets"), 2u);
}

// The refused request is sent once more after the wait to +40. The second 429 names +80, well
// within the 900 s allowed, yet the call ends: one call does not wait again for the same request.
TEST_F(XApiWaitTest, A429AfterTheWaitEndsTheCall) {
  for (std::int64_t reset : {kStart + 40, kStart + 80}) {
    FakeResponse r = FakeXApi::Problem(429, "Too Many Requests", "Too Many Requests", "about:blank");
    r.headers.emplace_back("x-rate-limit-remaining", "0");
    r.headers.emplace_back("x-rate-limit-reset", std::to_string(reset));
    x_.Push(std::move(r));
  }
  XApiClient& client = WaitingClient();
  XReadBudget budget = AllowingWait(900);

  auto got = client.Search(ctx_, "limited", budget);

  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(ErrXRateLimited)) << got.error().message();
  EXPECT_EQ(waits_, (std::vector<Wait>{{kStart + 40, 1}}));
  EXPECT_EQ(x_.requests().size(), 2u);
  // The window stays closed: the next call waits for it, then reads.
  auto later = client.Search(ctx_, "limited", budget);
  ASSERT_TRUE(later.ok()) << later.error().message();
  // sent_before is still 2, so this call waited on what the last 429 had said, without asking
  // again.
  EXPECT_EQ(waits_.back(), (Wait{kStart + 80, 2}));
}

// Stopping must cut a real 600 s sleep short. The result is then the rate-limit error that led to
// the wait, and the request is not repeated.
TEST_F(XApiWaitTest, StoppingDuringTheWaitEndsItAndSendsNothingMore) {
  x_.SetRateLimit("tweets/search/recent", 450, 0, kStart + 600);
  XApiClientOptions o = Options();
  o.sleep_until = nullptr;  // the fiber sleeps for real: 600 s, unless stopped
  std::atomic<bool> waiting{false};
  // Called when the wait begins, which tells the stopper thread that there is now something to
  // interrupt.
  o.on_wait = [&](XEndpoint endpoint, TimePoint until) {
    EXPECT_EQ(endpoint, XEndpoint::kRecentSearch);
    EXPECT_EQ(until, At(kStart + 600));
    waiting = true;
  };
  // Declared after `waiting`, which its hook captures by reference, so the client is destroyed
  // first.
  XApiClient client(std::move(o));
  XReadBudget budget = AllowingWait(900);
  std::stop_source stop;
  std::thread stopper([&] {
    // Gives up after 10000 naps of 1 ms, roughly ten seconds or more, so a client that does not
    // report its wait fails the check on `waiting` instead of hanging the test.
    for (int i = 0; i < 10000 && !waiting; ++i) std::this_thread::sleep_for(1ms);
    stop.request_stop();
  });

  auto got = client.Search(platform::Context(stop.get_token()), "limited", budget);
  // Joined before the assertions: an ASSERT returns early, and destroying a thread that is still
  // joinable ends the process.
  stopper.join();

  EXPECT_TRUE(waiting);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(ErrXRateLimited)) << got.error().message();
  EXPECT_EQ(x_.requests().size(), 1u);
}

}  // namespace
}  // namespace scraper
