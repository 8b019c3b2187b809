// Throughput of the tweet upsert (rows/s) with one connection and with eight threads, against a
// scratch database created on the server named by TEST_DATABASE_URL and migrated from ./migrations
// (MIGRATIONS_DIR overrides). The table is seeded with kKeys posts first, so nearly every upsert is
// a re-sighting that updates a row, as in the monitor worker's steady state.
//
// Compare with pgbench running the same statement (bench/upsert.pgbench.sql): with
// UPSERT_BENCH_KEEP_DB=1 the scratch database is kept and its URL printed for that run.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <libpq-fe.h>

#include "platform/fiber.hpp"
#include "platform/pg/migrate.hpp"
#include "platform/pg/pool.hpp"
#include "repository/tweet_repository.hpp"

namespace {

// Sets up a database, runs one benchmark on it and cleans up, sharing a few globals along the way.
// SetUp fills in the URLs, the name and the pool, the threads of BM_TweetUpsert borrow that pool,
// and TearDown deletes it and drops the database unless it is to be kept. CREATE and DROP DATABASE
// go through Admin, which connects with the URL from the environment and not the scratch one. The
// key count ties the seeding to the benchmark: both must cover the same ids.
constexpr int kKeys = 100000;

std::string g_admin_url;
std::string g_db_name;
std::string g_db_url;
platform::pg::Pool* g_pool = nullptr;

// `url` with its database path replaced by `name`.
std::string WithDatabase(const std::string& url, const std::string& name) {
  std::size_t scheme = url.find("://");
  std::size_t path = url.find('/', scheme + 3);
  std::size_t query = url.find('?', scheme + 3);
  std::size_t end = query == std::string::npos ? url.size() : query;
  if (path == std::string::npos || path > end) path = end;
  return url.substr(0, path) + "/" + name + url.substr(end);
}

// Runs one statement on a connection of its own, outside any transaction block, which PostgreSQL
// requires for CREATE and DROP DATABASE.
bool Admin(const std::string& sql) {
  PGconn* conn = PQconnectdb(g_admin_url.c_str());
  bool ok = PQstatus(conn) == CONNECTION_OK;
  if (ok) {
    PGresult* res = PQexec(conn, sql.c_str());
    ok = PQresultStatus(res) == PGRES_COMMAND_OK || PQresultStatus(res) == PGRES_TUPLES_OK;
    if (!ok) std::fprintf(stderr, "%s: %s", sql.c_str(), PQresultErrorMessage(res));
    PQclear(res);
  } else {
    std::fprintf(stderr, "connect: %s", PQerrorMessage(conn));
  }
  // libpq wants PQfinish even after a failed connect, as the connection object still holds memory.
  PQfinish(conn);
  return ok;
}

bool SetUp() {
  const char* url = std::getenv("TEST_DATABASE_URL");
  if (url == nullptr || *url == '\0') {
    std::fprintf(stderr, "TEST_DATABASE_URL is not set\n");
    return false;
  }
  g_admin_url = url;
  // The process id keeps the names of simultaneous runs on one machine apart, and the name needs
  // no quoting in SQL.
  g_db_name = fmt::format("bench_upsert_{}", ::getpid());
  g_db_url = WithDatabase(g_admin_url, g_db_name);
  if (!Admin("CREATE DATABASE " + g_db_name)) return false;

  const char* dir = std::getenv("MIGRATIONS_DIR");
  auto migrator = platform::pg::Migrator::Open(g_db_url, dir != nullptr ? dir : "migrations");
  if (!migrator.ok()) {
    std::fprintf(stderr, "migrations: %s\n", migrator.error().message().c_str());
    return false;
  }
  if (platform::Status st = migrator.value()->Up(); !st.ok()) {
    std::fprintf(stderr, "migrations: %s\n", st.error().message().c_str());
    return false;
  }

  // The limit of 16 exceeds the largest thread count below, 8.
  g_pool = new platform::pg::Pool(platform::pg::Options{.conninfo = g_db_url, .max_connections = 16});
  auto seeded = g_pool->Exec(platform::Context::Background(),
                             fmt::format("INSERT INTO tweets (x_tweet_id, author_handle, content, posted_at, "
                                         "last_crawled_at, created_at) SELECT g::text, 'acme', 'seed', now(), "
                                         "now(), now() FROM generate_series(1, {}) g",
                                         kKeys));
  if (!seeded.ok()) {
    std::fprintf(stderr, "seed: %s\n", seeded.error().message().c_str());
    return false;
  }
  (void)g_pool->Exec(platform::Context::Background(), "VACUUM ANALYZE tweets");
  return true;
}

void TearDown() {
  // Must come before the drop, since PostgreSQL refuses to drop a database that still has
  // sessions. The pointer is null if SetUp stopped early, and deleting null does nothing.
  delete g_pool;
  g_pool = nullptr;
  const char* keep = std::getenv("UPSERT_BENCH_KEEP_DB");
  if (keep != nullptr && std::string(keep) == "1") {
    std::printf("kept scratch database: %s\n", g_db_url.c_str());
    return;
  }
  Admin("DROP DATABASE IF EXISTS " + g_db_name);
}

void BM_TweetUpsert(benchmark::State& state) {
  repository::TweetRepository repo(*g_pool);
  std::mt19937_64 rng(0x5eed + state.thread_index());
  std::uniform_int_distribution<int> key(1, kKeys);
  std::uniform_int_distribution<std::int64_t> count(0, 1000);
  const platform::Time posted = platform::Time::Now().AddSeconds(-3600);
  const platform::Context ctx = platform::Context::Background();
  std::int64_t failed = 0;
  // Each benchmark thread calls from a fiber on a loop of its own, as a socket thread's handlers do.
  platform::RunInFiber([&] {
    for (auto _ : state) {
      model::Tweet t{.x_tweet_id = std::to_string(key(rng)),
                     .author_handle = "acme",
                     .content = "a post seen again by the monitor worker",
                     .posted_at = posted,
                     .like_count = count(rng),
                     .retweet_count = count(rng),
                     .reply_count = count(rng),
                     .crawl_queue = "normal",
                     .last_crawled_at = platform::Time::Now()};
      if (!repo.Upsert(ctx, t).ok()) ++failed;
    }
  });
  state.SetItemsProcessed(state.iterations());
  state.counters["failed"] = static_cast<double>(failed);
}
BENCHMARK(BM_TweetUpsert)->Threads(1)->Threads(8)->UseRealTime()->MinTime(5.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!platform::RunInFiber(SetUp)) {
    platform::RunInFiber(TearDown);
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  platform::RunInFiber(TearDown);
  return 0;
}
