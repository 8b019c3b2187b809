/*
 * Builds request targets and search queries for X's API v2 and turns its answers into posts, users
 * and errors; it sends nothing itself. Handles, ids and keywords are checked before they enter a
 * target or query, and a bad one comes back as an error instead of a request. Answers are checked
 * as a whole first and then post by post, so that one bad post is counted and the others are kept.
 * Except for XRateLimits, which remembers under a mutex until when each endpoint is blocked, the
 * functions keep no state. Observe has to see an endpoint's answers for BlockedUntil to know of a
 * block.
 */
#include "scraper/x_api.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "platform/json/decode.hpp"
#include "platform/text.hpp"

namespace scraper {
namespace {

using platform::Error;
using platform::Result;
using Json = nlohmann::json;

// Asked of every post and user answer, so the answer holds what a ParsedTweet needs. A post longer
// than 280 characters comes with its `text` cut; note_tweet holds the whole of it.
constexpr std::string_view kPostFields =
    "tweet.fields=created_at%2Cpublic_metrics%2Cauthor_id%2Cconversation_id%2Cnote_tweet"
    "&expansions=author_id&user.fields=username";

constexpr std::size_t kMaxHandleChars = 15;
constexpr std::size_t kMaxIdDigits = 32;

bool IsHandleChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The sentinel is passed on beside the text, so callers can test the kind with Is and need not
// read the message.
Error BadInput(std::string what) {
  return Error(fmt::format("{}: {}", ErrXBadInput, what), ErrXBadInput);
}

Error BadAnswer(std::string_view what) {
  return Error(fmt::format("{}: {}", ErrXBadAnswer, what), ErrXBadAnswer);
}

// Applied to the finished query, so operators and quotes count toward the limit. The count is in
// code points, not bytes.
Result<std::string> BoundedQuery(std::string query) {
  if (platform::text::CountRunes(query) > kMaxXQueryChars) {
    return BadInput(fmt::format("search query longer than {} characters", kMaxXQueryChars));
  }
  return query;
}

// A text member, or nullopt when absent or not text.
std::optional<std::string> TextMember(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) {
    return std::nullopt;
  }
  return it->get<std::string>();
}

// A whole non-negative count; a fraction, a sign or text is no count.
std::optional<std::int64_t> CountMember(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) {
    return std::nullopt;
  }
  // is_number_integer also holds for unsigned values, so these must be handled first; one above
  // INT64_MAX would turn negative in the cast.
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer()) {
    auto v = it->get<std::int64_t>();
    if (v < 0) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

// X escapes these three in post text; Nitter pages show them decoded.
std::string DecodeXEntities(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // One pass, and what was written is not read again: "&amp;lt;" becomes "&lt;", not "<".
  while (!s.empty()) {
    if (s.starts_with("&amp;")) {
      out += '&';
      s.remove_prefix(5);
    } else if (s.starts_with("&lt;")) {
      out += '<';
      s.remove_prefix(4);
    } else if (s.starts_with("&gt;")) {
      out += '>';
      s.remove_prefix(4);
    } else {
      out += s.front();
      s.remove_prefix(1);
    }
  }
  return out;
}

// The username has no leading @; the name may be empty, as it is not required.
struct AuthorInfo {
  std::string username;
  std::string name;
};

using Authors = std::unordered_map<std::string, AuthorInfo>;

// includes.users by id; entries without a valid id and username are left out, so their posts are.
Authors ReadAuthors(const Json& users) {
  Authors authors;
  for (const Json& u : users) {
    if (!u.is_object()) continue;
    auto id = TextMember(u, "id");
    auto username = TextMember(u, "username");
    // NormalizeXHandle accepts a leading @, but the username is stored as it came and ReadPost
    // puts its own @ before it, so one that already has it is refused.
    if (!id || !IsXId(*id) || !username || !NormalizeXHandle(*username) || username->starts_with('@'))
      continue;
    // For a repeated id, emplace keeps the first entry.
    authors.emplace(*id, AuthorInfo{*username, TextMember(u, "name").value_or("")});
  }
  return authors;
}

// The whole text of a long post: note_tweet.text. nullopt when the post has no note_tweet; an empty
// text when it has one of another shape, which makes the post malformed.
std::optional<std::string> NoteText(const Json& post) {
  auto note = post.find("note_tweet");
  if (note == post.end()) return std::nullopt;
  // A null note_tweet lands here too. The empty text tells ReadPost to drop the post, where
  // nullopt would let it use the cut text.
  if (!note->is_object()) return std::string();
  return TextMember(*note, "text").value_or("");
}

// Gives a complete post or nothing: a missing count, date or known author is not filled with a
// default, and the caller counts the post as malformed.
std::optional<ParsedTweet> ReadPost(const Json& post, const Authors& authors) {
  if (!post.is_object()) return std::nullopt;
  auto id = TextMember(post, "id");
  auto text = TextMember(post, "text");
  auto author_id = TextMember(post, "author_id");
  auto created = TextMember(post, "created_at");
  auto metrics = post.find("public_metrics");
  auto note = NoteText(post);
  // These checks must come before the lookups below, which dereference author_id, created and
  // metrics. The plain text is required even when a note is there.
  if (!id || !IsXId(*id) || !text || text->empty() || !author_id || !created || metrics == post.end() ||
      !metrics->is_object() || (note && note->empty())) {
    return std::nullopt;
  }
  auto author = authors.find(*author_id);
  auto created_at = platform::Time::ParseRfc3339(*created);
  auto likes = CountMember(*metrics, "like_count");
  auto retweets = CountMember(*metrics, "retweet_count");
  auto replies = CountMember(*metrics, "reply_count");
  if (author == authors.end() || !created_at || !likes || !retweets || !replies) {
    return std::nullopt;
  }
  ParsedTweet t;
  t.id = *id;
  t.author = author->second.name;
  t.handle = "@" + author->second.username;
  // The note wins over the text when both are there, and entities are decoded in either.
  t.content = DecodeXEntities(note ? *note : *text);
  t.likes = *likes;
  t.retweets = *retweets;
  t.replies = *replies;
  t.created_at = *created_at;
  return t;
}

// Errors can stand beside data in an answer that succeeded. Absent or null gives an empty list,
// and an entry that is not an object is skipped; only an errors member of another type fails the
// answer.
Result<std::vector<XPartialError>> ReadErrors(const Json& doc) {
  std::vector<XPartialError> out;
  auto it = doc.find("errors");
  if (it == doc.end() || it->is_null()) return out;
  if (!it->is_array()) return BadAnswer("errors is not an array");
  for (const Json& e : *it) {
    if (!e.is_object()) continue;
    out.push_back({TextMember(e, "title").value_or(""), TextMember(e, "detail").value_or(""),
                   TextMember(e, "type").value_or(""), TextMember(e, "resource_id").value_or("")});
  }
  return out;
}

Result<Json> ParseObject(std::string_view body) {
  Json doc;
  platform::Status parsed = platform::json::ParseDocument(platform::text::ToValidUtf8(body), doc);
  if (!parsed.ok()) return BadAnswer(parsed.error().message());
  // An array or a bare value is valid JSON too, but the callers look members up by key.
  if (!doc.is_object()) return BadAnswer("not a JSON object");
  return doc;
}

// A member that must be of one kind when present; null counts as absent.
bool WrongKind(const Json& doc, std::string_view key, Json::value_t kind) {
  // The comparison is with nlohmann's exact type. That suits arrays, objects and strings; a number
  // may have any of three types, so one call could not check for it.
  auto it = doc.find(key);
  return it != doc.end() && !it->is_null() && it->type() != kind;
}

// Gives "tag: title: detail", leaving out the parts that are empty.
std::string ProblemText(std::string_view tag, const XProblem& p) {
  std::string text(tag);
  if (!p.title.empty()) fmt::format_to(std::back_inserter(text), ": {}", p.title);
  if (!p.detail.empty()) fmt::format_to(std::back_inserter(text), ": {}", p.detail);
  return text;
}

// One of the three signs is enough. It separates a spent allowance from a short rate limit, which
// can arrive with the same status 429.
bool IsUsageCapProblem(const XProblem& p) {
  return p.type.ends_with("/usage-capped") || p.title == "UsageCapExceeded" ||
         platform::text::ToLower(p.title).find("credit") != std::string::npos;
}

std::optional<std::int64_t> HeaderInt(const platform::http::Headers& headers, std::string_view name) {
  std::string_view v = platform::text::TrimSpace(headers.Get(name));
  std::int64_t out = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  // The whole value must be a number: for "12abc" from_chars stops at the "a", and the result is
  // nullopt, not 12. A minus sign is accepted, so callers must expect negative values.
  if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return out;
}

}  // namespace

// Relies on the sentinels XErrorForStatus attaches: 401, 402, 403 and a capped 429 count as
// refusals, while a plain 429 and other statuses do not.
bool IsXAccessRefusal(const Error& error) {
  return error.Is(ErrXUnauthorized) || error.Is(ErrXForbidden) || error.Is(ErrXNoCredits);
}

std::string_view XEndpointName(XEndpoint endpoint) {
  // There is no default case, so a compiler that warns about unhandled enumerators can point here
  // when an endpoint is added.
  switch (endpoint) {
    case XEndpoint::kUserByUsername:
      return "users/by/username";
    case XEndpoint::kUserPosts:
      return "users/tweets";
    case XEndpoint::kRecentSearch:
      return "tweets/search/recent";
  }
  return "";
}

// Strips one @ only, so "@@name" fails on the second. Letter case is kept. What passes holds only
// ASCII letters, digits and underscores, which is why callers put it into paths and queries
// unescaped.
std::optional<std::string> NormalizeXHandle(std::string_view handle) {
  if (handle.starts_with('@')) handle.remove_prefix(1);
  if (handle.empty() || handle.size() > kMaxHandleChars ||
      !std::all_of(handle.begin(), handle.end(), IsHandleChar)) {
    return std::nullopt;
  }
  return std::string(handle);
}

bool IsXId(std::string_view id) {
  // The id stays text and is not converted to a number, so its length cannot overflow anything.
  return !id.empty() && id.size() <= kMaxIdDigits &&
         std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Result<std::string> UserByUsernameTarget(std::string_view handle) {
  auto name = NormalizeXHandle(handle);
  if (!name) return BadInput(fmt::format("not an X username: {:?}", handle));
  return fmt::format("/users/by/username/{}?user.fields=username", *name);
}

Result<std::string> UserPostsTarget(std::string_view user_id, int max_results, std::string_view token) {
  if (!IsXId(user_id)) return BadInput(fmt::format("not an X id: {:?}", user_id));
  // A size out of range is moved to the nearest bound, not refused.
  int n = std::clamp(max_results, kXUserPostsMinResults, kXMaxResults);
  // kPostFields is already percent-encoded and must not be escaped again.
  std::string target =
      fmt::format("/users/{}/tweets?{}&exclude=retweets&max_results={}", user_id, kPostFields, n);
  // An empty token asks for the first page. This endpoint takes the token as pagination_token,
  // recent search as next_token.
  if (!token.empty()) target += "&pagination_token=" + platform::http::QueryEscape(token);
  return target;
}

Result<std::string> RecentSearchTarget(std::string_view query, int max_results, std::string_view token) {
  // The length is measured before escaping, which can make the target much longer than the query.
  if (query.empty() || platform::text::CountRunes(query) > kMaxXQueryChars) return BadInput("search query empty or too long");
  int n = std::clamp(max_results, kXSearchMinResults, kXMaxResults);
  std::string target = fmt::format("/tweets/search/recent?query={}&{}&max_results={}&sort_order=recency",
                                   platform::http::QueryEscape(query), kPostFields, n);
  if (!token.empty()) target += "&next_token=" + platform::http::QueryEscape(token);
  return target;
}

Result<std::string> XPhrase(std::string_view keyword) {
  std::string words;
  bool gap = false;
  while (!keyword.empty()) {
    platform::text::Rune r = platform::text::DecodeRune(keyword);
    keyword.remove_prefix(r.size);
    // Quotes would end the phrase early, and a backslash might escape its closing quote.
    if (r.code_point == '"' || r.code_point == '\\') continue;
    if (platform::text::IsSpace(r.code_point) || r.code_point < 0x20 || r.code_point == 0x7f) {
      // A gap is only noted here and written before the next kept character, so runs collapse and
      // the phrase neither starts nor ends with a space.
      gap = !words.empty();
      continue;
    }
    if (gap) words += ' ';
    gap = false;
    platform::text::AppendRune(words, r.code_point);
  }
  // A keyword of only quotes, backslashes or blanks would otherwise become an empty phrase.
  if (words.empty()) return BadInput("keyword has no searchable text");
  return "\"" + words + "\"";
}

Result<std::string> XKeywordQuery(std::string_view keyword) {
  auto phrase = XPhrase(keyword);
  if (!phrase.ok()) return phrase.error();
  return BoundedQuery(fmt::format("{} -is:retweet", phrase.value()));
}

Result<std::string> XKeywordFromQuery(std::string_view keyword, std::string_view handle) {
  auto name = NormalizeXHandle(handle);
  if (!name) return BadInput(fmt::format("not an X username: {:?}", handle));
  auto phrase = XPhrase(keyword);
  if (!phrase.ok()) return phrase.error();
  // The handle needs no quotes, as the check above leaves no character that could add an operator.
  return BoundedQuery(fmt::format("from:{} {} -is:retweet", *name, phrase.value()));
}

Result<std::string> XConversationQuery(std::string_view post_id) {
  if (!IsXId(post_id)) return BadInput(fmt::format("not an X id: {:?}", post_id));
  // No length check is needed: the prefix has 16 characters and an id at most 32, so the query
  // ends at 48.
  return fmt::format("conversation_id:{}", post_id);
}

// A wrong type in the outer structure fails the whole answer, while a post that cannot be read
// only raises malformed. Whenever data is an array, returned equals the kept, malformed and
// over-cap posts together.
Result<XPostsPage> ParseXPosts(std::string_view body, std::size_t max_posts) {
  auto parsed = ParseObject(body);
  if (!parsed.ok()) return parsed.error();
  const Json& doc = parsed.value();
  if (WrongKind(doc, "data", Json::value_t::array) || WrongKind(doc, "includes", Json::value_t::object) ||
      WrongKind(doc, "meta", Json::value_t::object)) {
    return BadAnswer("data, includes or meta of the wrong type");
  }
  auto errors = ReadErrors(doc);
  if (!errors.ok()) return errors.error();

  XPostsPage page;
  page.errors = std::move(errors.value());
  if (auto meta = doc.find("meta"); meta != doc.end() && meta->is_object()) {
    // Refused instead of ignored, because an empty next_token would look like the last page.
    if (WrongKind(*meta, "next_token", Json::value_t::string))
      return BadAnswer("meta.next_token is not text");
    page.next_token = TextMember(*meta, "next_token").value_or("");
  }
  auto data = doc.find("data");
  // An answer without data is an empty page, not an error; its errors and next_token are kept.
  if (data == doc.end() || data->is_null()) return page;

  Authors authors;
  if (auto inc = doc.find("includes"); inc != doc.end() && inc->is_object()) {
    // Without a usable users array the author map stays empty, and every post read below counts as
    // malformed.
    if (auto users = inc->find("users"); users != inc->end() && users->is_array())
      authors = ReadAuthors(*users);
  }
  page.returned = data->size();
  for (const Json& entry : *data) {
    // Malformed posts use up the cap too. With max_posts 3 and five entries, the second of them
    // malformed, the page has 2 posts, malformed 1 and over_cap 2.
    if (page.posts.size() + page.malformed >= max_posts) {
      ++page.over_cap;
      continue;
    }
    if (auto post = ReadPost(entry, authors)) {
      page.posts.push_back(std::move(*post));
    } else {
      ++page.malformed;
    }
  }
  return page;
}

Result<XUser> ParseXUser(std::string_view body) {
  auto parsed = ParseObject(body);
  if (!parsed.ok()) return parsed.error();
  const Json& doc = parsed.value();
  auto data = doc.find("data");
  if (data == doc.end() || data->is_null()) {
    auto errors = ReadErrors(doc);
    // An errors list that is empty or of the wrong type does not show that the user is missing, so
    // it is reported as a bad answer instead.
    if (errors.ok() && !errors->empty()) {
      const XPartialError& e = errors->front();
      return Error(fmt::format("{}: {}", ErrXUserNotFound, e.detail.empty() ? e.title : e.detail),
                   ErrXUserNotFound);
    }
    return BadAnswer("user answer without data or errors");
  }
  if (!data->is_object()) return BadAnswer("user data is not an object");
  auto id = TextMember(*data, "id");
  auto username = TextMember(*data, "username");
  if (!id || !IsXId(*id) || !username || !NormalizeXHandle(*username) || username->starts_with('@')) {
    return BadAnswer("user without a decimal id and a valid username");
  }
  return XUser{*id, *username, TextMember(*data, "name").value_or("")};
}

// Cannot fail: a body that is no JSON object gives empty fields, so XErrorForStatus can still
// build an error from the status alone.
XProblem ParseXProblem(std::string_view body) {
  Json doc;
  if (!platform::json::ParseDocument(platform::text::ToValidUtf8(body), doc).ok() || !doc.is_object())
    return {};
  return {TextMember(doc, "title").value_or(""), TextMember(doc, "detail").value_or(""),
          TextMember(doc, "type").value_or("")};
}

Error XErrorForStatus(int status, std::string_view body) {
  XProblem p = ParseXProblem(body);
  if (status == 401) return Error(ProblemText(ErrXUnauthorized, p), ErrXUnauthorized);
  // Must come before the plain 403 and 429 cases. A 429 titled "UsageCapExceeded" becomes
  // ErrXNoCredits, which IsXAccessRefusal counts as a refusal; below it would pass for a rate
  // limit.
  if (status == 402 || ((status == 429 || status == 403) && IsUsageCapProblem(p))) {
    return Error(ProblemText(fmt::format("{} ({})", ErrXNoCredits, status), p), ErrXNoCredits);
  }
  if (status == 403) return Error(ProblemText(ErrXForbidden, p), ErrXForbidden);
  if (status == 429) return Error(ProblemText(ErrXRateLimited, p), ErrXRateLimited);
  return Error(ProblemText(fmt::format("{}: {}", ErrXStatus, status), p), ErrXStatus);
}

XRateLimits::XRateLimits(Clock now) : now_(std::move(now)) {
  // Wall-clock time, as the reset header is compared with seconds since the Unix epoch.
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

std::optional<std::chrono::system_clock::time_point> XRateLimits::BlockedUntil(XEndpoint endpoint) const {
  std::lock_guard lock(mu_);
  const auto& until = blocked_until_[static_cast<std::size_t>(endpoint)];
  // A time that has passed counts as open without being cleared. The clock is called under the
  // lock here, so it must not call back into this object.
  if (until && *until > now_()) return until;
  return std::nullopt;
}

void XRateLimits::Observe(XEndpoint endpoint, int status, const platform::http::Headers& headers) {
  auto remaining = HeaderInt(headers, "x-rate-limit-remaining");
  auto reset = HeaderInt(headers, "x-rate-limit-reset");
  // A 429 counts as used up whatever the remaining count says.
  bool exhausted = status == 429 || (remaining && *remaining <= 0);
  const auto now = now_();
  std::lock_guard lock(mu_);
  auto& until = blocked_until_[static_cast<std::size_t>(endpoint)];
  if (!exhausted) {
    // Without a remaining header, an answer proves nothing about the window, and an earlier block
    // stays.
    if (remaining) until.reset();  // a fresh window's count says it is open
    return;
  }
  // Compared in seconds first: a reset from a bad header may not fit the clock's ticks.
  const auto now_secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const auto window_secs = std::chrono::duration_cast<std::chrono::seconds>(kWindow).count();
  // A missing reset, or one more than a window ahead, is replaced by one full window from now,
  // which bounds how long a bad header can block the endpoint.
  if (!reset || *reset > now_secs + window_secs) {
    until = now + kWindow;
  } else {
    // A reset 600 seconds ahead blocks for about that long; one in the past is raised to the
    // current second, which BlockedUntil already treats as open.
    until = std::chrono::system_clock::time_point(std::chrono::seconds(std::max(*reset, now_secs)));
  }
}

XPageLimits DefaultXPageLimits(XPageKind kind) {
  switch (kind) {
    case XPageKind::kTimeline:
    case XPageKind::kSearch:
      return {.max_results = 20, .max_pages = 1};
    case XPageKind::kConversation:
      // Up to 300 posts for a conversation, against 20 for a timeline or a search.
      return {.max_results = 100, .max_pages = 3};
  }
  return {};
}

}  // namespace scraper
