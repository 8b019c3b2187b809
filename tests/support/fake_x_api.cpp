#include "support/fake_x_api.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "platform/http/types.hpp"
#include "platform/text.hpp"

namespace testsupport {
namespace {

using Json = nlohmann::json;
using Params = std::map<std::string, std::string, std::less<>>;

Params ParseParams(std::string_view query) {
  Params out;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    auto eq = pair.find('=');
    std::string key = platform::http::QueryUnescape(pair.substr(0, eq));
    std::string value =
        eq == std::string_view::npos ? "" : platform::http::QueryUnescape(pair.substr(eq + 1));
    out.emplace(std::move(key), std::move(value));
  }
  return out;
}

std::string Param(const Params& params, std::string_view key) {
  auto it = params.find(key);
  return it == params.end() ? "" : it->second;
}

bool HasListItem(const std::string& list, std::string_view item) {
  std::string_view rest = list;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    if (rest.substr(0, comma) == item) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

bool ContainsFold(std::string_view hay, std::string_view needle) {
  return platform::text::ToLower(hay).find(platform::text::ToLower(needle)) != std::string::npos;
}

std::int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Posts longer than this many characters are cut in `text`.
constexpr std::size_t kShortPostChars = 280;

// The first `n` characters of `text`.
std::string FirstChars(std::string_view text, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n && !text.empty(); ++i) {
    platform::text::Rune r = platform::text::DecodeRune(text);
    out.append(text.substr(0, r.size));
    text.remove_prefix(r.size);
  }
  return out;
}

// The query's terms: phrases without their quotes, operators and words as written.
std::vector<std::string> Terms(std::string_view query) {
  std::vector<std::string> terms;
  std::size_t i = 0;
  while (i < query.size()) {
    if (query[i] == ' ') {
      ++i;
      continue;
    }
    if (query[i] == '"') {
      auto close = query.find('"', i + 1);
      std::size_t end = close == std::string_view::npos ? query.size() : close;
      terms.push_back("\"" + std::string(query.substr(i + 1, end - i - 1)));
      i = end + 1;
      continue;
    }
    auto space = query.find(' ', i);
    std::size_t end = space == std::string_view::npos ? query.size() : space;
    terms.emplace_back(query.substr(i, end - i));
    i = end;
  }
  return terms;
}

}  // namespace

FakeXApi::FakeXApi(std::string bearer_token)
    : token_(std::move(bearer_token)),
      now_unix_(NowUnix),
      server_([this](const RecordedRequest& r) { return Respond(r); }) {}

void FakeXApi::AddUser(FakeXUser user) {
  std::lock_guard l(mu_);
  users_.push_back(std::move(user));
}

void FakeXApi::AddPost(FakeXPost post) {
  std::lock_guard l(mu_);
  if (post.conversation_id.empty()) post.conversation_id = post.id;
  posts_.insert(posts_.begin(), std::move(post));
}

void FakeXApi::AddPartialError(std::string resource_id, std::string title, std::string detail) {
  std::lock_guard l(mu_);
  partial_errors_.push_back({std::move(resource_id), std::move(title), std::move(detail)});
}

void FakeXApi::SetRateLimit(std::string_view endpoint, int limit, int remaining, std::int64_t reset_unix) {
  std::lock_guard l(mu_);
  windows_[std::string(endpoint)] = Window{limit, remaining, reset_unix};
}

void FakeXApi::Push(FakeResponse response) {
  std::lock_guard l(mu_);
  pushed_.push_back(std::move(response));
}

std::string FakeXApi::EndpointOf(const RecordedRequest& request) {
  std::string path = request.Path();
  if (path.starts_with("/2/users/by/username/")) return "users/by/username";
  if (path == "/2/tweets/search/recent") return "tweets/search/recent";
  if (path.starts_with("/2/users/") && path.ends_with("/tweets")) return "users/tweets";
  return "";
}

FakeResponse FakeXApi::Problem(int status, std::string_view title, std::string_view detail,
                               std::string_view type) {
  Json body = {{"title", title}, {"detail", detail}, {"type", type}, {"status", status}};
  FakeResponse r = FakeResponse::Json(status, body.dump());
  r.headers.emplace_back("Content-Type", "application/problem+json");
  return r;
}

void FakeXApi::AddRateHeaders(const std::string& endpoint, FakeResponse& response) {
  auto it = windows_.find(endpoint);
  Window w = it == windows_.end() ? Window{300, 299, now_unix_() + 900} : it->second;
  response.headers.emplace_back("x-rate-limit-limit", std::to_string(w.limit));
  response.headers.emplace_back("x-rate-limit-remaining", std::to_string(std::max(0, w.remaining)));
  response.headers.emplace_back("x-rate-limit-reset", std::to_string(w.reset_unix));
}

FakeResponse FakeXApi::Respond(const RecordedRequest& request) {
  std::lock_guard l(mu_);
  const std::string endpoint = EndpointOf(request);
  if (!pushed_.empty()) {
    FakeResponse r = std::move(pushed_.front());
    pushed_.pop_front();
    return r;
  }
  if (request.Header("Authorization") != "Bearer " + token_) {
    return Problem(401, "Unauthorized", "Unauthorized", "about:blank");
  }
  if (endpoint.empty() || request.method != "GET") {
    return Problem(404, "Not Found Error", "no such endpoint",
                   "https://api.x.com/2/problems/resource-not-found");
  }
  if (auto it = windows_.find(endpoint); it != windows_.end()) {
    Window& w = it->second;
    if (w.reset_unix <= now_unix_()) w.remaining = w.limit;
    if (w.remaining <= 0) {
      FakeResponse r = Problem(429, "Too Many Requests", "Too Many Requests", "about:blank");
      AddRateHeaders(endpoint, r);
      return r;
    }
    --w.remaining;
  }
  FakeResponse r;
  const Params params = ParseParams(request.Query());
  const std::string path = request.Path();
  if (endpoint == "users/by/username") {
    r = UserByUsername(request, path.substr(std::string_view("/2/users/by/username/").size()));
  } else if (endpoint == "users/tweets") {
    std::string id = path.substr(9, path.size() - 9 - 7);  // "/2/users/" ID "/tweets"
    r = PostsPage(request, Timeline(id));
  } else if (Param(params, "query").empty()) {
    r = Problem(400, "Invalid Request", "The `query` query parameter can not be empty",
                "https://api.x.com/2/problems/invalid-request");
  } else {
    r = PostsPage(request, Search(Param(params, "query")));
  }
  AddRateHeaders(endpoint, r);
  return r;
}

FakeResponse FakeXApi::UserByUsername(const RecordedRequest&, const std::string& username) {
  for (const FakeXUser& u : users_) {
    if (platform::text::EqualFold(u.username, username)) {
      return FakeResponse::Json(
          200, Json{{"data", {{"id", u.id}, {"name", u.name}, {"username", u.username}}}}.dump());
    }
  }
  Json body = {{"errors",
                {{{"value", username},
                  {"detail", "Could not find user with username: [" + username + "]."},
                  {"title", "Not Found Error"},
                  {"resource_type", "user"},
                  {"parameter", "username"},
                  {"resource_id", username},
                  {"type", "https://api.twitter.com/2/problems/resource-not-found"}}}}};
  return FakeResponse::Json(200, body.dump());
}

std::vector<const FakeXPost*> FakeXApi::Timeline(const std::string& user_id) const {
  std::vector<const FakeXPost*> out;
  for (const FakeXPost& p : posts_) {
    if (p.author_id == user_id) out.push_back(&p);
  }
  return out;
}

std::vector<const FakeXPost*> FakeXApi::Search(const std::string& query) const {
  std::vector<const FakeXPost*> out;
  for (const FakeXPost& p : posts_) {
    if (Matches(p, query)) out.push_back(&p);
  }
  return out;
}

bool FakeXApi::Matches(const FakeXPost& post, const std::string& query) const {
  for (const std::string& term : Terms(query)) {
    if (term == "-is:retweet") continue;
    if (term.starts_with("from:")) {
      auto author = std::find_if(users_.begin(), users_.end(),
                                 [&](const FakeXUser& u) { return u.id == post.author_id; });
      if (author == users_.end() || !platform::text::EqualFold(author->username, term.substr(5)))
        return false;
    } else if (term.starts_with("conversation_id:")) {
      if (post.conversation_id != term.substr(16)) return false;
    } else if (!ContainsFold(post.text, term.starts_with('"') ? term.substr(1) : term)) {
      return false;
    }
  }
  return true;
}

FakeResponse FakeXApi::PostsPage(const RecordedRequest& request,
                                 const std::vector<const FakeXPost*>& matching) {
  const Params params = ParseParams(request.Query());
  const bool search = EndpointOf(request) == "tweets/search/recent";
  const int min = search ? 10 : 5;
  int max_results = 10;
  if (std::string v = Param(params, "max_results"); !v.empty()) max_results = std::atoi(v.c_str());
  if (max_results < min || max_results > 100) {
    return Problem(400, "Invalid Request", "The `max_results` query parameter value is not between bounds",
                   "https://api.x.com/2/problems/invalid-request");
  }
  std::string token = Param(params, search ? "next_token" : "pagination_token");
  std::size_t offset = token.starts_with("t") ? std::strtoul(token.c_str() + 1, nullptr, 10) : 0;

  const std::string fields = Param(params, "tweet.fields");
  const bool expand_authors = HasListItem(Param(params, "expansions"), "author_id");
  Json data = Json::array();
  Json users = Json::array();
  std::vector<std::string> user_ids;
  std::size_t end = std::min(matching.size(), offset + static_cast<std::size_t>(max_results));
  for (std::size_t i = offset; i < end; ++i) {
    const FakeXPost& p = *matching[i];
    const bool long_post = platform::text::CountRunes(p.text) > kShortPostChars;
    Json post = {{"id", p.id},
                 {"text", long_post ? FirstChars(p.text, kShortPostChars) : p.text},
                 {"edit_history_tweet_ids", {p.id}}};
    if (long_post && HasListItem(fields, "note_tweet")) post["note_tweet"] = {{"text", p.text}};
    if (HasListItem(fields, "author_id")) post["author_id"] = p.author_id;
    if (HasListItem(fields, "created_at")) post["created_at"] = p.created_at;
    if (HasListItem(fields, "conversation_id")) post["conversation_id"] = p.conversation_id;
    if (HasListItem(fields, "public_metrics")) {
      post["public_metrics"] = {{"retweet_count", p.retweets}, {"reply_count", p.replies},
                                {"like_count", p.likes},       {"quote_count", 0},
                                {"bookmark_count", 0},         {"impression_count", 0}};
    }
    data.push_back(std::move(post));
    if (expand_authors && std::find(user_ids.begin(), user_ids.end(), p.author_id) == user_ids.end()) {
      user_ids.push_back(p.author_id);
      for (const FakeXUser& u : users_) {
        if (u.id == p.author_id) users.push_back({{"id", u.id}, {"name", u.name}, {"username", u.username}});
      }
    }
  }
  Json meta = {{"result_count", data.size()}};
  if (!data.empty()) {
    meta["newest_id"] = data.front()["id"];
    meta["oldest_id"] = data.back()["id"];
  }
  if (looping_token_) {
    meta["next_token"] = *looping_token_;
  } else if (end < matching.size()) {
    meta["next_token"] = "t" + std::to_string(end);
  }
  Json body = {{"meta", meta}};
  if (!data.empty()) body["data"] = std::move(data);
  if (!users.empty()) body["includes"] = {{"users", std::move(users)}};
  if (!partial_errors_.empty()) {
    Json errors = Json::array();
    for (const PartialError& e : partial_errors_) {
      errors.push_back({{"resource_id", e.resource_id},
                        {"title", e.title},
                        {"detail", e.detail},
                        {"type", "https://api.twitter.com/2/problems/resource-not-found"}});
    }
    body["errors"] = std::move(errors);
  }
  return FakeResponse::Json(200, body.dump());
}

}  // namespace testsupport
