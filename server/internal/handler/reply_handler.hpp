#pragma once
// HTTP endpoints of the replies users copied: recording one, and listing the caller's own.

#include "platform/http/types.hpp"
#include "repository/reply_repository.hpp"

namespace handler {

class ReplyHandler {
 public:
  explicit ReplyHandler(repository::ReplyRepository& repo) : repo(repo) {}

  // POST /api/v1/replies/record {"tweet_id","strategy_type","content","language"}: stores the reply as
  // "copied", linked to the post's tweet row (a placeholder when the store lacks the post). Envelope.
  void RecordReply(platform::http::ResponseWriter& w, platform::http::Request& r);
  // GET /api/v1/replies with X-User-ID naming the caller: the caller's latest 100 replies as a bare
  // JSON array; failures as plain text.
  void GetReplies(platform::http::ResponseWriter& w, platform::http::Request& r);

 private:
  repository::ReplyRepository& repo;
};

}  // namespace handler
