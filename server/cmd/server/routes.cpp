#include "cmd/server/routes.hpp"

#include "cmd/server/components.hpp"
#include "middleware/jwt.hpp"
#include "middleware/ratelimit.hpp"
#include "platform/http/cors.hpp"
#include "platform/http/recovery.hpp"
#include "platform/http/request_log.hpp"

namespace app {

using platform::http::Dispatch;
using platform::http::Handler;
using platform::http::Request;
using platform::http::ResponseWriter;
using platform::http::RouteMiddleware;
using platform::http::Router;

namespace {

// Binds a handler method to its object.
template <class H>
Handler Bind(H& handler, void (H::*method)(ResponseWriter&, Request&)) {
  return [&handler, method](ResponseWriter& w, Request& r) { (handler.*method)(w, r); };
}

// Binds a repository's queued reads (see middleware::FirstReads) to its object.
template <class R>
middleware::FirstReads Reads(R& repo,
                             platform::Context (R::*queue)(const platform::Context&, std::string_view)) {
  return [&repo, queue](const platform::Context& ctx, std::string_view caller) {
    return (repo.*queue)(ctx, caller);
  };
}

// Handlers that wait (on the database, on model providers) run in fibers on the socket threads: a
// wait suspends the fiber, so one thread carries thousands of requests in flight, with no thread
// hand-off per request.
constexpr Dispatch kWaits = Dispatch::kFiber;

}  // namespace

void Health(ResponseWriter& w, Request&) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(kHealthBody);
}

std::unique_ptr<Router> NewRouter(Components& c, const std::string& cors_origin, middleware::RateLimitStore limits,
                                  middleware::AddressLimiter* register_limit) {
  auto router = std::make_unique<Router>();
  // Outermost first: the metrics time and count every answer, the log sees every answer, recovery
  // turns an escaping exception into a 500 that the log still records, and CORS answers preflights
  // before any routing.
  router->Use(c.request_metrics.Measure());
  router->Use(platform::http::RequestLog());
  router->Use(platform::http::Recoverer());
  router->Use(platform::http::Cors(cors_origin));

  router->root().Get("/health", Health, Dispatch::kInline);

  router->root().Route("/api/v1", [&](Router::Group& api) {
    api.With([&](Router::Group& anonymous) {
      if (register_limit != nullptr) anonymous.Use(RouteMiddleware{register_limit->Limit(), nullptr});
      anonymous.Post("/users/register", Bind(c.user_handler, &handler::UserHandler::Register), kWaits);
    });

    api.With([&](Router::Group& p) {
      // Token first: the limiter keys on the caller the token names.
      p.Use(RouteMiddleware{middleware::JWTAuth, middleware::JWTRejectsInline});
      // Then the limiter, in front of each handler. Its statement is the request's first: the reads
      // the handler starts with, named here, go out with it.
      auto limited = [&](Handler h, middleware::FirstReads first = nullptr) {
        return middleware::RateLimit(c.db, limits, std::move(first))(std::move(h));
      };
      const middleware::FirstReads caller = Reads(c.user_repo, &repository::UserRepository::ReadAheadByID);
      const middleware::FirstReads profile =
          Reads(c.profile_repo, &repository::ProductProfileRepository::ReadAheadByUserID);
      const middleware::FirstReads strategies =
          Reads(c.strategy_repo, &repository::CustomStrategyRepository::ReadAheadByUserID);
      const middleware::FirstReads monitors =
          Reads(c.monitor_repo, &repository::CompetitorMonitorRepository::ReadAheadByUserID);

      p.Get("/users/me", limited(Bind(c.user_handler, &handler::UserHandler::GetProfile), caller), kWaits);
      p.Put("/users/me/preferences", limited(Bind(c.user_handler, &handler::UserHandler::UpdatePreferences)),
            kWaits);
      p.Get("/users/me/usage", limited(Bind(c.usage_handler, &handler::UsageHandler::GetUsage)), kWaits);
      p.Get("/users/me/product_profiles",
            limited(Bind(c.profile_handler, &handler::ProductProfileHandler::GetProfile), profile), kWaits);
      p.Put("/users/me/product_profiles",
            limited(Bind(c.profile_handler, &handler::ProductProfileHandler::SaveProfile)), kWaits);
#if !SERVER_REDUCED
      p.Get("/users/me/style", limited(Bind(c.style_handler, &handler::StyleHandler::GetStyle)), kWaits);
#endif
      p.Get("/users/me/strategies",
            limited(Bind(c.strategy_handler, &handler::CustomStrategyHandler::ListStrategies), strategies),
            kWaits);
      p.Post("/users/me/strategies",
             limited(Bind(c.strategy_handler, &handler::CustomStrategyHandler::CreateStrategy)), kWaits);
      p.Delete("/users/me/strategies/{id}",
               limited(Bind(c.strategy_handler, &handler::CustomStrategyHandler::DeleteStrategy)), kWaits);
      p.Get("/monitors/competitors",
            limited(Bind(c.monitor_handler, &handler::CompetitorMonitorHandler::ListMonitors), monitors),
            kWaits);
      p.Post("/monitors/competitors",
             limited(Bind(c.monitor_handler, &handler::CompetitorMonitorHandler::CreateMonitor)), kWaits);
      p.Delete("/monitors/competitors/{id}",
               limited(Bind(c.monitor_handler, &handler::CompetitorMonitorHandler::DeleteMonitor)), kWaits);
#if !SERVER_REDUCED
      p.Get("/tweets/hot", limited(Bind(c.tweet_handler, &handler::TweetHandler::GetHotTweets)), kWaits);
      p.Get("/tweets/search", limited(Bind(c.tweet_handler, &handler::TweetHandler::GetSearchTweets)),
            kWaits);
#endif
      p.Get("/ai/test", limited(Bind(c.ai_handler, &handler::AIHandler::Test)), kWaits);
      // A generation starts with the caller's profile, then strategies, then the caller (the language).
      const middleware::FirstReads generation = [profile, strategies, caller](const platform::Context& ctx,
                                                                              std::string_view user) {
        return caller(strategies(profile(ctx, user), user), user);
      };
      p.Post("/ai/generate", limited(Bind(c.ai_handler, &handler::AIHandler::Generate), generation), kWaits);
#if !SERVER_REDUCED
      p.Post("/replies/record", limited(Bind(c.reply_handler, &handler::ReplyHandler::RecordReply)), kWaits);
      p.Get("/replies", limited(Bind(c.reply_handler, &handler::ReplyHandler::GetReplies)), kWaits);
      p.Get("/replies/performance",
            limited(Bind(c.analytics_handler, &handler::ReplyAnalyticsHandler::GetPerformance)), kWaits);
#endif
    });
  });
  c.request_metrics.Bind(*router);
  return router;
}

}  // namespace app
