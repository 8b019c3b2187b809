/*
 * Runs `ReplyRepository` against a real database, from the placeholder post through the pending
 * checks to the saved performance and style. Each test opens its own `TestDb`, and the row counts
 * over whole tables rely on it starting without rows. Where age matters, the tests rewrite
 * timestamps through SQL, because the queries compare with the database clock. One test covers the
 * migration that the one-row-per-reply rule rests on, and another races threads on the same new
 * post.
 */
#include "repository/reply_repository.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "model/records_json.hpp"
#include "repository/records_db.hpp"
#include "repository/tweet_repository.hpp"
#include "support/racing_rounds.hpp"
#include "support/test_db.hpp"
#include "platform/pg/migrate.hpp"

namespace repository {
namespace {

using platform::Context;
using platform::Time;
using platform::Uuid;

Context Bg() { return Context::Background(); }
// For literals known to parse: `value()` is taken without checking for an error.
Uuid U(std::string_view s) { return Uuid::Parse(s).value(); }
Time T(std::string_view s) { return Time::ParseRfc3339(s).value(); }

const Uuid kUser = U("6ba7b810-9dad-11d1-80b4-00c04fd430c8");

// A database that holds a reply's performance rows twice (two servers examined it at once) keeps the
// earliest of them when the one-row-per-reply index arrives.
TEST(ReplyRecords, MigrationToOneRowPerReplyKeepsTheEarliest) {
  namespace fs = std::filesystem;
  testing::TestDb t(testing::TestDb::Schema::kEmpty);
  // The process id keeps test processes running at the same time out of each other's directory;
  // the removal below clears leftovers of an earlier run.
  const fs::path dir = fs::temp_directory_path() / ("reply_unique_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // Copies the migrations numbered up to `up_to` into the private directory and applies them.
  // Calling it with 9 and then 10 stops the schema just before the unique index, so duplicates can
  // still be inserted.
  auto migrate = [&](int up_to) {
    for (const auto& entry : fs::directory_iterator(testing::MigrationsDir())) {
      const std::string name = entry.path().filename().string();
      // `atoi` reads the leading number of the file name. Files copied by an earlier call are
      // skipped, as copying over them would otherwise fail.
      if (std::atoi(name.c_str()) <= up_to) fs::copy_file(entry.path(), dir / name, fs::copy_options::skip_existing);
    }
    auto m = platform::pg::Migrator::Open(t.url(), dir.string());
    ASSERT_TRUE(m.ok()) << m.error().message();
    platform::Status st = m.value()->Up();
    ASSERT_TRUE(st.ok()) << st.error().message();
  };
  migrate(9);
  const std::string a = "00000000-0000-4000-8000-00000000000a", b = "00000000-0000-4000-8000-00000000000b";
  // Reply a has three rows: 2 likes at 12:00, 1 like at 11:00 and 3 likes with no check time. The
  // earliest is neither the first inserted nor the one with a null time, so keeping either of
  // those would fail the test.
  t.Sql("INSERT INTO reply_performance (reply_id, user_id, like_count_increase, check_time) VALUES "
        "('" + a + "', '" + kUser.String() + "', 2, '2024-03-02T12:00:00Z'), "
        "('" + a + "', '" + kUser.String() + "', 1, '2024-03-02T11:00:00Z'), "
        "('" + a + "', '" + kUser.String() + "', 3, NULL), "
        "('" + b + "', '" + kUser.String() + "', 7, '2024-03-03T11:00:00Z')");
  migrate(10);
  fs::remove_all(dir);
  // Reply a keeps its 11:00 row with 1 like and reply b its only row with 7, joined in `reply_id`
  // order.
  EXPECT_EQ(t.Value("SELECT string_agg(like_count_increase::text, ',' ORDER BY reply_id) FROM reply_performance"),
            "1,7");
}

TEST(ReplyPlaceholder, ExistingPostIsReadAndLeftAlone) {
  testing::TestDb t;
  pg::Pool& db = t.pool();
  model::Tweet real{.x_tweet_id = "1789",
                    .author_handle = "acme",
                    .content = "the real post",
                    .posted_at = T("2024-03-01T12:00:00Z"),
                    .like_count = 7,
                    .heat_score = 7,
                    .crawl_queue = "high",
                    .last_crawled_at = T("2024-03-01T13:00:00Z"),
                    .created_at = T("2024-03-01T13:00:00Z")};
  // `real` is compared as JSON below, id included, so this relies on `Insert` filling in what the
  // database generated.
  ASSERT_TRUE(Insert(db, Bg(), real).ok());

  ReplyRepository repo(db);
  model::Tweet placeholder{.x_tweet_id = "1789", .content = "my reply"};
  ASSERT_TRUE(repo.UpsertDummyTweet(Bg(), placeholder).ok());
  // The caller's "my reply" must give way to the stored content; comparing the whole record also
  // catches a field that was not taken over.
  EXPECT_EQ(model::ToJson(placeholder), model::ToJson(real)) << "the record takes the stored values";
  auto stored = First<model::Tweet>(db, Bg(), "x_tweet_id = $1", {pg::Arg("1789")});
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(model::ToJson(stored.value()), model::ToJson(real));
  EXPECT_EQ(t.Value("SELECT count(*) FROM tweets"), "1");
}

TEST(ReplyPlaceholder, NewPostGetsOnePlaceholderRow) {
  testing::TestDb t;
  pg::Pool& db = t.pool();
  ReplyRepository repo(db);
  model::Tweet first{.x_tweet_id = "42", .content = "my reply"};
  ASSERT_TRUE(repo.UpsertDummyTweet(Bg(), first).ok());
  EXPECT_FALSE(first.id.IsNil());
  EXPECT_EQ(first.content, "my reply");
  // The zero times and "normal" queue show what a post looks like before it is collected;
  // `created_at` alone is stamped.
  EXPECT_EQ(first.crawl_queue, "normal");
  EXPECT_TRUE(first.posted_at.IsZero());
  EXPECT_TRUE(first.last_crawled_at.IsZero());
  EXPECT_FALSE(first.created_at.IsZero());
  EXPECT_EQ(first.like_count + first.retweet_count + first.reply_count, 0);
  EXPECT_FALSE(first.is_processed);

  // The second call must return the first row, so its own content is dropped.
  model::Tweet second{.x_tweet_id = "42", .content = "another reply"};
  ASSERT_TRUE(repo.UpsertDummyTweet(Bg(), second).ok());
  EXPECT_EQ(second.id, first.id);
  EXPECT_EQ(second.content, "my reply");
  EXPECT_EQ(t.Value("SELECT count(*) FROM tweets"), "1");
}

// An x_tweet_id of 256 characters exceeds the column's limit. The insert's error must reach the
// caller, with the record still without an id.
TEST(ReplyPlaceholder, TooLongXIdFails) {
  testing::TestDb t;
  ReplyRepository repo(t.pool());
  model::Tweet placeholder{.x_tweet_id = std::string(256, '9'), .content = "r"};
  platform::Status st = repo.UpsertDummyTweet(Bg(), placeholder);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(pg::kValueTooLong)) << st.error().message();
  EXPECT_TRUE(placeholder.id.IsNil());
}

// Many clients record replies to the same new post at once: every one of them must be linked to the
// one placeholder row, none may fail on the unique x_tweet_id index.
TEST(ReplyPlaceholder, ConcurrentRecordsOfOneNewPostShareOneRow) {
  testing::TestDb t;
  pg::Pool& db = t.pool();
  ReplyRepository repo(db);
  constexpr int kThreads = 8;
  constexpr int kRounds = 25;

  // Sized before the threads start, so each thread writes only its own elements and needs no lock.
  // `failures` has one counter per thread for the same reason.
  std::vector<std::vector<Uuid>> ids(kRounds, std::vector<Uuid>(kThreads));
  std::vector<int> failures(kThreads, 0);
  testsupport::RaceRounds(kThreads, kRounds, [&](int round, int th) {
    // The id depends on the round alone, so the 8 threads of a round compete for one new post.
    model::Tweet placeholder{.x_tweet_id = "race-" + std::to_string(round), .content = "reply"};
    if (!repo.UpsertDummyTweet(Bg(), placeholder).ok()) {
      ++failures[th];
      return;
    }
    model::GeneratedReply reply{.user_id = kUser, .tweet_id = placeholder.id, .strategy_type = "s",
                                .content = "reply", .status = "copied"};
    if (!repo.CreateGeneratedReply(Bg(), reply).ok()) ++failures[th];
    ids[round][th] = placeholder.id;
  });
  for (int th = 0; th < kThreads; ++th) EXPECT_EQ(failures[th], 0) << "thread " << th;
  // 25 rounds of 8 threads must leave 25 tweets and 200 replies.
  EXPECT_EQ(t.Value("SELECT count(*) FROM tweets"), std::to_string(kRounds));
  EXPECT_EQ(t.Value("SELECT count(*) FROM generated_replies"), std::to_string(kRounds * kThreads));
  // The join drops replies whose `tweet_id` matches no tweet row, so 200 here means that none is
  // left dangling.
  EXPECT_EQ(t.Value("SELECT count(*) FROM generated_replies r JOIN tweets tw ON tw.id = r.tweet_id"),
            std::to_string(kRounds * kThreads));
  for (int round = 0; round < kRounds; ++round) {
    // Every thread must have been given the same id as thread 0 of its round.
    EXPECT_TRUE(std::all_of(ids[round].begin(), ids[round].end(), [&](const Uuid& id) { return id == ids[round][0]; }))
        << "round " << round;
  }
}

TEST(ReplyRecords, GeneratedReplyTakesDefaults) {
  testing::TestDb t;
  ReplyRepository repo(t.pool());
  // `language` and `status` are left empty to trigger the defaults. `kUser` merely fills
  // `tweet_id`; no such tweet row exists.
  model::GeneratedReply reply{.user_id = kUser, .tweet_id = kUser, .strategy_type = "s", .content = "c"};
  ASSERT_TRUE(repo.CreateGeneratedReply(Bg(), reply).ok());
  EXPECT_FALSE(reply.id.IsNil());
  EXPECT_EQ(reply.language, "en");
  EXPECT_EQ(reply.status, "draft");
  EXPECT_FALSE(reply.created_at.IsZero());
}

TEST(ReplyRecords, PendingChecksAreCopiedRepliesOlderThanADayWithoutPerformance) {
  testing::TestDb t;
  pg::Pool& db = t.pool();
  ReplyRepository repo(db);
  // Adds a reply and then moves its `created_at` back by `age`. The returned record still has the
  // insert time, so use it for its id and not for its age.
  auto add = [&](const std::string& content, const std::string& status, const std::string& age) {
    model::GeneratedReply r{.user_id = kUser, .tweet_id = kUser, .strategy_type = "s", .content = content,
                            .status = status};
    EXPECT_TRUE(repo.CreateGeneratedReply(Bg(), r).ok());
    // The cut-off is the database clock, so the ages are set there too.
    t.Sql("UPDATE generated_replies SET created_at = NOW() - INTERVAL '" + age + "' WHERE id = '" + r.id.String() +
          "'");
    return r;
  };
  // Rows on both sides of the one-day limit, plus a draft that is old enough, so the age and the
  // status conditions are each tested alone. Only the 25-hour copied reply is due.
  add("23h", "copied", "23 hours");
  model::GeneratedReply due = add("25h", "copied", "25 hours");
  add("draft", "draft", "25 hours");
  add("fresh", "copied", "0 seconds");

  auto pending = repo.GetPendingPerformanceChecks(Bg());
  ASSERT_TRUE(pending.ok()) << pending.error().message();
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ(pending->at(0).id, due.id);
  EXPECT_EQ(pending->at(0).content, "25h");
  EXPECT_EQ(pending->at(0).status, "copied");
  EXPECT_EQ(pending->at(0).user_id, kUser);

  model::ReplyPerformance perf{.reply_id = due.id, .user_id = kUser, .like_count_increase = 12,
                               .reply_count_increase = 3, .check_time = T("2024-03-02T12:00:00Z")};
  auto first = repo.SaveReplyPerformance(Bg(), perf);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_TRUE(first.value());
  EXPECT_FALSE(perf.id.IsNil());
  // `interaction_rate` was never set and is stored as 0. Joining a boolean with `||` spells it
  // "true", whereas selecting it alone gives "t".
  EXPECT_EQ(t.Value("SELECT like_count_increase || '/' || reply_count_increase || '/' || interaction_rate || '/' || "
                    "(check_time = '2024-03-02T12:00:00Z') FROM reply_performance"),
            "12/3/0/true");
  // A second row for the same reply (another server examined it too) is not written, and is no error.
  model::ReplyPerformance again{.reply_id = due.id, .user_id = kUser, .like_count_increase = 40,
                                .check_time = T("2024-03-02T13:00:00Z")};
  auto second = repo.SaveReplyPerformance(Bg(), again);
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_FALSE(second.value());
  // The count stays 1 and the likes stay 12, not 40: the first examination wins.
  EXPECT_EQ(t.Value("SELECT count(*) || '/' || min(like_count_increase) FROM reply_performance"), "1/12");

  // The saved performance row alone takes the reply off the list; its status and age have not
  // changed.
  pending = repo.GetPendingPerformanceChecks(Bg());
  ASSERT_TRUE(pending.ok());
  EXPECT_TRUE(pending->empty());
}

TEST(ReplyRecords, PendingChecksComeInKeysetPages) {
  testing::TestDb t;
  pg::Pool& db = t.pool();
  ReplyRepository repo(db);
  std::vector<Uuid> due;
  for (int i = 0; i < 7; ++i) {
    model::GeneratedReply r{.user_id = kUser, .tweet_id = kUser, .strategy_type = "s",
                            .content = "reply " + std::to_string(i), .status = "copied"};
    ASSERT_TRUE(repo.CreateGeneratedReply(Bg(), r).ok());
    due.push_back(r.id);
  }
  t.Sql("UPDATE generated_replies SET created_at = NOW() - INTERVAL '2 days'");
  // The database orders UUIDs by their bytes, and comparing the lower-case hex text gives the same
  // order, so `due` matches the order of the pages.
  std::sort(due.begin(), due.end(), [](const Uuid& a, const Uuid& b) { return a.String() < b.String(); });

  // A reply checked between two pages leaves the list without shifting the next page.
  model::ReplyPerformance checked{.reply_id = due[4], .user_id = kUser, .check_time = T("2024-03-02T12:00:00Z")};
  std::vector<Uuid> seen;
  std::vector<std::size_t> sizes;
  // Starts as the nil id, which sorts before the generated ones, so the first page begins at the
  // start.
  Uuid after;
  for (;;) {
    auto page = repo.GetPendingPerformanceChecksPage(Bg(), after, 3);
    ASSERT_TRUE(page.ok()) << page.error().message();
    sizes.push_back(page->size());
    for (const auto& r : page.value()) seen.push_back(r.id);
    // A short page is the last one. When the rows fill the last page exactly, one more read
    // returns an empty page and ends the loop.
    if (page->size() < 3) break;
    after = page->back().id;
    // Done after page one, which held `due[0]` to `due[2]`, so the reply removed is one that has
    // not been read yet.
    if (sizes.size() == 1) {
      ASSERT_TRUE(repo.SaveReplyPerformance(Bg(), checked).ok());
    }
  }
  // Page two holds `due[3]`, `due[5]` and `due[6]`. It is full, so a third, empty page follows.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{3, 3, 0}));
  std::vector<Uuid> expected = due;
  expected.erase(expected.begin() + 4);
  EXPECT_EQ(seen, expected);
}

TEST(ReplyPlaceholder, IsMarkedUntilTheCollectorStoresThePost) {
  testing::TestDb t;
  pg::Pool& db = t.pool();
  ReplyRepository repo(db);
  model::Tweet placeholder{.x_tweet_id = "77", .content = "my reply"};
  ASSERT_TRUE(repo.UpsertDummyTweet(Bg(), placeholder).ok());
  EXPECT_EQ(t.Value("SELECT is_placeholder FROM tweets WHERE x_tweet_id = '77'"), "t");

  model::Tweet post{.x_tweet_id = "77", .author_handle = "acme", .content = "the post", .crawl_queue = "normal",
                    .last_crawled_at = T("2024-03-02T12:00:00Z")};
  TweetRepository tweets(db);
  // The collector's write lands on the placeholder's row, replacing the content and clearing the
  // mark.
  ASSERT_TRUE(tweets.Upsert(Bg(), post).ok());
  EXPECT_EQ(t.Value("SELECT is_placeholder || ' ' || content FROM tweets WHERE x_tweet_id = '77'"), "false the post");

  // A later record of the same post finds the real row and leaves it listed.
  model::Tweet again{.x_tweet_id = "77", .content = "another reply"};
  // Had the conflict path updated the row, the mark would be set again and the post's content
  // lost.
  ASSERT_TRUE(repo.UpsertDummyTweet(Bg(), again).ok());
  EXPECT_EQ(again.content, "the post");
  EXPECT_EQ(t.Value("SELECT is_placeholder FROM tweets WHERE x_tweet_id = '77'"), "f");
}

TEST(ReplyRecords, TweetXTweetIDByRowId) {
  testing::TestDb t;
  pg::Pool& db = t.pool();
  ReplyRepository repo(db);
  model::Tweet tw{.x_tweet_id = "1790", .content = "c"};
  ASSERT_TRUE(Insert(db, Bg(), tw).ok());
  auto x_id = repo.GetTweetXTweetID(Bg(), tw.id);
  ASSERT_TRUE(x_id.ok()) << x_id.error().message();
  EXPECT_EQ(x_id.value(), "1790");

  // `kUser` is a valid UUID but not the id of a tweet row, so this reaches the database and finds
  // nothing.
  auto missing = repo.GetTweetXTweetID(Bg(), kUser);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(pg::kNotFound));
}

TEST(ReplyRecords, StyleUpsertKeepsOneRowWithTheLatestText) {
  testing::TestDb t;
  ReplyRepository repo(t.pool());
  ASSERT_TRUE(repo.SaveStyleExtraction(Bg(), kUser, "short & witty").ok());
  // Moves the time far back, so the check at the end shows that the second save refreshed it,
  // without depending on how fast the two saves follow each other.
  t.Sql("UPDATE user_style_profiles SET updated_at = '2000-01-01T00:00:00Z'");
  ASSERT_TRUE(repo.SaveStyleExtraction(Bg(), kUser, "dry, with numbers").ok());
  EXPECT_EQ(t.Value("SELECT count(*) FROM user_style_profiles"), "1");
  EXPECT_EQ(t.Value("SELECT tone_preference FROM user_style_profiles WHERE user_id = '" + kUser.String() + "'"),
            "dry, with numbers");
  EXPECT_EQ(t.Value("SELECT updated_at > '2000-01-01T00:00:00Z' FROM user_style_profiles"), "t");
}

}  // namespace
}  // namespace repository
