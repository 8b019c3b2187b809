#include "repository/rate_limit_repository.hpp"

#include <vector>

namespace repository {
namespace {

namespace pg = platform::pg;

// The same statement prepared or not: the function's own statements are planned once per database
// connection, so a pooler that cannot hold prepared statements does not make every call plan them.
constexpr std::string_view kTakeToken = "SELECT take_rate_limit_token($1, $2, $3, $4, $5, $6, $7)";

std::string TextArray(std::span<const std::string_view> items) {
  std::string out = "{";
  for (std::string_view item : items) {
    if (out.size() > 1) out += ',';
    out += item;
  }
  return out + "}";
}

}  // namespace

RateLimitRepository::RateLimitRepository(pg::Pool& db, std::span<const std::string_view> paid_tiers,
                                         Limits paid, Limits free)
    : db(db), paid_tiers_(TextArray(paid_tiers)), paid_(paid), free_(free) {}

platform::Result<bool> RateLimitRepository::TakeToken(const platform::Context& ctx, std::string_view key,
                                                      std::string_view userID) const {
  pg::Param user = userID.empty() ? pg::Param() : pg::Arg(userID);
  auto rows = db.Exec(ctx, kTakeToken,
                      {pg::Arg(key), user, pg::Arg(paid_tiers_), pg::Arg(paid_.rate), pg::Arg(paid_.burst),
                       pg::Arg(free_.rate), pg::Arg(free_.burst)});
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return platform::Error("rate limit: no bucket row");
  return rows->Bool(0, 0);
}

}  // namespace repository
