#include "platform/json/decode.hpp"

#include <cmath>
#include <limits>
#include <sstream>

#include <fmt/format.h>

namespace platform::json {
namespace {

using Json = nlohmann::ordered_json;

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

// Length of the valid UTF-8 sequence at the start of `s`, or 0.
std::size_t ValidSequence(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](std::size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  unsigned c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    unsigned lo = c == 0xE0 ? 0xA0 : 0x80;
    unsigned hi = c == 0xED ? 0x9F : 0xBF;  // no surrogates
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    unsigned lo = c == 0xF0 ? 0x90 : 0x80;
    unsigned hi = c == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

}  // namespace

std::string ToValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    std::size_t n = ValidSequence(text);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      n = 1;
    } else {
      out.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
  return out;
}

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
      char c = key[i++];
      folded = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    char want = (f >= 'A' && f <= 'Z') ? static_cast<char>(f - 'A' + 'a') : f;
    if (folded != want) return false;
  }
  return i == key.size();
}

Result<ObjectDecoder> ObjectDecoder::Parse(std::string_view body) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return Error("EOF");
  std::istringstream in(ToValidUtf8(body));
  Json doc;
  try {
    in >> doc;  // the first value only; whatever follows it is not read
  } catch (const std::exception& e) {
    return Error(fmt::format("invalid JSON: {}", e.what()));
  }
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
