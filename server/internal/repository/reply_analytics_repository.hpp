#pragma once
// How a user's copied replies did: totals per strategy and the best replies, read from
// `generated_replies` and the `reply_performance` rows the performance worker writes.

#include "model/insights.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/pg/pool.hpp"
#include "platform/uuid.hpp"

namespace repository {

// Likes from which an examined reply counts as viral, as the performance worker counts it.
inline constexpr std::int64_t kViralLikeIncrease = 10;
// How many of the best replies a report lists.
inline constexpr int kBestRepliesListed = 5;

class ReplyAnalyticsRepository {
 public:
  explicit ReplyAnalyticsRepository(platform::pg::Pool& db) : db(db) {}

  // The report on the user's replies with status "copied": per strategy, by name, the replies
  // copied and examined, total and average like and reply increases, and the viral ones; and the
  // best examined replies (a reply has at most one performance row). Two statements, each served
  // by an index on user_id.
  platform::Result<model::ReplyPerformanceReport> GetPerformanceReport(const platform::Context& ctx,
                                                                       const platform::Uuid& userID);

 private:
  platform::pg::Pool& db;
};

}  // namespace repository
