/*
 * Turns the reply insight views into JSON text. Each view type has a table pairing JSON keys with
 * members, and one generic writer walks that table, so the order of a table is the order of the
 * keys in the output. Both ToJson overloads write into a fresh local writer and end in Finish,
 * which decides between the text and nullopt.
 */
#include "model/insights.hpp"

#include <tuple>

#include "model/json_columns.hpp"
#include "model/record_tables.hpp"

namespace model {
namespace {

// The columns of each view, in the order they are written; the style profile's description goes out
// as "style".
template <class R>
struct ViewColumns;

template <>
struct ViewColumns<StrategyPerformance> {
  using R = StrategyPerformance;
  static constexpr auto kColumns = std::make_tuple(
      Col("strategy_type", &R::strategy_type), Col("replies_copied", &R::replies_copied),
      Col("replies_examined", &R::replies_examined), Col("total_like_increase", &R::total_like_increase),
      Col("total_reply_increase", &R::total_reply_increase),
      Col("average_like_increase", &R::average_like_increase),
      Col("average_reply_increase", &R::average_reply_increase), Col("viral_replies", &R::viral_replies));
};

template <>
struct ViewColumns<TopReply> {
  using R = TopReply;
  static constexpr auto kColumns = std::make_tuple(
      Col("reply_id", &R::reply_id), Col("tweet_id", &R::tweet_id), Col("strategy_type", &R::strategy_type),
      Col("content", &R::content), Col("like_count_increase", &R::like_count_increase),
      Col("reply_count_increase", &R::reply_count_increase), Col("created_at", &R::created_at),
      Col("check_time", &R::check_time));
};

// user_id has no column here, so the profile's JSON doesn't tell whose it is.
template <>
struct ViewColumns<UserStyleProfile> {
  using R = UserStyleProfile;
  static constexpr auto kColumns =
      std::make_tuple(Col("style", &R::tone_preference), Col("updated_at", &R::updated_at));
};

// A type without a ViewColumns specialization fails to compile here, since the primary template is
// only declared.
template <class R>
void WriteView(platform::json::Writer& w, const R& v) {
  WriteObject(w, v, ViewColumns<R>::kColumns);
}

template <class R>
void WriteList(platform::json::Writer& w, std::string_view key, const std::vector<R>& list) {
  // The brackets are written whatever the length, so an empty list comes out as [] and not null.
  w.Key(key).BeginArray();
  for (const R& v : list) WriteView(w, v);
  w.EndArray();
}

// The writer's state is checked once, at the end: a value it couldn't write, such as a NaN
// average, costs the whole document, not one field.
std::optional<std::string> Finish(platform::json::Writer& w) {
  if (!w.ok()) return std::nullopt;
  return w.Take();
}

}  // namespace

std::optional<std::string> ToJson(const UserStyleProfile& v) {
  platform::json::Writer w;
  WriteView(w, v);
  return Finish(w);
}

std::optional<std::string> ToJson(const ReplyPerformanceReport& v) {
  platform::json::Writer w;
  w.BeginObject();
  WriteList(w, "strategies", v.strategies);
  WriteList(w, "best_replies", v.best_replies);
  w.EndObject();
  return Finish(w);
}

}  // namespace model
