/*
 * Turns records into JSON text and client request bodies back into records, with both directions
 * driven by the column tables, so a column added to a table is picked up here without further
 * code. ToJson goes through One or List, which own the Writer and call the WriteJson overload for
 * the type; that overload hands the table to WriteObject. FromJson goes through Decode, which
 * visits the same table with ReadValue. The public overloads only pick the record type.
 */
#include "model/records_json.hpp"

#include <tuple>
#include <type_traits>

#include "model/json_columns.hpp"
#include "model/record_tables.hpp"
#include "platform/json/decode.hpp"

namespace model {
namespace {

using platform::json::ObjectDecoder;
using platform::json::Writer;

template <class T>
std::optional<std::string> One(const T& v) {
  Writer w;
  WriteJson(w, v);
  // The writer remembers a failure while the record is written, so one check at the end is enough;
  // a NaN heat_score, for example, gives nullopt and the partial text is dropped.
  if (!w.ok()) return std::nullopt;
  return w.Take();
}

template <class T>
std::optional<std::string> List(const std::vector<T>& list) {
  Writer w;
  w.BeginArray();
  // An empty list skips this loop and leaves "[]"; one record that cannot be encoded makes the
  // whole list nullopt.
  for (const T& v : list) WriteJson(w, v);
  w.EndArray();
  if (!w.ok()) return std::nullopt;
  return w.Take();
}

template <class T>
void WriteRecord(Writer& w, const T& v) {
  WriteObject(w, v, RecordTable<T>::kColumns);
}

// The read half of the codecs: the member types of the records clients send; another type does not
// compile.
void ReadValue(ObjectDecoder& d, std::string_view key, std::string& out) { d.String(key, out); }
void ReadValue(ObjectDecoder& d, std::string_view key, std::int64_t& out) { d.Int(key, out); }
void ReadValue(ObjectDecoder& d, std::string_view key, bool& out) { d.Bool(key, out); }
void ReadValue(ObjectDecoder& d, std::string_view key, platform::Time& out) { d.Time(key, out); }
void ReadValue(ObjectDecoder& d, std::string_view key, platform::Uuid& out) { d.Uuid(key, out); }

// Reads every column of T's table but the secret ones from `body` into `out`.
template <class T>
platform::Status Decode(std::string_view body, T& out) {
  auto d = ObjectDecoder::Parse(body);
  // A body that is not a JSON object, such as "" or "[]", stops here with `out` untouched.
  if (!d.ok()) return d.error();
  std::apply(
      [&](const auto&... c) {
        auto one = [&](const auto& column) {
          if constexpr (std::decay_t<decltype(column)>::kInJson) {
            ReadValue(d.value(), column.name, out.*(column.member));
          }
        };
        (one(c), ...);
      },
      RecordTable<T>::kColumns);
  // ReadValue returns nothing, so a bad value such as "is_active":"yes" is reported only here,
  // after the remaining columns have been visited.
  return d->status();
}

}  // namespace

void WriteJson(Writer& w, const User& v) { WriteRecord(w, v); }
void WriteJson(Writer& w, const UserProductProfile& v) { WriteRecord(w, v); }
void WriteJson(Writer& w, const UserCustomStrategy& v) { WriteRecord(w, v); }
void WriteJson(Writer& w, const CompetitorMonitor& v) { WriteRecord(w, v); }
void WriteJson(Writer& w, const Tweet& v) { WriteRecord(w, v); }
void WriteJson(Writer& w, const GeneratedReply& v) { WriteRecord(w, v); }
void WriteJson(Writer& w, const ReplyPerformance& v) { WriteRecord(w, v); }

std::optional<std::string> ToJson(const User& v) { return One(v); }
std::optional<std::string> ToJson(const UserProductProfile& v) { return One(v); }
std::optional<std::string> ToJson(const UserCustomStrategy& v) { return One(v); }
std::optional<std::string> ToJson(const CompetitorMonitor& v) { return One(v); }
std::optional<std::string> ToJson(const Tweet& v) { return One(v); }
std::optional<std::string> ToJson(const GeneratedReply& v) { return One(v); }
std::optional<std::string> ToJson(const ReplyPerformance& v) { return One(v); }

std::optional<std::string> ToJson(const std::vector<User>& v) { return List(v); }
std::optional<std::string> ToJson(const std::vector<UserProductProfile>& v) { return List(v); }
std::optional<std::string> ToJson(const std::vector<UserCustomStrategy>& v) { return List(v); }
std::optional<std::string> ToJson(const std::vector<CompetitorMonitor>& v) { return List(v); }
std::optional<std::string> ToJson(const std::vector<Tweet>& v) { return List(v); }
std::optional<std::string> ToJson(const std::vector<GeneratedReply>& v) { return List(v); }
std::optional<std::string> ToJson(const std::vector<ReplyPerformance>& v) { return List(v); }

// Decoding is offered for these three records only; Decode would not compile for Tweet or
// ReplyPerformance, whose double members have no ReadValue.
platform::Status FromJson(std::string_view body, UserProductProfile& out) { return Decode(body, out); }
platform::Status FromJson(std::string_view body, UserCustomStrategy& out) { return Decode(body, out); }
platform::Status FromJson(std::string_view body, CompetitorMonitor& out) { return Decode(body, out); }

}  // namespace model
