/*
 * Records a reply the caller copied and lists the caller's replies. Recording takes two writes in
 * a fixed order: first the tweet the reply belongs to, then the reply, which needs that tweet's
 * id. Body, text and caller checks come before both writes. Listing compares the user named in a
 * header with the caller of the request before it reads anything.
 */
#include "handler/reply_handler.hpp"

#include <optional>
#include <string>

#include "handler/common.hpp"
#include "handler/limits.hpp"
#include "model/records_json.hpp"
#include "platform/json/decode.hpp"
#include "platform/log.hpp"
#include "platform/uuid.hpp"

namespace handler {
namespace {

struct RecordReplyRequest {
  std::string tweet_id;  // the X post id, not a tweets.id
  std::string strategy_type;
  std::string content;
  std::string language;
};

// Gives nullopt both for text that does not parse as an object and for a field of the wrong type.
// The field calls are chained and their outcome is read once from status(), so the request must
// not be used before that check.
std::optional<RecordReplyRequest> DecodeRecordReply(std::string_view body) {
  auto decoder = platform::json::ObjectDecoder::Parse(body);
  if (!decoder.ok()) return std::nullopt;
  RecordReplyRequest req;
  decoder->String("tweet_id", req.tweet_id)
      .String("strategy_type", req.strategy_type)
      .String("content", req.content)
      .String("language", req.language);
  if (!decoder->status().ok()) return std::nullopt;
  return req;
}

}  // namespace

void ReplyHandler::RecordReply(platform::http::ResponseWriter& w, platform::http::Request& r) {
  auto req = DecodeRecordReply(r.body);
  if (!req) {
    SendError(w, 400, 4001, "Invalid request body");
    return;
  }
  // Checked before anything is written: the placeholder tweet would hold the content too.
  if (limits::Refused(w, limits::CheckBody({{"tweet_id", req->tweet_id},
                                            {"strategy_type", req->strategy_type},
                                            {"content", req->content, limits::kReplyContent},
                                            {"language", req->language}}))) {
    return;
  }
  // A request without a user is 401, while a user id that is not a UUID is 400 below. Both come
  // after the body checks, so a bad body is reported first.
  if (!r.ctx.has_user_id() || r.ctx.user_id().empty()) {
    SendError(w, 401, 4002, "Unauthorized");
    return;
  }
  auto caller = platform::Uuid::Parse(r.ctx.user_id());
  if (!caller) {
    SendError(w, 400, 4003, "Invalid user ID format");
    return;
  }

  // The request carries no text of the post itself; the reply's text stands in until the monitor
  // worker sees the post.
  model::Tweet tweet;
  tweet.x_tweet_id = req->tweet_id;
  // Copied, not moved, because the reply below still needs the content.
  tweet.content = req->content;
  if (!repo.UpsertDummyTweet(r.ctx, tweet).ok()) {
    SendError(w, 500, 5001, "Failed to resolve tweet reference");
    return;
  }

  model::GeneratedReply reply;
  reply.user_id = *caller;
  // Read only after the upsert has filled it in. The request's tweet_id is the X post id and
  // belongs in x_tweet_id, not here.
  reply.tweet_id = tweet.id;
  reply.strategy_type = std::move(req->strategy_type);
  reply.content = std::move(req->content);
  reply.language = std::move(req->language);
  // Set here and not taken from the request, so a client cannot choose the status.
  reply.status = "copied";
  if (!repo.CreateGeneratedReply(r.ctx, reply).ok()) {
    SendError(w, 500, 5002, "Failed to log generated reply");
    return;
  }
  SendSuccess(w, std::string(R"({"message":"Reply recorded successfully"})"));
}

void ReplyHandler::GetReplies(platform::http::ResponseWriter& w, platform::http::Request& r) {
  // The header must name the caller: a token never lists another user's replies.
  auto named = platform::Uuid::Parse(r.headers.Get("X-User-ID"));
  auto caller = platform::Uuid::Parse(r.ctx.user_id());
  // The two empty checks must come first, since the comparison dereferences both. Parsed values
  // are compared, so a header in upper case still matches the same id in lower case.
  if (!named || !caller || *named != *caller) {
    SendPlainError(w, "Unauthorized", 401);
    return;
  }
  auto replies = repo.GetGeneratedRepliesByUser(r.ctx, *named);
  if (!replies.ok()) {
    // The cause goes to the log only; the client gets a fixed text.
    platform::log::Printf("Failed to get replies: {}", replies.error().message());
    SendPlainError(w, "Failed to get replies", 500);
    return;
  }
  // This endpoint answers through SendJSON and SendPlainError, unlike RecordReply with SendSuccess
  // and SendError, so swapping the helpers may change what its clients have to parse.
  SendJSON(w, 200, model::ToJson(replies.value()));
}

}  // namespace handler
