#pragma once
// One table per record, the only place a record's fields are listed: the database table it mirrors
// and its columns in table order, each a name and the member that holds it. The row codec
// (repository/records_db.hpp) and the JSON codec (model/records_json.hpp) are both generated from
// these tables, so a JSON key is always its column's name and the two cannot drift apart. A secret
// column is stored but never written to JSON nor read from it.

#include <string_view>
#include <tuple>

#include "model/records.hpp"

namespace model {

// One column: its name and the member of R that holds it; kInJson is false for a secret column.
template <class R, class M, bool InJson = true>
struct Column {
  static constexpr bool kInJson = InJson;
  std::string_view name;
  M R::*member;
};

template <class R, class M>
constexpr Column<R, M> Col(std::string_view name, M R::*member) {
  return {name, member};
}

template <class R, class M>
constexpr Column<R, M, false> SecretCol(std::string_view name, M R::*member) {
  return {name, member};
}

// kName, the table's name, and kColumns, a tuple of Column in table order with the id first.
template <class T>
struct RecordTable;

template <>
struct RecordTable<User> {
  using R = User;
  static constexpr std::string_view kName = "users";
  static constexpr auto kColumns = std::make_tuple(
      Col("id", &R::id), Col("email", &R::email), SecretCol("password_hash", &R::password_hash),
      Col("subscription_tier", &R::subscription_tier), Col("identity_label", &R::identity_label),
      Col("language_preference", &R::language_preference), Col("created_at", &R::created_at),
      Col("updated_at", &R::updated_at));
};

template <>
struct RecordTable<UserProductProfile> {
  using R = UserProductProfile;
  static constexpr std::string_view kName = "user_product_profiles";
  static constexpr auto kColumns = std::make_tuple(
      Col("id", &R::id), Col("user_id", &R::user_id), Col("product_name", &R::product_name),
      Col("tagline", &R::tagline), Col("domain", &R::domain), Col("key_features", &R::key_features),
      Col("target_users", &R::target_users), Col("product_url", &R::product_url),
      Col("competitors", &R::competitors), Col("relevance_keywords", &R::relevance_keywords),
      Col("custom_context", &R::custom_context), Col("default_llm_provider", &R::default_llm_provider),
      Col("default_llm_model", &R::default_llm_model), Col("is_active", &R::is_active),
      Col("created_at", &R::created_at), Col("updated_at", &R::updated_at));
};

template <>
struct RecordTable<UserCustomStrategy> {
  using R = UserCustomStrategy;
  static constexpr std::string_view kName = "user_custom_strategies";
  static constexpr auto kColumns = std::make_tuple(
      Col("id", &R::id), Col("user_id", &R::user_id), Col("strategy_key", &R::strategy_key),
      Col("label", &R::label), Col("icon", &R::icon), Col("description", &R::description),
      Col("prompt_template", &R::prompt_template), Col("few_shot_examples", &R::few_shot_examples),
      Col("is_active", &R::is_active), Col("sort_order", &R::sort_order), Col("created_at", &R::created_at));
};

template <>
struct RecordTable<CompetitorMonitor> {
  using R = CompetitorMonitor;
  static constexpr std::string_view kName = "competitor_monitors";
  static constexpr auto kColumns = std::make_tuple(
      Col("id", &R::id), Col("user_id", &R::user_id), Col("brand_name", &R::brand_name),
      Col("x_handle", &R::x_handle), Col("is_active", &R::is_active), Col("created_at", &R::created_at));
};

template <>
struct RecordTable<Tweet> {
  using R = Tweet;
  static constexpr std::string_view kName = "tweets";
  static constexpr auto kColumns = std::make_tuple(
      Col("id", &R::id), Col("x_tweet_id", &R::x_tweet_id), Col("author_id", &R::author_id),
      Col("author_handle", &R::author_handle), Col("content", &R::content), Col("posted_at", &R::posted_at),
      Col("like_count", &R::like_count), Col("retweet_count", &R::retweet_count),
      Col("reply_count", &R::reply_count), Col("heat_score", &R::heat_score),
      Col("crawl_queue", &R::crawl_queue), Col("is_processed", &R::is_processed),
      Col("last_crawled_at", &R::last_crawled_at), Col("created_at", &R::created_at));
};

template <>
struct RecordTable<GeneratedReply> {
  using R = GeneratedReply;
  static constexpr std::string_view kName = "generated_replies";
  static constexpr auto kColumns = std::make_tuple(
      Col("id", &R::id), Col("user_id", &R::user_id), Col("tweet_id", &R::tweet_id),
      Col("strategy_type", &R::strategy_type), Col("content", &R::content), Col("status", &R::status),
      Col("language", &R::language), Col("created_at", &R::created_at));
};

template <>
struct RecordTable<ReplyPerformance> {
  using R = ReplyPerformance;
  static constexpr std::string_view kName = "reply_performance";
  static constexpr auto kColumns =
      std::make_tuple(Col("id", &R::id), Col("reply_id", &R::reply_id), Col("user_id", &R::user_id),
                      Col("like_count_increase", &R::like_count_increase),
                      Col("reply_count_increase", &R::reply_count_increase),
                      Col("interaction_rate", &R::interaction_rate), Col("check_time", &R::check_time));
};

}  // namespace model
