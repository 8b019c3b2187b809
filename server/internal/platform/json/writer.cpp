/*
 * Builds compact JSON by appending to one string. Escaping and number formatting live in two free
 * functions that the Writer calls too. Commas come from two pieces of state, a stack with one flag
 * per open container and a flag for a key still waiting for its value, and BeforeValue consults
 * both ahead of each key or value. Callers pair each Begin with its End and put a Key before each
 * object member. Parsed documents are walked and fed through the same calls, so they follow the
 * same rules.
 */
#include "platform/json/writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "platform/text.hpp"

namespace platform::json {

void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            platform::text::AppendHexByte(out, c, /*upper_case=*/false);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    platform::text::Rune r = platform::text::DecodeRune(s.substr(i));
    // A genuine U+FFFD takes three bytes in UTF-8, so size 1 tells a bad byte apart from it; the
    // genuine one is copied through. A bad byte advances the loop by one, so the bytes after it
    // are judged afresh.
    if (r.code_point == platform::text::kReplacement && r.size == 1) {
      out += "\\ufffd";
    } else if (r.code_point == 0x2028 || r.code_point == 0x2029) {
      out += r.code_point == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  out.push_back('"');
}

bool AppendDouble(std::string& out, double value) {
  if (!std::isfinite(value)) return false;
  double abs = std::fabs(value);
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same double.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));  // like -1.2345e+19
  // Zero needs the extra test because it is also below 1e-6.
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) {
    // Exponent form with at least one exponent digit: 1e+21, 1.5e-7.
    auto e = sci.find('e');
    // Keeps everything through the exponent's sign. The exponent itself comes with at least two
    // digits, so 1.5e-07 must lose a zero to become 1.5e-7.
    out.append(sci.substr(0, e + 2));
    std::string_view digits = sci.substr(e + 2);
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    out.append(digits);
    return true;
  }
  // Fixed form built from the shortest digits, so 1.2345678901234567e19 prints 12345678901234567000.
  bool neg = sci.front() == '-';
  if (neg) sci.remove_prefix(1);
  auto e = sci.find('e');
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  if (neg) out.push_back('-');
  // Negative zero also ends here, after its sign was written, and prints as -0.
  if (digits == "0") {
    out.push_back('0');
    return true;
  }
  int point = exp + 1;  // digits before the decimal point
  // Three cases: 1.5e-06 has digits 15 and point -5, giving 0.0000015; 1e+20 has one digit and
  // point 21, so twenty zeros follow; 1.25e+01 has point 2, giving 12.5.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  }
  return true;
}

// A value after a key gets no comma, because Key already placed the one for the whole pair.
// Otherwise the innermost container decides: its first entry goes without, later ones with.
// Outside any container nothing is put between values.
void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

Writer& Writer::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  // Pushed only after BeforeValue, which must look at the enclosing container's flag and not at
  // the new one.
  first_.push_back(true);
  return *this;
}

Writer& Writer::EndObject() {
  out_.push_back('}');
  first_.pop_back();
  return *this;
}

Writer& Writer::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}

Writer& Writer::EndArray() {
  out_.push_back(']');
  first_.pop_back();
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  BeforeValue();
  AppendString(out_, key);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

Writer& Writer::String(std::string_view value) {
  BeforeValue();
  AppendString(out_, value);
  return *this;
}

Writer& Writer::Int(std::int64_t value) {
  BeforeValue();
  // The longest int64, -9223372036854775808, needs 20 characters.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, end);
  return *this;
}

Writer& Writer::Double(double value) {
  BeforeValue();
  // A refused number adds no text, though its comma or key may already be written, so check ok
  // before using the output.
  if (!AppendDouble(out_, value)) ok_ = false;
  return *this;
}

Writer& Writer::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

Writer& Writer::Raw(std::string_view encoded) {
  BeforeValue();
  out_.append(encoded);
  return *this;
}

template <class Json>
void Writer::WriteScalar(const Json& value, bool numbers_as_doubles) {
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      String(value.template get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::boolean:
      Bool(value.template get<bool>());
      break;
    case nlohmann::json::value_t::number_integer:
      if (numbers_as_doubles) Double(static_cast<double>(value.template get<std::int64_t>()));
      else Int(value.template get<std::int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      if (numbers_as_doubles) {
        Double(static_cast<double>(value.template get<std::uint64_t>()));
      } else {
        // Int takes a signed value and would turn 18446744073709551615 into -1, so the unsigned
        // kind is written directly.
        BeforeValue();
        out_ += std::to_string(value.template get<std::uint64_t>());
      }
      break;
    case nlohmann::json::value_t::number_float:
      Double(value.template get<double>());
      break;
    default:
      Null();
  }
}

// A walk with a stack of its own rather than recursion: documents come from outside, and their
// nesting must not decide how deep the (small) stack of the calling fiber goes.
template <class Json>
void Writer::WriteJson(const Json& root, bool numbers_as_doubles) {
  struct Open {
    const Json* container;
    typename Json::const_iterator next;
  };
  std::vector<Open> open;
  const Json* value = &root;
  // Each round writes the current value, if there is one, then takes the next child of the
  // innermost open container or closes it when none is left. A scalar root finds the stack empty
  // and returns in the first round.
  for (;;) {
    if (value != nullptr) {
      if (value->is_object()) {
        BeginObject();
        open.push_back({value, value->cbegin()});
      } else if (value->is_array()) {
        BeginArray();
        open.push_back({value, value->cbegin()});
      } else {
        WriteScalar(*value, numbers_as_doubles);
      }
      value = nullptr;
    }
    if (open.empty()) return;
    Open& top = open.back();
    if (top.next == top.container->cend()) {
      if (top.container->is_object()) EndObject();
      else EndArray();
      open.pop_back();
      continue;
    }
    if (top.container->is_object()) Key(top.next.key());
    // Points into the document, not into the stack, so it stays valid when pushing this child
    // moves the stack's entries.
    value = &*top.next;
    ++top.next;
  }
}

Writer& Writer::Value(const nlohmann::json& value) {
  WriteJson(value, false);
  return *this;
}

Writer& Writer::ValueAsDoubles(const nlohmann::json& value) {
  WriteJson(value, true);
  return *this;
}

}  // namespace platform::json
