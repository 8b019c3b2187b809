#include "repository/records_db.hpp"

#include <utility>

namespace repository {
namespace {

using platform::Time;
using platform::Uuid;
using pg::Arg;

using Values = std::vector<std::pair<std::string_view, pg::Param>>;

void DefaultText(std::string& field, std::string_view value) {
  if (field.empty()) field = value;
}

// created_at (and updated_at) that hold the zero time take one reading of the clock.
void StampTimes(Time& created_at, Time* updated_at = nullptr) {
  Time now = Time::Now();
  if (created_at.IsZero()) created_at = now;
  if (updated_at != nullptr && updated_at->IsZero()) *updated_at = now;
}

// INSERT INTO <table> (<columns>) VALUES ($1, ...), leaving out a nil id and reading the generated
// one back.
platform::Status RunInsert(pg::Pool& db, const platform::Context& ctx, std::string_view table, Uuid& id,
                           const Values& values, const std::source_location& where) {
  std::string columns;
  std::string placeholders;
  std::vector<pg::Param> params;
  params.reserve(values.size() + 1);
  auto add = [&](std::string_view name, const pg::Param& value) {
    if (!params.empty()) {
      columns += ", ";
      placeholders += ", ";
    }
    params.push_back(value);
    columns += name;
    placeholders += "$" + std::to_string(params.size());
  };
  const bool generate_id = id.IsNil();
  if (!generate_id) add("id", Arg(id));
  for (const auto& [name, value] : values) add(name, value);
  std::string sql = "INSERT INTO ";
  sql += table;
  sql += " (" + columns + ") VALUES (" + placeholders + ")";
  if (generate_id) sql += " RETURNING id";
  auto rows = db.Exec(ctx, sql, params, where);
  if (!rows.ok()) return rows.error();
  if (generate_id) {
    if (rows->empty()) return platform::Error("insert into " + std::string(table) + " returned no id");
    id = rows->UuidAt(0, 0);
  }
  return {};
}

Values UserValues(const model::User& r) {
  return {{"email", Arg(r.email)},
          {"password_hash", Arg(r.password_hash)},
          {"subscription_tier", Arg(r.subscription_tier)},
          {"identity_label", Arg(r.identity_label)},
          {"language_preference", Arg(r.language_preference)},
          {"created_at", Arg(r.created_at)},
          {"updated_at", Arg(r.updated_at)}};
}

Values ProductProfileValues(const model::UserProductProfile& r) {
  return {{"user_id", Arg(r.user_id)},
          {"product_name", Arg(r.product_name)},
          {"tagline", Arg(r.tagline)},
          {"domain", Arg(r.domain)},
          {"key_features", Arg(r.key_features)},
          {"target_users", Arg(r.target_users)},
          {"product_url", Arg(r.product_url)},
          {"competitors", Arg(r.competitors)},
          {"relevance_keywords", Arg(r.relevance_keywords)},
          {"custom_context", Arg(r.custom_context)},
          {"default_llm_provider", Arg(r.default_llm_provider)},
          {"default_llm_model", Arg(r.default_llm_model)},
          {"is_active", Arg(r.is_active)},
          {"created_at", Arg(r.created_at)},
          {"updated_at", Arg(r.updated_at)}};
}

Values CustomStrategyValues(const model::UserCustomStrategy& r) {
  return {{"user_id", Arg(r.user_id)},
          {"strategy_key", Arg(r.strategy_key)},
          {"label", Arg(r.label)},
          {"icon", Arg(r.icon)},
          {"description", Arg(r.description)},
          {"prompt_template", Arg(r.prompt_template)},
          {"few_shot_examples", Arg(r.few_shot_examples)},
          {"is_active", Arg(r.is_active)},
          {"sort_order", Arg(r.sort_order)},
          {"created_at", Arg(r.created_at)}};
}

Values CompetitorMonitorValues(const model::CompetitorMonitor& r) {
  return {{"user_id", Arg(r.user_id)},
          {"brand_name", Arg(r.brand_name)},
          {"x_handle", Arg(r.x_handle)},
          {"is_active", Arg(r.is_active)},
          {"created_at", Arg(r.created_at)}};
}

Values TweetValues(const model::Tweet& r) {
  return {{"x_tweet_id", Arg(r.x_tweet_id)},
          {"author_id", Arg(r.author_id)},
          {"author_handle", Arg(r.author_handle)},
          {"content", Arg(r.content)},
          {"posted_at", Arg(r.posted_at)},
          {"like_count", Arg(r.like_count)},
          {"retweet_count", Arg(r.retweet_count)},
          {"reply_count", Arg(r.reply_count)},
          {"heat_score", Arg(r.heat_score)},
          {"crawl_queue", Arg(r.crawl_queue)},
          {"is_processed", Arg(r.is_processed)},
          {"last_crawled_at", Arg(r.last_crawled_at)},
          {"created_at", Arg(r.created_at)}};
}

Values GeneratedReplyValues(const model::GeneratedReply& r) {
  return {{"user_id", Arg(r.user_id)},
          {"tweet_id", Arg(r.tweet_id)},
          {"strategy_type", Arg(r.strategy_type)},
          {"content", Arg(r.content)},
          {"status", Arg(r.status)},
          {"language", Arg(r.language)},
          {"created_at", Arg(r.created_at)}};
}

Values ReplyPerformanceValues(const model::ReplyPerformance& r) {
  return {{"reply_id", Arg(r.reply_id)},
          {"user_id", Arg(r.user_id)},
          {"like_count_increase", Arg(r.like_count_increase)},
          {"reply_count_increase", Arg(r.reply_count_increase)},
          {"interaction_rate", Arg(r.interaction_rate)},
          {"check_time", Arg(r.check_time)}};
}

std::vector<pg::Param> WithId(const Uuid& id, const Values& values) {
  std::vector<pg::Param> out;
  out.reserve(values.size() + 1);
  out.push_back(Arg(id));
  for (const auto& v : values) out.push_back(v.second);
  return out;
}

// Inserts a copy prepared by `prepare` and hands it back only when the row was stored.
template <class T, class Prepare, class ValuesOf>
platform::Status InsertWith(pg::Pool& db, const platform::Context& ctx, std::string_view table, T& record,
                            Prepare prepare, ValuesOf values_of, const std::source_location& where) {
  T row = record;
  prepare(row);
  platform::Status st = RunInsert(db, ctx, table, row.id, values_of(row), where);
  if (st.ok()) record = std::move(row);
  return st;
}

}  // namespace

// ---- decoders ----

model::User ReadUser(const pg::Rows& r, int row, int c) {
  model::User v;
  v.id = r.UuidAt(row, c + 0);
  v.email = r.Text(row, c + 1);
  v.password_hash = r.Text(row, c + 2);
  v.subscription_tier = r.Text(row, c + 3);
  v.identity_label = r.Text(row, c + 4);
  v.language_preference = r.Text(row, c + 5);
  v.created_at = r.TimeAt(row, c + 6);
  v.updated_at = r.TimeAt(row, c + 7);
  return v;
}

model::UserProductProfile ReadProductProfile(const pg::Rows& r, int row, int c) {
  model::UserProductProfile v;
  v.id = r.UuidAt(row, c + 0);
  v.user_id = r.UuidAt(row, c + 1);
  v.product_name = r.Text(row, c + 2);
  v.tagline = r.Text(row, c + 3);
  v.domain = r.Text(row, c + 4);
  v.key_features = r.Text(row, c + 5);
  v.target_users = r.Text(row, c + 6);
  v.product_url = r.Text(row, c + 7);
  v.competitors = r.Text(row, c + 8);
  v.relevance_keywords = r.Text(row, c + 9);
  v.custom_context = r.Text(row, c + 10);
  v.default_llm_provider = r.Text(row, c + 11);
  v.default_llm_model = r.Text(row, c + 12);
  v.is_active = r.Bool(row, c + 13);
  v.created_at = r.TimeAt(row, c + 14);
  v.updated_at = r.TimeAt(row, c + 15);
  return v;
}

model::UserCustomStrategy ReadCustomStrategy(const pg::Rows& r, int row, int c) {
  model::UserCustomStrategy v;
  v.id = r.UuidAt(row, c + 0);
  v.user_id = r.UuidAt(row, c + 1);
  v.strategy_key = r.Text(row, c + 2);
  v.label = r.Text(row, c + 3);
  v.icon = r.Text(row, c + 4);
  v.description = r.Text(row, c + 5);
  v.prompt_template = r.Text(row, c + 6);
  v.few_shot_examples = r.Text(row, c + 7);
  v.is_active = r.Bool(row, c + 8);
  v.sort_order = r.Int(row, c + 9);
  v.created_at = r.TimeAt(row, c + 10);
  return v;
}

model::CompetitorMonitor ReadCompetitorMonitor(const pg::Rows& r, int row, int c) {
  model::CompetitorMonitor v;
  v.id = r.UuidAt(row, c + 0);
  v.user_id = r.UuidAt(row, c + 1);
  v.brand_name = r.Text(row, c + 2);
  v.x_handle = r.Text(row, c + 3);
  v.is_active = r.Bool(row, c + 4);
  v.created_at = r.TimeAt(row, c + 5);
  return v;
}

model::Tweet ReadTweet(const pg::Rows& r, int row, int c) {
  model::Tweet v;
  v.id = r.UuidAt(row, c + 0);
  v.x_tweet_id = r.Text(row, c + 1);
  v.author_id = r.Text(row, c + 2);
  v.author_handle = r.Text(row, c + 3);
  v.content = r.Text(row, c + 4);
  v.posted_at = r.TimeAt(row, c + 5);
  v.like_count = r.Int(row, c + 6);
  v.retweet_count = r.Int(row, c + 7);
  v.reply_count = r.Int(row, c + 8);
  v.heat_score = r.Double(row, c + 9);
  v.crawl_queue = r.Text(row, c + 10);
  v.is_processed = r.Bool(row, c + 11);
  v.last_crawled_at = r.TimeAt(row, c + 12);
  v.created_at = r.TimeAt(row, c + 13);
  return v;
}

model::GeneratedReply ReadGeneratedReply(const pg::Rows& r, int row, int c) {
  model::GeneratedReply v;
  v.id = r.UuidAt(row, c + 0);
  v.user_id = r.UuidAt(row, c + 1);
  v.tweet_id = r.UuidAt(row, c + 2);
  v.strategy_type = r.Text(row, c + 3);
  v.content = r.Text(row, c + 4);
  v.status = r.Text(row, c + 5);
  v.language = r.Text(row, c + 6);
  v.created_at = r.TimeAt(row, c + 7);
  return v;
}

model::ReplyPerformance ReadReplyPerformance(const pg::Rows& r, int row, int c) {
  model::ReplyPerformance v;
  v.id = r.UuidAt(row, c + 0);
  v.reply_id = r.UuidAt(row, c + 1);
  v.user_id = r.UuidAt(row, c + 2);
  v.like_count_increase = r.Int(row, c + 3);
  v.reply_count_increase = r.Int(row, c + 4);
  v.interaction_rate = r.Double(row, c + 5);
  v.check_time = r.TimeAt(row, c + 6);
  return v;
}

// ---- full-record values ----

std::vector<pg::Param> ColumnValues(const model::User& r) { return WithId(r.id, UserValues(r)); }
std::vector<pg::Param> ColumnValues(const model::UserProductProfile& r) {
  return WithId(r.id, ProductProfileValues(r));
}
std::vector<pg::Param> ColumnValues(const model::UserCustomStrategy& r) {
  return WithId(r.id, CustomStrategyValues(r));
}
std::vector<pg::Param> ColumnValues(const model::CompetitorMonitor& r) {
  return WithId(r.id, CompetitorMonitorValues(r));
}
std::vector<pg::Param> ColumnValues(const model::Tweet& r) { return WithId(r.id, TweetValues(r)); }
std::vector<pg::Param> ColumnValues(const model::GeneratedReply& r) { return WithId(r.id, GeneratedReplyValues(r)); }
std::vector<pg::Param> ColumnValues(const model::ReplyPerformance& r) {
  return WithId(r.id, ReplyPerformanceValues(r));
}

// ---- inserts ----

platform::Status Insert(pg::Pool& db, const platform::Context& ctx, model::User& record, std::source_location where) {
  return InsertWith(
      db, ctx, kUsersTable, record,
      [](model::User& r) {
        DefaultText(r.subscription_tier, "Free");
        DefaultText(r.language_preference, "auto");
        StampTimes(r.created_at, &r.updated_at);
      },
      UserValues, where);
}

platform::Status Insert(pg::Pool& db, const platform::Context& ctx, model::UserProductProfile& record,
                        std::source_location where) {
  return InsertWith(
      db, ctx, kProductProfilesTable, record,
      [](model::UserProductProfile& r) {
        DefaultText(r.key_features, "[]");
        DefaultText(r.competitors, "[]");
        DefaultText(r.relevance_keywords, "[]");
        r.is_active = true;  // false is the zero value, so the column default (true) applies
        StampTimes(r.created_at, &r.updated_at);
      },
      ProductProfileValues, where);
}

platform::Status Insert(pg::Pool& db, const platform::Context& ctx, model::UserCustomStrategy& record,
                        std::source_location where) {
  return InsertWith(
      db, ctx, kCustomStrategiesTable, record,
      [](model::UserCustomStrategy& r) {
        DefaultText(r.few_shot_examples, "[]");
        r.is_active = true;
        StampTimes(r.created_at);
      },
      CustomStrategyValues, where);
}

platform::Status Insert(pg::Pool& db, const platform::Context& ctx, model::CompetitorMonitor& record,
                        std::source_location where) {
  return InsertWith(
      db, ctx, kCompetitorMonitorsTable, record,
      [](model::CompetitorMonitor& r) {
        r.is_active = true;
        StampTimes(r.created_at);
      },
      CompetitorMonitorValues, where);
}

platform::Status Insert(pg::Pool& db, const platform::Context& ctx, model::Tweet& record, std::source_location where) {
  return InsertWith(
      db, ctx, kTweetsTable, record,
      [](model::Tweet& r) {
        DefaultText(r.crawl_queue, "normal");
        StampTimes(r.created_at);
      },
      TweetValues, where);
}

platform::Status Insert(pg::Pool& db, const platform::Context& ctx, model::GeneratedReply& record,
                        std::source_location where) {
  return InsertWith(
      db, ctx, kGeneratedRepliesTable, record,
      [](model::GeneratedReply& r) {
        DefaultText(r.status, "draft");
        DefaultText(r.language, "en");
        StampTimes(r.created_at);
      },
      GeneratedReplyValues, where);
}

platform::Status Insert(pg::Pool& db, const platform::Context& ctx, model::ReplyPerformance& record,
                        std::source_location where) {
  // check_time is the writer's to set; nothing here is stamped.
  return InsertWith(
      db, ctx, kReplyPerformanceTable, record, [](model::ReplyPerformance&) {}, ReplyPerformanceValues, where);
}

// ---- deletes ----

platform::Status DeleteOwned(pg::Pool& db, const platform::Context& ctx, std::string_view sql, std::string_view id,
                             std::string_view userID, std::source_location where) {
  auto rows = db.Exec(ctx, sql, {pg::Arg(id), pg::Arg(userID)}, where);
  if (!rows.ok()) {
    return rows.error();
  }
  return {};
}

}  // namespace repository
