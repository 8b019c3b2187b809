/*
 * Checks the tweet store's upsert rule and its two listings against a database that each test
 * opens for itself through TestDb. The upsert tests feed RunSightings a series of sightings of one
 * post and compare the stored row after each, so a step's expected heat builds on the steps before
 * it. The listing tests plant rows with Seed or Insert, which skip the upsert's scoring, and
 * compare post ids in order. The last tests cover placeholders, index use and the fallback from an
 * unreachable standby.
 */
#include "repository/tweet_repository.hpp"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "repository/records_db.hpp"
#include "support/test_db.hpp"

namespace repository {
namespace {

using platform::Context;
using platform::Time;

Context Bg() { return Context::Background(); }
Time T(std::string_view s) { return Time::ParseRfc3339(s).value(); }

const Time kPosted = T("2024-03-01T12:00:00Z");

// Leaves `id`, `created_at` and `heat_score` at their defaults for Upsert to fill. The content
// carries the like count, so "post 5" finds the sighting with 5 likes; the standby test searches
// by it.
model::Tweet Sighting(std::string x_id, std::int64_t likes, std::int64_t retweets, std::int64_t replies,
                      Time posted, Time crawled) {
  return model::Tweet{.x_tweet_id = std::move(x_id),
                      .author_handle = "acme",
                      .content = "post " + std::to_string(likes),
                      .posted_at = posted,
                      .like_count = likes,
                      .retweet_count = retweets,
                      .reply_count = replies,
                      .crawl_queue = "normal",
                      .last_crawled_at = crawled};
}

// Reads past the repository, straight from the table. A missing row is recorded as a failure and
// gives an empty Tweet, because the fatal ASSERT macros cannot be used in a function that returns
// a value.
model::Tweet Stored(pg::Pool& db, const std::string& x_id) {
  auto row = First<model::Tweet>(db, Bg(), "x_tweet_id = $1", {pg::Arg(x_id)});
  EXPECT_TRUE(row.ok()) << row.error().message();
  return row.ok() ? row.value() : model::Tweet{};
}

// One sighting, and in `heat` and `queue` what the stored row must hold after it.
struct Step {
  std::int64_t likes, retweets, replies;
  Time posted;
  Time crawled;
  double heat;
  std::string queue;
};

// Each sighting in turn; after each the stored row carries the counts just seen, the heat and queue.
void RunSightings(pg::Pool& db, const std::string& x_id, const std::vector<Step>& steps) {
  // The same `x_id` goes to every step, so step 1 inserts, unless the caller planted the row, and
  // later steps take the conflict branch. A failed ASSERT leaves only this helper; the calling
  // test goes on.
  TweetRepository repo(db);
  platform::Uuid first_id;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE("sighting " + std::to_string(i + 1) + " of " + x_id);
    model::Tweet t = Sighting(x_id, s.likes, s.retweets, s.replies, s.posted, s.crawled);
    ASSERT_TRUE(repo.Upsert(Bg(), t).ok());
    ASSERT_FALSE(t.id.IsNil());
    if (i == 0) first_id = t.id;
    EXPECT_EQ(t.id, first_id) << "an update keeps the row's id";

    model::Tweet row = Stored(db, x_id);
    EXPECT_EQ(row.id, t.id);
    // Compares within a few units in the last place, since heat is a sum of floating-point terms.
    EXPECT_DOUBLE_EQ(row.heat_score, s.heat);
    EXPECT_EQ(row.crawl_queue, s.queue);
    EXPECT_EQ(row.like_count, s.likes);
    EXPECT_EQ(row.retweet_count, s.retweets);
    EXPECT_EQ(row.reply_count, s.replies);
    EXPECT_EQ(row.posted_at, s.posted);
    EXPECT_EQ(row.last_crawled_at, s.crawled);
  }
}

// The first heat is 10 + 2*2 + 1*3 = 17. After that only rises count: likes 10 to 30 add 20 and
// replies 1 to 5 add 4*3 = 12, giving 49.
TEST(TweetUpsert, HeatGrowsByWeightedRiseAndHighMeansAboveFifty) {
  testing::TestDb t;
  const Time c = kPosted.AddSeconds(3600);
  RunSightings(t.pool(), "100", {
                                    {10, 2, 1, kPosted, c, 17, "normal"},
                                    {30, 2, 5, kPosted, c, 49, "normal"},  // 17 + 20 + 12
                                    {31, 2, 5, kPosted, c, 50, "normal"},  // exactly 50 is not hot
                                    {32, 2, 5, kPosted, c, 51, "high"},
                                });
}

// The first heat is 30 + 3*2 + 2*3 = 42. The second step lowers all three counts and leaves 42,
// but stores 20 likes, so the third step's 25 is a rise of 5 and gives 47.
TEST(TweetUpsert, FallingCountsAddNothingButAreStored) {
  testing::TestDb t;
  const Time c = kPosted.AddSeconds(3600);
  RunSightings(t.pool(), "200", {
                                    {30, 3, 2, kPosted, c, 42, "normal"},
                                    {20, 1, 0, kPosted, c, 42, "normal"},
                                    {25, 1, 0, kPosted, c, 47, "normal"},  // counts again from 20
                                });
}

TEST(TweetUpsert, ExtremeStoredCountsLeaveTheRowUpdatable) {
  // Counts at either end of the 64-bit range (a negative one stored by an older parser included):
  // neither the first heat nor the rise of an update may overflow and fail the statement.
  testing::TestDb t;
  const Time c = kPosted.AddSeconds(3600);
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const double min = static_cast<double>(kMin);
  const double max = static_cast<double>(kMax);
  // The second step rises by 2^64 - 1 in each count, more than a bigint holds. Weighted 1 + 2 + 3,
  // that takes the heat from 6 * min to 6 * max in double precision. The third step only falls;
  // the fourth adds one more `max` for likes, where the 5 already stored is lost in rounding.
  RunSightings(t.pool(), "150", {
                                    {kMin, kMin, kMin, kPosted, c, 6 * min, "normal"},
                                    {kMax, kMax, kMax, kPosted, c, 6 * max, "high"},
                                    {5, 5, 5, kPosted, c, 6 * max, "high"},
                                    {kMax, 0, 0, kPosted, c, 6 * max + max, "high"},
                                });
}

// The queue is worked out only in the conflict branch, so an insert keeps the "normal" it was
// given, even at 30 days old or with a heat of 40 + 10*2 + 5*3 = 75.
TEST(TweetUpsert, FirstSightingIsNormalWhateverItsAgeOrHeat) {
  testing::TestDb t;
  const Time month_later = kPosted.AddSeconds(30 * 86400);
  RunSightings(t.pool(), "300", {{10, 2, 1, kPosted, month_later, 17, "normal"}});
  RunSightings(t.pool(), "301", {{40, 10, 5, kPosted, month_later, 75, "normal"}});
}

// The age test is strict: exactly 7 days stays "normal", 8 days is "low". In the last step the
// likes rise by 59 to a heat of 60, and the test for more than 50 comes before the age test, so
// the same age gives "high".
TEST(TweetUpsert, OldPostsGoLowUnlessHot) {
  testing::TestDb t;
  const Time hour_later = kPosted.AddSeconds(3600);
  const Time week_later = kPosted.AddSeconds(7 * 86400);
  const Time days8_later = kPosted.AddSeconds(8 * 86400);
  RunSightings(t.pool(), "400", {
                                    {1, 0, 0, kPosted, hour_later, 1, "normal"},
                                    {1, 0, 0, kPosted, week_later, 1, "normal"},  // not more than 7 days
                                    {1, 0, 0, kPosted, days8_later, 1, "low"},
                                    {60, 0, 0, kPosted, days8_later, 60, "high"},
                                });
}

// The queue's age is taken from the posting time stored before the update. The first sighting is
// therefore measured against the planted zero time and goes "low", while it also stores kPosted,
// which the second one is measured against. Post 501 is just as old by that measure, but its heat
// of 51 wins.
TEST(TweetUpsert, PlaceholderWithZeroPostingTimeGoesLowOnFirstRealUpdate) {
  testing::TestDb t;
  pg::Pool& db = t.pool();
  for (const char* x_id : {"500", "501"}) {
    model::Tweet placeholder{.x_tweet_id = x_id, .content = "a reply text"};
    ASSERT_TRUE(Insert(db, Bg(), placeholder).ok());
  }
  const Time c = kPosted.AddSeconds(3600);
  RunSightings(db, "500", {
                              {3, 0, 0, kPosted, c, 3, "low"},     // aged against the zero time
                              {4, 0, 0, kPosted, c, 4, "normal"},  // now against the real posting time
                          });
  RunSightings(db, "501", {{51, 0, 0, kPosted, c, 51, "high"}});
}

// The caller's heat of 999 is overwritten with 1 + 2 + 3 = 6, and the empty queue and zero
// creation time are filled in. Upsert hands these values back in `tw` as well as storing them.
TEST(TweetUpsert, RecordTakesInsertDefaultsAndFirstSightingHeat) {
  testing::TestDb t;
  TweetRepository repo(t.pool());
  model::Tweet tw = Sighting("600", 1, 1, 1, kPosted, kPosted);
  tw.crawl_queue.clear();
  tw.heat_score = 999;
  ASSERT_TRUE(repo.Upsert(Bg(), tw).ok());
  EXPECT_DOUBLE_EQ(tw.heat_score, 6);
  EXPECT_EQ(tw.crawl_queue, "normal");
  EXPECT_FALSE(tw.created_at.IsZero());
  model::Tweet row = Stored(t.pool(), "600");
  EXPECT_EQ(row.crawl_queue, "normal");
  EXPECT_FALSE(row.created_at.IsZero());
  EXPECT_FALSE(row.is_processed);
}

// `created_at` and `is_processed` are not in the upsert's SET list, so a later sighting cannot
// reset them, even when it brings its own creation time. Adding either there would put processed
// posts back into the hot listing or lose when they were first stored.
TEST(TweetUpsert, UpdateKeepsCreatedAtAndProcessedFlag) {
  testing::TestDb t;
  pg::Pool& db = t.pool();
  TweetRepository repo(db);
  model::Tweet first = Sighting("700", 1, 0, 0, kPosted, kPosted);
  first.created_at = T("2024-03-01T13:00:00Z");
  ASSERT_TRUE(repo.Upsert(Bg(), first).ok());
  t.Sql("UPDATE tweets SET is_processed = true WHERE x_tweet_id = '700'");

  model::Tweet again = Sighting("700", 2, 0, 0, kPosted, kPosted);
  again.author_id = "42";
  again.author_handle = "renamed";
  again.content = "edited";
  again.created_at = T("2025-01-01T00:00:00Z");
  ASSERT_TRUE(repo.Upsert(Bg(), again).ok());
  model::Tweet row = Stored(db, "700");
  EXPECT_EQ(row.created_at, T("2024-03-01T13:00:00Z"));
  EXPECT_TRUE(row.is_processed);
  EXPECT_EQ(row.author_id, "42");
  EXPECT_EQ(row.author_handle, "renamed");
  EXPECT_EQ(row.content, "edited");
  EXPECT_EQ(t.Value("SELECT count(*) FROM tweets"), "1");
}

TEST(TweetUpsert, FailureReturnsTheErrorAndLeavesTheRow) {
  testing::TestDb t;
  pg::Pool& db = t.pool();
  TweetRepository repo(db);
  model::Tweet ok = Sighting("800", 5, 0, 0, kPosted, kPosted);
  ASSERT_TRUE(repo.Upsert(Bg(), ok).ok());
  model::Tweet too_long = Sighting("800", 9, 0, 0, kPosted, kPosted);
  too_long.author_handle = std::string(256, 'h');
  platform::Status st = repo.Upsert(Bg(), too_long);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(pg::kValueTooLong)) << st.error().message();
  // Upsert works on a copy and assigns it back only on success, so a failed call leaves the
  // caller's tweet without an id.
  EXPECT_TRUE(too_long.id.IsNil());
  EXPECT_EQ(Stored(db, "800").like_count, 5);
}

// Rows with a chosen heat, posting time and processed flag.
void Seed(pg::Pool& db, const std::string& x_id, const std::string& handle, const std::string& content, double heat,
          Time posted, bool processed = false) {
  // Goes through Insert because Upsert would replace the chosen heat with one computed from the
  // counts.
  model::Tweet tw{.x_tweet_id = x_id,
                  .author_handle = handle,
                  .content = content,
                  .posted_at = posted,
                  .heat_score = heat,
                  .is_processed = processed};
  ASSERT_TRUE(Insert(db, Bg(), tw).ok());
}

// Keeps the listing's order, so comparing the ids checks the sorting too.
std::vector<std::string> Ids(const std::vector<model::Tweet>& tweets) {
  std::vector<std::string> out;
  out.reserve(tweets.size());
  for (const auto& t : tweets) out.push_back(t.x_tweet_id);
  return out;
}

TEST(TweetSearch, FiltersAndOrder) {
  testing::TestDb t;
  pg::Pool& db = t.pool();
  // Each row serves a case: "said" has "ai" inside a word, the two ties share a heat of 20 and
  // differ by 60 seconds, "Alice" differs from "alice" only in case, and "a-b" matches `a_b` only
  // when the underscore is a wildcard.
  Seed(db, "ai-upper", "alice", "AI is everywhere", 10, kPosted);
  Seed(db, "said", "bob", "she said so", 30, kPosted);
  Seed(db, "tie-older", "alice", "old words", 20, kPosted);
  Seed(db, "tie-newer", "alice", "new words", 20, kPosted.AddSeconds(60));
  Seed(db, "processed", "Alice", "ai processed", 5, kPosted, true);
  Seed(db, "wild", "carol", "a-b and aXb", 1, kPosted);

  struct Case {
    const char* name;
    std::string keyword, handle;
    std::int64_t limit;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"keyword in any case and inside words, processed included", "ai", "", 50, {"said", "ai-upper", "processed"}},
      {"handle exactly, letter case included", "", "alice", 50, {"tie-newer", "tie-older", "ai-upper"}},
      {"handle with other case", "", "ALICE", 50, {}},
      {"both filters", "AI", "alice", 50, {"ai-upper"}},
      {"underscore acts as a wildcard", "a_b", "", 50, {"wild"}},
      {"percent acts as a wildcard", "o%rds", "", 50, {"tie-newer", "tie-older"}},
      {"no filters: hottest first, newer first on ties", "", "", 50,
       {"said", "tie-newer", "tie-older", "ai-upper", "processed", "wild"}},
      {"limit", "", "", 2, {"said", "tie-newer"}},
      {"no match", "zzz", "", 50, {}},
  };
  TweetRepository repo(db);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = repo.SearchTweets(Bg(), c.keyword, c.handle, c.limit);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(Ids(got.value()), c.want);
  }
}

// An empty table gives an empty list, not an error. "done" has the highest heat, so it would come
// first if processed rows were not left out.
TEST(TweetTopHeating, UnprocessedHottestFirstUpToLimit) {
  testing::TestDb t;
  pg::Pool& db = t.pool();
  TweetRepository repo(db);
  auto empty = repo.GetTopHeatingTweets(Bg(), 50);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  Seed(db, "warm", "a", "x", 10, kPosted);
  Seed(db, "hot", "a", "x", 90, kPosted);
  Seed(db, "done", "a", "x", 99, kPosted, true);
  Seed(db, "cold", "a", "x", 1, kPosted);
  auto top = repo.GetTopHeatingTweets(Bg(), 2);
  ASSERT_TRUE(top.ok()) << top.error().message();
  EXPECT_EQ(Ids(top.value()), (std::vector<std::string>{"hot", "warm"}));
  auto all = repo.GetTopHeatingTweets(Bg(), 50);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(Ids(all.value()), (std::vector<std::string>{"hot", "warm", "cold"}));
}

// Unlike Ids, takes the whole Result: an error is recorded as a failure here, so the empty list
// returned for it cannot pass for an empty listing.
std::vector<std::string> XIds(const platform::Result<std::vector<model::Tweet>>& tweets) {
  EXPECT_TRUE(tweets.ok()) << tweets.error().message();
  std::vector<std::string> ids;
  if (tweets.ok()) {
    for (const model::Tweet& t : tweets.value()) ids.push_back(t.x_tweet_id);
  }
  return ids;
}

TEST(TweetPlaceholder, ListedOnlyOnceTheCollectorHasSeenThePost) {
  testing::TestDb t;
  pg::Pool& db = t.pool();
  TweetRepository repo(db);
  // A placeholder holds the text of whoever recorded a reply; a row inserted any other way is a
  // tweet, even with the zero times a placeholder has.
  model::Tweet planted{.x_tweet_id = "900", .content = "buy my coin"};
  std::vector<pg::Param> params;
  // The statement is run without a conflict clause, which is enough while no row has this post id.
  std::string sql = PlaceholderInsert(planted, params);
  ASSERT_TRUE(db.Exec(Bg(), sql, params).ok()) << sql;
  model::Tweet plain{.x_tweet_id = "901", .content = "a coin of another kind"};
  ASSERT_TRUE(Insert(db, Bg(), plain).ok());

  const std::vector<std::string> only_plain = {"901"};
  EXPECT_EQ(XIds(repo.GetTopHeatingTweets(Bg(), 50)), only_plain);
  EXPECT_EQ(XIds(repo.SearchTweets(Bg(), "coin", "", 50)), only_plain);
  EXPECT_EQ(XIds(repo.SearchTweets(Bg(), "", "", 50)), only_plain);
  EXPECT_TRUE(XIds(repo.SearchTweets(Bg(), "buy", "", 50)).empty());

  // The sighting has the placeholder's post id, so it updates that row: the planted text is
  // replaced, the mark is cleared, and a heat of 3 puts it ahead of 901, which has none.
  model::Tweet seen = Sighting("900", 3, 0, 0, kPosted, kPosted.AddSeconds(60));
  seen.author_handle = "acme";
  ASSERT_TRUE(repo.Upsert(Bg(), seen).ok());
  EXPECT_EQ(XIds(repo.GetTopHeatingTweets(Bg(), 50)), (std::vector<std::string>{"900", "901"}));
  EXPECT_EQ(XIds(repo.SearchTweets(Bg(), "", "acme", 50)), (std::vector<std::string>{"900"}));
  EXPECT_EQ(Stored(db, "900").content, "post 3");
  EXPECT_EQ(t.Value("SELECT count(*) FROM tweets WHERE is_placeholder"), "0");
}

TEST(TweetPlaceholder, ListingsStillUseTheirIndexes) {
  testing::TestDb t;
  pg::Pool& db = t.pool();
  // Enough rows for an index to beat a full scan, every tenth a placeholder. ANALYZE then gives
  // the planner real statistics to choose by.
  t.Sql("INSERT INTO tweets (x_tweet_id, author_handle, content, heat_score, is_placeholder) "
        "SELECT g::text, 'h' || (g % 100), 'post ' || g, g, g % 10 = 0 FROM generate_series(1, 20000) g");
  t.Sql("ANALYZE tweets");
  auto plan = [&](const std::string& sql) {
    auto rows = db.Exec(Bg(), "EXPLAIN " + sql, {});
    EXPECT_TRUE(rows.ok()) << rows.error().message();
    std::string text;
    for (int i = 0; rows.ok() && i < rows->size(); ++i) text += std::string(rows->Text(i, 0)) + "\n";
    return text;
  };
  // These tails repeat the repository's own with 50 in place of the limit parameter. A change to a
  // listing's filter or order must be made here too, or the test checks a query that is no longer
  // run.
  const std::string hot = plan(ListSql<model::Tweet>(
      "WHERE is_processed = false AND is_placeholder = false ORDER BY heat_score DESC LIMIT 50"));
  EXPECT_NE(hot.find("idx_tweets_heat_score"), std::string::npos) << hot;
  const std::string all = plan(ListSql<model::Tweet>(
      "WHERE is_placeholder = false ORDER BY heat_score DESC, posted_at DESC LIMIT 50"));
  EXPECT_NE(all.find("idx_tweets_heat_score"), std::string::npos) << all;
}

// With a standby, the two listings read there and writes go to the primary; a standby that cannot
// be reached sends the listings to the primary, with no error to the caller.
TEST(TweetStandbyReads, ListingsReadTheStandbyAndThePrimaryWhileItIsUnreachable) {
  // Two separate databases with no replication between them, so the id in a listing tells which
  // one answered.
  testing::TestDb primary, standby_db;
  TweetRepository on_primary(primary.pool()), on_standby(standby_db.pool());
  model::Tweet mine = Sighting("1", 5, 0, 0, kPosted, kPosted), theirs = Sighting("2", 7, 0, 0, kPosted, kPosted);
  ASSERT_TRUE(on_primary.Upsert(Bg(), mine).ok());
  ASSERT_TRUE(on_standby.Upsert(Bg(), theirs).ok());
  auto ids = [](const platform::Result<std::vector<model::Tweet>>& listed) {
    EXPECT_TRUE(listed.ok()) << listed.error().message();
    std::string out;
    if (listed.ok()) for (const model::Tweet& t : listed.value()) out += t.x_tweet_id;
    return out;
  };

  TweetRepository repo(primary.pool());
  repo.ReadListingsFrom(&standby_db.pool());
  EXPECT_EQ(ids(repo.GetTopHeatingTweets(Bg(), 10)), "2");
  EXPECT_EQ(ids(repo.SearchTweets(Bg(), "post", "acme", 10)), "2");
  model::Tweet written = Sighting("3", 1, 0, 0, kPosted, kPosted);
  ASSERT_TRUE(repo.Upsert(Bg(), written).ok());
  EXPECT_EQ(primary.Value("SELECT count(*) FROM tweets WHERE x_tweet_id = '3'"), "1");

  pg::Pool unreachable(pg::Options{.conninfo = "postgres://nobody@127.0.0.1:1/none?connect_timeout=2"});
  // A new repository, since the standby is to be set once, before any call. Its retry time starts
  // at zero, so the first listing does try the unreachable pool.
  TweetRepository falling_back(primary.pool());
  falling_back.ReadListingsFrom(&unreachable);
  // Post 1 with heat 5 comes before post 3 with heat 1, the ids joined without a separator.
  EXPECT_EQ(ids(falling_back.GetTopHeatingTweets(Bg(), 10)), "13");
  EXPECT_EQ(ids(falling_back.SearchTweets(Bg(), "post 5", "", 10)), "1");
}

}  // namespace
}  // namespace repository
