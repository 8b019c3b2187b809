#include "platform/json/decode.hpp"

#include <malloc.h>

#include <cmath>
#include <limits>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "platform/text.hpp"

namespace platform::json {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t kLargeBody = 256 * 1024;

std::string_view Kind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

// Builds a document from the parser's events with a stack of its own, counting the depth as it
// goes. Returning false stops the parse.
template <class Json>
class DocumentBuilder {
 public:
  DocumentBuilder(Json& root, const ParseOptions& options)
      : root_(root), top_members_only_(options.top_members_only), top_keys_(options.top_keys) {}

  bool null() { return Put(Json(nullptr)); }
  bool boolean(bool value) { return Put(Json(value)); }
  bool number_integer(typename Json::number_integer_t value) { return Put(Json(value)); }
  bool number_unsigned(typename Json::number_unsigned_t value) { return Put(Json(value)); }
  bool number_float(typename Json::number_float_t value, const typename Json::string_t&) { return Put(Json(value)); }
  bool string(typename Json::string_t& value) { return Put(Json(std::move(value))); }
  bool binary(typename Json::binary_t&) { return false; }  // JSON text has none
  bool start_object(std::size_t) { return Open(Json::value_t::object); }
  bool start_array(std::size_t) { return Open(Json::value_t::array); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }
  bool key(typename Json::string_t& name) {
    if (depth_ == 1 && !top_keys_.empty()) skipped_ = !TopKey(name);
    if (Kept()) key_ = std::move(name);
    return true;
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    error_ = e.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  // Whether values at the current level are kept.
  bool Kept() const {
    if (depth_ == 0) return true;
    if (skipped_) return false;
    return !top_members_only_ || (depth_ == 1 && root_.is_object());
  }

  bool TopKey(std::string_view name) const {
    for (std::string_view key : top_keys_) {
      if (key == name) return true;
    }
    return false;
  }

  // Places `value` at the current level; returns where it lies.
  Json* Place(Json&& value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *open_.back();
    if (parent.is_object()) {
      return AddMember(parent, std::move(value));
    }
    parent.push_back(std::move(value));
    return &parent.back();
  }

  Json* AddMember(Json& object, Json&& value) {
    if constexpr (std::is_same_v<Json, nlohmann::ordered_json>) {
      // An ordered object is a vector of members: appended there, every member stays, repeated
      // keys included, in document order (as a streaming decoder reads them), and none costs a
      // search of those before it.
      auto& members = *object.template get_ptr<typename Json::object_t*>();
      members.emplace_back(std::move(key_), std::move(value));
      return &members.back().second;
    } else {
      Json& slot = object[key_];  // a repeated key overwrites
      slot = std::move(value);
      return &slot;
    }
  }

  bool Put(Json&& value) {
    if (Kept()) Place(std::move(value));
    return true;
  }

  bool Open(typename Json::value_t type) {
    if (depth_ >= kMaxDepth) {
      error_ = "exceeded max depth";
      return false;
    }
    // Pointers into a parent stay valid: a parent gains no member while a child is open.
    if (Kept()) open_.push_back(Place(Json(type)));
    ++depth_;
    return true;
  }

  bool Close() {
    --depth_;
    if (Kept()) open_.pop_back();
    return true;
  }

  Json& root_;
  const bool top_members_only_;
  const std::span<const std::string_view> top_keys_;
  bool skipped_ = false;  // the top object's member being read is not kept
  std::size_t depth_ = 0;    // containers open
  std::vector<Json*> open_;  // the kept ones
  typename Json::string_t key_;
  std::string error_;
};

// The code unit of the four hex digits at `at`, or -1 when there are not four.
int EscapedUnit(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return -1;
  int unit = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    int digit = platform::text::HexValue(text[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

bool IsHighSurrogate(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Offset of the first lone surrogate escape at or after `from`, or npos. Escapes are walked in pairs
// of characters, so the "u" after an escaped backslash never starts one.
std::size_t FindLoneSurrogateEscape(std::string_view text, std::size_t from) {
  for (std::size_t i = text.find('\\', from); i != std::string_view::npos; i = text.find('\\', i)) {
    if (i + 1 >= text.size()) break;
    if (text[i + 1] != 'u') {
      i += 2;
      continue;
    }
    int unit = EscapedUnit(text, i + 2);
    if (unit < 0 || !(IsHighSurrogate(unit) || IsLowSurrogate(unit))) {
      i += 2;
      continue;
    }
    if (IsHighSurrogate(unit) && text.substr(i + 6, 2) == "\\u" && IsLowSurrogate(EscapedUnit(text, i + 8))) {
      i += 12;  // a valid pair
      continue;
    }
    return i;
  }
  return std::string_view::npos;
}

}  // namespace

std::string ReplaceLoneSurrogateEscapes(std::string_view text) {
  std::string out(text);
  for (std::size_t at = FindLoneSurrogateEscape(out, 0); at != std::string::npos;
       at = FindLoneSurrogateEscape(out, at + 6)) {
    out.replace(at + 2, 4, "fffd");
  }
  return out;
}

template <class Json>
Status ParseDocument(std::string_view text, Json& out, ParseOptions options) {
  out = Json();
  // The parser refuses lone surrogates; a copy is made only for a text that holds one.
  std::string repaired;
  if (FindLoneSurrogateEscape(text, 0) != std::string_view::npos) {
    repaired = ReplaceLoneSurrogateEscapes(text);
    text = repaired;
  }
  DocumentBuilder<Json> builder(out, options);
  bool ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                            /*strict=*/!options.first_value_only);
  if (!ok) {
    out = Json();
    return Error(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  }
  return {};
}

template Status ParseDocument(std::string_view, nlohmann::json&, ParseOptions);
template Status ParseDocument(std::string_view, nlohmann::ordered_json&, ParseOptions);

bool KeyMatches(std::string_view key, std::string_view field) {
  std::size_t i = 0;
  for (char f : field) {
    if (i >= key.size()) return false;
    char folded;
    if (key.compare(i, 3, "\xE2\x84\xAA") == 0) {  // KELVIN SIGN folds to k
      folded = 'k';
      i += 3;
    } else if (key.compare(i, 2, "\xC5\xBF") == 0) {  // LATIN SMALL LETTER LONG S folds to s
      folded = 's';
      i += 2;
    } else {
      folded = platform::text::ToLower(key[i++]);
    }
    char want = platform::text::ToLower(f);
    if (folded != want) return false;
  }
  return i == key.size();
}

Result<ObjectDecoder> ObjectDecoder::Parse(std::string_view body) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return Error("EOF");
  Json doc;
  // The first value only; whatever follows it is not read. Fields are read from the top object's
  // members alone, so nothing below them is kept: a member holding a container stays an empty one
  // of its kind, which is all a field's type check needs.
  Status parsed = ParseDocument(platform::text::ToValidUtf8(body), doc, {.first_value_only = true, .top_members_only = true});
  // A large body leaves megabytes of freed blocks in this thread's arena; give them back now, or a
  // burst of such bodies leaves the process large.
  if (body.size() >= kLargeBody) malloc_trim(0);
  if (!parsed.ok()) return Error(fmt::format("invalid JSON: {}", parsed.error().message()));
  if (!doc.is_object() && !doc.is_null()) {
    return Error(fmt::format("json: cannot unmarshal {} into an object", Kind(doc)));
  }
  return ObjectDecoder(std::move(doc));
}

void ObjectDecoder::Fail(std::string_view key, std::string_view want, const Json& got) {
  status_ = Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", Kind(got), key, want));
}

template <class Apply>
ObjectDecoder& ObjectDecoder::Each(std::string_view key, std::string_view want, Apply apply) {
  if (!status_.ok() || !doc_.is_object()) return *this;
  for (const auto& [name, value] : doc_.items()) {
    if (value.is_null() || !KeyMatches(name, key)) continue;
    if (!apply(value)) {
      Fail(key, want, value);
      return *this;
    }
  }
  return *this;
}

ObjectDecoder& ObjectDecoder::String(std::string_view key, std::string& out) {
  return Each(key, "string", [&](const Json& v) {
    if (!v.is_string()) return false;
    out = v.get<std::string>();
    return true;
  });
}

ObjectDecoder& ObjectDecoder::Int(std::string_view key, std::int64_t& out) {
  return Each(key, "int64", [&](const Json& v) {
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
      out = static_cast<std::int64_t>(u);
      return true;
    }
    if (!v.is_number_integer()) return false;
    out = v.get<std::int64_t>();
    return true;
  });
}

ObjectDecoder& ObjectDecoder::Double(std::string_view key, double& out) {
  return Each(key, "float64", [&](const Json& v) {
    if (!v.is_number()) return false;
    double d = v.get<double>();
    if (!std::isfinite(d)) return false;
    out = d;
    return true;
  });
}

ObjectDecoder& ObjectDecoder::Bool(std::string_view key, bool& out) {
  return Each(key, "bool", [&](const Json& v) {
    if (!v.is_boolean()) return false;
    out = v.get<bool>();
    return true;
  });
}

ObjectDecoder& ObjectDecoder::Uuid(std::string_view key, platform::Uuid& out) {
  return Each(key, "uuid", [&](const Json& v) {
    if (!v.is_string()) return false;
    auto id = platform::Uuid::Parse(v.get_ref<const std::string&>());
    if (!id) return false;
    out = *id;
    return true;
  });
}

ObjectDecoder& ObjectDecoder::Time(std::string_view key, platform::Time& out) {
  return Each(key, "time", [&](const Json& v) {
    if (!v.is_string()) return false;
    auto t = platform::Time::ParseRfc3339(v.get_ref<const std::string&>());
    if (!t) return false;
    out = *t;
    return true;
  });
}

}  // namespace platform::json
