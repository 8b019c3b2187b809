/*
 * Runs the settings parser on small maps of variables instead of the real environment, so a case
 * depends on nothing but the entries it lists. One helper turns a map into the lookup function
 * that the parser calls, and the tests then compare the resulting fields and the list of warnings.
 * Most refused values are checked from both sides: the field keeps its default, and exactly one
 * warning gives the exact text the operator will see. Changing the wording of a warning or a
 * default therefore means changing the expectations here too. The tests share no state and can run
 * in any order.
 */
#include "cmd/server/config.hpp"

#include <map>
#include <string>

#include <gtest/gtest.h>

namespace app {
namespace {

using namespace std::chrono_literals;

// Builds a Config from a map through the same entry point that takes any lookup. The lambda holds
// the map by reference, which is enough because Read returns a finished Config that has no field
// for the lookup; a map written inline in the call lives until that call is over.
Config ReadFrom(const std::map<std::string, std::string>& env) {
  return Config::Read([&env](const char* name) {
    auto it = env.find(name);
    // A missing name becomes an empty string, which is how the lookup contract expresses unset, so
    // a test can leave a variable out or map it to "" with the same meaning.
    return it == env.end() ? std::string() : it->second;
  });
}

TEST(Config, NothingSetGivesTheDefaults) {
  Config c = ReadFrom({});
  EXPECT_EQ(c.database_url, "");
  // With DATABASE_URL unset as well, the fallback for the direct address has nothing to copy and
  // stays empty.
  EXPECT_EQ(c.database_direct_url, "");
  EXPECT_EQ(c.database_read_url, "");
  EXPECT_EQ(c.db_max_connections, 16);
  EXPECT_TRUE(c.prepared_statements);
  EXPECT_EQ(c.db_statement_timeout, 10s);
  EXPECT_EQ(c.migrations_dir, "migrations");
  EXPECT_EQ(c.nitter_base_url, "https://nitter.net");
  EXPECT_EQ(c.monitor_interval, 15min);
  EXPECT_EQ(c.performance_interval, 30min);
  EXPECT_EQ(c.cors_origins, "*");
  EXPECT_EQ(c.rate_limit_store, middleware::RateLimitStore::kMemory);
  EXPECT_EQ(c.server_port, "8080");
  EXPECT_EQ(c.io_threads, 0);
  EXPECT_EQ(c.header_timeout, 60s);
  EXPECT_EQ(c.idle_timeout, 120s);
  EXPECT_EQ(c.body_timeout, 60s);
  EXPECT_EQ(c.write_timeout, 60s);
  EXPECT_EQ(c.register_limit_per_minute, 60);
  EXPECT_EQ(c.trusted_proxies, "");
  EXPECT_EQ(c.metrics_port, "");
  EXPECT_EQ(c.metrics_addr, "127.0.0.1");
  // A missing DATABASE_URL adds no warning here; main checks for the empty value itself and ends
  // the start-up.
  EXPECT_TRUE(c.warnings.empty());
}

// The values differ from the defaults, so a variable that was not read would show up as a failed
// comparison. DATABASE_DIRECT_URL also differs from DATABASE_URL, which tells a value that was
// read from one that was copied.
TEST(Config, EverySettingIsRead) {
  Config c = ReadFrom({{"LOG_FILE_PATH", "/var/log/app.log"},
                       {"DATABASE_URL", "postgres://pooler/app"},
                       {"DATABASE_DIRECT_URL", "postgres://db/app"},
                       {"DATABASE_READ_URL", "postgres://standby/app"},
                       {"DB_MAX_CONNS", "4"},
                       {"DB_PREPARED_STATEMENTS", "off"},
                       {"DB_STATEMENT_TIMEOUT", "0"},
                       {"MIGRATIONS_DIR", "/usr/share/app/migrations"},
                       {"NITTER_BASE_URL", "http://a.example//,http://b.example/"},
                       {"MONITOR_INTERVAL", "90s"},
                       {"PERFORMANCE_INTERVAL", "1h"},
                       {"CORS_ORIGINS", "https://app.example"},
                       {"RATE_LIMIT_STORE", "postgres"},
                       {"SERVER_PORT", "9000"},
                       {"IO_THREADS", "3"},
                       {"HEADER_TIMEOUT", "0"},
                       {"IDLE_TIMEOUT", "5s"},
                       {"BODY_TIMEOUT", "0"},
                       {"WRITE_TIMEOUT", "1500ms"},
                       {"REGISTER_LIMIT_PER_MINUTE", "0"},
                       {"TRUSTED_PROXIES", "127.0.0.1, 10.0.0.0/8,::1"},
                       {"METRICS_PORT", "9100"},
                       {"METRICS_ADDR", "::1"}});
  EXPECT_EQ(c.log_file_path, "/var/log/app.log");
  EXPECT_EQ(c.database_url, "postgres://pooler/app");
  EXPECT_EQ(c.database_direct_url, "postgres://db/app");
  EXPECT_EQ(c.database_read_url, "postgres://standby/app");
  EXPECT_EQ(c.db_max_connections, 4);
  EXPECT_FALSE(c.prepared_statements);
  // A bare 0, without a unit, is accepted for a timeout and means no limit, so it must not be
  // reported as invalid. The worker intervals differ: a zero PERFORMANCE_INTERVAL is refused in a
  // later test.
  EXPECT_EQ(c.db_statement_timeout, 0s);
  EXPECT_EQ(c.migrations_dir, "/usr/share/app/migrations");
  EXPECT_EQ(c.nitter_base_url, "http://a.example//,http://b.example");  // only the end is trimmed
  EXPECT_EQ(c.monitor_interval, 90s);
  EXPECT_EQ(c.performance_interval, 1h);
  EXPECT_EQ(c.cors_origins, "https://app.example");
  EXPECT_EQ(c.rate_limit_store, middleware::RateLimitStore::kPostgres);
  EXPECT_EQ(c.server_port, "9000");
  // Three threads pass on any machine: the cap is four per core and at least one core is counted,
  // so the cap is never below 4.
  EXPECT_EQ(c.io_threads, 3);
  EXPECT_EQ(c.header_timeout, 0s);
  EXPECT_EQ(c.idle_timeout, 5s);
  EXPECT_EQ(c.body_timeout, 0s);
  EXPECT_EQ(c.write_timeout, 1500ms);
  EXPECT_EQ(c.register_limit_per_minute, 0);
  // The list is kept as the operator wrote it, space included. It is checked while the settings
  // are read, but main parses the text again to build the proxy list.
  EXPECT_EQ(c.trusted_proxies, "127.0.0.1, 10.0.0.0/8,::1");
  EXPECT_EQ(c.metrics_port, "9100");
  EXPECT_EQ(c.metrics_addr, "::1");
  // METRICS_PORT is set here, so the loopback check applies; the address ::1 passes it and adds no
  // warning.
  EXPECT_TRUE(c.warnings.empty());
}

TEST(Config, CollectorSourceSettings) {
  Config defaults = ReadFrom({});
  EXPECT_FALSE(defaults.x_source);
  EXPECT_EQ(defaults.x_api_base_url, "https://api.x.com/2");
  EXPECT_EQ(defaults.x_max_reads_per_cycle, 100);

  Config x = ReadFrom({{"COLLECTOR_SOURCE", "x"},
                       {"X_BEARER_TOKEN", "AAAA"},
                       {"X_API_BASE_URL", "http://127.0.0.1:9/2//"},
                       {"X_MAX_READS_PER_CYCLE", "250"}});
  EXPECT_TRUE(x.x_source);
  EXPECT_EQ(x.x_bearer_token, "AAAA");
  // Both trailing slashes go, not just one: "/2//" becomes "/2".
  EXPECT_EQ(x.x_api_base_url, "http://127.0.0.1:9/2");
  EXPECT_EQ(x.x_max_reads_per_cycle, 250);
  EXPECT_TRUE(x.warnings.empty());

  struct Case {
    std::map<std::string, std::string> env;
    const char* warning;
  };
  // Choosing x without a token falls back to nitter instead of stopping the server, and its
  // warning names the missing variable rather than calling the value invalid.
  const Case cases[] = {
      {{{"COLLECTOR_SOURCE", "x"}}, "COLLECTOR_SOURCE x needs X_BEARER_TOKEN, using nitter"},
      {{{"COLLECTOR_SOURCE", "twitter"}}, "Invalid COLLECTOR_SOURCE \"twitter\", using nitter"},
      {{{"X_MAX_READS_PER_CYCLE", "0"}}, "Invalid X_MAX_READS_PER_CYCLE \"0\", using 100"},
  };
  for (const Case& c : cases) {
    Config read = ReadFrom(c.env);
    // ASSERT rather than EXPECT, because the next line indexes the first warning; a failed ASSERT
    // leaves the test before an empty vector is read.
    ASSERT_EQ(read.warnings.size(), 1u) << c.warning;
    EXPECT_EQ(read.warnings[0], c.warning);
    // Both fields are checked for each row: the row that sets one of them wrongly must give its
    // default, and the other was never set.
    EXPECT_FALSE(read.x_source);
    EXPECT_EQ(read.x_max_reads_per_cycle, 100);
  }
}

// Daily token budgets are none unless set to a positive whole number; anything else is refused.
TEST(Config, DailyTokenBudgets) {
  Config none = ReadFrom({});
  EXPECT_FALSE(none.generation_budgets.free);
  EXPECT_FALSE(none.generation_budgets.paid);

  Config both = ReadFrom({{"GENERATION_DAILY_TOKENS_FREE", "20000"}, {"GENERATION_DAILY_TOKENS_PAID", "5000000000"}});
  EXPECT_EQ(both.generation_budgets.free, 20000);
  // 5000000000 is above 4294967295, the largest unsigned 32-bit number, so this fails if the
  // budget is ever narrowed to 32 bits.
  EXPECT_EQ(both.generation_budgets.paid, 5000000000);
  EXPECT_TRUE(both.warnings.empty());

  EXPECT_EQ(ReadFrom({{"GENERATION_DAILY_TOKENS_PAID", "1"}}).generation_budgets.paid, 1);
  // The two budgets are independent: setting the paid one leaves the free one at none.
  EXPECT_FALSE(ReadFrom({{"GENERATION_DAILY_TOKENS_PAID", "1"}}).generation_budgets.free);

  // The whole text must be a number, so a suffix, a fraction or a leading space is refused. The
  // last value exceeds the 64-bit range and must be refused too, not clamped to the maximum or
  // wrapped.
  for (std::string bad : {"0", "-5", "20k", "1.5", " 100", "99999999999999999999"}) {
    SCOPED_TRACE(bad);
    Config read = ReadFrom({{"GENERATION_DAILY_TOKENS_FREE", bad}});
    ASSERT_EQ(read.warnings.size(), 1u);
    EXPECT_EQ(read.warnings[0], "Invalid GENERATION_DAILY_TOKENS_FREE \"" + bad + "\", using none");
    EXPECT_FALSE(read.generation_budgets.free);
  }
}

TEST(Config, TheDirectConnectionDefaultsToTheDatabaseUrl) {
  EXPECT_EQ(ReadFrom({{"DATABASE_URL", "postgres://db/app"}}).database_direct_url, "postgres://db/app");
}

// A value that cannot be used leaves the default in place and says so, once.
TEST(Config, UnusableValuesKeepTheDefaultWithAWarning) {
  struct Case {
    const char* name;
    const char* value;
    const char* warning;
  };
  const Case cases[] = {
      {"DB_MAX_CONNS", "0", "Invalid DB_MAX_CONNS \"0\", using 16"},
      {"DB_MAX_CONNS", "8 conns", "Invalid DB_MAX_CONNS \"8 conns\", using 16"},
      {"IO_THREADS", "-1", "Invalid IO_THREADS \"-1\", using 0"},
      {"DB_PREPARED_STATEMENTS", "yes", "Invalid DB_PREPARED_STATEMENTS \"yes\", using on"},
      {"RATE_LIMIT_STORE", "redis", "Invalid RATE_LIMIT_STORE \"redis\", using memory"},
      {"MONITOR_INTERVAL", "soon", "Invalid MONITOR_INTERVAL \"soon\", using 15m0s"},
      {"PERFORMANCE_INTERVAL", "0s", "Invalid PERFORMANCE_INTERVAL \"0s\", using 30m0s"},
      {"HEADER_TIMEOUT", "-5s", "Invalid HEADER_TIMEOUT \"-5s\", using 1m0s"},
      {"IDLE_TIMEOUT", "2 minutes", "Invalid IDLE_TIMEOUT \"2 minutes\", using 2m0s"},
      {"DB_STATEMENT_TIMEOUT", "-1s", "Invalid DB_STATEMENT_TIMEOUT \"-1s\", using 10s"},
      {"BODY_TIMEOUT", "-1s", "Invalid BODY_TIMEOUT \"-1s\", using 1m0s"},
      {"WRITE_TIMEOUT", "forever", "Invalid WRITE_TIMEOUT \"forever\", using 1m0s"},
      {"REGISTER_LIMIT_PER_MINUTE", "-1", "Invalid REGISTER_LIMIT_PER_MINUTE \"-1\", using 60"},
      {"REGISTER_LIMIT_PER_MINUTE", "ten", "Invalid REGISTER_LIMIT_PER_MINUTE \"ten\", using 60"},
      {"TRUSTED_PROXIES", "127.0.0.1,proxy.local", "Invalid TRUSTED_PROXIES \"127.0.0.1,proxy.local\", using none"},
      {"TRUSTED_PROXIES", "10.0.0.0/33", "Invalid TRUSTED_PROXIES \"10.0.0.0/33\", using none"},
  };
  // Each row sets a single variable, so comparing all these fields with an untouched Config also
  // shows that a refused value does not disturb its neighbours.
  const Config defaults = ReadFrom({});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    Config read = ReadFrom({{c.name, c.value}});
    ASSERT_EQ(read.warnings.size(), 1u);
    EXPECT_EQ(read.warnings[0], c.warning);
    EXPECT_EQ(read.db_max_connections, defaults.db_max_connections);
    EXPECT_EQ(read.io_threads, defaults.io_threads);
    EXPECT_EQ(read.prepared_statements, defaults.prepared_statements);
    EXPECT_EQ(read.rate_limit_store, defaults.rate_limit_store);
    EXPECT_EQ(read.monitor_interval, defaults.monitor_interval);
    EXPECT_EQ(read.performance_interval, defaults.performance_interval);
    EXPECT_EQ(read.header_timeout, defaults.header_timeout);
    EXPECT_EQ(read.idle_timeout, defaults.idle_timeout);
    EXPECT_EQ(read.db_statement_timeout, defaults.db_statement_timeout);
    EXPECT_EQ(read.body_timeout, defaults.body_timeout);
    EXPECT_EQ(read.write_timeout, defaults.write_timeout);
    EXPECT_EQ(read.register_limit_per_minute, defaults.register_limit_per_minute);
    EXPECT_EQ(read.trusted_proxies, defaults.trusted_proxies);
  }
}

// Metrics show the pool, the breakers and the workers: on the network, the operator is told.
TEST(Config, MetricsOffLoopbackAreWarnedOf) {
  struct Case {
    std::string port, addr;
    bool warned;
  };
  const Case cases[] = {
      {"9100", "", false},  // the default, 127.0.0.1
      {"9100", "127.0.0.1", false},
      {"9100", "127.1.2.3", false},
      {"9100", "::1", false},
      {"9100", "::ffff:127.0.0.1", false},
      {"9100", "localhost", false},
      {"9100", "0.0.0.0", true},
      {"9100", "::", true},
      {"9100", "10.0.0.5", true},
      {"9100", "128.0.0.1", true},
      {"9100", "::ffff:10.0.0.1", true},
      {"9100", "metrics.example", true},
      {"", "0.0.0.0", false},  // no metrics listener at all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port + " " + c.addr);
    Config read = ReadFrom({{"METRICS_PORT", c.port}, {"METRICS_ADDR", c.addr}});
    if (!c.warned) {
      // The streamed text is evaluated only when the expectation fails, and then there is at least
      // one warning to index.
      EXPECT_TRUE(read.warnings.empty()) << read.warnings[0];
      continue;
    }
    ASSERT_EQ(read.warnings.size(), 1u);
    EXPECT_EQ(read.warnings[0], "METRICS_ADDR " + c.addr + " is not a loopback address: /metrics is open to the network");
    // Unlike the refused values above, this warning replaces nothing: the address is used as
    // given.
    EXPECT_EQ(read.metrics_addr, c.addr) << "the operator's choice stands";
  }
}

TEST(Config, IoThreadsFarAboveTheCoresAreCapped) {
  // The expected cap is computed from the same core count the parser uses, so the test holds on
  // any machine. With 8 cores the cap is 32: 32 is taken silently, while 33 and 100000 both become
  // 32 with a warning.
  const int cores = Config::UsableCores();
  ASSERT_GE(cores, 1);
  const int cap = 4 * cores;
  EXPECT_EQ(ReadFrom({{"IO_THREADS", std::to_string(cap)}}).io_threads, cap);
  EXPECT_TRUE(ReadFrom({{"IO_THREADS", std::to_string(cap)}}).warnings.empty());
  for (int asked : {cap + 1, 100000}) {
    Config c = ReadFrom({{"IO_THREADS", std::to_string(asked)}});
    EXPECT_EQ(c.io_threads, cap);
    ASSERT_EQ(c.warnings.size(), 1u);
    EXPECT_EQ(c.warnings[0], "IO_THREADS " + std::to_string(asked) + " is far above the " + std::to_string(cores) +
                                 " cores this process may run on, using " + std::to_string(cap));
  }
}

TEST(Config, PerUserCapsDefaultReadAndRefuseLessThanOne) {
  Config defaults = ReadFrom({});
  EXPECT_EQ(defaults.max_strategies_per_user, 50);
  EXPECT_EQ(defaults.max_monitors_per_user, 100);

  Config set = ReadFrom({{"MAX_STRATEGIES_PER_USER", "2"}, {"MAX_MONITORS_PER_USER", "3"}});
  EXPECT_EQ(set.max_strategies_per_user, 2);
  EXPECT_EQ(set.max_monitors_per_user, 3);
  EXPECT_TRUE(set.warnings.empty());

  Config zero = ReadFrom({{"MAX_STRATEGIES_PER_USER", "0"}, {"MAX_MONITORS_PER_USER", "many"}});
  EXPECT_EQ(zero.max_strategies_per_user, 50);
  EXPECT_EQ(zero.max_monitors_per_user, 100);
  // The whole vector is compared, so order counts: strategies come before monitors although the
  // map sorts them the other way round, because the order is that of the parser's lookups and not
  // of the map.
  EXPECT_EQ(zero.warnings, (std::vector<std::string>{"Invalid MAX_STRATEGIES_PER_USER \"0\", using 50",
                                                     "Invalid MAX_MONITORS_PER_USER \"many\", using 100"}));
}

TEST(Config, ModelProviderSettingsAreTextsWhereEmptyIsUnset) {
  Config none = ReadFrom({{"OPENAI_API_KEY", ""}, {"LLM_MODEL", ""}});
  const service::AIServiceConfig& unset = none.ai;
  // Two of these variables are set to empty and the rest are absent; both must give the same empty
  // text without a warning.
  for (const std::string* field :
       {&unset.openai_api_key, &unset.openai_base_url, &unset.anthropic_api_key, &unset.anthropic_base_url,
        &unset.deepseek_api_key, &unset.deepseek_base_url, &unset.gemini_api_key, &unset.gemini_base_url,
        &unset.llm_provider, &unset.llm_model}) {
    EXPECT_EQ(*field, "");
  }
  EXPECT_TRUE(none.warnings.empty());

  Config set = ReadFrom({{"OPENAI_API_KEY", "sk-o"},
                         {"OPENAI_BASE_URL", "http://o.example/v1"},
                         {"ANTHROPIC_API_KEY", "sk-a"},
                         {"ANTHROPIC_BASE_URL", "http://a.example/v1"},
                         {"DEEPSEEK_API_KEY", "sk-d"},
                         {"DEEPSEEK_BASE_URL", "http://d.example/v1"},
                         {"GEMINI_API_KEY", "g"},
                         {"GEMINI_BASE_URL", "http://g.example/v1beta/models"},
                         {"LLM_PROVIDER", "anthropic"},
                         {"LLM_MODEL", "m-9"}});
  const service::AIServiceConfig& ai = set.ai;
  // All ten values are distinct, so a key or address stored in another provider's field fails the
  // comparison.
  EXPECT_EQ(ai.openai_api_key, "sk-o");
  EXPECT_EQ(ai.openai_base_url, "http://o.example/v1");
  EXPECT_EQ(ai.anthropic_api_key, "sk-a");
  EXPECT_EQ(ai.anthropic_base_url, "http://a.example/v1");
  EXPECT_EQ(ai.deepseek_api_key, "sk-d");
  EXPECT_EQ(ai.deepseek_base_url, "http://d.example/v1");
  EXPECT_EQ(ai.gemini_api_key, "g");
  EXPECT_EQ(ai.gemini_base_url, "http://g.example/v1beta/models");
  EXPECT_EQ(ai.llm_provider, "anthropic");
  EXPECT_EQ(ai.llm_model, "m-9");
  EXPECT_TRUE(set.warnings.empty());
}

}  // namespace
}  // namespace app
