/*
 * Turns the two insight views into JSON text. The WriteJson overloads add one nested object to a
 * writer owned by the caller, while ToJson builds the outer object around them and hands the
 * writer to Finish for the result.
 */
#include "model/insights.hpp"

namespace model {
namespace {

void WriteJson(platform::json::Writer& w, const StrategyPerformance& v) {
  w.BeginObject();
  w.Key("strategy_type").String(v.strategy_type);
  w.Key("replies_copied").Int(v.replies_copied);
  w.Key("replies_examined").Int(v.replies_examined);
  w.Key("total_like_increase").Int(v.total_like_increase);
  w.Key("total_reply_increase").Int(v.total_reply_increase);
  w.Key("average_like_increase").Double(v.average_like_increase);
  w.Key("average_reply_increase").Double(v.average_reply_increase);
  w.Key("viral_replies").Int(v.viral_replies);
  w.EndObject();
}

void WriteJson(platform::json::Writer& w, const TopReply& v) {
  w.BeginObject();
  w.Key("reply_id").String(v.reply_id.String());
  w.Key("tweet_id").String(v.tweet_id.String());
  w.Key("strategy_type").String(v.strategy_type);
  w.Key("content").String(v.content);
  w.Key("like_count_increase").Int(v.like_count_increase);
  w.Key("reply_count_increase").Int(v.reply_count_increase);
  w.Key("created_at").String(v.created_at.Rfc3339());
  w.Key("check_time").String(v.check_time.Rfc3339());
  w.EndObject();
}

// The writer's state is checked once, after everything is written, so a failure at any field gives
// nullopt for the whole document and never a partial text.
std::optional<std::string> Finish(platform::json::Writer& w) {
  if (!w.ok()) return std::nullopt;
  return w.Take();
}

}  // namespace

// The stored tone_preference goes out under the key "style", and user_id is left out.
std::optional<std::string> ToJson(const UserStyleProfile& v) {
  platform::json::Writer w;
  w.BeginObject();
  w.Key("style").String(v.tone_preference);
  w.Key("updated_at").String(v.updated_at.Rfc3339());
  w.EndObject();
  return Finish(w);
}

std::optional<std::string> ToJson(const ReplyPerformanceReport& v) {
  platform::json::Writer w;
  w.BeginObject();
  w.Key("strategies").BeginArray();
  // Lists are written in the order they arrive; nothing is sorted or cut to length here.
  for (const StrategyPerformance& s : v.strategies) WriteJson(w, s);
  w.EndArray();
  w.Key("best_replies").BeginArray();
  for (const TopReply& r : v.best_replies) WriteJson(w, r);
  w.EndArray();
  w.EndObject();
  return Finish(w);
}

}  // namespace model
