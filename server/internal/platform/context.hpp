#pragma once
// The request context: passed explicitly to every call that leaves the process.
// It carries cancellation (client gone, forced shutdown), an optional deadline and the caller.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace platform {

namespace pg {
struct ReadAhead;
}

// Time one request has spent waiting on the database (queued for a connection and in statements),
// shared by the copies of its context: the database limit bounds the request, not each statement.
struct DatabaseWait {
  std::atomic<std::int64_t> spent_ns{0};
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  Context() = default;
  explicit Context(std::stop_token stop) : stop_(std::move(stop)) {}

  // A context that never ends; for start-up work and tests.
  static Context Background() { return Context(); }

  const std::stop_token& stop_token() const { return stop_; }
  std::optional<Clock::time_point> deadline() const { return deadline_; }

  bool Cancelled() const { return stop_.stop_requested(); }
  bool DeadlinePassed() const { return deadline_ && Clock::now() >= *deadline_; }
  bool Done() const { return Cancelled() || DeadlinePassed(); }

  // A copy whose deadline is the earlier of its own and now + timeout.
  Context WithTimeout(Clock::duration timeout) const {
    Context c = *this;
    auto d = Clock::now() + timeout;
    if (!c.deadline_ || d < *c.deadline_) {
      c.deadline_ = d;
    }
    return c;
  }

  Context WithStop(std::stop_token stop) const {
    Context c = *this;
    c.stop_ = std::move(stop);
    return c;
  }

  // The caller's id, put here by the token middleware ("userID").
  const std::string& user_id() const { return user_id_; }
  bool has_user_id() const { return has_user_id_; }
  Context WithUserID(std::string id) const {
    Context c = *this;
    c.user_id_ = std::move(id);
    c.has_user_id_ = true;
    return c;
  }

  // Reads queued to travel with the request's next database statement (platform/pg); shared by copies.
  const std::shared_ptr<pg::ReadAhead>& read_ahead() const { return read_ahead_; }
  Context WithReadAhead(std::shared_ptr<pg::ReadAhead> reads) const {
    Context c = *this;
    c.read_ahead_ = std::move(reads);
    return c;
  }

  // Set for a request by the HTTP layer; workers and start-up have none, so each of their statements
  // gets the whole limit.
  const std::shared_ptr<DatabaseWait>& database_wait() const { return database_wait_; }
  Context WithDatabaseWait(std::shared_ptr<DatabaseWait> wait) const {
    Context c = *this;
    c.database_wait_ = std::move(wait);
    return c;
  }

 private:
  std::stop_token stop_;
  std::optional<Clock::time_point> deadline_;
  std::string user_id_;
  bool has_user_id_ = false;
  std::shared_ptr<pg::ReadAhead> read_ahead_;
  std::shared_ptr<DatabaseWait> database_wait_;
};

}  // namespace platform
