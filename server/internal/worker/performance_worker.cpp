#include "worker/performance_worker.hpp"

#include <algorithm>
#include <functional>
#include <utility>

#include "platform/log.hpp"
#include "platform/time.hpp"
#include "worker/ticker.hpp"

namespace worker {
namespace {

// Database calls are not bound to the worker's stop: a statement under way runs to its end, and
// cancellation is noticed between replies only.
platform::Context Db() {
  return platform::Context::Background();
}

// A reply created longer ago than the source sees back: the answer for its thread may lack it although
// it was posted, so not finding it there would say nothing.
bool BeyondReach(const scraper::PostSource& source, const model::GeneratedReply& reply) {
  auto reach = source.RepliesReach();
  return reach && reply.created_at < platform::Time::Now().AddSeconds(-reach->count());
}

}  // namespace

const scraper::ParsedTweet* FindReply(const std::vector<scraper::ParsedTweet>& thread,
                                      std::string_view reply_content) {
  const std::string_view snippet = reply_content.substr(0, kReplySnippetBytes);
  for (const scraper::ParsedTweet& tweet : thread) {
    if (tweet.content.find(snippet) != std::string::npos) {
      return &tweet;
    }
  }
  return nullptr;
}

PerformanceWorker::PerformanceWorker(repository::ReplyRepository& repo, service::AIService& aiSvc,
                                     const std::string& baseUrl,
                                     const scraper::ScraperClientOptions& client_options, std::size_t page_size)
    : PerformanceWorker(repo, aiSvc, std::make_unique<scraper::NitterSource>(baseUrl, client_options), page_size) {}

PerformanceWorker::PerformanceWorker(repository::ReplyRepository& repo, service::AIService& aiSvc,
                                     std::unique_ptr<scraper::PostSource> source, std::size_t page_size)
    : repo(repo), source_(std::move(source)), aiSvc(aiSvc), page_size_(std::max<std::size_t>(1, page_size)) {}

void PerformanceWorker::Start(const std::stop_token& stop, std::chrono::nanoseconds interval, Lead* lead) {
  platform::log::Printf("[PerformanceWorker] Starting retroactive engagement tracking every {}",
                        platform::FormatDuration(interval));
  Ticker ticker(interval);
  const platform::Context ctx(stop);
  while (ticker.Wait(stop)) {
    if (!lead || lead->Holds(ctx)) runCycle(ctx, lead);
  }
  platform::log::Line("[PerformanceWorker] Stopping background performance loop");
}

void PerformanceWorker::runCycle(const platform::Context& ctx, Lead* lead) {
  CycleTimer timer(cycle_stats_);
  source_->BeginCycle();
  std::size_t beyond_reach = 0;
  CheckPending(ctx, lead, beyond_reach);
  if (beyond_reach > 0) {
    // They stay pending, with no read spent on them: a source that sees further back can check them.
    platform::log::Printf("[PerformanceWorker] Left {} replies pending: created more than {} ago, before what the {} "
                          "source sees of a thread",
                          beyond_reach, platform::FormatDuration(*source_->RepliesReach()), source_->name());
  }
}

void PerformanceWorker::CheckPending(const platform::Context& ctx, Lead* lead, std::size_t& beyond_reach) {
  // Page by page in id order, so that no more than one page of reply texts is held however many are
  // pending; a reply checked meanwhile leaves the list, one passed over stays behind the cursor.
  platform::Uuid after;
  for (;;) {
    auto pending = repo.GetPendingPerformanceChecksPage(Db(), after, static_cast<std::int64_t>(page_size_));
    if (!pending.ok()) {
      cycle_stats_.errors.Add();
      platform::log::Printf("[PerformanceWorker] Error fetching pending checks: {}", pending.error().message());
      return;
    }
    for (const model::GeneratedReply& reply : pending.value()) {
      if (ctx.Done()) {
        return;
      }
      if (BeyondReach(*source_, reply)) {
        ++beyond_reach;
        continue;
      }
      if (!KeepsLead(lead, ctx)) {
        return;
      }
      if (CheckReply(ctx, reply) != scraper::SourceStop::kNone) {
        return;
      }
    }
    if (pending->size() < page_size_) {
      return;
    }
    after = pending->back().id;
  }
}

scraper::SourceStop PerformanceWorker::CheckReply(const platform::Context& ctx,
                                                  const model::GeneratedReply& reply) {
  // Every early return below writes nothing, so the reply stays pending for the next cycle.
  auto x_tweet_id = repo.GetTweetXTweetID(Db(), reply.tweet_id);
  if (!x_tweet_id.ok()) {
    cycle_stats_.errors.Add();
    return scraper::SourceStop::kNone;
  }
  platform::log::Printf("[PerformanceWorker] Checking thread {} for user's AI reply performance",
                        source_->RepliesWhere(x_tweet_id.value()));
  // An error page fails the fetch like a transport error: the reply was not looked for, so it stays
  // pending rather than being recorded as not found.
  scraper::SourcePage page = source_->Replies(ctx, x_tweet_id.value());
  if (page.stop != scraper::SourceStop::kNone) {
    // One line per cycle: the cycle ends here, and a spent budget is no failure.
    if (page.stop != scraper::SourceStop::kBudget) cycle_stats_.errors.Add();
    platform::log::Printf("[PerformanceWorker] Cycle stopped at {}: {}; the next cycle resumes there", page.where,
                          page.posts.error().message());
    return page.stop;
  }
  if (!page.posts.ok()) {
    cycle_stats_.errors.Add();
    if (!page.arrived) source_->PauseBetween(scraper::PostSource::Pause::kAfterFailure, ctx.stop_token());
    return scraper::SourceStop::kNone;
  }
  const std::vector<scraper::ParsedTweet>& thread = page.posts.value();

  // The row is written whether or not the reply was found: either way it is examined only once. Not
  // found in a thread read short because earlier replies spent the cycle's budget is no finding: the
  // reply stays pending for a fresh budget.
  const scraper::ParsedTweet* match = FindReply(thread, reply.content);
  if (match == nullptr && page.cut_by_spent_budget) {
    platform::log::Printf("[PerformanceWorker] Reply not among the {} posts read of {} before the read budget ran "
                          "out; it stays pending",
                          thread.size(), page.where);
    return scraper::SourceStop::kNone;
  }
  model::ReplyPerformance perf;
  perf.reply_id = reply.id;
  perf.user_id = reply.user_id;
  perf.like_count_increase = match != nullptr ? match->likes : 0;
  perf.reply_count_increase = match != nullptr ? match->replies : 0;
  perf.check_time = platform::Time::Now();
  // A failed insert leaves the reply pending, so the next cycle examines it again. A row there already
  // means another server examined the reply meanwhile, styling included: it is done.
  auto saved = repo.SaveReplyPerformance(Db(), perf);
  if (saved.ok()) {
    cycle_stats_.items.Add();
  } else {
    cycle_stats_.errors.Add();
  }

  if (match != nullptr && (!saved.ok() || saved.value())) {
    platform::log::Printf("[PerformanceWorker] 🎯 Verified AI reply in wild! Likes: {}, Replies: {}",
                          match->likes, match->replies);
    if (match->likes >= kViralLikes) {
      LearnStyle(ctx, reply);
    }
  }
  source_->PauseBetween(scraper::PostSource::Pause::kAfterPage, ctx.stop_token());
  return scraper::SourceStop::kNone;
}

void PerformanceWorker::LearnStyle(const platform::Context& ctx, const model::GeneratedReply& reply) {
  platform::log::Line(
      "[PerformanceWorker] Reply went viral! Asking AI to reverse-engineer linguistic styling.");
  // The AI service logs each provider's failure itself.
  std::function<void(const service::GenerationAttempt&)> onAttempt = [&](const service::GenerationAttempt& a) {
    RecordUsage(reply.user_id, a);
  };
  auto style = aiSvc.ExtractStyle(ctx, reply.content, onAttempt);
  if (!style.ok() || style->empty()) {
    return;
  }
  platform::Status saved = repo.SaveStyleExtraction(Db(), reply.user_id, style.value());
  if (!saved.ok()) {
    platform::log::Printf("[PerformanceWorker] Error saving style database mapping: {}",
                          saved.error().message());
    return;
  }
  platform::log::Printf("[PerformanceWorker] Successfully built user style clone: {}", style.value());
}

void PerformanceWorker::RecordUsage(const platform::Uuid& user, const service::GenerationAttempt& attempt) {
  if (!usage_) return;
  repository::UsageCall call{attempt.provider, attempt.model, attempt.usage.prompt_tokens,
                             attempt.usage.completion_tokens, !attempt.ok};
  if (platform::Status recorded = usage_->Record(Db(), user, call); !recorded.ok()) {
    platform::log::Printf("[PerformanceWorker] Failed to record token usage of {} ({}) for user {}: {}",
                          attempt.provider, attempt.model, user.String(), recorded.error().message());
  }
}

std::unique_ptr<PerformanceWorker> NewPerformanceWorker(repository::ReplyRepository& repo,
                                                        service::AIService& aiSvc,
                                                        const std::string& baseUrl,
                                                        const scraper::ScraperClientOptions& client_options) {
  return std::make_unique<PerformanceWorker>(repo, aiSvc, baseUrl, client_options);
}

}  // namespace worker
