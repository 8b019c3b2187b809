#pragma once
// HTTP endpoint of the style learned from the caller's viral replies.

#include "platform/http/types.hpp"
#include "repository/style_profile_repository.hpp"

namespace handler {

// Answered while no style has been learned for the caller (and for any failed read, as the other
// account endpoints do).
inline constexpr std::string_view kNoLearnedStyle =
    "No learned style yet: it is learned from your copied replies that reach 10 likes";

class StyleHandler {
 public:
  explicit StyleHandler(repository::StyleProfileRepository& repo) : repo(repo) {}

  // GET /api/v1/users/me/style: {"style": text, "updated_at": time}, or 404 / 4004.
  void GetStyle(platform::http::ResponseWriter& w, platform::http::Request& r);

 private:
  repository::StyleProfileRepository& repo;
};

}  // namespace handler
