#pragma once
// The shared store of collected X posts: the rows of `tweets`, one per X post id, with a heat score
// that grows with engagement and the crawl queue it sorts each post into.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model/records.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/pg/pool.hpp"

namespace repository {

class TweetRepository {
 public:
  explicit TweetRepository(platform::pg::Pool& db) : db(db) {}

  // The two listings below read from `standby` (a hot standby: they may lag the primary a little);
  // while it cannot be reached they read from the primary. Set once at start, before any call.
  void ReadListingsFrom(platform::pg::Pool* standby) { standby_ = standby; }

  // Inserts the post, or when its x_tweet_id is stored already updates that row in the same
  // statement: counts, texts, times replaced; heat grows by the weighted rise of each count; the crawl
  // queue becomes "high" (new heat above 50), "low" (crawled more than 7 days after the stored posting
  // time) or "normal". A placeholder row (see PlaceholderInsert) becomes a listed tweet. Sets `tweet.heat_score` to the first-sighting heat and the insert defaults;
  // on success `tweet.id` is the id of the inserted or updated row.
  platform::Status Upsert(const platform::Context& ctx, model::Tweet& tweet);

  // Unprocessed tweets, hottest first; ties in no defined order. Placeholders are left out here and in
  // SearchTweets.
  platform::Result<std::vector<model::Tweet>> GetTopHeatingTweets(const platform::Context& ctx, std::int64_t limit);

  // All tweets whose content contains `keyword` in any letter case ("%" and "_" act as wildcards) and
  // whose author_handle is exactly `handle`; an empty filter is left out. Hottest first, then newest.
  platform::Result<std::vector<model::Tweet>> SearchTweets(const platform::Context& ctx, std::string_view keyword,
                                                           std::string_view handle, std::int64_t limit);

  // After a standby's connection failure, how long the listings go straight to the primary before
  // the standby is tried again.
  static constexpr std::chrono::seconds kStandbyRetryAfter{5};

 private:
  // Runs `list` on the standby when there is one and it answers, on the primary otherwise.
  template <class List>
  platform::Result<std::vector<model::Tweet>> ReadListing(const List& list);

  platform::pg::Pool& db;
  platform::pg::Pool* standby_ = nullptr;
  // Steady-clock time (ns since its epoch) before which the standby is not asked; shared by the
  // request threads.
  std::atomic<std::int64_t> standby_down_until_{0};
};

// The INSERT INTO tweets part of a statement inserting `tweet` by the insert rule, its parameters in
// `params`; the caller appends a conflict clause. Applies the insert defaults to `tweet`.
std::string TweetInsert(model::Tweet& tweet, std::vector<platform::pg::Param>& params);

// TweetInsert for a placeholder: a row that stands for a post the collector has not seen, made from
// what a recorded reply knows; it is marked so, and no listing shows it until Upsert stores the post.
std::string PlaceholderInsert(model::Tweet& tweet, std::vector<platform::pg::Param>& params);

}  // namespace repository
