#include "repository/tweet_repository.hpp"

#include <utility>

#include "repository/records_db.hpp"

namespace repository {
namespace {

// The new heat score of an update: the stored score plus the weighted rise of each count. Every
// `tweets.` column reads the row as stored before the statement, so falling counts add nothing.
// The rises are taken in numeric: a bigint difference of two extreme stored counts would overflow
// and fail every later update of the row.
#define HEAT_AFTER_UPDATE                                                                               \
  "tweets.heat_score + GREATEST(0, EXCLUDED.like_count::numeric - tweets.like_count) * 1.0 + "        \
  "GREATEST(0, EXCLUDED.retweet_count::numeric - tweets.retweet_count) * 2.0 + "                      \
  "GREATEST(0, EXCLUDED.reply_count::numeric - tweets.reply_count) * 3.0"

// Hot beats old: the age test only decides between "low" and "normal".
constexpr std::string_view kUpsertConflict =
    " ON CONFLICT (x_tweet_id) DO UPDATE SET "
    "author_handle = EXCLUDED.author_handle, "
    "author_id = EXCLUDED.author_id, "
    "content = EXCLUDED.content, "
    "last_crawled_at = EXCLUDED.last_crawled_at, "
    "like_count = EXCLUDED.like_count, "
    "posted_at = EXCLUDED.posted_at, "
    "reply_count = EXCLUDED.reply_count, "
    "retweet_count = EXCLUDED.retweet_count, "
    "is_placeholder = false, "  // the collector has seen the post
    "heat_score = " HEAT_AFTER_UPDATE ", "
    "crawl_queue = "
    "\n"
    "\t\t\t\tCASE \n"
    "\t\t\t\t\tWHEN " HEAT_AFTER_UPDATE " > 50 THEN 'high'\n"
    "\t\t\t\t\tWHEN EXCLUDED.last_crawled_at - tweets.posted_at > INTERVAL '7 days' THEN 'low'\n"
    "\t\t\t\t\tELSE 'normal'\n"
    "\t\t\t\tEND\n"
    "\t\t\t"
    " RETURNING id";

#undef HEAT_AFTER_UPDATE

// Placeholders hold a reply's text, not the post's: no listing shows them.
constexpr std::string_view kTopHeating =
    "WHERE is_processed = false AND is_placeholder = false ORDER BY heat_score DESC LIMIT $1";

// Engagement weighs 1 per like, 2 per retweet and 3 per reply; summed as reals, which cannot
// overflow for any counts.
double FirstSightingHeat(const model::Tweet& t) {
  return static_cast<double>(t.like_count) + 2.0 * static_cast<double>(t.retweet_count) +
         3.0 * static_cast<double>(t.reply_count);
}

}  // namespace

std::string TweetInsert(model::Tweet& tweet, std::vector<pg::Param>& params) {
  if (tweet.crawl_queue.empty()) tweet.crawl_queue = "normal";
  if (tweet.created_at.IsZero()) tweet.created_at = platform::Time::Now();
  const bool generate_id = tweet.id.IsNil();
  params = ColumnValues(tweet, !generate_id);  // $1 = id (when given), then the other columns in table order
  return InsertSql<model::Tweet>(!generate_id);
}

std::string PlaceholderInsert(model::Tweet& tweet, std::vector<pg::Param>& params) {
  if (tweet.crawl_queue.empty()) tweet.crawl_queue = "normal";
  if (tweet.created_at.IsZero()) tweet.created_at = platform::Time::Now();
  const bool generate_id = tweet.id.IsNil();
  params = ColumnValues(tweet, !generate_id);
  params.push_back(pg::Arg(true));
  static constexpr auto kNames = ColumnNames<model::Tweet>();
  std::vector<std::string_view> names(kNames.begin() + (generate_id ? 1 : 0), kNames.end());
  names.push_back("is_placeholder");
  return detail::InsertStatement(Table<model::Tweet>::kName, names);
}

platform::Status TweetRepository::Upsert(const platform::Context& ctx, model::Tweet& tweet) {
  model::Tweet row = tweet;
  row.heat_score = FirstSightingHeat(row);
  std::vector<pg::Param> params;
  std::string sql = TweetInsert(row, params);
  sql += kUpsertConflict;
  auto rows = db.QueryFirst(ctx, sql, params);
  if (!rows.ok()) return rows.error();
  row.id = rows->UuidAt(0, 0);
  tweet = std::move(row);
  return {};
}

template <class ListOn>
platform::Result<std::vector<model::Tweet>> TweetRepository::ReadListing(const ListOn& list) {
  using std::chrono::steady_clock;
  const std::int64_t now = steady_clock::now().time_since_epoch().count();
  if (standby_ != nullptr && now >= standby_down_until_.load(std::memory_order_relaxed)) {
    auto rows = list(*standby_);
    if (rows.ok() || !rows.error().Is(pg::kConnection)) return rows;
    const auto retry_at = steady_clock::now() + kStandbyRetryAfter;
    standby_down_until_.store(retry_at.time_since_epoch().count(), std::memory_order_relaxed);
  }
  return list(db);
}

platform::Result<std::vector<model::Tweet>> TweetRepository::GetTopHeatingTweets(const platform::Context& ctx,
                                                                                std::int64_t limit) {
  return ReadListing(
      [&](pg::Pool& from) { return List<model::Tweet>(from, ctx, kTopHeating, {pg::Arg(limit)}); });
}

platform::Result<std::vector<model::Tweet>> TweetRepository::SearchTweets(const platform::Context& ctx,
                                                                         std::string_view keyword,
                                                                         std::string_view handle,
                                                                         std::int64_t limit) {
  // At most four statement texts, each prepared once per connection; the values go as parameters.
  std::vector<pg::Param> params;
  auto next = [&](pg::Param value) {
    params.push_back(std::move(value));
    std::string placeholder = "$";
    placeholder += std::to_string(params.size());
    return placeholder;
  };
  std::string tail = "WHERE is_placeholder = false ";
  if (!keyword.empty()) tail += "AND content ILIKE '%' || " + next(pg::Arg(keyword)) + " || '%' ";
  if (!handle.empty()) tail += "AND author_handle = " + next(pg::Arg(handle)) + " ";
  tail += "ORDER BY heat_score DESC, posted_at DESC LIMIT " + next(pg::Arg(limit));
  return ReadListing([&](pg::Pool& from) { return List<model::Tweet>(from, ctx, tail, params); });
}

}  // namespace repository
