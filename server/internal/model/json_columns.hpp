#pragma once
// The JSON codec of a table of columns (model/record_tables.hpp): an object with one key per column,
// in table order, each value written by its member's type. UUIDs canonical, times RFC 3339, texts as
// strings, integers and reals as numbers. Secret columns are left out.

#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>

#include "platform/json/writer.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace model {

// The write half of the codecs; a member of a type without one does not compile.
inline void WriteValue(platform::json::Writer& w, const std::string& v) {
  w.String(v);
}
inline void WriteValue(platform::json::Writer& w, std::int64_t v) {
  w.Int(v);
}
inline void WriteValue(platform::json::Writer& w, double v) {
  w.Double(v);
}
inline void WriteValue(platform::json::Writer& w, bool v) {
  w.Bool(v);
}
inline void WriteValue(platform::json::Writer& w, const platform::Time& v) {
  w.String(v.Rfc3339());
}
inline void WriteValue(platform::json::Writer& w, const platform::Uuid& v) {
  w.String(v.String());
}

// {"<name>": <member>, ...} over `columns`, a tuple of Column of R.
template <class R, class Columns>
void WriteObject(platform::json::Writer& w, const R& record, const Columns& columns) {
  w.BeginObject();
  std::apply(
      [&](const auto&... c) {
        auto one = [&](const auto& column) {
          if constexpr (std::decay_t<decltype(column)>::kInJson) {
            w.Key(column.name);
            WriteValue(w, record.*(column.member));
          }
        };
        (one(c), ...);
      },
      columns);
  w.EndObject();
}

}  // namespace model
