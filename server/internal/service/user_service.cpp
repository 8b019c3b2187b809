/*
 * Passes user requests to the repository and hands its errors back unchanged as the result. A
 * preference change is a read, an in-memory edit and a save, so a failed read writes nothing.
 */
#include "service/user_service.hpp"

#include <string>

namespace service {

platform::Result<model::User> UserService::Register(const platform::Context& ctx, std::string_view email,
                                                    std::string_view identity) {
  model::User user;
  user.email = std::string(email);
  user.identity_label = std::string(identity);
  if (platform::Status st = repo.Create(ctx, user); !st.ok()) {
    return st.error();
  }
  return user;
}

platform::Result<model::User> UserService::GetUserByID(const platform::Context& ctx, std::string_view id) {
  return repo.GetByID(ctx, id);
}

platform::Result<model::User> UserService::UpdatePreferences(const platform::Context& ctx, std::string_view id,
                                                             std::string_view identity,
                                                             std::string_view language) {
  auto user = repo.GetByID(ctx, id);
  if (!user.ok()) {
    return user.error();
  }
  // Empty means leave as it is, so this call cannot blank a label or language: an empty identity
  // with language "de" changes the language alone.
  if (!identity.empty()) {
    user->identity_label = std::string(identity);
  }
  if (!language.empty()) {
    user->language_preference = std::string(language);
  }
  if (platform::Status st = repo.Update(ctx, *user); !st.ok()) {
    return st.error();
  }
  return std::move(user).value();
}

}  // namespace service
