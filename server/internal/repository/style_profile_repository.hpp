#pragma once
// The style learned from a user's viral replies (`user_style_profiles`), as the user and the reply
// generation read it. The performance worker writes it (ReplyRepository::SaveStyleExtraction).

#include "model/insights.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/pg/pool.hpp"
#include "platform/uuid.hpp"

namespace repository {

class StyleProfileRepository {
 public:
  explicit StyleProfileRepository(platform::pg::Pool& db) : db(db) {}

  // The user's learned style; "record not found" (pg::kNotFound) when none was learned yet.
  platform::Result<model::UserStyleProfile> GetStyleProfile(const platform::Context& ctx,
                                                           const platform::Uuid& userID);

 private:
  platform::pg::Pool& db;
};

}  // namespace repository
