/*
 * Serves two reads of the tweet store, the hottest tweets and a search, as bare JSON arrays. Both
 * hand the same row limit to the repository, and a failed read becomes a 500 whose fixed text
 * leaves out the underlying error.
 */
#include "handler/tweet_handler.hpp"

#include <string>
#include <string_view>

#include "handler/common.hpp"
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
  // A parameter missing from the query string sets no filter, so a search with neither lists the
  // whole store up to the limit.
  auto tweets = repo.SearchTweets(r.ctx, r.Query("keyword"), r.Query("handle"), kListLimit);
  if (!tweets.ok()) {
    SendJSON(w, 500, ErrorObject("failed to search tweets"));
    return;
  }
  SendJSON(w, 200, model::ToJson(tweets.value()));
}

}  // namespace handler
