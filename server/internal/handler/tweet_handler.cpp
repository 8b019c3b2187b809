/*
 * Answers the two read endpoints of the tweet store. Each runs one repository query capped at
 * kListLimit and sends the records as a bare JSON array with 200, or an error object with 500 when
 * the query fails. Search first puts both parameters through the limit checks, so refused text
 * never reaches the repository.
 */
#include "handler/tweet_handler.hpp"

#include <string>
#include <string_view>

#include "handler/common.hpp"
#include "handler/limits.hpp"
#include "model/records_json.hpp"
#include "platform/json/writer.hpp"

namespace handler {
namespace {

constexpr std::int64_t kListLimit = 50;

// {"error":"<message>"}
std::string ErrorObject(std::string_view message) {
  platform::json::Writer json;
  json.BeginObject().Key("error").String(message).EndObject();
  return json.Take();
}

}  // namespace

void TweetHandler::GetHotTweets(platform::http::ResponseWriter& w, platform::http::Request& r) {
  auto tweets = repo.GetTopHeatingTweets(r.ctx, kListLimit);
  if (!tweets.ok()) {
    SendJSON(w, 500, ErrorObject("failed to retrieve hot tweets"));
    return;
  }
  SendJSON(w, 200, model::ToJson(tweets.value()));
}

void TweetHandler::GetSearchTweets(platform::http::ResponseWriter& w, platform::http::Request& r) {
  const std::string keyword = r.Query("keyword");
  const std::string handle = r.Query("handle");
  // A NUL would cut the pattern short (matching everything); invalid UTF-8 fails the statement.
  if (limits::Refused(w, limits::CheckQuery({"keyword", keyword, limits::kSearchKeyword}))) return;
  // Checked only once the keyword has passed, so when both are bad the answer is about the
  // keyword.
  if (limits::Refused(w, limits::CheckQuery({"handle", handle, limits::kSearchHandle}))) return;
  auto tweets = repo.SearchTweets(r.ctx, keyword, handle, kListLimit);
  if (!tweets.ok()) {
    SendJSON(w, 500, ErrorObject("failed to search tweets"));
    return;
  }
  SendJSON(w, 200, model::ToJson(tweets.value()));
}

}  // namespace handler
