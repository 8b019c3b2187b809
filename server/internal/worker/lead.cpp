/*
 * Turns a session lock's answers into a yes or no on running cycles. Holds and StillHolds share
 * leading_, which remembers the outcome so that Holds logs a change once.
 */
#include "worker/lead.hpp"

#include <utility>

#include "platform/log.hpp"

namespace worker {

Lead::Lead(std::string name, std::unique_ptr<platform::pg::SessionLock> lock)
    : name_(std::move(name)), lock_(std::move(lock)) {}

bool Lead::Holds(const platform::Context& ctx) {
  platform::Result<bool> held = lock_->Hold(ctx);
  if (!held.ok() && !ctx.Done()) {
    platform::log::Printf("[{}] Cannot ask for the lead of the cycles: {}", name_, held.error().message());
  }
  // A failed request counts as not leading, even if this server led before.
  bool now = held.ok() && held.value();
  if (now && !leading_) platform::log::Printf("[{}] This server now leads the cycles", name_);
  if (!now && leading_) platform::log::Printf("[{}] This server no longer leads the cycles", name_);
  leading_ = now;
  return now;
}

bool Lead::StillHolds(const platform::Context& ctx) {
  if (lock_->StillHeld(ctx)) return true;
  if (!ctx.Done()) platform::log::Printf("[{}] Lost the lead, stopping this cycle", name_);
  // Cleared here so that the next Holds does not log the same loss again.
  leading_ = false;
  return false;
}

bool KeepsLead(Lead* lead, const platform::Context& ctx) {
  return lead == nullptr || lead->StillHolds(ctx);
}

}  // namespace worker
