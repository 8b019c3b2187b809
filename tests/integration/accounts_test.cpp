// The account routes through the built server: the 401 and 429 answers in front of the protected
// routes, every account route end to end, and outside text reaching the database only as data.
// One server and one database serve the whole suite; each test works with users of its own.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <nlohmann/json.hpp>

#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/test_db.hpp"
#include "support/token.hpp"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using testsupport::HttpClient;
using testsupport::HttpResponse;
using testsupport::ServerProcess;

// The server receives the same value as JWT_SECRET, so tokens signed with it verify.
constexpr std::string_view kSecret = "accounts-integration-secret";

// The second argument lets a test sign with a secret the server does not hold.
std::string SignToken(std::string_view claims, std::string_view secret = kSecret) {
  return testsupport::SignToken(claims, secret);
}

// The token carries no expiry. Building the claims through json escapes quotes in the id, so even
// SQL text stays one string value.
std::string TokenFor(std::string_view user_id) { return SignToken(json{{"sub", user_id}}.dump()); }

using HeaderList = std::vector<std::pair<std::string, std::string>>;

HeaderList Bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

// The static members hold one server and one database for the suite, so state left by one test is
// visible to the next. Tests stay apart by registering their own e-mail addresses, which also
// gives each caller an allowance of its own.
class AccountsTest : public ::testing::Test {
 protected:
  // The database and the port come first because the server reads both from its environment when
  // it starts.
  static void SetUpTestSuite() {
    db_ = std::make_unique<testing::TestDb>();
    port_ = testsupport::FreePort();
    // The workers must never reach a real Nitter instance: point them at a closed local port.
    server_ = std::make_unique<ServerProcess>(ServerProcess::Options{
        .env = {{"DATABASE_URL", db_->url()},
                {"SERVER_PORT", std::to_string(port_)},
                {"JWT_SECRET", std::string(kSecret)},
                {"NITTER_BASE_URL", "http://127.0.0.1:" + std::to_string(testsupport::FreePort())}}});
    // The outcome is only stored here; SetUp asserts it, so each test stops with the server's
    // stderr instead of calling a port nobody serves.
    serving_ = server_->WaitUntilServing(port_);
  }

  static void TearDownTestSuite() {
    // The server goes before the database it was started on.
    server_.reset();
    db_.reset();
  }

  void SetUp() override { ASSERT_TRUE(serving_) << server_->Stderr(); }

  static testing::TestDb& db() { return *db_; }
  static ServerProcess& server() { return *server_; }

  // Opens a new client for each call. A transport failure is recorded here and answered with an
  // empty response, so the caller's own checks run on and fail too instead of dereferencing
  // nothing.
  static HttpResponse Call(std::string_view method, std::string_view target, const HeaderList& headers = {},
                           std::string_view body = {}) {
    HttpClient client(port_);
    auto response = client.Request(method, target, headers, body);
    EXPECT_TRUE(response) << method << " " << target << ": " << client.error();
    return response.value_or(HttpResponse{});
  }

  // Passes no Content-Type, even with a body; the routes called this way take their JSON without
  // it.
  static HttpResponse CallAs(const std::string& user_id, std::string_view method, std::string_view target,
                             std::string_view body = {}) {
    return Call(method, target, Bearer(TokenFor(user_id)), body);
  }

  // Registers a user through the public route and returns the answer's data.
  static ordered_json Register(const std::string& email, const std::string& identity = "") {
    HttpResponse r = Call("POST", "/api/v1/users/register", {{"Content-Type", "application/json"}},
                          json{{"email", email}, {"identity", identity}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return Data(r);
  }

  // The values are joined into the statement unescaped, so pass only literals and ids the server
  // returned. Tests add the row before the user's first request with a token, since the allowance
  // is chosen from it.
  static void Subscribe(const std::string& user_id, std::string_view status, std::string_view tier) {
    db().Sql("INSERT INTO subscriptions (user_id, status, tier) VALUES ('" + user_id + "', '" +
             std::string(status) + "', '" + std::string(tier) + "')");
  }

  // The payload of a success envelope; records a failure for any other answer.
  static ordered_json Data(const HttpResponse& r) {
    // Envelope gives back an object even for a broken body, which keeps the value() calls below
    // from throwing on another JSON type.
    ordered_json body = Envelope(r);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(body.value("code", 0), 200) << r.body;
    EXPECT_EQ(body.value("message", ""), "success") << r.body;
    return body.contains("data") ? body["data"] : ordered_json();
  }

  // The HTTP status and the code in the body are separate numbers, such as 404 with 4004. The data
  // key has to be present and null; leaving it out fails.
  static void ExpectError(const HttpResponse& r, int status, int code, std::string_view message) {
    ordered_json body = Envelope(r);
    EXPECT_EQ(r.status, status) << r.body;
    EXPECT_EQ(body.value("code", 0), code) << r.body;
    EXPECT_EQ(body.value("message", ""), message) << r.body;
    EXPECT_TRUE(body.contains("data") && body["data"].is_null()) << r.body;
  }

  // An envelope: JSON, one line feed at the end, keys code, message, data in that order.
  static ordered_json Envelope(const HttpResponse& r) {
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_TRUE(!r.body.empty() && r.body.back() == '\n') << r.body;
    // With exceptions off, text that is not JSON yields a discarded value, which is no object and
    // so fails the next check instead of ending the test by a throw.
    ordered_json body = ordered_json::parse(r.body, nullptr, /*allow_exceptions=*/false);
    EXPECT_TRUE(body.is_object()) << r.body;
    if (!body.is_object()) return ordered_json::object();
    // The order can be checked only because ordered_json keeps keys as they were sent; plain json
    // would sort them to code, data, message.
    std::vector<std::string> keys;
    for (const auto& item : body.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"code", "message", "data"})) << r.body;
    return body;
  }

  static inline std::unique_ptr<testing::TestDb> db_;
  static inline std::unique_ptr<ServerProcess> server_;
  static inline int port_ = 0;
  static inline bool serving_ = false;
};

// Gives the keys in the order of the answer, so comparing them checks both the set of fields and
// their order.
std::vector<std::string> Keys(const ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// Each case sends a request that differs only in its Authorization header. The answer, the log,
// the table and finally the caller's allowance are then checked, so a refusal that came after some
// work had been done would show.
TEST_F(AccountsTest, RefusesMissingMalformedAndUnverifiableTokensBeforeAnyHandler) {
  const std::string caller = Register("auth-refusals@example.com")["id"];
  struct Case {
    const char* name;
    // nullopt sends no header at all, while an empty string sends the header without a value; both
    // get the same answer.
    std::optional<std::string> authorization;
    std::string body;  // without the line feed
  };
  // These refusals are compared byte for byte, so the space after the comma counts. They are plain
  // text with code and message only, not the envelope that the handlers send.
  const std::vector<Case> cases = {
      {"no header", std::nullopt, R"({"code":401, "message":"Unauthorized: missing token"})"},
      {"empty header", "", R"({"code":401, "message":"Unauthorized: missing token"})"},
      {"lower-case scheme", "bearer " + TokenFor(caller),
       R"({"code":401, "message":"Unauthorized: invalid token format"})"},
      {"signed with another secret", "Bearer " + SignToken(json{{"sub", caller}}.dump(), "other-secret"),
       R"({"code":401, "message":"Unauthorized: invalid or expired token"})"},
      {"expired", "Bearer " + SignToken(json{{"sub", caller}, {"exp", 1}}.dump()),
       R"({"code":401, "message":"Unauthorized: invalid or expired token"})"},
      {"no user id", "Bearer " + SignToken(R"({"name":"nobody"})"),
       R"({"code":401, "message":"Unauthorized: user ID not found in token"})"},
  };
  // A strategy create that would succeed for this caller with a good token.
  const std::string strategy = R"({"strategy_key":"refused","label":"Refused"})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeaderList headers = {{"Content-Type", "application/json"}};
    if (c.authorization) headers.emplace_back("Authorization", *c.authorization);
    HttpResponse r = Call("POST", "/api/v1/users/me/strategies", headers, strategy);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.body, c.body + "\n");
    // The log counts the line feed as well: the missing-token body has 53 characters, so its line
    // reads 401 54B.
    EXPECT_TRUE(server().WaitForStdout(" - 401 " + std::to_string(c.body.size() + 1) + "B in "));
  }
  // Looks at the table itself, because a handler that ran and was then answered with 401 would
  // have left a row.
  EXPECT_EQ(db().Value("SELECT count(*) FROM user_custom_strategies WHERE strategy_key = 'refused'"), "0");

  // Refused requests took no token from the caller's bucket: all ten of a free day remain.
  for (int i = 0; i < 10; ++i) {
    // Three of the refused tokens name this caller. Had those requests been counted, seven would
    // remain and the eighth request here would get 429.
    EXPECT_EQ(CallAs(caller, "GET", "/api/v1/users/me").status, 200) << "request " << i + 1;
  }
}

// The paid allowance needs both a status of active and the tier in its exact spelling: pro in
// lower case and a cancelled Pro are held to ten requests like a user without a subscription.
TEST_F(AccountsTest, TierFromTheActiveSubscriptionSetsTheAllowance) {
  struct Case {
    const char* name;
    std::optional<std::pair<const char*, const char*>> subscription;  // status, tier
    bool limited;  // ten requests, then 429
  };
  const std::vector<Case> cases = {
      {"no subscription", std::nullopt, true},
      {"lower-case pro", std::pair{"active", "pro"}, true},
      {"cancelled Pro", std::pair{"cancelled", "Pro"}, true},
      {"active Pro", std::pair{"active", "Pro"}, false},
      {"active Premium", std::pair{"active", "Premium"}, false},
  };
  const std::string quota = R"({"code":429, "message":"Too Many Requests: Daily quota or rate limit exceeded"})";
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new user for each case starts with an unused allowance; the running number keeps the
    // addresses distinct.
    const std::string user = Register("tier-" + std::to_string(n++) + "@example.com")["id"];
    if (c.subscription) Subscribe(user, c.subscription->first, c.subscription->second);
    HttpClient client(port_);
    const HeaderList auth = Bearer(TokenFor(user));
    // Ten successes use up the free allowance exactly. Fifteen are enough to show that a caller is
    // not on it, without measuring where the paid limit lies.
    const int allowed = c.limited ? 10 : 15;
    for (int i = 0; i < allowed; ++i) {
      auto r = client.Request("GET", "/api/v1/users/me", auth);
      ASSERT_TRUE(r) << client.error();
      EXPECT_EQ(r->status, 200) << "request " << i + 1 << ": " << r->body;
    }
    if (!c.limited) continue;
    // The eleventh request, sent straight after the ten that were allowed.
    auto refused = client.Request("GET", "/api/v1/users/me", auth);
    ASSERT_TRUE(refused) << client.error();
    EXPECT_EQ(refused->status, 429);
    EXPECT_EQ(refused->Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(refused->body, quota + "\n");
    // Ties the body to the log line awaited below: 79 characters and the line feed make 80B.
    EXPECT_EQ(quota.size(), 79u);
  }
  EXPECT_TRUE(server().WaitForStdout(" - 429 80B in "));
}

// A Pro caller whose first request is abandoned while its tier query waits keeps the Pro allowance:
// the query that the departure cancelled does not make the caller's bucket a free one.
TEST_F(AccountsTest, AProUserKeepsTheAllowanceAfterAnAbandonedFirstRequest) {
  const std::string user = Register("abandoned-first@example.com")["id"];
  // Must come before the lock is taken, since the insert would wait behind it too.
  Subscribe(user, "active", "Pro");
  {
    // The tier query waits behind this lock until the client has gone.
    std::unique_ptr<PGconn, decltype(&PQfinish)> locker(PQconnectdb(db().url().c_str()), PQfinish);
    ASSERT_EQ(PQstatus(locker.get()), CONNECTION_OK);
    // ACCESS EXCLUSIVE is the table lock that blocks even a plain SELECT. The transaction is left
    // open because the lock lasts until it ends.
    PQclear(PQexec(locker.get(), "BEGIN; LOCK TABLE subscriptions IN ACCESS EXCLUSIVE MODE"));
    HttpClient client(port_);
    // Sent raw so that the test does not wait for an answer, which cannot come while the tier
    // query is blocked.
    ASSERT_TRUE(client.SendRaw("GET /api/v1/users/me HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " +
                               TokenFor(user) + "\r\n\r\n"));
    // Polls until the server's tier query is seen waiting for a lock; closing earlier could
    // abandon the request before that query had begun. The pattern is anchored at the start of the
    // text, so the polling statement does not match itself.
    for (;;) {
      auto waiting = testing::QueryValue(db().url(),
                                         "SELECT count(*) > 0 FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
                                         "AND query LIKE 'SELECT tier FROM subscriptions%'");
      ASSERT_TRUE(waiting.ok()) << waiting.error().message();
      if (waiting.value() == "t") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The client's own port identifies this request in the server log. It has to be read before
    // Close, while the descriptor is still open.
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ASSERT_EQ(::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&local), &len), 0);
    client.Close();
    // The request is over once its log line is written.
    EXPECT_TRUE(server().WaitForStdout("from 127.0.0.1:" + std::to_string(ntohs(local.sin_port)) + " - "));
    // The lock is released only after the request has been logged as finished. Released earlier,
    // the query could still succeed and the test would no longer cover a cancelled one.
    PQclear(PQexec(locker.get(), "ROLLBACK"));
  }
  // A caller put on the free allowance by the abandoned request would be refused by the eleventh
  // request at the latest.
  HttpClient client(port_);
  for (int i = 0; i < 15; ++i) {
    auto r = client.Request("GET", "/api/v1/users/me", Bearer(TokenFor(user)));
    ASSERT_TRUE(r) << client.error();
    EXPECT_EQ(r->status, 200) << "request " << i + 1 << ": " << r->body;
  }
}

// Walks one user through the account routes in sequence. Later steps rely on earlier ones: ids
// come from the create answers, and the empty lists at the end of each round rely on the deletes.
TEST_F(AccountsTest, EveryAccountRouteEndToEnd) {
  // Register: public, answers the new user without password_hash.
  const ordered_json user = Register("end-to-end@example.com", "Indie hacker");
  // Comparing the whole key list also proves that password_hash is absent, which single field
  // checks would not.
  EXPECT_EQ(Keys(user), (std::vector<std::string>{"id", "email", "subscription_tier", "identity_label",
                                                  "language_preference", "created_at", "updated_at"}));
  EXPECT_EQ(user["email"], "end-to-end@example.com");
  EXPECT_EQ(user["identity_label"], "Indie hacker");
  EXPECT_EQ(user["subscription_tier"], "Free");
  EXPECT_EQ(user["language_preference"], "auto");
  EXPECT_EQ(user["created_at"], user["updated_at"]);
  const std::string id = user["id"];
  // 36 is the length of a UUID in text form, hyphens included. Every later step uses the id, so a
  // wrong one stops the test.
  ASSERT_EQ(id.size(), 36u);
  Subscribe(id, "active", "Pro");  // more than the ten requests of a free day follow

  // Equal to the registration answer although a Pro subscription now exists, so subscription_tier
  // still reads Free: the profile does not reflect the subscriptions table.
  EXPECT_EQ(Data(CallAs(id, "GET", "/api/v1/users/me")), user);

  // Only one field is sent; the checks below show that identity_label, left out of the body, keeps
  // its value.
  ordered_json prefs = Data(CallAs(id, "PUT", "/api/v1/users/me/preferences", R"({"language_preference":"de"})"));
  EXPECT_EQ(prefs["id"], id);
  EXPECT_EQ(prefs["language_preference"], "de");
  EXPECT_EQ(prefs["identity_label"], "Indie hacker");
  EXPECT_EQ(prefs["created_at"], user["created_at"]);
  EXPECT_EQ(db().Value("SELECT language_preference FROM users WHERE id = '" + id + "'"), "de");

  // Product profile: none yet, then created for the caller whatever user_id the body names.
  ExpectError(CallAs(id, "GET", "/api/v1/users/me/product_profiles"), 404, 4004, "Product profile not found");
  // The body tries to set two things it does not control: is_active comes back true although false
  // was sent, and user_id is the caller's, not the one named.
  ordered_json profile = Data(CallAs(
      id, "PUT", "/api/v1/users/me/product_profiles",
      R"({"product_name":"Acme","key_features":"[\"fast\", \"cheap\"]","is_active":false,)"
      R"("user_id":"00000000-0000-0000-0000-000000000001"})"));
  EXPECT_EQ(profile["user_id"], id);
  EXPECT_EQ(profile["product_name"], "Acme");
  // The list fields travel as strings that contain JSON text, so the space after the comma
  // survives; those left out come back as the string [].
  EXPECT_EQ(profile["key_features"], R"(["fast", "cheap"])");
  EXPECT_EQ(profile["competitors"], "[]");
  EXPECT_EQ(profile["relevance_keywords"], "[]");
  EXPECT_EQ(profile["is_active"], true);
  EXPECT_EQ(profile["id"].get<std::string>().size(), 36u);
  ordered_json stored_profile = Data(CallAs(id, "GET", "/api/v1/users/me/product_profiles"));
  EXPECT_EQ(stored_profile["id"], profile["id"]);
  EXPECT_EQ(stored_profile["key_features"], R"(["fast", "cheap"])");

  // Strategies: create, list, delete, list again.
  ordered_json strategy = Data(CallAs(id, "POST", "/api/v1/users/me/strategies",
                                      R"({"strategy_key":"bold","label":"Bold","icon":"B","sort_order":2})"));
  EXPECT_EQ(strategy["user_id"], id);
  EXPECT_EQ(strategy["strategy_key"], "bold");
  EXPECT_EQ(strategy["few_shot_examples"], "[]");
  EXPECT_EQ(strategy["is_active"], true);
  EXPECT_EQ(strategy["sort_order"], 2);
  const std::string strategy_id = strategy["id"];
  ordered_json strategies = Data(CallAs(id, "GET", "/api/v1/users/me/strategies"));
  ASSERT_TRUE(strategies.is_array());
  ASSERT_EQ(strategies.size(), 1u);
  // Compares the whole object, so the stored row must read back just as the create answer showed
  // it, defaults included.
  EXPECT_EQ(strategies[0], strategy);
  // The extra parentheses keep the macro from splitting its argument at the comma inside the
  // braces.
  EXPECT_EQ(Data(CallAs(id, "DELETE", "/api/v1/users/me/strategies/" + strategy_id)),
            (ordered_json{{"status", "deleted"}}));
  // With nothing left the data is an empty array, not null, so clients can iterate over it without
  // a check.
  EXPECT_EQ(Data(CallAs(id, "GET", "/api/v1/users/me/strategies")), ordered_json::array());

  // Monitors: the same round.
  ordered_json monitor =
      Data(CallAs(id, "POST", "/api/v1/monitors/competitors", R"({"brand_name":"Rival","x_handle":"@rival"})"));
  EXPECT_EQ(Keys(monitor), (std::vector<std::string>{"id", "user_id", "brand_name", "x_handle", "is_active",
                                                     "created_at"}));
  EXPECT_EQ(monitor["user_id"], id);
  EXPECT_EQ(monitor["x_handle"], "@rival");
  EXPECT_EQ(monitor["is_active"], true);
  const std::string monitor_id = monitor["id"];
  ordered_json monitors = Data(CallAs(id, "GET", "/api/v1/monitors/competitors"));
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(monitors[0], monitor);
  EXPECT_EQ(Data(CallAs(id, "DELETE", "/api/v1/monitors/competitors/" + monitor_id)),
            (ordered_json{{"status", "deleted"}}));
  EXPECT_EQ(Data(CallAs(id, "GET", "/api/v1/monitors/competitors")), ordered_json::array());
  // Counts the rows directly, because an empty list alone could also come from a row that was
  // merely marked inactive.
  EXPECT_EQ(db().Value("SELECT count(*) FROM competitor_monitors WHERE user_id = '" + id + "'"), "0");
}

// A good signature is enough to get past the token check, whether or not the user exists. What
// happens next depends on the route: reading gives 404, updating gives 500.
TEST_F(AccountsTest, CallerWithoutAUserRowGetsNotFoundAndUpdateFailure) {
  const std::string ghost = "6f1c1a4e-0d5b-4b8e-9a51-3f7c2f0e9b11";
  ExpectError(CallAs(ghost, "GET", "/api/v1/users/me"), 404, 4004, "User not found");
  ExpectError(CallAs(ghost, "PUT", "/api/v1/users/me/preferences", R"({"identity_label":"x"})"), 500, 5001,
              "Failed to update preferences");
  // Here the id is not even a UUID. This 401 comes from the handler as an envelope with code 4010,
  // unlike the plain text refusals of the token check.
  ExpectError(CallAs("not-a-uuid", "POST", "/api/v1/users/me/strategies", R"({"strategy_key":"k","label":"L"})"),
              401, 4010, "Invalid user ID");
}

// Sends text that would change a statement if it were joined into one, through bodies, the path
// and the token. Each time the value must come back unchanged or the request must fail, with the
// rows still in place.
TEST_F(AccountsTest, StoresSqlTextFromBodiesVerbatimAndNeverRunsIt) {
  const std::string email = "robert'); DROP TABLE users; --@example.com";
  const std::string identity = R"(x' OR '1'='1"; SELECT pg_sleep(10); --)";
  const ordered_json user = Register(email, identity);
  EXPECT_EQ(user["email"], email);
  EXPECT_EQ(user["identity_label"], identity);
  const std::string id = user["id"];
  EXPECT_EQ(db().Value("SELECT identity_label FROM users WHERE id = '" + id + "'"), identity);
  // The quote is doubled for the SQL literal; the value searched for holds a single one.
  EXPECT_EQ(db().Value("SELECT count(*) FROM users WHERE email = 'robert''); DROP TABLE users; --@example.com'"), "1");

  const std::string label = "'; DELETE FROM user_custom_strategies; --";
  ordered_json strategy = Data(CallAs(id, "POST", "/api/v1/users/me/strategies",
                                      json{{"strategy_key", "k' OR 1=1 --"}, {"label", label}}.dump()));
  EXPECT_EQ(strategy["label"], label);
  EXPECT_EQ(strategy["strategy_key"], "k' OR 1=1 --");

  // An id in the path is a value too: text that is no UUID fails the statement and deletes nothing.
  ExpectError(CallAs(id, "DELETE", "/api/v1/users/me/strategies/1'OR'1'='1"), 500, 5001, "Failed to delete strategy");
  // One row left proves that neither the label's DELETE nor the condition in the path was
  // executed.
  ordered_json strategies = Data(CallAs(id, "GET", "/api/v1/users/me/strategies"));
  ASSERT_EQ(strategies.size(), 1u);
  EXPECT_EQ(strategies[0]["label"], label);

  // So is the caller id from the token.
  ExpectError(CallAs("' OR '1'='1", "GET", "/api/v1/users/me"), 404, 4004, "User not found");
  // The users table still exists and still holds this user after the texts aimed at it.
  EXPECT_EQ(db().Value("SELECT count(*) FROM users WHERE id = '" + id + "'"), "1");
}

// Requests on both socket threads compete for a single database connection: their statements wait
// in the pool's queue, suspended, and the connection passes between the threads' event loops.
TEST(AccountsOneConnection, ConcurrentRequestsOnBothSocketThreadsShareIt) {
  testing::TestDb db;
  const int port = testsupport::FreePort();
  // Needs a server of its own because the connection limit and the thread count are set through
  // the environment at start.
  ServerProcess server(ServerProcess::Options{
      .env = {{"DATABASE_URL", db.url()},
              {"SERVER_PORT", std::to_string(port)},
              {"JWT_SECRET", std::string(kSecret)},
              {"DB_MAX_CONNS", "1"},
              {"IO_THREADS", "2"},
              {"NITTER_BASE_URL", "http://127.0.0.1:" + std::to_string(testsupport::FreePort())}}});
  ASSERT_TRUE(server.WaitUntilServing(port)) << server.Stderr();

  constexpr int kClients = 8;
  constexpr int kRequests = 8;  // within the Free tier's burst of 10
  std::vector<std::string> ids;
  for (int i = 0; i < kClients; ++i) {
    HttpClient client(port);
    auto r = client.Request("POST", "/api/v1/users/register", {{"Content-Type", "application/json"}},
                            json{{"email", "pool" + std::to_string(i) + "@example.com"}}.dump());
    ASSERT_TRUE(r && r->status == 200) << client.error() << (r ? r->body : "");
    ids.push_back(json::parse(r->body)["data"]["id"]);
  }
  // One slot for each client, sized before the threads start, so each thread writes only its own
  // element and no lock is needed.
  std::vector<int> answered(kClients, 0);
  std::vector<std::thread> clients;
  clients.reserve(kClients);
  for (int i = 0; i < kClients; ++i) {
    // i is copied because the loop changes it while threads run; the rest is captured by reference
    // and outlives them, as they are joined below.
    clients.emplace_back([&, i] {
      HttpClient client(port);  // one keep-alive connection each, spread over the socket threads
      for (int j = 0; j < kRequests; ++j) {
        auto r = client.Request("GET", "/api/v1/users/me", Bearer(TokenFor(ids[i])));
        // Comparing the id catches an answer delivered to the wrong request, which a status of 200
        // alone would hide.
        if (r && r->status == 200 && json::parse(r->body)["data"]["id"] == ids[i]) ++answered[i];
      }
    });
  }
  for (auto& t : clients) t.join();
  // Every client must have all 8 answers, 64 in total; a request stuck in the queue or lost would
  // leave a slot short.
  EXPECT_EQ(answered, std::vector<int>(kClients, kRequests));
}

}  // namespace
