#pragma once
// What the server learned about a user's replies: the style described from their viral replies, and
// how their copied replies did per strategy. Read-only views; the performance worker writes their
// sources (user_style_profiles, reply_performance).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/records.hpp"
#include "platform/json/writer.hpp"

namespace model {

// The user's row of user_style_profiles.
struct UserStyleProfile {
  Uuid user_id;
  std::string tone_preference;  // the style description
  Time updated_at;
};

// How the replies of one strategy did. A reply is examined once its performance row exists.
struct StrategyPerformance {
  std::string strategy_type;
  std::int64_t replies_copied = 0;
  std::int64_t replies_examined = 0;
  std::int64_t total_like_increase = 0;
  std::int64_t total_reply_increase = 0;
  double average_like_increase = 0;   // per examined reply; 0 when none was examined
  double average_reply_increase = 0;  // per examined reply; 0 when none was examined
  std::int64_t viral_replies = 0;     // examined replies with 10 likes or more
};

// One of the user's best replies, with the counts its performance row holds.
struct TopReply {
  Uuid reply_id;
  Uuid tweet_id;
  std::string strategy_type;
  std::string content;
  std::int64_t like_count_increase = 0;
  std::int64_t reply_count_increase = 0;
  Time created_at;
  Time check_time;
};

struct ReplyPerformanceReport {
  std::vector<StrategyPerformance> strategies;  // by strategy name
  std::vector<TopReply> best_replies;           // most likes first, then most replies; at most five
};

// {"style": text, "updated_at": time}
std::optional<std::string> ToJson(const UserStyleProfile& v);
// {"strategies": [...], "best_replies": [...]}, both lists never null.
std::optional<std::string> ToJson(const ReplyPerformanceReport& v);

}  // namespace model
