// The built server on a primary and its synchronous standby (scripts/pg standby, on free ports),
// listed in one DATABASE_URL with target_session_attrs=read-write, while clients write: the primary
// goes (killed, shut down, or fenced read-only while it still answers), its standby is promoted, and
// the server follows without a restart, its workers' lead included; a write it acknowledged is never
// missing there.

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/test_db.hpp"
#include "support/token.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::ServerProcess;

constexpr std::string_view kSecret = "failover-test-secret";
constexpr int kWriters = 8;
// The advisory lock key of the monitor worker's lead (worker/lead.hpp).
constexpr std::string_view kMonitorLeadKey = "7245001";
// Generous: the server is back within a second or two, under sanitizers on a busy machine too.
constexpr auto kBound = std::chrono::seconds(30);

std::string WriterId(int i) { return fmt::format("00000000-0000-4000-8000-{:012}", i + 1); }

// Runs a scripts/pg command; its output, or a test failure.
std::string RunPg(const std::string& arguments, const std::string& env = "") {
  std::string output;
  int status = testsupport::RunShell(env + std::string(SERVER_SOURCE_DIR) + "/scripts/pg " + arguments, output);
  EXPECT_EQ(status, 0) << "scripts/pg " << arguments << ": " << output;
  return output;
}

std::string ReadTrimmed(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// A throwaway primary with a synchronous standby, stopped and removed with this object.
class StandbyPair {
 public:
  StandbyPair() {
    char tmpl[] = "/tmp/failover-test.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    root_ = tmpl;
    ::chmod(root_.c_str(), 0755);  // the clusters run as postgres when the test runs as root
    // A database name of its own: a port of a cluster that died may serve another test's cluster
    // next, and the host list must not find a primary there.
    static int made = 0;
    database_ = fmt::format("failover_{}_{}", ::getpid(), ++made);
    std::string output =
        RunPg("standby --throwaway " + primary_dir() + " " + standby_dir(), "PGDATABASE_NAME=" + database_ + " ");
    const std::string prefix = "export DATABASE_URL='";
    std::size_t at = output.find(prefix);
    if (at != std::string::npos) {
      std::size_t end = output.find('\'', at + prefix.size());
      url_ = output.substr(at + prefix.size(), end - at - prefix.size());
    }
    EXPECT_FALSE(url_.empty()) << output;
  }
  ~StandbyPair() {
    std::string ignored;
    for (const std::string& dir : {primary_dir(), standby_dir()}) {
      testsupport::RunShell(std::string(SERVER_SOURCE_DIR) + "/scripts/pg down " + dir, ignored);
    }
    std::error_code ec;
    for (const std::string& dir : {primary_dir(), standby_dir()}) {
      // As root, scripts/pg may keep a cluster under /tmp behind a link.
      if (std::filesystem::is_symlink(dir, ec)) std::filesystem::remove_all(std::filesystem::read_symlink(dir, ec), ec);
    }
    std::filesystem::remove_all(root_, ec);
  }

  // Both, primary first, with target_session_attrs=read-write.
  const std::string& url() const { return url_; }
  std::string primary_url() const { return UrlOf(primary_dir()); }
  std::string standby_url() const { return UrlOf(standby_dir()); }

  // The primary's postmaster dies at once, as in a crash: no shutdown, no last WAL sent.
  void KillPrimary() const {
    pid_t pid = std::stoi(ReadTrimmed(primary_dir() + "/data/postmaster.pid"));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
  }
  void StopPrimary() const { RunPg("down " + primary_dir()); }
  // Seconds until the standby took writes (scripts/pg promote waits for it).
  double Promote() const {
    Clock::time_point start = Clock::now();
    RunPg("promote " + standby_dir());
    return std::chrono::duration<double>(Clock::now() - start).count();
  }
  // What an operator does to a primary that must take no more writes while it still answers.
  void FencePrimary() const {
    // Each on its own: ALTER SYSTEM runs outside a transaction block only.
    for (const char* sql : {"ALTER SYSTEM SET default_transaction_read_only = on", "SELECT pg_reload_conf()"}) {
      platform::Status done = testing::ExecSql(primary_url(), sql);
      ASSERT_TRUE(done.ok()) << sql << ": " << done.error().message();
    }
  }

 private:
  std::string primary_dir() const { return root_ + "/primary"; }
  std::string standby_dir() const { return root_ + "/standby"; }
  std::string UrlOf(const std::string& dir) const {
    return fmt::format("postgres://postgres@127.0.0.1:{}/{}?sslmode=disable", ReadTrimmed(dir + "/port"), database_);
  }

  std::string root_;
  std::string database_;
  std::string url_;
};

// Clients recording replies, each under a caller of its own, each reply's content distinct; every
// content answered 2xx is remembered, with when the first 2xx after a mark came.
class Writers {
 public:
  explicit Writers(int port) : port_(port) {
    for (int i = 0; i < kWriters; ++i) threads_.emplace_back([this, i] { Write(i); });
  }
  ~Writers() { Stop(); }

  void Stop() {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  // From now on, 2xx answers to requests sent after this count as after the failover: none can come
  // before the promotion.
  void Mark() {
    std::lock_guard lock(mu_);
    mark_ = Clock::now();
    after_mark_ = 0;
  }
  // Waits until `n` writes sent since the mark were acknowledged; false after `bound`.
  bool WaitForAcknowledged(int n, std::chrono::seconds bound) {
    for (auto until = Clock::now() + bound; Clock::now() < until;) {
      {
        std::lock_guard lock(mu_);
        if (after_mark_ >= n) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  std::vector<std::string> acknowledged() {
    std::lock_guard lock(mu_);
    return acknowledged_;
  }
  // Seconds from the mark to the first 2xx after it; negative for none.
  double SecondsToFirst() {
    std::lock_guard lock(mu_);
    if (!first_after_mark_ || *first_after_mark_ < mark_) return -1;
    return std::chrono::duration<double>(*first_after_mark_ - mark_).count();
  }
  int attempts() const { return attempts_; }

 private:
  void Write(int i) {
    const std::string auth = testsupport::BearerFor(WriterId(i), kSecret);
    for (int n = 0; !stop_; ++n) {
      std::string content = fmt::format("w{}-{}", i, n);
      std::string body = fmt::format(R"({{"tweet_id":"17650000000000{:05}","strategy_type":"witty","content":"{}","language":"en"}})",
                                     i, content);
      ++attempts_;
      Clock::time_point sent = Clock::now();
      auto r = testsupport::Fetch(port_, "POST", "/api/v1/replies/record", {{"Authorization", auth}}, body);
      if (r && r->status >= 200 && r->status < 300) {
        std::lock_guard lock(mu_);
        acknowledged_.push_back(content);
        // An answer to a request sent before the mark tells nothing of the service after it.
        if (sent >= mark_) {
          ++after_mark_;
          if (!first_after_mark_ || *first_after_mark_ < mark_) first_after_mark_ = Clock::now();
        }
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // no tight loop while it is down
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));  // under the callers' 20 a second
    }
  }

  int port_;
  std::atomic<bool> stop_{false};
  std::atomic<int> attempts_{0};
  std::mutex mu_;
  std::vector<std::string> acknowledged_;
  Clock::time_point mark_{};
  int after_mark_ = 0;
  std::optional<Clock::time_point> first_after_mark_;
  std::vector<std::thread> threads_;
};

class Failover : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(pair_.url().empty());
    port_ = testsupport::FreePort();
    // The server migrates the pair through the host list; callers go in once it has.
    server_.emplace(ServerProcess::Options{.env = {{"DATABASE_URL", pair_.url()},
                                                   {"DB_STATEMENT_TIMEOUT", "2s"},
                                                   {"JWT_SECRET", std::string(kSecret)},
                                                   {"SERVER_PORT", std::to_string(port_)},
                                                   {"NITTER_BASE_URL", "http://127.0.0.1:1"},
                                                   {"MONITOR_INTERVAL", "1s"},
                                                   {"PERFORMANCE_INTERVAL", "1h"}}});
    ASSERT_TRUE(server_->WaitUntilServing(port_)) << server_->Stderr();
    std::string callers;
    for (int i = 0; i < kWriters; ++i) {
      callers += fmt::format("INSERT INTO users (id, email) VALUES ('{0}', 'w{1}@example.com');"
                             "INSERT INTO subscriptions (user_id, status, tier) VALUES ('{0}', 'active', 'Pro');",
                             WriterId(i), i);
    }
    platform::Status seeded = testing::ExecSql(pair_.primary_url(), callers);
    ASSERT_TRUE(seeded.ok()) << seeded.error().message();
    ASSERT_TRUE(LeadIsOn(pair_.primary_url())) << server_->Stderr();
  }

  // Whether the server's monitor lead is held on that database within the bound.
  bool LeadIsOn(const std::string& url) {
    const std::string held = fmt::format(
        "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND objid = {} AND granted", kMonitorLeadKey);
    for (auto until = Clock::now() + kBound; Clock::now() < until;) {
      auto n = testing::QueryValue(url, held);
      if (n.ok() && n.value() == "1") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // How many of `contents` the database holds.
  static int Present(const std::string& url, const std::vector<std::string>& contents) {
    std::string list;
    for (const std::string& c : contents) list += (list.empty() ? "'" : ",'") + c + "'";
    auto n = testing::QueryValue(url, "SELECT count(DISTINCT content) FROM generated_replies WHERE content IN (" +
                                          (list.empty() ? std::string("NULL") : list) + ")");
    EXPECT_TRUE(n.ok()) << n.error().message();
    return n.ok() ? std::stoi(n.value()) : -1;
  }

  StandbyPair pair_;
  int port_ = 0;
  std::optional<ServerProcess> server_;
};

// How the primary goes before its standby is promoted: killed, as in a crash, or shut down by an
// operator (pg_ctl stop -m fast: its sessions end with "terminating connection due to administrator
// command").
enum class Loss { kCrash, kShutdown };

void PrintTo(Loss loss, std::ostream* out) { *out << (loss == Loss::kCrash ? "crash" : "shutdown"); }

class PrimaryGone : public Failover, public ::testing::WithParamInterface<Loss> {};

TEST_P(PrimaryGone, NoAcknowledgedWriteIsLostAndServiceComesBack) {
  Writers writers(port_);
  ASSERT_TRUE(writers.WaitForAcknowledged(40, kBound)) << server_->Stderr();
  if (GetParam() == Loss::kCrash) {
    ASSERT_NO_FATAL_FAILURE(pair_.KillPrimary());
  } else {
    pair_.StopPrimary();
  }
  writers.Mark();
  double promotion = pair_.Promote();
  EXPECT_TRUE(writers.WaitForAcknowledged(20, kBound)) << server_->Stderr();
  writers.Stop();

  std::vector<std::string> acknowledged = writers.acknowledged();
  int present = Present(pair_.standby_url(), acknowledged);
  EXPECT_EQ(present, static_cast<int>(acknowledged.size()));
  EXPECT_TRUE(LeadIsOn(pair_.standby_url())) << server_->Stderr();
  std::printf("failover %s: first 2xx %.3f s after the promotion began (the promotion took %.3f s); "
              "%zu writes acknowledged, %d present, %d attempted\n",
              GetParam() == Loss::kCrash ? "crash" : "shutdown", writers.SecondsToFirst(), promotion,
              acknowledged.size(), present, writers.attempts());
}

INSTANTIATE_TEST_SUITE_P(Failover, PrimaryGone, ::testing::Values(Loss::kCrash, Loss::kShutdown),
                         [](const ::testing::TestParamInfo<Loss>& info) {
                           return info.param == Loss::kCrash ? "Crash" : "Shutdown";
                         });

// The old primary still answers, fenced read-only by the operator, before its standby is promoted
// (the operator's order) or after (both then took writes for a moment, and the server kept to the
// old one, whose commits wait for a standby that is gone). Sessions there fail their next write
// ("read-only transaction") and are retired; new ones pass it by for the promoted standby, and the
// lead's session leaves it too.
enum class Fence { kBeforePromotion, kAfterPromotion };

void PrintTo(Fence fence, std::ostream* out) { *out << (fence == Fence::kBeforePromotion ? "before" : "after"); }

class FencedPrimary : public Failover, public ::testing::WithParamInterface<Fence> {};

TEST_P(FencedPrimary, IsLeftForThePromotedStandbyWithoutARestart) {
  Writers writers(port_);
  ASSERT_TRUE(writers.WaitForAcknowledged(40, kBound)) << server_->Stderr();
  // Writes under way when the fence came are answered a moment later, whatever their fate.
  auto fence = [&] {
    pair_.FencePrimary();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return writers.acknowledged().size();
  };
  std::size_t fenced = 0;
  if (GetParam() == Fence::kBeforePromotion) ASSERT_NO_FATAL_FAILURE(fenced = fence());
  std::size_t before = writers.acknowledged().size();
  writers.Mark();
  double promotion = pair_.Promote();
  if (GetParam() == Fence::kAfterPromotion) ASSERT_NO_FATAL_FAILURE(fenced = fence());
  EXPECT_TRUE(writers.WaitForAcknowledged(20, kBound)) << server_->Stderr();
  writers.Stop();

  // Every write acknowledged since the promotion began is on the promoted standby (those before it
  // completed are on both, through the synchronous standby); none since the fence is on the old one.
  std::vector<std::string> acknowledged = writers.acknowledged();
  std::vector<std::string> since(acknowledged.begin() + static_cast<long>(before), acknowledged.end());
  std::vector<std::string> since_fence(acknowledged.begin() + static_cast<long>(fenced), acknowledged.end());
  ASSERT_FALSE(since_fence.empty());
  EXPECT_EQ(Present(pair_.standby_url(), since), static_cast<int>(since.size()));
  EXPECT_EQ(Present(pair_.primary_url(), since_fence), 0);
  EXPECT_TRUE(LeadIsOn(pair_.standby_url())) << server_->Stderr();
  std::printf("failover fence %s: first 2xx %.3f s after the promotion began (the promotion took %.3f s); "
              "%zu writes acknowledged, %d attempted\n",
              GetParam() == Fence::kBeforePromotion ? "before promotion" : "after promotion",
              writers.SecondsToFirst(), promotion, acknowledged.size(), writers.attempts());
}

INSTANTIATE_TEST_SUITE_P(Failover, FencedPrimary, ::testing::Values(Fence::kBeforePromotion, Fence::kAfterPromotion),
                         [](const ::testing::TestParamInfo<Fence>& info) {
                           return info.param == Fence::kBeforePromotion ? "BeforePromotion" : "AfterPromotion";
                         });

// A server pointed at a standby alone does not start: it says why instead of serving with every
// write failing.
TEST(FailoverStart, AServerOnAStandbyRefusesToMigrate) {
  StandbyPair pair;
  ASSERT_FALSE(pair.url().empty());
  int port = testsupport::FreePort();
  ServerProcess refused(ServerProcess::Options{.env = {{"DATABASE_URL", pair.standby_url()},
                                                       {"JWT_SECRET", std::string(kSecret)},
                                                       {"SERVER_PORT", std::to_string(port)},
                                                       {"NITTER_BASE_URL", "http://127.0.0.1:1"}}});
  std::optional<int> status = refused.WaitExit();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  std::string said = refused.Stdout() + refused.Stderr();
  EXPECT_NE(said.find("Cannot run database migrations: the database is read-only"), std::string::npos) << said;
}

}  // namespace
