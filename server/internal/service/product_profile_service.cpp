/*
 * Passes profile reads and saves straight to the repository with the caller's context, and returns
 * its result or error unchanged, adding no checks of its own.
 */
#include "service/product_profile_service.hpp"

namespace service {

platform::Result<model::UserProductProfile> ProductProfileService::GetProfile(const platform::Context& ctx,
                                                                              std::string_view userID) {
  return repo.GetByUserID(ctx, userID);
}

platform::Status ProductProfileService::SaveProfile(const platform::Context& ctx,
                                                    model::UserProductProfile& profile) {
  return repo.Save(ctx, profile);
}

}  // namespace service
