/*
 * Builds a user's reply report from two queries, one grouping copied replies by strategy and one
 * picking the best examined replies. Rows are copied into the report by column position, so a
 * change to a SELECT list must be matched in the loop that reads it. An error in either query ends
 * the call without a partial report.
 */
#include "repository/reply_analytics_repository.hpp"

#include <string_view>

namespace repository {
namespace {

namespace pg = platform::pg;

// $1 the user, $2 the viral threshold. A reply has at most one performance row: the worker writes one
// and never looks at the reply again.
constexpr std::string_view kStrategyTotals =
    "SELECT g.strategy_type, count(*), count(p.reply_id), "
    "COALESCE(sum(p.like_count_increase), 0)::bigint, COALESCE(sum(p.reply_count_increase), 0)::bigint, "
    "count(*) FILTER (WHERE p.like_count_increase >= $2) "
    "FROM generated_replies g "
    "LEFT JOIN reply_performance p ON p.reply_id = g.id AND p.user_id = $1 "
    "WHERE g.user_id = $1 AND g.status = 'copied' "
    "GROUP BY g.strategy_type ORDER BY g.strategy_type";

// $1 the user, $2 how many.
constexpr std::string_view kBestReplies =
    "SELECT g.id, g.tweet_id, g.strategy_type, g.content, p.like_count_increase, p.reply_count_increase, "
    "g.created_at, p.check_time "
    "FROM reply_performance p JOIN generated_replies g ON g.id = p.reply_id "
    "WHERE p.user_id = $1 AND g.user_id = $1 AND g.status = 'copied' "
    "ORDER BY p.like_count_increase DESC, p.reply_count_increase DESC, p.check_time DESC, g.id "
    "LIMIT $2";

// A strategy whose replies have not been examined has a count of 0; it gets an average of 0
// instead of a division by zero.
double Average(std::int64_t total, std::int64_t count) {
  return count == 0 ? 0 : static_cast<double>(total) / static_cast<double>(count);
}

}  // namespace

platform::Result<model::ReplyPerformanceReport> ReplyAnalyticsRepository::GetPerformanceReport(
    const platform::Context& ctx, const platform::Uuid& userID) {
  auto totals = db.Exec(ctx, kStrategyTotals, {pg::Arg(userID), pg::Arg(kViralLikeIncrease)});
  if (!totals.ok()) return totals.error();
  auto best = db.Exec(ctx, kBestReplies, {pg::Arg(userID), pg::Arg(kBestRepliesListed)});
  if (!best.ok()) return best.error();

  model::ReplyPerformanceReport report;
  for (int r = 0; r < totals->size(); ++r) {
    model::StrategyPerformance s;
    s.strategy_type = std::string(totals->Text(r, 0));
    s.replies_copied = totals->Int(r, 1);
    // count(p.reply_id) skips the NULLs that the LEFT JOIN leaves for replies without a
    // performance row, so this can be lower than replies_copied.
    s.replies_examined = totals->Int(r, 2);
    s.total_like_increase = totals->Int(r, 3);
    s.total_reply_increase = totals->Int(r, 4);
    s.viral_replies = totals->Int(r, 5);
    // Divides by the examined replies, not the copied ones: with 3 copied, 2 examined and 15 likes
    // gained, the average is 7.5, not 5.
    s.average_like_increase = Average(s.total_like_increase, s.replies_examined);
    s.average_reply_increase = Average(s.total_reply_increase, s.replies_examined);
    report.strategies.push_back(std::move(s));
  }
  // Rows arrive ranked by like increase, then reply increase, then the later check, with the id
  // settling ties; appending keeps that rank.
  for (int r = 0; r < best->size(); ++r) {
    model::TopReply t;
    t.reply_id = best->UuidAt(r, 0);
    t.tweet_id = best->UuidAt(r, 1);
    t.strategy_type = std::string(best->Text(r, 2));
    t.content = std::string(best->Text(r, 3));
    t.like_count_increase = best->Int(r, 4);
    t.reply_count_increase = best->Int(r, 5);
    t.created_at = best->TimeAt(r, 6);
    t.check_time = best->TimeAt(r, 7);
    report.best_replies.push_back(std::move(t));
  }
  // A user without copied replies gets a report with both lists empty, not an error.
  return report;
}

}  // namespace repository
