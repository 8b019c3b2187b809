/*
 * Turns the accepted spellings of a UUID into 16 bytes and back into text. Parse picks the form by
 * length alone, reduces it to 32 characters and leaves the check for hex digits to DecodeHex.
 * Version and variant bits are not examined.
 */
#include "platform/uuid.hpp"

#include <algorithm>

#include "platform/text.hpp"

namespace platform {
namespace {

// Reads 32 characters without a bounds check, so the caller must supply that many. On failure out
// may be partly written; Parse then drops it.
bool DecodeHex(std::string_view hex, std::array<std::uint8_t, 16>& out) {
  for (std::size_t i = 0; i < 16; ++i) {
    int hi = text::HexValue(hex[2 * i]);
    int lo = text::HexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      return false;
    }
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

// The 32 hexadecimal digits of a text, in a buffer of their own (no heap: every row read parses ids).
using HexDigits = std::array<char, 32>;

// Canonical 8-4-4-4-12 form with dashes in place.
std::optional<HexDigits> StripDashes(std::string_view s) {
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') {
    return std::nullopt;
  }
  HexDigits hex;
  std::size_t n = 0;
  for (char c : s) {
    if (c == '-') continue;
    if (n == hex.size()) return std::nullopt;
    hex[n++] = c;
  }
  // A dash outside the four fixed places leaves fewer than 32 digits and is caught here.
  if (n != hex.size()) {
    return std::nullopt;
  }
  return hex;
}

}  // namespace

std::optional<Uuid> Uuid::Parse(std::string_view text) {
  std::optional<HexDigits> hex;
  constexpr std::string_view kUrn = "urn:uuid:";
  switch (text.size()) {
    case 36:
      hex = StripDashes(text);
      break;
    case 38:
      if (text.front() == '{' && text.back() == '}') hex = StripDashes(text.substr(1, 36));
      break;
    case 45:
      // 45 is the 9 characters of the prefix plus 36; the prefix must be in lower case.
      if (text.substr(0, kUrn.size()) == kUrn) hex = StripDashes(text.substr(kUrn.size()));
      break;
    case 32:
      hex.emplace();
      std::copy(text.begin(), text.end(), hex->begin());
      break;
    default:
      break;
  }
  if (!hex) {
    return std::nullopt;
  }
  std::array<std::uint8_t, 16> bytes{};
  if (!DecodeHex(std::string_view(hex->data(), hex->size()), bytes)) {
    return std::nullopt;
  }
  return Uuid(bytes);
}

bool Uuid::IsNil() const {
  for (auto b : bytes_) {
    if (b != 0) return false;
  }
  return true;
}

std::string Uuid::String() const {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // Dashes go before bytes 4, 6, 8 and 10, which makes the 8-4-4-4-12 grouping.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    text::AppendHexByte(out, bytes_[i], /*upper_case=*/false);
  }
  return out;
}

}  // namespace platform
