#pragma once
// HTTP endpoints of the shared tweet store. They answer bare JSON values, not the envelope, and do not
// look at the caller: every authenticated caller sees the same store.

#include "platform/http/types.hpp"
#include "repository/tweet_repository.hpp"

namespace handler {

class TweetHandler {
 public:
  explicit TweetHandler(repository::TweetRepository& repo) : repo(repo) {}

  // GET /api/v1/tweets/hot: the 50 hottest unprocessed tweets.
  void GetHotTweets(platform::http::ResponseWriter& w, platform::http::Request& r);
  // GET /api/v1/tweets/search?keyword=&handle=: at most 50 matches, hottest first.
  void GetSearchTweets(platform::http::ResponseWriter& w, platform::http::Request& r);

 private:
  repository::TweetRepository& repo;
};

}  // namespace handler
