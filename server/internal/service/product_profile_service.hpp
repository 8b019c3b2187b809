#pragma once
// Product profiles: the one profile a user keeps about their product. Also read by reply generation.

#include <string_view>

#include "model/records.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"
#include "repository/product_profile_repository.hpp"

namespace service {

class ProductProfileService {
 public:
  explicit ProductProfileService(repository::ProductProfileRepository& repo) : repo(repo) {}

  // The user's profile; an error when there is none.
  platform::Result<model::UserProductProfile> GetProfile(const platform::Context& ctx, std::string_view userID);
  // Saves the whole record for profile.user_id; `profile` comes back as stored (id, defaults, times).
  platform::Status SaveProfile(const platform::Context& ctx, model::UserProductProfile& profile);

 private:
  repository::ProductProfileRepository& repo;
};

}  // namespace service
