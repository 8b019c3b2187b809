#pragma once
// Background follow-up of the replies that users copied: every interval, each reply recorded as copied
// more than a day ago and not yet examined is looked for in its thread at the post source (Nitter or
// X's API); its
// likes and replies are stored, and a reply that went viral has its style described by the AI service
// and kept as the user's style profile.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "model/records.hpp"
#include "platform/context.hpp"
#include "repository/reply_repository.hpp"
#include "repository/usage_repository.hpp"
#include "scraper/client.hpp"
#include "scraper/instances.hpp"
#include "worker/cycle_stats.hpp"
#include "scraper/parser.hpp"
#include "scraper/source.hpp"
#include "service/ai_service.hpp"
#include "worker/lead.hpp"

namespace worker {

// How much of a reply's text, in bytes, is looked for in its thread.
inline constexpr std::size_t kReplySnippetBytes = 20;
// Likes from which a reply counts as viral and its style is extracted.
inline constexpr std::int64_t kViralLikes = 10;
// Pending replies read at a time: a cycle holds at most this many reply texts.
inline constexpr std::size_t kPendingPageSize = 100;

// The first tweet of `thread`, in page order, whose text holds the first kReplySnippetBytes bytes of
// `reply_content` (all of it when shorter); null when none does. Bytes, not characters, are compared.
const scraper::ParsedTweet* FindReply(const std::vector<scraper::ParsedTweet>& thread,
                                      std::string_view reply_content);

class PerformanceWorker {
 public:
  // `baseUrl`: scheme and host of the Nitter instance (optionally a path prefix), no trailing "/"; or
  // several such addresses separated by commas, tried in turn (see scraper::NitterInstances).
  PerformanceWorker(repository::ReplyRepository& repo, service::AIService& aiSvc, const std::string& baseUrl,
                    const scraper::ScraperClientOptions& client_options = {},
                    std::size_t page_size = kPendingPageSize);
  // A worker reading from `source`.
  PerformanceWorker(repository::ReplyRepository& repo, service::AIService& aiSvc,
                    std::unique_ptr<scraper::PostSource> source, std::size_t page_size = kPendingPageSize);
  PerformanceWorker(const PerformanceWorker&) = delete;
  PerformanceWorker& operator=(const PerformanceWorker&) = delete;

  // Runs one cycle per tick of `interval` (positive), the first one interval after the call, in the
  // calling fiber until `stop` is requested, then returns. A fetch under way is finished first; a pause
  // ends at once, and a style extraction under way sees the stop through its context. With `lead`, a
  // cycle runs only while this server holds it.
  void Start(const std::stop_token& stop, std::chrono::nanoseconds interval, Lead* lead = nullptr);

  // One pass over the pending replies, read a page at a time in id order; ends early, between
  // replies, once `ctx` is done, when the source can serve nothing more in this cycle (the replies not
  // reached stay pending) or, with `lead`, once this server no longer holds it. A reply created before
  // what the source sees of a thread (X: recent search's 7 days) is not looked for and stays pending.
  void runCycle(const platform::Context& ctx, Lead* lead = nullptr);

  // Style extraction's model calls count in `usage` under the user whose style is learned; `usage`
  // outlives the worker.
  void CountUsageIn(repository::UsageRepository& usage) { usage_ = &usage; }

  // For metrics.
  const CycleStats& stats() const { return cycle_stats_; }
  const scraper::PostSource& source() const { return *source_; }
  // The breaker state of each of the source's breakers (one per Nitter instance, in the order of the
  // setting; one for X's API).
  std::vector<platform::BreakerState> breaker_states() { return source_->breaker_states(); }

 private:
  // The pages of pending replies; counts those older than the source sees back, left pending.
  void CheckPending(const platform::Context& ctx, Lead* lead, std::size_t& beyond_reach);
  // Returns why the source stopped, if it did.
  scraper::SourceStop CheckReply(const platform::Context& ctx, const model::GeneratedReply& reply);
  void LearnStyle(const platform::Context& ctx, const model::GeneratedReply& reply);
  void RecordUsage(const platform::Uuid& user, const service::GenerationAttempt& attempt);

  repository::ReplyRepository& repo;
  std::unique_ptr<scraper::PostSource> source_;
  service::AIService& aiSvc;
  std::size_t page_size_;
  CycleStats cycle_stats_;
  repository::UsageRepository* usage_ = nullptr;
};

// A worker with a scraper client of its own; the caller owns it.
std::unique_ptr<PerformanceWorker> NewPerformanceWorker(repository::ReplyRepository& repo,
                                                        service::AIService& aiSvc,
                                                        const std::string& baseUrl,
                                                        const scraper::ScraperClientOptions& client_options = {});

}  // namespace worker
