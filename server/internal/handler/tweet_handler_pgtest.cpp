/*
 * Runs TweetHandler against a test database filled through Seed, and checks order, filters, the
 * cap of 50 and the failure answers. Heat scores are chosen so that each expected order follows
 * from them, and XIds reduces an answer to its post ids for comparison.
 */
#include "handler/tweet_handler.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "repository/records_db.hpp"
#include "support/test_db.hpp"

namespace handler {
namespace {

using platform::http::Request;
using platform::http::ResponseWriter;

// Returns void because ASSERT_TRUE needs that. A failed insert therefore ends only Seed, and the
// calling test runs on with the failure recorded.
void Seed(platform::pg::Pool& db, std::string x_id, std::string handle, std::string content, double heat) {
  model::Tweet tw{.x_tweet_id = std::move(x_id),
                  .author_handle = std::move(handle),
                  .content = std::move(content),
                  .heat_score = heat};
  ASSERT_TRUE(repository::Insert(db, platform::Context::Background(), tw).ok());
}

struct Fixture {
  testing::TestDb db;
  repository::TweetRepository repo{db.pool()};
  TweetHandler handler{repo};

  ResponseWriter Hot() {
    ResponseWriter w;
    Request r;
    handler.GetHotTweets(w, r);
    return w;
  }
  ResponseWriter Search(std::string raw_query) {
    ResponseWriter w;
    Request r;
    // The query goes in undecoded, so the tests also cover how the handler's parameters are split
    // and decoded.
    r.raw_query = std::move(raw_query);
    handler.GetSearchTweets(w, r);
    return w;
  }
};

// Keeps the order of the answer, so comparing the ids checks the sorting too.
std::vector<std::string> XIds(const ResponseWriter& w) {
  std::vector<std::string> out;
  for (const auto& t : nlohmann::json::parse(w.body())) out.push_back(t.at("x_tweet_id").get<std::string>());
  return out;
}

TEST(TweetEndpoints, EmptyStoreAnswersEmptyArrays) {
  Fixture f;
  for (const ResponseWriter& w : {f.Hot(), f.Search(""), f.Search("keyword=x&handle=y")}) {
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.header().Get("Content-Type"), "application/json");
    EXPECT_EQ(w.body(), "[]\n");
  }
}

TEST(TweetEndpoints, BareArraysOfTheRecords) {
  Fixture f;
  Seed(f.db.pool(), "1", "alice", "AI <b> & co", 9);
  Seed(f.db.pool(), "2", "bob", "she said", 12);
  Seed(f.db.pool(), "3", "alice", "nothing here", 1);

  ResponseWriter hot = f.Hot();
  EXPECT_EQ(hot.status(), 200);
  EXPECT_EQ(XIds(hot), (std::vector<std::string>{"2", "1", "3"}));
  // Searched in the raw body, since parsing would turn the escapes back into <, > and &.
  EXPECT_NE(hot.body().find(R"("content":"AI \u003cb\u003e \u0026 co")"), std::string::npos) << hot.body();
  EXPECT_EQ(hot.body().back(), '\n');
  // ordered_json keeps the keys as sent; the plain json type would sort them and hide which came
  // first.
  auto first = nlohmann::ordered_json::parse(hot.body()).at(0);
  EXPECT_EQ(first.begin().key(), "id");
  EXPECT_EQ(first.at("heat_score"), 12);

  // Keywords match inside words and ignore case: "ai" finds "AI <b>" and also "she said".
  EXPECT_EQ(XIds(f.Search("keyword=ai")), (std::vector<std::string>{"2", "1"}));
  EXPECT_EQ(XIds(f.Search("handle=alice")), (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(XIds(f.Search("keyword=AI&handle=alice")), (std::vector<std::string>{"1"}));
  // The plus sign stands for a space, and of a repeated parameter the first value counts.
  EXPECT_EQ(XIds(f.Search("keyword=she+said&keyword=ignored")), (std::vector<std::string>{"2"}));
  // Unlike the keyword, the handle is compared with its case.
  EXPECT_EQ(XIds(f.Search("handle=Alice")), (std::vector<std::string>{}));
}

TEST(TweetEndpoints, AtMostFiftyHottest) {
  Fixture f;
  for (int i = 0; i < 55; ++i) Seed(f.db.pool(), std::to_string(i), "h", "c", i);
  // Marking the hottest tweet as processed shifts the hot list down by one: 53 to 4, against 54 to
  // 5 in the search.
  f.db.Sql("UPDATE tweets SET is_processed = true WHERE x_tweet_id = '54'");
  std::vector<std::string> hot = XIds(f.Hot());
  ASSERT_EQ(hot.size(), 50u);
  EXPECT_EQ(hot.front(), "53");
  EXPECT_EQ(hot.back(), "4");
  std::vector<std::string> all = XIds(f.Search(""));
  ASSERT_EQ(all.size(), 50u);
  EXPECT_EQ(all.front(), "54") << "search includes processed tweets";
  EXPECT_EQ(all.back(), "5");
}

TEST(TweetEndpoints, DatabaseFailureAnswersErrorObject) {
  Fixture f;
  f.db.Sql("DROP TABLE tweets");
  ResponseWriter hot = f.Hot();
  EXPECT_EQ(hot.status(), 500);
  EXPECT_EQ(hot.header().Get("Content-Type"), "application/json");
  EXPECT_EQ(hot.body(), "{\"error\":\"failed to retrieve hot tweets\"}\n");
  ResponseWriter search = f.Search("keyword=a");
  EXPECT_EQ(search.status(), 500);
  EXPECT_EQ(search.body(), "{\"error\":\"failed to search tweets\"}\n");
}

}  // namespace
}  // namespace handler
