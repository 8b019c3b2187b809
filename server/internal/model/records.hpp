#pragma once
// The records that mirror the database tables. Fields hold zero values ("", 0, false, the zero time,
// the nil UUID) when a column is NULL or a JSON key is missing.

#include <cstdint>
#include <string>

#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace model {

using platform::Time;
using platform::Uuid;

struct User {
  Uuid id;
  std::string email;
  std::string password_hash;  // never written to JSON
  std::string subscription_tier;
  std::string identity_label;
  std::string language_preference;
  Time created_at;
  Time updated_at;
};

struct UserProductProfile {
  Uuid id;
  Uuid user_id;
  std::string product_name;
  std::string tagline;
  std::string domain;
  std::string key_features;  // JSON text
  std::string target_users;
  std::string product_url;
  std::string competitors;         // JSON text
  std::string relevance_keywords;  // JSON text
  std::string custom_context;
  std::string default_llm_provider;
  std::string default_llm_model;
  bool is_active = false;
  Time created_at;
  Time updated_at;
};

struct UserCustomStrategy {
  Uuid id;
  Uuid user_id;
  std::string strategy_key;
  std::string label;
  std::string icon;
  std::string description;
  std::string prompt_template;
  std::string few_shot_examples;  // JSON text
  bool is_active = false;
  std::int64_t sort_order = 0;
  Time created_at;
};

struct CompetitorMonitor {
  Uuid id;
  Uuid user_id;
  std::string brand_name;
  std::string x_handle;
  bool is_active = false;
  Time created_at;
};

struct Tweet {
  Uuid id;
  std::string x_tweet_id;
  std::string author_id;
  std::string author_handle;
  std::string content;
  Time posted_at;
  std::int64_t like_count = 0;
  std::int64_t retweet_count = 0;
  std::int64_t reply_count = 0;
  double heat_score = 0;
  std::string crawl_queue;
  bool is_processed = false;
  Time last_crawled_at;
  Time created_at;
};

struct GeneratedReply {
  Uuid id;
  Uuid user_id;
  Uuid tweet_id;  // tweets.id, not the X id
  std::string strategy_type;
  std::string content;
  std::string status;
  std::string language;
  Time created_at;
};

struct ReplyPerformance {
  Uuid id;
  Uuid reply_id;
  Uuid user_id;
  std::int64_t like_count_increase = 0;
  std::int64_t reply_count_increase = 0;
  double interaction_rate = 0;
  Time check_time;
};

}  // namespace model
