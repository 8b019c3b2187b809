#include "cmd/server/config.hpp"

#include <charconv>
#include <cstdlib>
#include <optional>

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

  void Text(const char* name, std::string& field) {
    if (std::string v = lookup_(name); !v.empty()) field = std::move(v);
  }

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
    auto d = v == "0" ? std::optional(std::chrono::nanoseconds(0)) : platform::ParseDuration(v);
    if (!d || d->count() < 0) return Invalid(name, v, platform::FormatDuration(field));
    field = *d;
  }

  // A list of addresses and CIDR ranges; one entry that is neither drops the whole list, so that no
  // address is trusted by mistake.
  void Proxies(const char* name, std::string& field) {
    std::string v = lookup_(name);
    if (v.empty()) return;
    if (!platform::http::TrustedProxies::Parse(v)) return Invalid(name, v, "none");
    field = std::move(v);
  }

  // One of two words, `yes` setting the field, `no` clearing it.
  void Switch(const char* name, const char* yes, const char* no, bool& field) {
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
    warnings_.push_back(fmt::format("Invalid {} {:?}, using {}", name, value, used));
  }

  const Config::Lookup& lookup_;
  std::vector<std::string>& warnings_;
};

}  // namespace

Config Config::Read(const Lookup& lookup) {
  Config c;
  Reader read(lookup, c.warnings);
  read.Text("LOG_FILE_PATH", c.log_file_path);
  read.Text("DATABASE_URL", c.database_url);
  c.database_direct_url = c.database_url;
  read.Text("DATABASE_DIRECT_URL", c.database_direct_url);
  read.Count("DB_MAX_CONNS", 1, c.db_max_connections);
  read.Switch("DB_PREPARED_STATEMENTS", "on", "off", c.prepared_statements);
  read.Text("MIGRATIONS_DIR", c.migrations_dir);
  read.Text("NITTER_BASE_URL", c.nitter_base_url);
  while (!c.nitter_base_url.empty() && c.nitter_base_url.back() == '/') c.nitter_base_url.pop_back();
  read.Interval("MONITOR_INTERVAL", c.monitor_interval);
  read.Interval("PERFORMANCE_INTERVAL", c.performance_interval);
  read.Text("CORS_ORIGINS", c.cors_origins);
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
  return c;
}

Config Config::FromEnvironment() {
  return Read([](const char* name) {
    const char* v = std::getenv(name);
    return v == nullptr ? std::string() : std::string(v);
  });
}

}  // namespace app
