#pragma once
// Our JSON writer: compact output that is safe to embed in HTML ("<", ">", "&", U+2028 and U+2029
// escaped), invalid UTF-8 replaced by \ufffd, and numbers in the shortest form that reads back.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace platform::json {

// Appends `s` as a quoted, escaped JSON string.
void AppendString(std::string& out, std::string_view s);
// Appends a double the way the API writes numbers: 5, 0.25, 1e+21, 1e-7. Returns false for NaN/Inf.
bool AppendDouble(std::string& out, double value);

class Writer {
 public:
  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);
  Writer& String(std::string_view value);
  Writer& Int(std::int64_t value);
  Writer& Double(double value);
  Writer& Bool(bool value);
  Writer& Null();
  // A value that is already encoded JSON.
  Writer& Raw(std::string_view encoded);
  // A parsed document; objects keep nlohmann's key order, numbers keep their parsed kind.
  Writer& Value(const nlohmann::json& value);
  // As Value, but every number is written as a double (the form a generic decoder gives them).
  Writer& ValueAsDoubles(const nlohmann::json& value);

  bool ok() const { return ok_; }  // false once a NaN or infinity was asked for
  std::string& str() { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();
  template <class Json>
  void WriteJson(const Json& root, bool numbers_as_doubles);
  template <class Json>
  void WriteScalar(const Json& value, bool numbers_as_doubles);

  std::string out_;
  std::vector<bool> first_;  // per open container: no member written yet
  bool after_key_ = false;
  bool ok_ = true;
};

}  // namespace platform::json
