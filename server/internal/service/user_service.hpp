#pragma once
// Users: registration, reading one's own user, and changing the identity label and language.

#include <string_view>

#include "model/records.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"
#include "repository/user_repository.hpp"

namespace service {

class UserService {
 public:
  explicit UserService(repository::UserRepository& repo) : repo(repo) {}

  // A new user with this e-mail and identity label, every other field left to the insert defaults.
  platform::Result<model::User> Register(const platform::Context& ctx, std::string_view email,
                                         std::string_view identity);
  platform::Result<model::User> GetUserByID(const platform::Context& ctx, std::string_view id);
  // Reads the user, takes each non-empty argument over, and saves the whole record.
  platform::Result<model::User> UpdatePreferences(const platform::Context& ctx, std::string_view id,
                                                  std::string_view identity, std::string_view language);

 private:
  repository::UserRepository& repo;
};

}  // namespace service
