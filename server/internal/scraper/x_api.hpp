#pragma once
// The pure half of the X API v2 source: the requests it sends, the search queries it builds from a
// monitor's keyword and handle, the answers it reads into ParsedTweet records, the per-endpoint rate
// limits it keeps and the read budget of a cycle. No I/O here; XApiClient (x_api_client.hpp) sends.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/http/types.hpp"
#include "scraper/parser.hpp"

namespace scraper {

// Error tags (Error::Is). The texts add the answer's own title and detail, when it had them.
inline constexpr std::string_view ErrXUnauthorized = "x api: bearer token refused (401)";
inline constexpr std::string_view ErrXForbidden = "x api: access not permitted (403)";
inline constexpr std::string_view ErrXNoCredits = "x api: credits or usage cap used up";
inline constexpr std::string_view ErrXRateLimited = "x api: rate limit reached";
inline constexpr std::string_view ErrXUserNotFound = "x api: user not found";
inline constexpr std::string_view ErrXBadAnswer = "x api: answer not of the documented shape";
inline constexpr std::string_view ErrXBadInput = "x api: request not built";
inline constexpr std::string_view ErrXStatus = "x api: unexpected status";

// True for the refusals that last until the operator acts (token, plan, credits): the caller's
// breaker counts them and logs their reason, and nothing retries them within a cycle.
bool IsXAccessRefusal(const platform::Error& error);

// The endpoints used; each has its own rate-limit window.
enum class XEndpoint { kUserByUsername, kUserPosts, kRecentSearch };
inline constexpr std::size_t kXEndpointCount = 3;
std::string_view XEndpointName(XEndpoint endpoint);

// Largest answer read: a page of 100 posts with its users weighs well under 200 KB.
inline constexpr std::size_t kMaxXAnswerBytes = 2 * 1024 * 1024;
// Longest search query the basic access levels take, in characters.
inline constexpr std::size_t kMaxXQueryChars = 512;

// ---- Requests --------------------------------------------------------------------------------

// A username as X allows it: 1 to 15 of A-Z a-z 0-9 _. One leading "@" is dropped first, as
// handles are often written with it. nullopt when what remains is not such a name.
std::optional<std::string> NormalizeXHandle(std::string_view handle);
// An X id: 1 to 32 decimal digits, kept as text (ids beyond 64 bits included).
bool IsXId(std::string_view id);

// Path and query, relative to the base address ("https://api.x.com/2"), of each request. Every
// query value is encoded; `token` is left out when empty.
platform::Result<std::string> UserByUsernameTarget(std::string_view handle);
platform::Result<std::string> UserPostsTarget(std::string_view user_id, int max_results,
                                              std::string_view token);
platform::Result<std::string> RecentSearchTarget(std::string_view query, int max_results,
                                                 std::string_view token);

// max_results each endpoint accepts.
inline constexpr int kXUserPostsMinResults = 5;
inline constexpr int kXSearchMinResults = 10;
inline constexpr int kXMaxResults = 100;

// ---- Search queries --------------------------------------------------------------------------

// `keyword` as one exact phrase: double quotes and backslashes dropped, control characters and runs of white
// space made one space, trimmed, then quoted. Inside quotes OR, a leading "-" and "from:" are text, so a
// keyword cannot change the query's structure. Fails when nothing is left.
platform::Result<std::string> XPhrase(std::string_view keyword);
// `"keyword" -is:retweet`.
platform::Result<std::string> XKeywordQuery(std::string_view keyword);
// `from:handle "keyword" -is:retweet`.
platform::Result<std::string> XKeywordFromQuery(std::string_view keyword, std::string_view handle);
// `conversation_id:ID`: every post of the thread that `post_id` started or belongs to.
platform::Result<std::string> XConversationQuery(std::string_view post_id);

// ---- Answers ---------------------------------------------------------------------------------

// One entry of an answer's `errors` (a deleted, protected or suspended account, a missing post).
struct XPartialError {
  std::string title;
  std::string detail;
  std::string type;
  std::string resource_id;
  friend bool operator==(const XPartialError&, const XPartialError&) = default;
};

// A page of posts as read from a timeline or search answer.
struct XPostsPage {
  std::vector<ParsedTweet> posts;     // in answer order, at most the cap asked for
  std::vector<XPartialError> errors;  // beside the data, or alone
  std::size_t returned = 0;           // entries of `data`: what X charges for
  std::size_t malformed = 0;          // entries read but not of the documented shape
  std::size_t over_cap = 0;           // entries past the cap, not read
  std::string next_token;             // empty on the last page
};

// Reads a timeline or search answer. A post is taken only whole: a decimal-text id, non-empty text,
// an RFC 3339 created_at, public_metrics with whole non-negative like, retweet and reply counts, an
// author_id found in includes.users with a valid username, and a note_tweet, when present, that is an
// object with non-empty text; any other entry is skipped and counted. A long post's content is its
// note_tweet.text, since its `text` is cut at 280 characters. A document that is not JSON, not an
// object, or whose data, includes, meta or errors have the wrong type is refused (ErrXBadAnswer).
// Unknown fields are ignored; at most `max_posts` entries of `data` are read. The stored handle is
// "@" + username, as Nitter pages show it; the text's &amp; &lt; &gt; are decoded, since X escapes them.
platform::Result<XPostsPage> ParseXPosts(std::string_view body, std::size_t max_posts);

struct XUser {
  std::string id;
  std::string username;
  std::string name;
};
// Reads a user lookup answer. An answer with only `errors` is ErrXUserNotFound carrying the first
// error's detail; a malformed one ErrXBadAnswer.
platform::Result<XUser> ParseXUser(std::string_view body);

// A problem document, the body of an error answer; fields empty when absent.
struct XProblem {
  std::string title;
  std::string detail;
  std::string type;
};
XProblem ParseXProblem(std::string_view body);

// The error a non-2xx answer stands for: 401, 403, used-up credits (402, or a usage-cap problem,
// which X sends as 429) as access refusals; other 429s as ErrXRateLimited; anything else ErrXStatus.
platform::Error XErrorForStatus(int status, std::string_view body);

// ---- Rate limits -----------------------------------------------------------------------------

// What each endpoint's last answer said of its window. An endpoint whose remaining count reached 0,
// or that answered 429, is closed until its reset; a reset further ahead than one window (a skewed
// clock, a bad header) counts as one window from now. Safe for concurrent use.
class XRateLimits {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  static constexpr std::chrono::minutes kWindow{15};

  explicit XRateLimits(Clock now = {});

  // The instant before which nothing is to be sent to `endpoint`; nullopt when it is open now.
  std::optional<std::chrono::system_clock::time_point> BlockedUntil(XEndpoint endpoint) const;
  // Takes in an answer's status and its x-rate-limit-remaining and x-rate-limit-reset headers.
  void Observe(XEndpoint endpoint, int status, const platform::http::Headers& headers);
  std::chrono::system_clock::time_point Now() const { return now_(); }

 private:
  Clock now_;
  mutable std::mutex mu_;
  std::optional<std::chrono::system_clock::time_point> blocked_until_[kXEndpointCount];
};

// ---- Pagination and budget -------------------------------------------------------------------

// The kinds of page a worker asks for, each with its own bounds.
enum class XPageKind { kTimeline, kSearch, kConversation };

struct XPageLimits {
  int max_results = 20;  // posts asked for per page (within the endpoint's range)
  int max_pages = 1;     // pages followed per call
};

// Defaults: a timeline or search reads one page of 20 posts, as a Nitter page shows; a conversation
// follows up to 3 pages of 100 to find a reply in a busy thread.
XPageLimits DefaultXPageLimits(XPageKind kind);

// What a cycle may spend: posts read, against a cap (X_MAX_READS_PER_CYCLE), and time waited for a
// used-up window to reset, up to an instant. Reads are charged per post returned, so the count is what
// answers held, not what was kept. Without a wait allowance a closed window fails the call at once.
// Not shared between threads.
class XReadBudget {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  explicit XReadBudget(std::size_t cap) : cap_(cap) {}
  std::size_t cap() const { return cap_; }
  std::size_t read() const { return read_; }
  std::size_t remaining() const { return read_ >= cap_ ? 0 : cap_ - read_; }
  bool exhausted() const { return read_ >= cap_; }
  void Charge(std::size_t posts) { read_ += posts; }

  // A window that reopens at or before `until` is waited for; one that reopens later is not.
  void AllowWaitUntil(std::optional<TimePoint> until) { wait_until_ = until; }
  bool MayWaitUntil(TimePoint reopens) const { return wait_until_ && reopens <= *wait_until_; }

 private:
  std::size_t cap_;
  std::size_t read_ = 0;
  std::optional<TimePoint> wait_until_;
};

}  // namespace scraper
