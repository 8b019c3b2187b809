#pragma once
// A PostgreSQL advisory lock held by a session of its own, so that among processes sharing a database
// one at a time does a job. The lock lives as long as its session: when the holder dies, the server
// ends the session and the lock is free for the next one to ask. A lost session is reopened at the
// next call; until then the lock counts as not held. The session opens on a server that accepts
// writes (target_session_attrs=read-write unless the string says otherwise), and one that stops
// accepting them (fenced read-only) is left: a lock taken anywhere but on the primary would let two
// processes do the job. Used from one fiber at a time.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/pg/chores.hpp"
#include "platform/pg/connection.hpp"

namespace platform::pg {

class SessionLock {
 public:
  // `conninfo` must reach the server in session mode: behind a transaction pooler, the lock would be
  // taken on one server connection and the next statement would run on another.
  // `timeout` bounds each call whose context has no earlier deadline (0: no limit).
  SessionLock(std::string conninfo, std::int64_t key, std::chrono::milliseconds timeout = {});
  ~SessionLock();
  SessionLock(const SessionLock&) = delete;
  SessionLock& operator=(const SessionLock&) = delete;

  // Whether this process holds the lock now: a session that holds it is checked to be alive, otherwise
  // the lock is asked for (without waiting). An error (server unreachable, session lost) is a "no".
  Result<bool> Hold(const Context& ctx);

  // Whether the lock, held at the last Hold, is held still: one round trip on its session asks the
  // server whether this session has it. Never reopens a session nor asks for the lock, so a job under
  // way can stop once its lock is gone; an error is a "no", and the next Hold starts afresh.
  bool StillHeld(const Context& ctx);

  // Ends the session, which frees the lock.
  void Release();

 private:
  Status Open(const Context& ctx);

  std::string conninfo_;
  std::int64_t key_;
  std::chrono::milliseconds timeout_;
  Chores connecting_{1};
  Chores cancelling_{1};
  std::string held_check_;
  std::unique_ptr<Connection> session_;
  bool held_ = false;
};

}  // namespace platform::pg
