#pragma once
// Replies that users copied (`generated_replies`), their placeholder posts in `tweets`, and what the
// performance follow-up writes: `reply_performance` rows and the user's style profile.

#include <cstdint>
#include <string>
#include <vector>

#include "model/records.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/pg/pool.hpp"
#include "platform/uuid.hpp"

namespace repository {

class ReplyRepository {
 public:
  explicit ReplyRepository(platform::pg::Pool& db) : db(db) {}

  // Finds the tweet row of `tweet.x_tweet_id`, inserting `tweet` as a placeholder (PlaceholderInsert,
  // kept out of the tweet listings until the collector stores the post) when there is none;
  // on success `tweet` holds the stored row, id included. Safe against concurrent calls for the same
  // X post: all of them end with the one row.
  platform::Status UpsertDummyTweet(const platform::Context& ctx, model::Tweet& tweet);

  // Inserts by the insert rule (empty language "en", empty status "draft"); `reply` comes back with
  // its id, defaults and created_at.
  platform::Status CreateGeneratedReply(const platform::Context& ctx, model::GeneratedReply& reply);

  // The user's replies, newest first, at most 100.
  platform::Result<std::vector<model::GeneratedReply>> GetGeneratedRepliesByUser(const platform::Context& ctx,
                                                                                 const platform::Uuid& userID);

  // Replies recorded as "copied" more than a day ago (database clock) that have no performance row
  // yet; in no defined order.
  platform::Result<std::vector<model::GeneratedReply>> GetPendingPerformanceChecks(const platform::Context& ctx);
  // At most `limit` of those replies, in id order, whose id comes after `after` (the nil id for the
  // first page); pass the last id of a page to read the next.
  platform::Result<std::vector<model::GeneratedReply>> GetPendingPerformanceChecksPage(const platform::Context& ctx,
                                                                                      const platform::Uuid& after,
                                                                                      std::int64_t limit);

  // The x_tweet_id of the tweet row `tweetID`; "record not found" (pg::kNotFound) when there is none.
  platform::Result<std::string> GetTweetXTweetID(const platform::Context& ctx, const platform::Uuid& tweetID);

  // Inserts by the insert rule; check_time as the caller set it. `perf` comes back with its id. A reply
  // has one row: when it has one already (another server examined it meanwhile) nothing is written and
  // the answer is false.
  platform::Result<bool> SaveReplyPerformance(const platform::Context& ctx, model::ReplyPerformance& perf);

  // Inserts the user's style row, or replaces its tone_preference and updated_at when it exists.
  platform::Status SaveStyleExtraction(const platform::Context& ctx, const platform::Uuid& userID,
                                       const std::string& styleDesc);

 private:
  platform::pg::Pool& db;
};

}  // namespace repository
