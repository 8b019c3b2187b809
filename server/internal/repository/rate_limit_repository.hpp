#pragma once
// Shared token buckets: the rows of `rate_limit_buckets`, one per key, shared by every server on the
// database and kept by its take_rate_limit_token function (see the migrations).

#include <span>
#include <string>
#include <string_view>

#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/pg/pool.hpp"

namespace repository {

class RateLimitRepository {
 public:
  struct Limits {
    double rate;  // tokens per second
    int burst;
  };

  // A bucket whose caller's active subscription has one of `paid_tiers` gets `paid`; every other
  // bucket, an address's included, gets `free`.
  RateLimitRepository(platform::pg::Pool& db, std::span<const std::string_view> paid_tiers, Limits paid,
                      Limits free);

  // Takes a token from the bucket of `key` in one statement with the tier lookup of `userID` (empty
  // for none): the bucket is created full for a new key, and takes the tier's settings at every call.
  // True when a token was taken.
  platform::Result<bool> TakeToken(const platform::Context& ctx, std::string_view key,
                                   std::string_view userID) const;

 private:
  platform::pg::Pool& db;
  std::string paid_tiers_;  // as a text[] literal
  Limits paid_;
  Limits free_;
};

}  // namespace repository
