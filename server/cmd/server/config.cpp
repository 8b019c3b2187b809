/*
 * Turns named string settings into a Config, looking each name up through a function so that the
 * source need not be the process environment. A small reader parses each value by its kind; an
 * empty value leaves the default, and a malformed one also adds a line to the config's warnings
 * instead of stopping the start. Checks that span several settings, such as a source that needs a
 * token, run after the values they depend on have been read, and may override them.
 */
#include "cmd/server/config.hpp"

#include <arpa/inet.h>
#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "platform/http/client_address.hpp"
#include "platform/time.hpp"

namespace app {
namespace {

// Reads one variable at a time into a field, keeping the default (and noting why) when the value
// cannot be used.
class Reader {
 public:
  Reader(const Config::Lookup& lookup, std::vector<std::string>& warnings) : lookup_(lookup), warnings_(warnings) {}

  // Takes the value as it is and never warns, so keys and connection strings read this way are not
  // echoed by Invalid. An empty value cannot clear a default.
  void Text(const char* name, std::string& field) {
    if (std::string v = lookup_(name); !v.empty()) field = std::move(v);
  }

  // The whole value must be a number: with a minimum of 1, "8" is taken, while "8x", "+8", "0" and
  // a number too large for int leave the field as it was and add a warning.
  void Count(const char* name, int minimum, int& field) {
    std::string v = lookup_(name);
    if (v.empty()) return;
    int n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || end != v.data() + v.size() || n < minimum) {
      return Invalid(name, v, std::to_string(field));
    }
    field = n;
  }

  // A positive whole number of tokens; unset is none.
  void Tokens(const char* name, std::optional<std::int64_t>& field) {
    std::string v = lookup_(name);
    if (v.empty()) return;
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || end != v.data() + v.size() || n < 1) {
      return Invalid(name, v, field ? std::to_string(*field) : "none");
    }
    field = n;
  }

  // A positive duration such as "90s", "15m", "1h".
  void Interval(const char* name, std::chrono::nanoseconds& field) {
    std::string v = lookup_(name);
    if (v.empty()) return;
    auto d = platform::ParseDuration(v);
    if (!d || d->count() <= 0) return Invalid(name, v, platform::FormatDuration(field));
    field = *d;
  }

  // A duration, or "0" for no limit.
  void TimeLimit(const char* name, std::chrono::nanoseconds& field) {
    std::string v = lookup_(name);
    if (v.empty()) return;
    // A bare "0" is matched before the duration parser runs, so it is accepted without a unit
    // whatever that parser makes of it.
    auto d = v == "0" ? std::optional(std::chrono::nanoseconds(0)) : platform::ParseDuration(v);
    if (!d || d->count() < 0) return Invalid(name, v, platform::FormatDuration(field));
    field = *d;
  }

  // A list of addresses and CIDR ranges; one entry that is neither drops the whole list, so that no
  // address is trusted by mistake.
  void Proxies(const char* name, std::string& field) {
    std::string v = lookup_(name);
    if (v.empty()) return;
    // The field is left untouched here, so the "none" in the warning holds as long as the default
    // list is empty.
    if (!platform::http::TrustedProxies::Parse(v)) return Invalid(name, v, "none");
    field = std::move(v);
  }

  // One of two words, `yes` setting the field, `no` clearing it.
  void Switch(const char* name, const char* yes, const char* no, bool& field) {
    // The match is exact and case-sensitive: for a setting of "on" or "off", "ON" is refused and
    // the field keeps its value.
    std::string v = lookup_(name);
    if (v.empty()) return;
    if (v == yes || v == no) {
      field = v == yes;
      return;
    }
    Invalid(name, v, field ? yes : no);
  }

 private:
  void Invalid(const char* name, const std::string& value, const std::string& used) {
    // The {:?} format quotes the value and escapes control characters, so a stray newline or space
    // in a setting shows up in the warning without breaking its line.
    warnings_.push_back(fmt::format("Invalid {} {:?}, using {}", name, value, used));
  }

  // Both are borrowed: the reader must not outlive the lookup function or the config whose
  // warnings it fills.
  const Config::Lookup& lookup_;
  std::vector<std::string>& warnings_;
};

// An address on this host only: 127.0.0.0/8, ::1, or an IPv4-mapped 127.x address.
bool IsLoopback(const std::string& host) {
  // Names are not resolved: a host name other than this one parses as neither address family and
  // counts as not loopback.
  if (host == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

// More socket threads than this per core only make them take turns, each with its own buffers.
constexpr int kIoThreadsPerCore = 4;

// The metrics listener shows the pool, the breakers and the workers to whoever reaches it.
void WarnOfOpenMetrics(Config& c) {
  if (c.metrics_port.empty() || IsLoopback(c.metrics_addr)) return;
  c.warnings.push_back(fmt::format("METRICS_ADDR {} is not a loopback address: /metrics is open to the network",
                                   c.metrics_addr));
}

// Without a token every read from X would be refused: the collector stays on Nitter.
void RequireBearerToken(Config& c) {
  // Looks at both the source and the token, so it must run after both are read; earlier, the token
  // would still hold its default.
  if (!c.x_source || !c.x_bearer_token.empty()) return;
  c.warnings.push_back("COLLECTOR_SOURCE x needs X_BEARER_TOKEN, using nitter");
  c.x_source = false;
}

// With 8 usable cores the cap is 32: a setting of 32 stays, 33 becomes 32. Zero passes through
// unchanged.
void CapIoThreads(Config& c) {
  int cores = Config::UsableCores();
  int cap = kIoThreadsPerCore * cores;
  if (c.io_threads <= cap) return;
  c.warnings.push_back(fmt::format("IO_THREADS {} is far above the {} cores this process may run on, using {}",
                                   c.io_threads, cores, cap));
  c.io_threads = cap;
}

}  // namespace

int Config::UsableCores() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  // The affinity mask counts only the cores this process is allowed, as under taskset, which can
  // be fewer than the machine has. If the call fails, the hardware count below stands in.
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) return std::max(1, CPU_COUNT(&allowed));
  // hardware_concurrency may return 0 when the count is unknown; the floor of 1 keeps the I/O
  // thread cap from becoming zero.
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

Config Config::Read(const Lookup& lookup) {
  Config c;
  Reader read(lookup, c.warnings);
  read.Text("LOG_FILE_PATH", c.log_file_path);
  read.Text("DATABASE_URL", c.database_url);
  // Copied before DATABASE_DIRECT_URL is read, so the direct URL follows DATABASE_URL unless it is
  // set itself. Moving this line below the next read would overwrite an explicit value.
  c.database_direct_url = c.database_url;
  read.Text("DATABASE_DIRECT_URL", c.database_direct_url);
  read.Text("DATABASE_READ_URL", c.database_read_url);
  read.Count("DB_MAX_CONNS", 1, c.db_max_connections);
  read.Switch("DB_PREPARED_STATEMENTS", "on", "off", c.prepared_statements);
  read.TimeLimit("DB_STATEMENT_TIMEOUT", c.db_statement_timeout);
  read.Text("MIGRATIONS_DIR", c.migrations_dir);
  read.Text("NITTER_BASE_URL", c.nitter_base_url);
  while (!c.nitter_base_url.empty() && c.nitter_base_url.back() == '/') c.nitter_base_url.pop_back();
  read.Interval("MONITOR_INTERVAL", c.monitor_interval);
  read.Interval("PERFORMANCE_INTERVAL", c.performance_interval);
  read.Switch("NITTER_PAUSES", "on", "off", c.nitter_pauses);
  read.Switch("COLLECTOR_SOURCE", "x", "nitter", c.x_source);
  read.Text("X_BEARER_TOKEN", c.x_bearer_token);
  read.Text("X_API_BASE_URL", c.x_api_base_url);
  while (!c.x_api_base_url.empty() && c.x_api_base_url.back() == '/') c.x_api_base_url.pop_back();
  read.Count("X_MAX_READS_PER_CYCLE", 1, c.x_max_reads_per_cycle);
  RequireBearerToken(c);
  read.Text("CORS_ORIGINS", c.cors_origins);
  // Starts false, so an unset or misspelt RATE_LIMIT_STORE gives the in-memory store, whatever
  // default the config field had.
  bool shared_buckets = false;
  read.Switch("RATE_LIMIT_STORE", "postgres", "memory", shared_buckets);
  c.rate_limit_store = shared_buckets ? middleware::RateLimitStore::kPostgres : middleware::RateLimitStore::kMemory;
  read.Text("SERVER_PORT", c.server_port);
  read.Count("IO_THREADS", 0, c.io_threads);
  read.TimeLimit("HEADER_TIMEOUT", c.header_timeout);
  read.TimeLimit("IDLE_TIMEOUT", c.idle_timeout);
  read.TimeLimit("BODY_TIMEOUT", c.body_timeout);
  read.TimeLimit("WRITE_TIMEOUT", c.write_timeout);
  read.Count("REGISTER_LIMIT_PER_MINUTE", 0, c.register_limit_per_minute);
  read.Proxies("TRUSTED_PROXIES", c.trusted_proxies);
  read.Text("METRICS_PORT", c.metrics_port);
  read.Text("METRICS_ADDR", c.metrics_addr);
  read.Count("MAX_STRATEGIES_PER_USER", 1, c.max_strategies_per_user);
  read.Count("MAX_MONITORS_PER_USER", 1, c.max_monitors_per_user);
  read.Tokens("GENERATION_DAILY_TOKENS_FREE", c.generation_budgets.free);
  read.Tokens("GENERATION_DAILY_TOKENS_PAID", c.generation_budgets.paid);
  read.Text("OPENAI_API_KEY", c.ai.openai_api_key);
  read.Text("OPENAI_BASE_URL", c.ai.openai_base_url);
  read.Text("ANTHROPIC_API_KEY", c.ai.anthropic_api_key);
  read.Text("ANTHROPIC_BASE_URL", c.ai.anthropic_base_url);
  read.Text("DEEPSEEK_API_KEY", c.ai.deepseek_api_key);
  read.Text("DEEPSEEK_BASE_URL", c.ai.deepseek_base_url);
  read.Text("GEMINI_API_KEY", c.ai.gemini_api_key);
  read.Text("GEMINI_BASE_URL", c.ai.gemini_base_url);
  read.Text("LLM_PROVIDER", c.ai.llm_provider);
  read.Text("LLM_MODEL", c.ai.llm_model);
  CapIoThreads(c);
  WarnOfOpenMetrics(c);
  return c;
}

Config Config::FromEnvironment() {
  return Read([](const char* name) {
    // getenv returns null for an unset variable, and building a string from null is undefined;
    // mapping it to empty makes unset and empty mean the same to the reader.
    const char* v = std::getenv(name);
    return v == nullptr ? std::string() : std::string(v);
  });
}

}  // namespace app
