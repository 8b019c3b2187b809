#include "scraper/x_api_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/http/types.hpp"
#include "support/fake_x_api.hpp"

namespace scraper {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeResponse;
using testsupport::FakeXApi;
using testsupport::RecordedRequest;

std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string QueryParam(const RecordedRequest& r, std::string_view key) {
  std::string q = r.Query();
  std::string prefix = std::string(key) + "=";
  for (std::size_t at = 0; at < q.size();) {
    std::size_t amp = q.find('&', at);
    std::string pair = q.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
    if (pair.starts_with(prefix)) return platform::http::QueryUnescape(pair.substr(prefix.size()));
    if (amp == std::string::npos) break;
    at = amp + 1;
  }
  return "";
}

class XApiClientTest : public ::testing::Test {
 protected:
  XApiClientTest() {
    x_.AddUser({"2244994945", "Acme", "Acme Inc"});
    x_.AddUser({"99", "other", "Other"});
  }

  // A client of the fake whose rate limits read `offset_` on top of the real clock.
  XApiClient& Client(XPageLimits search = DefaultXPageLimits(XPageKind::kSearch),
                     std::string token = "test-bearer") {
    XApiClientOptions o;
    o.bearer_token = std::move(token);
    o.base_url = x_.BaseUrl() + "/";
    o.search = search;
    o.timeline = {.max_results = 10, .max_pages = 3};
    o.now = [this] { return std::chrono::system_clock::now() + std::chrono::seconds(offset_.load()); };
    client_ = std::make_unique<XApiClient>(std::move(o));
    return *client_;
  }

  void AddPosts(int n, std::string_view text, std::string author = "2244994945") {
    for (int i = 0; i < n; ++i) {
      x_.AddPost({.id = std::to_string(1874000000000000000 + next_id_++),
                  .author_id = author,
                  .text = std::string(text) + " " + std::to_string(i),
                  .likes = i});
    }
  }

  std::size_t Sent(std::string_view endpoint) const {
    std::size_t n = 0;
    for (const auto& r : x_.requests()) n += FakeXApi::EndpointOf(r) == endpoint;
    return n;
  }

  platform::Context ctx_ = platform::Context::Background();
  FakeXApi x_;
  std::atomic<std::int64_t> offset_{0};
  std::unique_ptr<XApiClient> client_;
  int next_id_ = 1;
};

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
  EXPECT_EQ(first->posts[0].handle, "@Acme");
  EXPECT_EQ(first->posts[0].content, "from acme 2");
  EXPECT_EQ(first->posts[0].likes, 2);
  EXPECT_EQ(Sent("users/by/username"), 1u);
  EXPECT_EQ(Sent("users/tweets"), 2u);
  EXPECT_EQ(client.counters().user_lookups.load(), 1u);
  EXPECT_EQ(client.counters().posts_read.load(), 6u);
  EXPECT_EQ(budget.read(), 6u);
  for (const RecordedRequest& r : x_.requests()) {
    EXPECT_EQ(r.Header("Authorization"), "Bearer test-bearer");
  }
  const RecordedRequest timeline = x_.requests().back();
  EXPECT_EQ(timeline.Path(), "/2/users/2244994945/tweets");
  EXPECT_EQ(QueryParam(timeline, "tweet.fields"), "created_at,public_metrics,author_id,conversation_id");
  EXPECT_EQ(QueryParam(timeline, "expansions"), "author_id");
  EXPECT_EQ(QueryParam(timeline, "user.fields"), "username");

  auto missing = client.AccountPosts(ctx_, "nobody", budget);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(ErrXUserNotFound)) << missing.error().message();
}

TEST_F(XApiClientTest, SearchSendsTheKeywordAsDataAndFollowsPagesWithinBounds) {
  AddPosts(35, "cats OR dogs");
  XApiClient& client = Client({.max_results = 10, .max_pages = 2});
  XReadBudget budget(1000);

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
  EXPECT_EQ(requests[0].Query().find_first_of(" \""), std::string::npos);  // encoded on the wire
  EXPECT_EQ(QueryParam(requests[0], "next_token"), "");
  EXPECT_EQ(QueryParam(requests[1], "next_token"), "t10");
  EXPECT_EQ(QueryParam(requests[1], "max_results"), "10");
}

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

  auto none = client.Search(ctx_, "budget", budget);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->pages, 0);
  EXPECT_EQ(x_.requests().size(), 2u);
}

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
  EXPECT_FALSE(client.rate_limits().BlockedUntil(XEndpoint::kUserPosts));

  offset_ = 901;  // past the reset: the next call is sent
  x_.SetRateLimit("tweets/search/recent", 300, 300, UnixNow() + 900);
  ASSERT_TRUE(client.Search(ctx_, "limited", budget).ok());
  EXPECT_EQ(x_.requests().size(), 2u);
}

TEST_F(XApiClientTest, TooManyRequestsWaitsForTheReset) {
  AddPosts(3, "limited");
  x_.SetRateLimit("tweets/search/recent", 300, 0, UnixNow() + 600);
  XApiClient& client = Client();
  XReadBudget budget(1000);

  auto first = client.Search(ctx_, "limited", budget);
  ASSERT_FALSE(first.ok());
  EXPECT_TRUE(first.error().Is(ErrXRateLimited)) << first.error().message();
  EXPECT_FALSE(IsXAccessRefusal(first.error()));
  auto until = client.rate_limits().BlockedUntil(XEndpoint::kRecentSearch);
  ASSERT_TRUE(until);
  EXPECT_GT(*until, std::chrono::system_clock::now() + 500s);
  EXPECT_FALSE(client.Search(ctx_, "limited", budget).ok());
  EXPECT_EQ(x_.requests().size(), 1u);
}

TEST_F(XApiClientTest, RefusedTokenAndUsedUpCreditsAreTypedRefusals) {
  XApiClient& client = Client(DefaultXPageLimits(XPageKind::kSearch), "wrong");
  XReadBudget budget(1000);
  auto bad = client.Search(ctx_, "x", budget);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Is(ErrXUnauthorized)) << bad.error().message();
  EXPECT_TRUE(IsXAccessRefusal(bad.error()));
  EXPECT_NE(bad.error().message().find("Unauthorized"), std::string::npos);

  XApiClient& good = Client();
  x_.Push(FakeXApi::Problem(429, "UsageCapExceeded", "Usage cap exceeded: Monthly product cap",
                            "https://api.twitter.com/2/problems/usage-capped"));
  auto capped = good.Search(ctx_, "x", budget);
  ASSERT_FALSE(capped.ok());
  EXPECT_TRUE(capped.error().Is(ErrXNoCredits)) << capped.error().message();
  // A used-up cap is the operator's to mend, not a window to wait out.
  EXPECT_FALSE(good.rate_limits().BlockedUntil(XEndpoint::kRecentSearch));
}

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
  EXPECT_FALSE(client.Conversation(ctx_, "500 OR 1", budget).ok());
}

TEST_F(XApiClientTest, FailedLaterPageKeepsThePagesBefore) {
  XApiClient& client = Client({.max_results = 10, .max_pages = 3});
  XReadBudget budget(1000);
  const std::string broken = R"({"data":[{"id":"1")";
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

  x_.Push(FakeResponse::Json(200, broken));
  auto failed = client.Search(ctx_, "kept", budget);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().Is(ErrXBadAnswer));
}

TEST_F(XApiClientTest, OversizedPageIsCutAtWhatWasAskedFor) {
  std::string data;
  for (int i = 0; i < 10000; ++i) {
    data += (i ? "," : "") + std::string(R"({"id":")") + std::to_string(1874000000000000000 + i) +
            R"(","text":"p","author_id":"99","created_at":"2026-12-30T10:00:00Z",)"
            R"("public_metrics":{"like_count":1,"retweet_count":0,"reply_count":0}})";
  }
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

}  // namespace
}  // namespace scraper
