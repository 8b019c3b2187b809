#pragma once
// UUIDs: parsed from the four accepted spellings, always written canonical and lower case.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

class Uuid {
 public:
  Uuid() = default;  // the nil UUID
  explicit Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

  // Accepts xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx, 32 hex digits, {canonical} and urn:uuid:canonical,
  // hex digits in either case.
  static std::optional<Uuid> Parse(std::string_view text);

  bool IsNil() const;
  std::string String() const;
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

  friend bool operator==(const Uuid&, const Uuid&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace platform
