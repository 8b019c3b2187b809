// Start-up, wiring and shutdown of the server.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cmd/server/components.hpp"
#include "cmd/server/config.hpp"
#include "cmd/server/metrics.hpp"
#include "cmd/server/routes.hpp"
#include "cmd/server/token_command.hpp"
#include "edition.hpp"
#include "middleware/address_limit.hpp"
#include "middleware/ratelimit.hpp"
#include "worker/monitor_worker.hpp"
#include "worker/lead.hpp"
#include "worker/performance_worker.hpp"
#include "scraper/source.hpp"
#include "platform/dotenv.hpp"
#include "platform/fiber.hpp"
#include "platform/http/server.hpp"
#include "platform/log.hpp"
#include "platform/open_files.hpp"
#include "platform/pg/db_logger.hpp"
#include "platform/pg/migrate.hpp"
#include "platform/pg/pool.hpp"
#include "platform/pg/session_lock.hpp"
#include "platform/time.hpp"

namespace {

using namespace platform;

// What ends the wait of the entry point: the first server error or the first signal.
class Outcome {
 public:
  void Error(platform::Error e) {
    std::lock_guard lock(mu_);
    if (!error_ && !signal_) error_ = std::move(e);
    cv_.notify_all();
  }
  void Signal(int sig) {
    std::lock_guard lock(mu_);
    if (!error_ && !signal_) signal_ = sig;
    cv_.notify_all();
  }
  void Wait(std::optional<platform::Error>& error, std::optional<int>& signal) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return error_ || signal_; });
    error = error_;
    signal = signal_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<platform::Error> error_;
  std::optional<int> signal_;
};

// Until serving starts, SIGINT and SIGTERM keep their default action, so a start-up that hangs (a
// database that never answers) can still be interrupted. From then on a handler passes each one
// through a pipe to a thread that reports it: whichever thread the kernel interrupts (threads of
// the pool or the workers included) the signal reaches the entry point and nothing else happens.
int signal_pipe[2] = {-1, -1};

void ForwardSignal(int sig) {
  int saved = errno;
  auto byte = static_cast<unsigned char>(sig);
  [[maybe_unused]] ssize_t n = ::write(signal_pipe[1], &byte, 1);  // async-signal-safe; never blocks
  errno = saved;
}

void CaptureShutdownSignals(Outcome& outcome) {
  if (::pipe2(signal_pipe, O_CLOEXEC) != 0 || ::fcntl(signal_pipe[1], F_SETFL, O_NONBLOCK) != 0) {
    log::Fatal("cannot capture signals: " + std::string(std::strerror(errno)));
  }
  struct sigaction action {};
  action.sa_handler = ForwardSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  std::thread([&outcome] {
    for (;;) {
      unsigned char sig = 0;
      ssize_t n = ::read(signal_pipe[0], &sig, 1);
      if (n == 1) outcome.Signal(sig);  // later signals are taken and ignored
      if (n == 0 || (n < 0 && errno != EINTR)) return;
    }
  }).detach();
}

// DB_STATEMENT_TIMEOUT in the pool's unit; a limit under a millisecond stays a limit.
std::chrono::milliseconds DbStatementTimeout(const app::Config& config) {
  return std::chrono::ceil<std::chrono::milliseconds>(config.db_statement_timeout);
}

// logrotate renames the mirror file and then sends SIGHUP: the file is opened again at its path, so
// that the lines that follow go to the new file. A handler passes the signal through a pipe to a
// thread that does the reopening, for the same reasons as for the shutdown signals above.
int hangup_pipe[2] = {-1, -1};

void ForwardHangup(int) {
  int saved = errno;
  unsigned char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(hangup_pipe[1], &byte, 1);  // async-signal-safe; never blocks
  errno = saved;
}

void ReopenLogFileOnHangup() {
  if (::pipe2(hangup_pipe, O_CLOEXEC) != 0 || ::fcntl(hangup_pipe[1], F_SETFL, O_NONBLOCK) != 0) {
    log::Printf("Cannot reopen the log file on SIGHUP: {}", std::strerror(errno));
    return;
  }
  std::thread([] {
    for (;;) {
      unsigned char byte = 0;
      ssize_t n = ::read(hangup_pipe[0], &byte, 1);
      if (n == 1) {
        std::string path = log::MirrorPath();
        std::string error;
        if (log::ReopenMirror(error)) {
          log::Printf("Log file reopened after SIGHUP: {}", path);
        } else {
          log::Printf("Failed to reopen log file {} after SIGHUP, still writing to the old one: {}", path, error);
        }
      }
      if (n == 0 || (n < 0 && errno != EINTR)) return;
    }
  }).detach();
  struct sigaction action {};
  action.sa_handler = ForwardHangup;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGHUP, &action, nullptr);
}

// `dir`: MIGRATIONS_DIR, relative to the working directory unless absolute.
void RunMigrations(const std::string& database_url, const std::string& dir) {
  log::Line("Running database migrations...");
  auto runner = pg::Migrator::Open(database_url, dir);
  // Serving on a standby would fail every write: the server does not start until a primary is listed.
  if (!runner.ok() && runner.error().Is(pg::kReadOnlyDatabase)) {
    log::Fatal("Cannot run database migrations: " + runner.error().message());
  }
  if (!runner.ok()) {
    log::Printf("Failed to initialize migrate, skipping: {}", runner.error().message());
    return;
  }
  Status st = runner.value()->Up();
  if (!st.ok() && !st.error().Is(pg::kNoChange)) {
    log::Printf("Failed to run migrate (maybe tables already exist), continuing: {}", st.error().message());
    return;
  }
  log::Line("Database migrations applied successfully");
}

#if !SERVER_REDUCED
// The source a worker reads posts from; each worker has its own, hence its own breakers and budget.
// `worker` prefixes its log lines and `interval` is its cycle's, which bounds a wait for X's rate limits.
std::unique_ptr<scraper::PostSource> NewPostSource(const app::Config& config, std::string failover_log_prefix,
                                                   std::string worker, std::chrono::nanoseconds interval) {
  if (config.x_source) {
    scraper::XSourceOptions x;
    x.client.bearer_token = config.x_bearer_token;
    x.client.base_url = config.x_api_base_url;
    x.max_reads_per_cycle = static_cast<std::size_t>(config.x_max_reads_per_cycle);
    x.cycle_interval = interval;
    x.log_prefix = std::move(worker);
    return std::make_unique<scraper::XSource>(std::move(x));
  }
  scraper::ScraperClientOptions nitter_options;
  if (!config.nitter_pauses) nitter_options.sleep = [](std::chrono::milliseconds) {};
  return std::make_unique<scraper::NitterSource>(config.nitter_base_url, nitter_options,
                                                 std::move(failover_log_prefix));
}
#endif

// The latest migration applied, which names the pool's statements; 0 when none is recorded. A simple
// query, so that it prepares nothing.
std::int64_t SchemaVersion(pg::Pool& db) {
  auto lease = db.Acquire(Context::Background());
  if (!lease.ok()) return 0;
  auto rows = lease.value()->RunSimple(Context::Background(), "SELECT max(version) FROM schema_migrations");
  return rows.ok() && !rows->empty() ? rows->Int(0, 0) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "token") {
    return app::RunTokenCommand(argc - 1, argv + 1);
  }

  // A reader that goes away (a closed log pipe, a peer) must not end the process.
  ::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> dotenv_warnings;
  if (Status env = LoadDotenv(".env", &dotenv_warnings); !env.ok()) {
    if (!env.error().Is(kDotenvMissing)) log::Line(env.error().message() + "; ignoring the file");
    log::Line("No .env file found, relying on system environment variables");
  }
  for (const std::string& warning : dotenv_warnings) log::Line(warning);

  const app::Config config = app::Config::FromEnvironment();

  // The reduced edition has no log mirror: LOG_FILE_PATH is ignored there.
  if (std::string path = SERVER_REDUCED ? std::string() : config.log_file_path; !path.empty()) {
    std::string error;
    if (log::MirrorToFile(path, error)) {
      log::Printf("Application logs are now being mirrored to: {}", path);
      ReopenLogFileOnHangup();
    } else {
      log::Printf("Failed to open log file {}: {}", path, error);
    }
  }

  for (const std::string& warning : config.warnings) log::Line(warning);

  if (config.database_url.empty()) {
    log::Fatal("DATABASE_URL environment variable is required");
  }

  pg::Pool db(pg::Options{.conninfo = config.database_url,
                          .max_connections = config.db_max_connections,
                          .prepared_statements = config.prepared_statements,
                          .statement_timeout = DbStatementTimeout(config)});
  if (Status st = RunInFiber([&db] { return db.Ping(Context::Background()); }); !st.ok()) {
    pg::LogInitFailure(st.error().message());
    log::Fatal("failed to connect database:" + st.error().message());
  }
  log::WriteStdout("Database connection established\n");

  // Behind a transaction pooler, DATABASE_URL cannot carry a session: migrations and the workers'
  // leader locks need one.
  RunInFiber([&config] { RunMigrations(config.database_direct_url, config.migrations_dir); });
  db.SetSchemaVersion(RunInFiber([&db] { return SchemaVersion(db); }));

  app::Components components(db, {.strategies = config.max_strategies_per_user,
                                  .monitors = config.max_monitors_per_user},
                             config.ai, config.generation_budgets);

  std::unique_ptr<worker::MonitorWorker> monitor;
  std::unique_ptr<worker::PerformanceWorker> performance;
#if !SERVER_REDUCED
  // Tweet listings may read from a hot standby; it is not asked at start, since the listings fall back
  // to the primary while it is unreachable.
  std::optional<pg::Pool> standby;
  if (!config.database_read_url.empty()) {
    standby.emplace(pg::Options{.conninfo = config.database_read_url,
                                .max_connections = config.db_max_connections,
                                .prepared_statements = config.prepared_statements,
                                .statement_timeout = DbStatementTimeout(config)});
    components.tweet_repo.ReadListingsFrom(&*standby);
  }

  // Each worker owns its scraper client; both stop through the shared stop source.
  // With several servers on one database, one at a time runs each worker's cycles.
  worker::Lead monitor_lead("MonitorWorker",
                            std::make_unique<pg::SessionLock>(config.database_direct_url, worker::kMonitorLeadKey,
                                                                DbStatementTimeout(config)));
  worker::Lead performance_lead("PerformanceWorker",
                                std::make_unique<pg::SessionLock>(config.database_direct_url, worker::kPerformanceLeadKey,
                                                                    DbStatementTimeout(config)));
  log::Printf("Collector source: {}", config.x_source ? "x (" + config.x_api_base_url + ")" : std::string("nitter"));
  monitor = std::make_unique<worker::MonitorWorker>(components.monitor_repo, components.tweet_repo,
                                                    NewPostSource(config, "[MonitorWorker]", "[MonitorWorker]",
                                                                  config.monitor_interval));
  performance = std::make_unique<worker::PerformanceWorker>(components.reply_repo, *components.ai_svc,
                                                            NewPostSource(config, "", "[PerformanceWorker]",
                                                                          config.performance_interval));
  performance->CountUsageIn(components.usage_repo);
  // The workers are fibers on a loop of their own, so they wait on the database and the network as
  // handlers do. The process ends without waiting for them: main never returns, so the loop is never
  // joined.
  FiberThread workers;
  workers.Spawn([&, stop = components.workers_stop.get_token()] {
    monitor->Start(stop, config.monitor_interval, &monitor_lead);
  });
  workers.Spawn([&, stop = components.workers_stop.get_token()] {
    performance->Start(stop, config.performance_interval, &performance_lead);
  });
#endif

  std::optional<middleware::AddressLimiter> register_limit;
  if (config.register_limit_per_minute > 0) {
    register_limit.emplace(config.register_limit_per_minute,
                           http::TrustedProxies::Parse(config.trusted_proxies).value_or(http::TrustedProxies()));
  }
  auto router = app::NewRouter(components, config.cors_origins, config.rate_limit_store,
                               register_limit ? &*register_limit : nullptr);

  const std::string& port = config.server_port;
  RaiseOpenFilesLimit();  // a socket per connection, and one per generation in flight
  http::Server server(http::ServerOptions{.port = port,
                                          .io_threads = config.io_threads,
                                          .header_timeout = config.header_timeout,
                                          .idle_timeout = config.idle_timeout,
                                          .body_timeout = config.body_timeout,
                                          .write_timeout = config.write_timeout},
                      *router);

  // With METRICS_PORT set, a listener of its own serves GET /metrics (on 127.0.0.1 unless METRICS_ADDR
  // says otherwise); the API port's routes stay as they are.
  std::unique_ptr<http::Router> metrics_router;
  std::unique_ptr<http::Server> metrics_server;
  if (!config.metrics_port.empty()) {
    metrics_router = app::NewMetricsRouter({.requests = components.request_metrics,
                                            .db = db,
                                            .ai = *components.ai_svc,
                                            .limiter = middleware::ProcessRateLimiter(),
                                            .monitor = monitor.get(),
                                            .performance = performance.get()});
    metrics_server = std::make_unique<http::Server>(
        http::ServerOptions{.port = config.metrics_port, .io_threads = 1, .host = config.metrics_addr},
        *metrics_router);
  }

  Outcome outcome;
  CaptureShutdownSignals(outcome);
  if (metrics_server) {
    std::thread([&] {
      Error error = metrics_server->ListenAndServe();
      outcome.Error(Error("metrics listener: " + error.message()));
    }).detach();
  }
  std::thread server_task([&] {
    log::WriteStdout("Server starting on :" + port + "\n");
    outcome.Error(server.ListenAndServe());
  });
  server_task.detach();

  std::optional<Error> server_error;
  std::optional<int> signal;
  outcome.Wait(server_error, signal);
  if (server_error) {
    log::Fatal("Error starting server: " + server_error->message());
  }

  log::Printf("Start shutdown... signal: {}", *signal == SIGINT ? "interrupt" : "terminated");
  Status shutdown = server.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  if (!shutdown.ok()) {
    log::Printf("Graceful shutdown did not complete in time: {}", shutdown.error().message());
    if (Status closed = server.Close(); !closed.ok()) {
      log::Fatal("Could not stop server gracefully: " + closed.error().message());
    }
  }
  log::Line("Server stopped");
  // Workers are not waited for: whatever they are doing ends with the process.
  std::_Exit(0);
}
