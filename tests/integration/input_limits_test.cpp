// What one request or one user may hand the server to keep, through the built server: texts over
// their caps and texts holding a NUL are refused with a message naming the field, and nothing of
// such a request is stored; query parameters are checked before they reach the database; a path
// holding %00 names nothing; each user holds a bounded number of strategies and monitors.
// One server (with caps of two per user) and one database serve the suite; each test has its users.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/test_db.hpp"
#include "support/token.hpp"

namespace {

using nlohmann::json;
using testsupport::HttpClient;
using testsupport::HttpResponse;
using testsupport::ServerProcess;

// Starts the built server once per suite and sends it requests that sit at, just over or outside
// its limits, then compares the answer and the database with what was there before. A test gets an
// account from ProUser, sends requests through Call, which signs a token with this secret, and
// checks refusals with ExpectError. Footprint turns the rows a request could touch into one
// string, so that "nothing stored" is a plain comparison. Tests on body texts hand tables of cases
// to RunBodyCases, which does these steps per case. The helpers read static state filled by
// SetUpTestSuite, so none works before it has run.
constexpr std::string_view kSecret = "input-limits-secret";

// `n` copies of `piece`.
std::string Repeat(std::string_view piece, std::size_t n) {
  // `n` counts copies, not bytes: Repeat("é", 500) is 500 characters in 1000 bytes, and
  // Repeat("%C3%A9", 256) is 1536 bytes of URL that decode to 256 characters.
  std::string out;
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

class InputLimits : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    // The database comes first because its URL goes into the server's environment.
    db_ = std::make_unique<testing::TestDb>();
    port_ = testsupport::FreePort();
    // NITTER_BASE_URL names a free port where the suite starts nothing, so the monitor worker
    // finds no pages there. That matters to Footprint, which counts the whole tweets table: a
    // tweet stored in the background between two footprints would look like a trace of the refused
    // request.
    server_ = std::make_unique<ServerProcess>(ServerProcess::Options{
        .env = {{"DATABASE_URL", db_->url()},
                {"SERVER_PORT", std::to_string(port_)},
                {"JWT_SECRET", std::string(kSecret)},
                {"MAX_STRATEGIES_PER_USER", "2"},
                {"MAX_MONITORS_PER_USER", "2"},
                {"MONITOR_INTERVAL", "1h"},
                {"NITTER_BASE_URL", "http://127.0.0.1:" + std::to_string(testsupport::FreePort())}}});
    // The result is kept, not asserted here, so that SetUp can fail every test with the server's
    // stderr when the start did not succeed.
    serving_ = server_->WaitUntilServing(port_);
  }

  static void TearDownTestSuite() {
    // The server goes before the database it is connected to.
    server_.reset();
    db_.reset();
  }

  void SetUp() override { ASSERT_TRUE(serving_) << server_->Stderr(); }

  static testing::TestDb& db() { return *db_; }

  static HttpResponse Call(std::string_view method, std::string_view target, std::string_view body = {},
                           const std::string& user = {}) {
    // An empty `user` sends no Authorization header, which is how the registration calls are made.
    std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}};
    if (!user.empty()) headers.emplace_back("Authorization", testsupport::BearerFor(user, kSecret));
    HttpClient client(port_);
    auto response = client.Request(method, target, headers, body);
    // EXPECT, because ASSERT macros need a function returning void. When no answer came the caller
    // gets a default HttpResponse and goes on, with the failure already recorded.
    EXPECT_TRUE(response) << method << " " << target << ": " << client.error();
    return response.value_or(HttpResponse{});
  }

  // A registered user with a Pro subscription, so the free day's ten requests do not run out.
  static std::string ProUser(const std::string& email) {
    HttpResponse r = Call("POST", "/api/v1/users/register", json{{"email", email}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    // An answer without a string at data.id makes this conversion throw, which ends the test
    // rather than letting it run on with an empty user.
    const std::string id = json::parse(r.body)["data"]["id"];
    db().Sql("INSERT INTO subscriptions (user_id, status, tier) VALUES ('" + id + "', 'active', 'Pro')");
    return id;
  }

  // Checks the whole error envelope: the HTTP status, the separate `code` in the body, the exact
  // message, and a `data` that is present and null. The ASSERT inside leaves this helper only; the
  // calling test continues.
  static void ExpectError(const HttpResponse& r, int status, int code, std::string_view message) {
    EXPECT_EQ(r.status, status) << r.body;
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    // With exceptions off, a body that is not JSON becomes a discarded value. That is no object,
    // so the next check fails and prints the raw body.
    json body = json::parse(r.body, nullptr, /*allow_exceptions=*/false);
    ASSERT_TRUE(body.is_object()) << r.body;
    EXPECT_EQ(body.value("code", 0), code) << r.body;
    EXPECT_EQ(body.value("message", ""), message) << r.body;
    // contains() has to come first: operator[] on a missing key would insert a null, and the check
    // would pass for a body without `data`.
    EXPECT_TRUE(body.contains("data") && body["data"].is_null()) << r.body;
  }

  // Rows the user owns in the tables a refused request could have written.
  static std::string Footprint(const std::string& user) {
    // Parts in order: profiles, strategies, monitors, replies, label:language, tweets. A new user
    // starts with "0/0/0/0/". The last part has no user filter, so it also shows a tweet row
    // stored along with a reply, and its value depends on earlier tests: compare two footprints of
    // one test, not one with a fixed full string.
    return db().Value("SELECT (SELECT count(*) FROM user_product_profiles WHERE user_id = '" + user +
                      "') || '/' || (SELECT count(*) FROM user_custom_strategies WHERE user_id = '" + user +
                      "') || '/' || (SELECT count(*) FROM competitor_monitors WHERE user_id = '" + user +
                      "') || '/' || (SELECT count(*) FROM generated_replies WHERE user_id = '" + user +
                      "') || '/' || (SELECT identity_label || ':' || language_preference FROM users WHERE id = '" +
                      user + "') || '/' || (SELECT count(*) FROM tweets)");
  }

  // One set for the suite, written by SetUpTestSuite and read by the static helpers, which is why
  // those can be called from the free function RunBodyCases.
  static inline std::unique_ptr<testing::TestDb> db_;
  static inline std::unique_ptr<ServerProcess> server_;
  static inline int port_ = 0;
  static inline bool serving_ = false;
};

// One request and the answer it must get. `message` is compared for refusals and ignored when
// `status` is 200.
struct BodyCase {
  const char* name;
  const char* method;
  const char* path;
  // A braced list of pairs that each begin with a string becomes a JSON object, so {{"tagline",
  // x}} is an object with one field. A real array needs json::array.
  json body;
  int status;  // 200 when the text fits
  std::string message;
};

// Runs each case as a fresh user; a refused one leaves that user's rows exactly as they were.
void RunBodyCases(const std::vector<BodyCase>& cases, const std::string& email_prefix) {
  int n = 0;
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string user = InputLimits::ProUser(email_prefix + std::to_string(n++) + "@example.com");
    // Taken after ProUser, so the request under test is the one thing between the two footprints.
    const std::string before = InputLimits::Footprint(user);
    HttpResponse r = InputLimits::Call(c.method, c.path, c.body.dump(), user);
    if (c.status == 200) {
      EXPECT_EQ(r.status, 200) << r.body;
      continue;
    }
    // A refusal in a table is either 400 with code 4001 or another status with code 5001, which
    // suits the 500 rows. A case with a different code, such as 409 with 4090, has to call
    // ExpectError itself.
    InputLimits::ExpectError(r, c.status, c.status == 400 ? 4001 : 5001, c.message);
    EXPECT_EQ(InputLimits::Footprint(user), before);
  }
}

constexpr char kProfiles[] = "/api/v1/users/me/product_profiles";
constexpr char kStrategies[] = "/api/v1/users/me/strategies";
constexpr char kMonitors[] = "/api/v1/monitors/competitors";
constexpr char kPreferences[] = "/api/v1/users/me/preferences";
constexpr char kRecord[] = "/api/v1/replies/record";

TEST_F(InputLimits, TextsOverTheirCapsAreRefusedNamingTheFieldAndNothingIsStored) {
  // "é" is two bytes and one character: caps count characters.
  const std::string e4000 = Repeat("é", 4000);
  // 4001 characters are 8002 bytes. The 4000-character text is already 8000 bytes, so the rows at
  // the cap would fail if bytes were counted.
  const std::string e4001 = Repeat("é", 4001);
  // The list fields travel as JSON text inside a string, hence json::array(...).dump(). Its
  // brackets and quotes add four characters, so those texts are 4005 long. The two rows that
  // expect 500 exceed a column's width, not a cap checked earlier; they too must leave the
  // footprint unchanged.
  const std::vector<BodyCase> cases = {
      {"identity label at its cap", "PUT", kPreferences, {{"identity_label", Repeat("é", 500)}}, 200, ""},
      {"identity label over", "PUT", kPreferences, {{"identity_label", Repeat("é", 501)}}, 400,
       "identity_label must be at most 500 characters"},
      {"language preference over", "PUT", kPreferences, {{"language_preference", Repeat("x", 65)}}, 400,
       "language_preference must be at most 64 characters"},
      {"tagline at its cap", "PUT", kProfiles, {{"tagline", e4000}}, 200, ""},
      {"tagline over", "PUT", kProfiles, {{"tagline", e4001}}, 400, "tagline must be at most 4000 characters"},
      {"custom context over", "PUT", kProfiles, {{"custom_context", e4001}}, 400,
       "custom_context must be at most 4000 characters"},
      {"target users over", "PUT", kProfiles, {{"target_users", e4001}}, 400,
       "target_users must be at most 4000 characters"},
      {"key features over", "PUT", kProfiles, {{"key_features", json::array({e4001}).dump()}}, 400,
       "key_features must be at most 4000 characters"},
      {"competitors over", "PUT", kProfiles, {{"competitors", json::array({e4001}).dump()}}, 400,
       "competitors must be at most 4000 characters"},
      {"relevance keywords over", "PUT", kProfiles, {{"relevance_keywords", json::array({e4001}).dump()}}, 400,
       "relevance_keywords must be at most 4000 characters"},
      {"product name over its column: the database's answer", "PUT", kProfiles,
       {{"product_name", Repeat("p", 256)}}, 500, "Failed to save product profile"},
      {"description at its cap", "POST", kStrategies, {{"strategy_key", "k"}, {"label", "L"}, {"description", e4000}},
       200, ""},
      {"description over", "POST", kStrategies, {{"strategy_key", "k"}, {"label", "L"}, {"description", e4001}}, 400,
       "description must be at most 4000 characters"},
      {"prompt template over", "POST", kStrategies,
       {{"strategy_key", "k"}, {"label", "L"}, {"prompt_template", e4001}}, 400,
       "prompt_template must be at most 4000 characters"},
      {"few-shot examples over", "POST", kStrategies,
       {{"strategy_key", "k"}, {"label", "L"}, {"few_shot_examples", json::array({e4001}).dump()}}, 400,
       "few_shot_examples must be at most 4000 characters"},
      {"label over its column: the database's answer", "POST", kStrategies,
       {{"strategy_key", "k"}, {"label", Repeat("l", 256)}}, 500, "Failed to create strategy"},
      {"reply content at its cap", "POST", kRecord, {{"tweet_id", "cap-ok"}, {"content", e4000}}, 200, ""},
      {"reply content over: no reply, no placeholder", "POST", kRecord,
       {{"tweet_id", "cap-over"}, {"content", e4001}}, 400, "content must be at most 4000 characters"},
  };
  RunBodyCases(cases, "caps-");
}

TEST_F(InputLimits, RegistrationTextsOverTheirCapsStoreNoUser) {
  const std::string long_email = Repeat("a", 309) + "@example.com";  // 321 characters
  ExpectError(Call("POST", "/api/v1/users/register", json{{"email", long_email}}.dump()), 400, 4001,
              "email must be at most 320 characters");
  ExpectError(Call("POST", "/api/v1/users/register",
                   json{{"email", "long-identity@example.com"}, {"identity", Repeat("i", 501)}}.dump()),
              400, 4001, "identity must be at most 500 characters");
  ExpectError(Call("POST", "/api/v1/users/register", json{{"email", std::string("nul") + '\0' + "@example.com"}}.dump()), 400, 4001,
              "email must not contain NUL characters");
  // 'nul%' would also find an address cut to "nul". This count must run before the registration
  // below, whose accepted address starts with "aaa" as well.
  EXPECT_EQ(db().Value("SELECT count(*) FROM users WHERE email LIKE 'aaa%' OR email LIKE 'long-identity%' "
                       "OR email LIKE 'nul%'"),
            "0");
  // 308 letters and the 12 characters of "@example.com" make exactly 320, the longest address
  // accepted.
  EXPECT_EQ(Call("POST", "/api/v1/users/register", json{{"email", Repeat("a", 308) + "@example.com"}}.dump()).status,
            200);
}

// libpq hands text to the server up to its first NUL: stored, it would be cut there.
TEST_F(InputLimits, ANulInAnyBodyTextIsRefusedNotCut) {
  const std::string nul = std::string("before") + '\0' + "after";
  // `nul` is 12 characters long, below the caps, so the NUL alone explains each refusal. The
  // unchanged footprint shows that no row was written with just "before".
  const std::vector<BodyCase> cases = {
      {"identity label", "PUT", kPreferences, {{"identity_label", nul}}, 400,
       "identity_label must not contain NUL characters"},
      {"product name (a varchar column)", "PUT", kProfiles, {{"product_name", nul}}, 400,
       "product_name must not contain NUL characters"},
      {"strategy label", "POST", kStrategies, {{"strategy_key", "k"}, {"label", nul}}, 400,
       "label must not contain NUL characters"},
      {"monitor brand", "POST", kMonitors, {{"brand_name", nul}}, 400, "brand_name must not contain NUL characters"},
      {"monitor handle", "POST", kMonitors, {{"brand_name", "b"}, {"x_handle", nul}}, 400,
       "x_handle must not contain NUL characters"},
      {"reply content", "POST", kRecord, {{"tweet_id", "nul-content"}, {"content", nul}}, 400,
       "content must not contain NUL characters"},
      {"reply tweet id", "POST", kRecord, {{"tweet_id", nul}, {"content", "c"}}, 400,
       "tweet_id must not contain NUL characters"},
  };
  RunBodyCases(cases, "nul-");
}

TEST_F(InputLimits, DotHandlesWouldNameAnotherPageAndAreRefused) {
  // As a URL path segment "." means the current level and ".." the one above, so neither can name
  // a profile page. The accepted rows show that just these two exact strings are refused, not
  // handles that begin with a dot.
  const std::vector<BodyCase> cases = {
      {"dot", "POST", kMonitors, {{"brand_name", "a"}, {"x_handle", "."}}, 400, R"(x_handle must not be "." or "..")"},
      {"dot dot", "POST", kMonitors, {{"brand_name", "a"}, {"x_handle", ".."}}, 400,
       R"(x_handle must not be "." or "..")"},
      {"three dots is a name", "POST", kMonitors, {{"brand_name", "a"}, {"x_handle", "..."}}, 200, ""},
      {"a dotted name", "POST", kMonitors, {{"brand_name", "a"}, {"x_handle", ".acme"}}, 200, ""},
  };
  RunBodyCases(cases, "dots-");
}

TEST_F(InputLimits, SearchParametersAreCheckedBeforeTheDatabase) {
  const std::string user = ProUser("search@example.com");
  // Both texts contain "polish", but one author is alice. The search for POLISH with handle=alice
  // must therefore find one tweet, which takes a match that ignores case and a filter on the
  // handle.
  db().Sql("INSERT INTO tweets (x_tweet_id, author_handle, content, created_at) VALUES "
           "('s1', 'alice', 'shipping beats polishing', now()), ('s2', 'bob', 'polish first', now())");
  struct Case {
    const char* name;
    std::string query;
    int status;
    std::string message;  // for 400; for 200 the number of tweets found
  };
  // Queries are written already escaped. 256 times %C3%A9 is 512 bytes once decoded, yet passes as
  // 256 characters. %FF cannot occur in UTF-8, and a lone %C3 opens a two-byte sequence that never
  // ends.
  const std::vector<Case> cases = {
      {"a NUL would cut the pattern to match everything", "keyword=zzz%00", 400,
       "keyword must not contain NUL characters"},
      {"invalid UTF-8", "keyword=%FF%FE", 400, "keyword must be valid UTF-8"},
      {"keyword over its cap", "keyword=" + Repeat("%C3%A9", 257), 400, "keyword must be at most 256 characters"},
      {"keyword at its cap", "keyword=" + Repeat("%C3%A9", 256), 200, "0"},
      {"handle over its cap", "handle=" + Repeat("h", 256), 400, "handle must be at most 255 characters"},
      {"handle with a NUL", "handle=alice%00", 400, "handle must not contain NUL characters"},
      {"handle with invalid UTF-8", "handle=%C3", 400, "handle must be valid UTF-8"},
      {"an ordinary search", "keyword=POLISH&handle=alice", 200, "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse r = Call("GET", "/api/v1/tweets/search?" + c.query, {}, user);
    if (c.status == 200) {
      // ASSERT, because size() on an error object would count its fields instead of tweets.
      ASSERT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(std::to_string(json::parse(r.body).size()), c.message);
    } else {
      ExpectError(r, 400, 4001, c.message);
    }
  }
}

TEST_F(InputLimits, AnEscapedNulInThePathIsABadRequestAndDeletesNothing) {
  const std::string user = ProUser("path-nul@example.com");
  HttpResponse s = Call("POST", kStrategies, R"({"strategy_key":"keep","label":"Keep"})", user);
  ASSERT_EQ(s.status, 200) << s.body;
  HttpResponse m = Call("POST", kMonitors, R"({"brand_name":"Keep"})", user);
  ASSERT_EQ(m.status, 200) << m.body;
  const std::string strategy = json::parse(s.body)["data"]["id"];
  const std::string monitor = json::parse(m.body)["data"]["id"];
  // Both ids exist and belong to the caller, so a path cut at the NUL would name a real row and
  // delete it.
  EXPECT_EQ(Call("DELETE", std::string(kStrategies) + "/" + strategy + "%00junk", {}, user).status, 400);
  EXPECT_EQ(Call("DELETE", std::string(kMonitors) + "/" + monitor + "%00", {}, user).status, 400);
  // The first six characters are the first three counts: no profile, one strategy, one monitor.
  // The rest is left out because it includes the tweets of the whole database.
  EXPECT_EQ(Footprint(user).substr(0, 6), "0/1/1/");
}

TEST_F(InputLimits, CreatesBeyondThePerUserCapsAnswer409AndStoreNothing) {
  struct Case {
    const char* name;
    const char* path;
    const char* table;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"strategies", kStrategies, "user_custom_strategies", "at most 2 custom strategies per user"},
      {"monitors", kMonitors, "competitor_monitors", "at most 2 competitor monitors per user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string user = ProUser(std::string("cap-") + c.name + "@example.com");
    const std::string other = ProUser(std::string("cap-other-") + c.name + "@example.com");
    auto create = [&c](const std::string& as, const std::string& key) {
      // One body serves both routes: it carries the fields of a strategy and the brand name of a
      // monitor.
      return Call("POST", c.path, json{{"strategy_key", key}, {"label", key}, {"brand_name", key}}.dump(), as);
    };
    auto held = [&c](const std::string& as) {
      return db().Value(std::string("SELECT count(*) FROM ") + c.table + " WHERE user_id = '" + as + "'");
    };
    HttpResponse first = create(user, "one");
    ASSERT_EQ(first.status, 200) << first.body;
    ASSERT_EQ(create(user, "two").status, 200);
    // The third create is refused with its own code, and the count below confirms that the two
    // earlier rows are what remains.
    ExpectError(create(user, "three"), 409, 4090, c.message);
    EXPECT_EQ(held(user), "2");
    // The cap is each user's own.
    EXPECT_EQ(create(other, "one").status, 200);
    // A delete makes room again.
    const std::string id = json::parse(first.body)["data"]["id"];
    ASSERT_EQ(Call("DELETE", std::string(c.path) + "/" + id, {}, user).status, 200);
    // The key refused above is accepted once a row is gone: two held, one deleted, one created,
    // two again.
    EXPECT_EQ(create(user, "three").status, 200);
    EXPECT_EQ(held(user), "2");
  }
}

}  // namespace
