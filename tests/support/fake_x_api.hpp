#pragma once
// A fake of X's API v2 on top of FakeHttpServer, written from X's public reference: user lookup by
// username, a user's posts and recent search, with tweet.fields, expansions=author_id, meta.next_token
// pagination, partial `errors`, rate-limit headers on every answer, 429 with a reset once a window is
// used up, and 401 problem documents for a wrong bearer token. Every request is recorded. A post longer
// than 280 characters has its `text` cut there, the whole of it in note_tweet.text when tweet.fields
// asks for note_tweet.
//
// Search understands what the collector sends: a quoted phrase (matched as text, letter case
// ignored), bare words, from:NAME, conversation_id:ID and -is:retweet.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_http_server.hpp"

namespace testsupport {

struct FakeXUser {
  std::string id;
  std::string username;
  std::string name;
};

struct FakeXPost {
  std::string id;
  std::string author_id;
  std::string text;
  std::string created_at = "2026-12-30T10:00:00.000Z";
  std::int64_t likes = 0;
  std::int64_t retweets = 0;
  std::int64_t replies = 0;
  std::string conversation_id;  // the post's own id when empty
};

class FakeXApi {
 public:
  // The token every request must carry as "Authorization: Bearer <token>".
  explicit FakeXApi(std::string bearer_token = "test-bearer");

  std::string BaseUrl() const { return server_.url() + "/2"; }

  void AddUser(FakeXUser user);
  // Posts are served newest first by id order of insertion: the last added comes first.
  void AddPost(FakeXPost post);
  // A deleted or protected account named in `errors` beside the data of every post answer.
  void AddPartialError(std::string resource_id, std::string title, std::string detail);

  // The window of an endpoint ("users/by/username", "users/tweets", "tweets/search/recent"): each
  // request takes one from `remaining`; once none is left the endpoint answers 429 until
  // `reset_unix` has passed on the fake's clock (SetClock).
  void SetRateLimit(std::string_view endpoint, int limit, int remaining, std::int64_t reset_unix);
  // The clock the windows' resets are read on, in Unix seconds; the real clock by default.
  void SetClock(std::function<std::int64_t()> now_unix) {
    std::lock_guard l(mu_);
    now_unix_ = std::move(now_unix);
  }
  // Every page carries this next_token, forever.
  void SetLoopingToken(std::string token) {
    std::lock_guard l(mu_);
    looping_token_ = std::move(token);
  }
  // Answers the next request with `response` (before any check), once per push.
  void Push(FakeResponse response);

  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  FakeHttpServer& server() { return server_; }

  // The endpoint a request's path names, empty for none.
  static std::string EndpointOf(const RecordedRequest& request);
  // A problem document as X sends it.
  static FakeResponse Problem(int status, std::string_view title, std::string_view detail,
                              std::string_view type);

 private:
  struct Window {
    int limit = 0;
    int remaining = 0;
    std::int64_t reset_unix = 0;
  };

  FakeResponse Respond(const RecordedRequest& request);
  FakeResponse UserByUsername(const RecordedRequest& request, const std::string& username);
  FakeResponse PostsPage(const RecordedRequest& request, const std::vector<const FakeXPost*>& matching);
  std::vector<const FakeXPost*> Timeline(const std::string& user_id) const;
  std::vector<const FakeXPost*> Search(const std::string& query) const;
  bool Matches(const FakeXPost& post, const std::string& query) const;
  void AddRateHeaders(const std::string& endpoint, FakeResponse& response);

  std::string token_;
  mutable std::mutex mu_;
  std::vector<FakeXUser> users_;
  std::vector<FakeXPost> posts_;
  struct PartialError {
    std::string resource_id, title, detail;
  };
  std::vector<PartialError> partial_errors_;
  std::map<std::string, Window, std::less<>> windows_;
  std::optional<std::string> looping_token_;
  std::function<std::int64_t()> now_unix_;
  std::deque<FakeResponse> pushed_;
  FakeHttpServer server_;  // last: its threads stop before the data goes away
};

}  // namespace testsupport
