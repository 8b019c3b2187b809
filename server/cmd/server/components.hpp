/*
 * Wires the server's object graph: repositories take the shared connection pool, services take
 * repositories, and handlers take services or, in some cases, repositories directly. The
 * constructor ends by attaching the daily token budget and the idempotency service to the
 * generation handler. Two closures bridge the layers: one tells the budget whether a user is on a
 * paid tier, the other gives generation a learned style. Building with SERVER_REDUCED leaves out
 * the style, tweet, reply and analytics parts, and the generation handler then gets no style
 * source.
 */
#pragma once
// Every long-lived component of the server, built once at start in dependency order and shared by
// reference until the process exits.

#include <memory>
#include <stop_token>

#include "edition.hpp"

#include "handler/ai_handler.hpp"
#include "handler/competitor_monitor_handler.hpp"
#include "handler/custom_strategy_handler.hpp"
#include "handler/product_profile_handler.hpp"
#include "handler/usage_handler.hpp"
#include "handler/user_handler.hpp"
#include "middleware/ratelimit.hpp"
#include "platform/http/request_metrics.hpp"
#include "platform/pg/pool.hpp"
#include "repository/competitor_monitor_repository.hpp"
#include "repository/custom_strategy_repository.hpp"
#include "repository/idempotency_repository.hpp"
#include "repository/product_profile_repository.hpp"
#include "repository/usage_repository.hpp"
#include "repository/user_repository.hpp"
#include "service/ai_service.hpp"
#include "service/competitor_monitor_service.hpp"
#include "service/custom_strategy_service.hpp"
#include "service/generation_budget.hpp"
#include "service/idempotency_service.hpp"
#include "service/product_profile_service.hpp"
#include "service/user_service.hpp"

#if !SERVER_REDUCED
#include "handler/reply_analytics_handler.hpp"
#include "handler/reply_handler.hpp"
#include "handler/style_handler.hpp"
#include "handler/tweet_handler.hpp"
#include "repository/reply_analytics_repository.hpp"
#include "repository/reply_repository.hpp"
#include "repository/style_profile_repository.hpp"
#include "repository/tweet_repository.hpp"
#endif

namespace app {

// What one user may hold.
struct PerUserCaps {
  int strategies = service::kDefaultMaxStrategiesPerUser;
  int monitors = service::kDefaultMaxMonitorsPerUser;
};

// Members are declared, and therefore built, in start-up order.
struct Components {
  // An initializer may use only members declared above its own; the order of this list has no
  // effect. Destruction runs in reverse, so a handler goes before the services it was given. The
  // pool is borrowed and must outlive this object.
  explicit Components(platform::pg::Pool& pool, PerUserCaps caps = {}, const service::AIServiceConfig& ai = {},
                      const service::DailyTokenBudgets& budgets = {})
      : db(pool),
        user_repo(db),
        user_svc(user_repo),
        user_handler(user_svc),
        profile_repo(db),
        profile_svc(profile_repo),
        profile_handler(profile_svc),
        strategy_repo(db),
        strategy_svc(strategy_repo, caps.strategies),
        strategy_handler(strategy_svc),
        monitor_repo(db),
        monitor_svc(monitor_repo, caps.monitors),
        monitor_handler(monitor_svc),
        ai_svc(service::NewAIService(ai)),
        usage_repo(db),
        usage_handler(usage_repo),
        generation_budget(service::NewGenerationBudget(budgets, usage_repo, PaidTierOf(pool))),
        idempotency_repo(db),
        idempotency_svc(idempotency_repo),
#if SERVER_REDUCED
        ai_handler(handler::NewAIHandler(*ai_svc, profile_svc, strategy_svc, user_svc, usage_repo))
#else
        style_repo(db),
        style_handler(style_repo),
        ai_handler(handler::NewAIHandler(*ai_svc, profile_svc, strategy_svc, user_svc, usage_repo,
                                         LearnedStyleOf(style_repo))),
        tweet_repo(db),
        reply_repo(db),
        analytics_repo(db),
        tweet_handler(tweet_repo),
        reply_handler(reply_repo),
        analytics_handler(analytics_repo)
#endif
  {
    // Both objects attached here are declared above ai_handler, so they are still alive when it is
    // destroyed.
    ai_handler.LimitDailyTokens(generation_budget);
    ai_handler.UseIdempotencyKeys(idempotency_svc);
  }

  platform::pg::Pool& db;
  repository::UserRepository user_repo;
  service::UserService user_svc;
  handler::UserHandler user_handler;
  repository::ProductProfileRepository profile_repo;
  service::ProductProfileService profile_svc;
  handler::ProductProfileHandler profile_handler;
  repository::CustomStrategyRepository strategy_repo;
  service::CustomStrategyService strategy_svc;
  handler::CustomStrategyHandler strategy_handler;
  repository::CompetitorMonitorRepository monitor_repo;
  service::CompetitorMonitorService monitor_svc;
  handler::CompetitorMonitorHandler monitor_handler;
  // The initializer of ai_handler dereferences this pointer, so it has to be filled before that
  // member is built.
  std::unique_ptr<service::AIService> ai_svc;
  // Used by the usage handler, the generation budget and the AI handler, so it has to precede all
  // three.
  repository::UsageRepository usage_repo;
  handler::UsageHandler usage_handler;
  service::GenerationBudget generation_budget;
  repository::IdempotencyRepository idempotency_repo;
  service::IdempotencyService idempotency_svc;
#if !SERVER_REDUCED
  // Sits above ai_handler, unlike the other repositories of the full build, because the style
  // source handed to that handler captures a reference to it.
  repository::StyleProfileRepository style_repo;
  handler::StyleHandler style_handler;
#endif
  handler::AIHandler ai_handler;
  std::stop_source workers_stop;  // the workers' shared stop; the process ends without waiting for them
  platform::http::RequestMetrics request_metrics;  // counted always; read only by the metrics listener
#if !SERVER_REDUCED
  repository::TweetRepository tweet_repo;
  repository::ReplyRepository reply_repo;
  repository::ReplyAnalyticsRepository analytics_repo;
  handler::TweetHandler tweet_handler;
  handler::ReplyHandler reply_handler;
  handler::ReplyAnalyticsHandler analytics_handler;
#endif

 private:
  // Budgets go by the tier the rate limiter reads.
  static service::GenerationBudget::PaidTier PaidTierOf(platform::pg::Pool& db) {
    // `db` is itself a reference, so the capture refers to the pool and not to a parameter that
    // ends with this call. The closure has three answers: true for a paid tier, false for another
    // tier, and nullopt when QueryTier gives none, which leaves that case to the budget.
    return [&db](const platform::Context& ctx, std::string_view userID) -> std::optional<bool> {
      std::optional<std::string> tier = middleware::QueryTier(db, ctx, userID);
      if (!tier) return std::nullopt;
      return middleware::IsPaidTier(*tier);
    };
  }
#if !SERVER_REDUCED
  // Generation reads the style the performance worker learned, when a request asks for it.
  static handler::AIHandler::StyleSource LearnedStyleOf(repository::StyleProfileRepository& repo) {
    // Holds a reference to style_repo, so it is valid only while that member stays in place. A
    // malformed id and a failed lookup come back as errors, so the caller can tell them from a
    // user whose tone is empty.
    return [&repo](const platform::Context& ctx, std::string_view userID) -> platform::Result<std::string> {
      auto user = platform::Uuid::Parse(userID);
      if (!user) return platform::Error("invalid user id");
      auto style = repo.GetStyleProfile(ctx, *user);
      if (!style.ok()) return style.error();
      return std::move(style.value().tone_preference);
    };
  }
#endif
};

}  // namespace app
