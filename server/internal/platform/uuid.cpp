#include "platform/uuid.hpp"

#include "platform/text.hpp"

namespace platform {
namespace {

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

// Canonical 8-4-4-4-12 form with dashes in place.
std::optional<std::string> StripDashes(std::string_view s) {
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') {
    return std::nullopt;
  }
  std::string hex;
  hex.reserve(32);
  for (char c : s) {
    if (c != '-') hex.push_back(c);
  }
  if (hex.size() != 32) {
    return std::nullopt;
  }
  return hex;
}

}  // namespace

std::optional<Uuid> Uuid::Parse(std::string_view text) {
  std::optional<std::string> hex;
  constexpr std::string_view kUrn = "urn:uuid:";
  switch (text.size()) {
    case 36:
      hex = StripDashes(text);
      break;
    case 38:
      if (text.front() == '{' && text.back() == '}') hex = StripDashes(text.substr(1, 36));
      break;
    case 45:
      if (text.substr(0, kUrn.size()) == kUrn) hex = StripDashes(text.substr(kUrn.size()));
      break;
    case 32:
      hex = std::string(text);
      break;
    default:
      break;
  }
  if (!hex) {
    return std::nullopt;
  }
  std::array<std::uint8_t, 16> bytes{};
  if (!DecodeHex(*hex, bytes)) {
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
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    text::AppendHexByte(out, bytes_[i], /*upper_case=*/false);
  }
  return out;
}

}  // namespace platform
