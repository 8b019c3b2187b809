/*
 * Looks up the style stored under the caller's id and answers it in the success envelope. An id
 * that does not parse gives 401 before any lookup.
 */
#include "handler/style_handler.hpp"

#include "handler/common.hpp"
#include "platform/uuid.hpp"

namespace handler {

void StyleHandler::GetStyle(platform::http::ResponseWriter& w, platform::http::Request& r) {
  auto caller = platform::Uuid::Parse(r.ctx.user_id());
  if (!caller) {
    SendError(w, 401, 4010, "Invalid user ID");
    return;
  }
  auto style = repo.GetStyleProfile(r.ctx, *caller);
  if (!style.ok()) {
    SendError(w, 404, 4004, kNoLearnedStyle);
    return;
  }
  SendSuccess(w, model::ToJson(style.value()));
}

}  // namespace handler
