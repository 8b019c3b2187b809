/*
 * Pins down how the generic record helpers turn model structs into rows and back, using several
 * record types and a fresh test database where one is needed. Most tests insert a record, then
 * compare what the insert wrote into the struct with what the table holds, read through the
 * helpers or by plain SQL. The last two look only at the generated statements and parameter
 * values, whose order must agree, and need no database.
 */
#include "repository/records_db.hpp"

#include <gtest/gtest.h>

#include "model/records_json.hpp"
#include "support/test_db.hpp"

namespace repository {
namespace {

using platform::Context;
using platform::Time;
using platform::Uuid;

Context Bg() { return Context::Background(); }
Uuid U(std::string_view s) { return Uuid::Parse(s).value(); }
Time T(std::string_view s) { return Time::ParseRfc3339(s).value(); }

// No users row has this id; the tables used here accept it all the same.
const Uuid kUser = U("6ba7b810-9dad-11d1-80b4-00c04fd430c8");

// What was stored equals what the record says, in the JSON form.
template <class T>
void ExpectStoredAsReturned(pg::Pool& db, const T& record) {
  // Looks the row up by record.id, so the insert must already have written the id back.
  auto stored = First<T>(db, Bg(), "id = $1", {pg::Arg(record.id)});
  // A failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_TRUE(stored.ok()) << stored.error().message();
  EXPECT_EQ(model::ToJson(stored.value()), model::ToJson(record));
}

TEST(RecordsDb, InsertAppliesConstantDefaults) {
  testing::TestDb t;
  pg::Pool& db = t.pool();
  // Has exactly the microseconds that timestamptz can hold, so it comes back without rounding.
  const Time given = T("2024-01-02T03:04:05.123456Z");

  model::User user{.email = "a@example.com", .created_at = given, .updated_at = given};
  ASSERT_TRUE(Insert(db, Bg(), user).ok());
  EXPECT_EQ(user.subscription_tier, "Free");
  EXPECT_EQ(user.language_preference, "auto");
  ExpectStoredAsReturned(db, user);

  // Values that are not empty win over the defaults.
  model::User chosen{.email = "b@example.com", .subscription_tier = "Pro", .language_preference = "zh",
                     .created_at = given, .updated_at = given};
  ASSERT_TRUE(Insert(db, Bg(), chosen).ok());
  EXPECT_EQ(chosen.subscription_tier, "Pro");
  EXPECT_EQ(chosen.language_preference, "zh");
  ExpectStoredAsReturned(db, chosen);

  // The single-element array reads the same before and after the database reformats JSON, so the
  // comparison of stored and returned text holds.
  model::UserProductProfile profile{.user_id = kUser, .competitors = R"(["x"])", .is_active = false,
                                    .created_at = given, .updated_at = given};
  ASSERT_TRUE(Insert(db, Bg(), profile).ok());
  EXPECT_EQ(profile.key_features, "[]");
  EXPECT_EQ(profile.competitors, R"(["x"])");
  EXPECT_EQ(profile.relevance_keywords, "[]");
  // The insert cannot tell a false that was asked for from a field left unset, so is_active comes
  // back true. A row cannot be created inactive this way.
  EXPECT_TRUE(profile.is_active);
  ExpectStoredAsReturned(db, profile);

  // Here too the false is replaced by the default, while few_shot_examples goes from empty to an
  // empty JSON array.
  model::UserCustomStrategy strategy{.user_id = kUser, .strategy_key = "k", .label = "L", .is_active = false,
                                     .sort_order = 0, .created_at = given};
  ASSERT_TRUE(Insert(db, Bg(), strategy).ok());
  EXPECT_EQ(strategy.few_shot_examples, "[]");
  EXPECT_TRUE(strategy.is_active);
  ExpectStoredAsReturned(db, strategy);

  model::CompetitorMonitor monitor{.user_id = kUser, .brand_name = "B", .is_active = false, .created_at = given};
  ASSERT_TRUE(Insert(db, Bg(), monitor).ok());
  EXPECT_TRUE(monitor.is_active);
  ExpectStoredAsReturned(db, monitor);

  model::Tweet tweet{.x_tweet_id = "1", .content = "c", .created_at = given};
  ASSERT_TRUE(Insert(db, Bg(), tweet).ok());
  EXPECT_EQ(tweet.crawl_queue, "normal");
  // No true default applies to this flag, unlike is_active: false stays false.
  EXPECT_FALSE(tweet.is_processed);
  ExpectStoredAsReturned(db, tweet);

  // Uses the id that the tweet's insert filled in, so the tweet has to go first.
  model::GeneratedReply reply{.user_id = kUser, .tweet_id = tweet.id, .strategy_type = "s", .content = "c",
                              .created_at = given};
  ASSERT_TRUE(Insert(db, Bg(), reply).ok());
  EXPECT_EQ(reply.status, "draft");
  EXPECT_EQ(reply.language, "en");
  ExpectStoredAsReturned(db, reply);

  // 0.25 is exact in binary, so rounding does not disturb the comparison.
  model::ReplyPerformance perf{.reply_id = reply.id, .user_id = kUser, .interaction_rate = 0.25};
  ASSERT_TRUE(Insert(db, Bg(), perf).ok());
  EXPECT_TRUE(perf.check_time.IsZero());  // never stamped automatically
  ExpectStoredAsReturned(db, perf);
}

TEST(RecordsDb, InsertGeneratesOrKeepsIds) {
  testing::TestDb t;
  model::CompetitorMonitor generated{.user_id = kUser, .brand_name = "A"};
  ASSERT_TRUE(Insert(t.pool(), Bg(), generated).ok());
  EXPECT_FALSE(generated.id.IsNil());
  // The generated id in the struct must be the one the row really has.
  EXPECT_EQ(t.Value("SELECT id FROM competitor_monitors WHERE brand_name = 'A'"), generated.id.String());

  // An id set beforehand is kept, for the struct and for the row.
  const Uuid given = U("0a3c2d8e-1f4b-4c5d-9e6f-7a8b9c0d1e2f");
  model::CompetitorMonitor kept{.id = given, .user_id = kUser, .brand_name = "B"};
  ASSERT_TRUE(Insert(t.pool(), Bg(), kept).ok());
  EXPECT_EQ(kept.id, given);
  EXPECT_EQ(t.Value("SELECT brand_name FROM competitor_monitors WHERE id = '" + given.String() + "'"), "B");
}

TEST(RecordsDb, ZeroTimesBecomeOneClockReading) {
  testing::TestDb t;
  // The two readings around the insert bracket the stamped time. Both columns must carry the same
  // reading, so created_at equals updated_at exactly.
  Time before = Time::Now();
  model::User user{.email = "a@example.com"};
  ASSERT_TRUE(Insert(t.pool(), Bg(), user).ok());
  Time after = Time::Now();
  EXPECT_EQ(user.created_at, user.updated_at);
  EXPECT_LE(before, user.created_at);
  EXPECT_LE(user.created_at, after);
  EXPECT_EQ(t.Value("SELECT created_at = updated_at FROM users"), "t");

  // A given created_at is kept while the missing updated_at is stamped.
  const Time given = T("2020-05-06T07:08:09Z");
  // Each time is judged by itself: only the one that is zero gets stamped.
  model::UserProductProfile profile{.user_id = kUser, .created_at = given};
  ASSERT_TRUE(Insert(t.pool(), Bg(), profile).ok());
  EXPECT_EQ(profile.created_at, given);
  EXPECT_FALSE(profile.updated_at.IsZero());
  EXPECT_NE(profile.updated_at, given);
}

TEST(RecordsDb, OtherZeroValuesAreStoredUnchanged) {
  testing::TestDb t;
  // Content is empty and the times are unset on purpose: none of these fields has a default to
  // fill in.
  model::Tweet tweet{.x_tweet_id = "9", .content = ""};
  ASSERT_TRUE(Insert(t.pool(), Bg(), tweet).ok());
  // Joining with || gives NULL as soon as one part is NULL, so a match also proves that zero
  // values are stored as values. The +00 expects a session in UTC.
  EXPECT_EQ(t.Value("SELECT posted_at::text || '|' || last_crawled_at::text || '|' || author_id || '|' || content "
                    "|| '|' || like_count FROM tweets"),
            "0001-01-01 00:00:00+00|0001-01-01 00:00:00+00|||0");
  auto stored = First<model::Tweet>(t.pool(), Bg(), "x_tweet_id = $1", {pg::Arg("9")});
  ASSERT_TRUE(stored.ok());
  // The year 1 timestamp reads back as the zero time, so the round trip loses nothing.
  EXPECT_TRUE(stored->posted_at.IsZero());
  EXPECT_NE(model::ToJson(stored.value())->find(R"("posted_at":"0001-01-01T00:00:00Z")"), std::string::npos);
}

TEST(RecordsDb, InsertFailuresLeaveTheRecordAlone) {
  testing::TestDb t;
  model::User first{.email = "dup@example.com"};
  ASSERT_TRUE(Insert(t.pool(), Bg(), first).ok());
  model::User second{.email = "dup@example.com"};
  auto st = Insert(t.pool(), Bg(), second);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(pg::kUniqueViolation));
  // The id, times and defaults reach the struct only once the insert has succeeded; after a
  // failure the caller still has the record as it was.
  EXPECT_TRUE(second.id.IsNil());
  EXPECT_TRUE(second.created_at.IsZero());
  EXPECT_EQ(second.subscription_tier, "");

  // JSON text that is not JSON is refused by the database.
  model::UserProductProfile profile{.user_id = kUser, .key_features = "not json"};
  auto bad = Insert(t.pool(), Bg(), profile);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Is(pg::kInvalidText)) << bad.error().message();
}

TEST(RecordsDb, FirstAndListReads) {
  testing::TestDb t;
  auto missing = First<model::User>(t.pool(), Bg(), "email = $1", {pg::Arg("nobody@example.com")});
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(pg::kNotFound));
  EXPECT_EQ(missing.error().message(), "record not found");

  // Text that is no UUID is an error of its own, not a missing record.
  auto bad_id = First<model::User>(t.pool(), Bg(), "id = $1", {pg::Arg("nope")});
  ASSERT_FALSE(bad_id.ok());
  EXPECT_TRUE(bad_id.error().Is(pg::kInvalidText));

  // Unlike First, List treats no rows as success, and the empty list is written as [] in JSON.
  auto none = List<model::CompetitorMonitor>(t.pool(), Bg(), "WHERE user_id = $1 ORDER BY created_at DESC",
                                             {pg::Arg(kUser)});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(model::ToJson(none.value()), "[]");

  // Two rows for one condition: the first by id wins.
  t.Sql("INSERT INTO users (id, email, identity_label) VALUES "
        "('ffffffff-0000-0000-0000-000000000000', 'z@example.com', 'same'), "
        "('00000000-0000-0000-0000-00000000000a', 'y@example.com', 'same')");
  // The row ending in 0a was inserted second but has the lower id, so insertion order does not
  // decide.
  auto first = First<model::User>(t.pool(), Bg(), "identity_label = $1", {pg::Arg("same")});
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->email, "y@example.com");
  // List takes everything after the table name, so a clause may begin with ORDER BY and have no
  // arguments.
  auto all = List<model::User>(t.pool(), Bg(), "ORDER BY email ASC", {});
  ASSERT_TRUE(all.ok());
  // Must stop the test on a mismatch, as the next line indexes into the list.
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].email, "y@example.com");
}

TEST(RecordsDb, NullColumnsReadAsZeroValues) {
  testing::TestDb t;
  // Three columns are set to NULL outright, while competitors is left out and so gets the column
  // default. That is why one JSON field reads as an empty string below and the other as [].
  t.Sql("INSERT INTO user_product_profiles (user_id, key_features, is_active, created_at) "
        "VALUES ('" + kUser.String() + "', NULL, NULL, NULL)");
  auto p = First<model::UserProductProfile>(t.pool(), Bg(), "user_id = $1", {pg::Arg(kUser)});
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p->key_features, "");
  EXPECT_EQ(p->product_name, "");
  EXPECT_FALSE(p->is_active);
  EXPECT_TRUE(p->created_at.IsZero());
  EXPECT_EQ(p->competitors, "[]");  // the column default
}

TEST(RecordsDb, JsonTextComesBackInTheDatabaseForm) {
  testing::TestDb t;
  // Written without a space after the comma and read back with one, as jsonb prints it. Compare
  // such fields by their stored form, not by the text that was inserted.
  model::UserCustomStrategy s{.user_id = kUser, .strategy_key = "k", .label = "L", .few_shot_examples = R"(["a","b"])"};
  ASSERT_TRUE(Insert(t.pool(), Bg(), s).ok());
  auto stored = First<model::UserCustomStrategy>(t.pool(), Bg(), "id = $1", {pg::Arg(s.id)});
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->few_shot_examples, R"(["a", "b"])");
}

TEST(RecordsDb, ColumnValuesFollowTheColumnList) {
  model::CompetitorMonitor m{.id = kUser, .user_id = kUser, .brand_name = "B", .x_handle = "h", .is_active = true};
  auto values = ColumnValues(m);
  // One value per column in table order: id, user_id, brand_name, x_handle, is_active, created_at.
  // They are the text sent as parameters, so a flag is "true" and an unset time is spelled out as
  // year 1.
  ASSERT_EQ(values.size(), 6u);
  EXPECT_EQ(values[0], kUser.String());
  EXPECT_EQ(values[2], "B");
  EXPECT_EQ(values[4], "true");
  EXPECT_EQ(values[5], "0001-01-01 00:00:00+00");
}

// The statements spelled out from a record's table, numbered as ColumnValues numbers its values.
TEST(RecordsDb, StatementsFollowTheTable) {
  EXPECT_EQ(Columns<model::CompetitorMonitor>(), "id, user_id, brand_name, x_handle, is_active, created_at");
  EXPECT_EQ(InsertSql<model::CompetitorMonitor>(true),
            "INSERT INTO competitor_monitors (id, user_id, brand_name, x_handle, is_active, created_at) "
            "VALUES ($1, $2, $3, $4, $5, $6)");
  // Without the id the numbering starts again at $1 for user_id, leaving the id to the database.
  EXPECT_EQ(InsertSql<model::CompetitorMonitor>(false),
            "INSERT INTO competitor_monitors (user_id, brand_name, x_handle, is_active, created_at) "
            "VALUES ($1, $2, $3, $4, $5)");
  // The id is not assigned but keeps its number $1, so the full ColumnValues list fits the
  // statement. The condition reuses $2, which is both the owner tested and the value set, so an
  // update cannot move a row to another user.
  EXPECT_EQ(UpdateSql<model::CompetitorMonitor>("id = $1 AND user_id = $2"),
            "UPDATE competitor_monitors SET user_id = $2, brand_name = $3, x_handle = $4, is_active = $5, "
            "created_at = $6 WHERE id = $1 AND user_id = $2");
  model::CompetitorMonitor m{.id = kUser, .user_id = kUser, .brand_name = "B"};
  // Matches InsertSql(false): five values, with brand_name moving from index 2 to index 1.
  EXPECT_EQ(ColumnValues(m, false).size(), 5u);
  EXPECT_EQ(ColumnValues(m, false)[1], "B");
}

}  // namespace
}  // namespace repository
