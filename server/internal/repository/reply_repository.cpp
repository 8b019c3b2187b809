/*
 * Runs the SQL behind recorded replies and their later performance check. A reply is linked to a
 * tweet row, which `UpsertDummyTweet` finds or creates, and is stored by `CreateGeneratedReply`.
 * Once it is old enough, the pending queries return it until `SaveReplyPerformance` writes its
 * row. The two conflict clauses let the database settle races between servers, so no method takes
 * a lock of its own. Database errors are handed back to the caller unchanged.
 */
#include "repository/reply_repository.hpp"

#include "repository/records_db.hpp"
#include "repository/tweet_repository.hpp"

namespace repository {
namespace {

constexpr std::string_view kByXTweetID = "x_tweet_id = $1";
constexpr std::string_view kListOfUser = "WHERE user_id = $1 ORDER BY created_at DESC LIMIT 100";

// The left join keeps replies without a performance row and gives them a null `rp.id`, which the
// last condition selects. An inner join would return nothing. Columns are qualified because the
// joined tables share names such as `id`.
constexpr std::string_view kPendingChecks =
    "SELECT generated_replies.* FROM generated_replies "
    "LEFT JOIN reply_performance rp ON rp.reply_id = generated_replies.id "
    "WHERE generated_replies.status = $1 "
    "AND generated_replies.created_at < NOW() - INTERVAL '1 day' "
    "AND rp.id IS NULL";

// The same list in id order, one page after the id $2 (keyset: no offset to skip, and replies
// checked meanwhile leave the list without shifting the pages).
constexpr std::string_view kPendingChecksPage =
    "SELECT generated_replies.* FROM generated_replies "
    "LEFT JOIN reply_performance rp ON rp.reply_id = generated_replies.id "
    "WHERE generated_replies.status = $1 "
    "AND generated_replies.created_at < NOW() - INTERVAL '1 day' "
    "AND rp.id IS NULL "
    "AND generated_replies.id > $2 "
    "ORDER BY generated_replies.id LIMIT $3";

constexpr std::string_view kXTweetIDOf = "SELECT x_tweet_id FROM tweets WHERE id = $1 ORDER BY id LIMIT 1";

// The second row for a reply is not written; RETURNING then yields no row.
constexpr std::string_view kOnePerReply = " ON CONFLICT (reply_id) DO NOTHING RETURNING id";

// `EXCLUDED` is the row the insert proposed, so the new text wins. `updated_at` is set by hand on
// the update path, since a column default applies only to an insert.
constexpr std::string_view kStyleUpsert =
    "\n"
    "\t\tINSERT INTO user_style_profiles (user_id, tone_preference) \n"
    "\t\tVALUES ($1, $2) \n"
    "\t\tON CONFLICT (user_id) \n"
    "\t\tDO UPDATE SET tone_preference = EXCLUDED.tone_preference, updated_at = NOW()\n"
    "\t";

}  // namespace

platform::Status ReplyRepository::UpsertDummyTweet(const platform::Context& ctx, model::Tweet& tweet) {
  // Insert-if-absent first, then read: a read-then-insert would let two records of the same new post
  // race, and the loser would fail on the unique x_tweet_id index.
  model::Tweet placeholder = tweet;
  // The insert is built from a copy, so the caller's `tweet` stays as passed when either statement
  // fails.
  std::vector<pg::Param> params;
  std::string insert = PlaceholderInsert(placeholder, params);
  // A conflict leaves the existing row untouched and is no error, so a real post is not
  // overwritten by placeholder content.
  insert += " ON CONFLICT (x_tweet_id) DO NOTHING";
  auto inserted = db.Exec(ctx, insert, params);
  if (!inserted.ok()) return inserted.error();
  // Read back whether or not the insert wrote a row: after a conflict this is the only way to
  // learn the id and the stored values.
  auto stored = First<model::Tweet>(db, ctx, kByXTweetID, {pg::Arg(tweet.x_tweet_id)});
  if (!stored.ok()) return stored.error();
  tweet = std::move(stored).value();
  return {};
}

platform::Status ReplyRepository::CreateGeneratedReply(const platform::Context& ctx, model::GeneratedReply& reply) {
  return Insert(db, ctx, reply);
}

platform::Result<std::vector<model::GeneratedReply>> ReplyRepository::GetGeneratedRepliesByUser(
    const platform::Context& ctx, const platform::Uuid& userID) {
  return List<model::GeneratedReply>(db, ctx, kListOfUser, {pg::Arg(userID)});
}

platform::Result<std::vector<model::GeneratedReply>> ReplyRepository::GetPendingPerformanceChecks(
    const platform::Context& ctx) {
  auto rows = db.Exec(ctx, kPendingChecks, {pg::Arg("copied")});
  if (!rows.ok()) return rows.error();
  return ReadAll<model::GeneratedReply>(rows.value());
}

platform::Result<std::vector<model::GeneratedReply>> ReplyRepository::GetPendingPerformanceChecksPage(
    const platform::Context& ctx, const platform::Uuid& after, std::int64_t limit) {
  auto rows = db.Exec(ctx, kPendingChecksPage, {pg::Arg("copied"), pg::Arg(after), pg::Arg(limit)});
  if (!rows.ok()) return rows.error();
  return ReadAll<model::GeneratedReply>(rows.value());
}

platform::Result<std::string> ReplyRepository::GetTweetXTweetID(const platform::Context& ctx,
                                                               const platform::Uuid& tweetID) {
  auto rows = db.QueryFirst(ctx, kXTweetIDOf, {pg::Arg(tweetID)});
  if (!rows.ok()) return rows.error();
  // Copied into a string because the result rows are local to this call.
  return std::string(rows->Text(0, 0));
}

platform::Result<bool> ReplyRepository::SaveReplyPerformance(const platform::Context& ctx,
                                                             model::ReplyPerformance& perf) {
  // check_time is the writer's to set; nothing here is stamped.
  static const std::string kWithId = InsertSql<model::ReplyPerformance>(true) + std::string(kOnePerReply);
  // Both statements are built once, on the first call, and then shared; initialising a
  // function-local static is thread-safe.
  static const std::string kGeneratedId = InsertSql<model::ReplyPerformance>(false) + std::string(kOnePerReply);
  // A nil id means the database generates one. The flag must choose the statement and the column
  // values alike, or the parameters would not match the placeholders.
  const bool generate_id = perf.id.IsNil();
  auto rows = db.Exec(ctx, generate_id ? kGeneratedId : kWithId, ColumnValues(perf, !generate_id));
  if (!rows.ok()) return rows.error();
  // No returned row means that the reply already had one. `perf.id` is then left as it was, so
  // callers must look at the result before using it.
  if (rows->empty()) return false;
  perf.id = rows->UuidAt(0, 0);
  return true;
}

platform::Status ReplyRepository::SaveStyleExtraction(const platform::Context& ctx, const platform::Uuid& userID,
                                                      const std::string& styleDesc) {
  auto rows = db.Exec(ctx, kStyleUpsert, {pg::Arg(userID), pg::Arg(styleDesc)});
  if (!rows.ok()) return rows.error();
  return {};
}

}  // namespace repository
