#pragma once
// Every setting of the server, read once at start from the environment (after `.env` is loaded).

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "middleware/ratelimit.hpp"
#include "service/ai_service_config.hpp"
#include "service/generation_budget.hpp"

namespace app {

struct Config {
  std::string log_file_path;             // LOG_FILE_PATH: mirror of the standard log, when set
  std::string database_url;              // DATABASE_URL: required; checked by the caller
  std::string database_direct_url;       // DATABASE_DIRECT_URL: session-mode connection, default DATABASE_URL
  std::string database_read_url;         // DATABASE_READ_URL: hot standby for the tweet listings; empty: none
  int db_max_connections = 16;           // DB_MAX_CONNS
  bool prepared_statements = true;       // DB_PREPARED_STATEMENTS: "on" or "off"
  std::chrono::nanoseconds db_statement_timeout = std::chrono::seconds(10);  // DB_STATEMENT_TIMEOUT; 0 is none
  std::string migrations_dir = "migrations";  // MIGRATIONS_DIR
  std::string nitter_base_url = "https://nitter.net";  // NITTER_BASE_URL, without trailing slashes
  std::chrono::nanoseconds monitor_interval = std::chrono::minutes(15);      // MONITOR_INTERVAL
  std::chrono::nanoseconds performance_interval = std::chrono::minutes(30);  // PERFORMANCE_INTERVAL
  bool nitter_pauses = true;  // NITTER_PAUSES: "on", or "off" (tests and benchmarks: no pause between pages)
  bool x_source = false;      // COLLECTOR_SOURCE: "nitter", or "x" (X's API v2; needs X_BEARER_TOKEN)
  std::string x_bearer_token;  // X_BEARER_TOKEN: app-only bearer token of the X API
  std::string x_api_base_url = "https://api.x.com/2";  // X_API_BASE_URL, without trailing slashes
  int x_max_reads_per_cycle = 100;  // X_MAX_READS_PER_CYCLE: posts one worker cycle may read from X
  std::string cors_origins = "*";        // CORS_ORIGINS
  middleware::RateLimitStore rate_limit_store = middleware::RateLimitStore::kMemory;  // RATE_LIMIT_STORE
  std::string server_port = "8080";      // SERVER_PORT
  int io_threads = 0;                    // IO_THREADS: 0 is one per core; capped at 4 per core
  std::chrono::nanoseconds header_timeout = std::chrono::seconds(60);  // HEADER_TIMEOUT; 0 is none
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(120);   // IDLE_TIMEOUT; 0 is none
  std::chrono::nanoseconds body_timeout = std::chrono::seconds(60);    // BODY_TIMEOUT; 0 is none
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(60);   // WRITE_TIMEOUT; 0 is none
  int register_limit_per_minute = 60;    // REGISTER_LIMIT_PER_MINUTE per client address; 0 is none
  std::string trusted_proxies;           // TRUSTED_PROXIES: addresses and CIDR ranges, comma-separated
  std::string metrics_port;              // METRICS_PORT: no metrics listener when empty
  std::string metrics_addr = "127.0.0.1";  // METRICS_ADDR
  int max_strategies_per_user = 50;      // MAX_STRATEGIES_PER_USER: custom strategies one user may hold
  int max_monitors_per_user = 100;       // MAX_MONITORS_PER_USER: competitor monitors one user may hold
  service::AIServiceConfig ai;           // the model providers' keys and base addresses, LLM_PROVIDER, LLM_MODEL
  service::DailyTokenBudgets generation_budgets;  // GENERATION_DAILY_TOKENS_FREE, _PAID: none when unset

  // One line per value that could not be used, saying which default took its place. The caller logs
  // them once the log mirror is in place.
  std::vector<std::string> warnings;

  // `lookup` returns a variable's value; unset and empty read alike.
  using Lookup = std::function<std::string(const char* name)>;
  static Config Read(const Lookup& lookup);
  static Config FromEnvironment();

  // The cores this process may run on (its CPU affinity), at least 1.
  static int UsableCores();
};

}  // namespace app
