/*
 * Checks how Uuid reads and writes text: each accepted spelling must come out as the same
 * canonical string, malformed text must give an empty optional, and a default-constructed value
 * must be nil.
 */
#include "platform/uuid.hpp"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(Uuid, ParsesTheFourAcceptedForms) {
  const std::string canonical = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  for (std::string_view text : {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", "6BA7B8109DAD11D180B400C04FD430C8",
                                "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}",
                                "urn:uuid:6BA7B810-9DAD-11D1-80B4-00C04FD430C8"}) {
    auto id = Uuid::Parse(text);
    ASSERT_TRUE(id.has_value()) << text;
    EXPECT_EQ(id->String(), canonical) << text;
  }
}

TEST(Uuid, RejectsMalformedText) {
  // The cases sit close to valid forms: 35 characters, a wrong separator at index 8, a missing
  // closing brace, one wrong prefix letter, a non-hex last digit and 34 hex digits.
  for (std::string_view text : {"", "abc", "6ba7b810-9dad-11d1-80b4-00c04fd430c", "6ba7b810x9dad-11d1-80b4-00c04fd430c8",
                                "{6ba7b810-9dad-11d1-80b4-00c04fd430c8", "urn:uuix:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
                                "6ba7b810-9dad-11d1-80b4-00c04fd430cg", "6ba7b8109dad11d180b400c04fd430c8ff"}) {
    EXPECT_FALSE(Uuid::Parse(text).has_value()) << text;
  }
}

TEST(Uuid, NilIsAllZeroes) {
  EXPECT_TRUE(Uuid().IsNil());
  EXPECT_EQ(Uuid().String(), "00000000-0000-0000-0000-000000000000");
  EXPECT_FALSE(Uuid::Parse("00000000-0000-0000-0000-000000000001")->IsNil());
}

}  // namespace
}  // namespace platform
