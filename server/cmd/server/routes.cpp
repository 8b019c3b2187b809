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

// Binds a route's read-ahead (see platform::http::ReadAheadFn) to its handler object.
template <class H>
platform::http::ReadAheadFn BindReadAhead(H& handler, void (H::*method)(Request&)) {
  return [&handler, method](Request& r) { (handler.*method)(r); };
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
      p.Use(RouteMiddleware{middleware::RateLimit(c.db, limits), nullptr});

      p.Get("/users/me", Bind(c.user_handler, &handler::UserHandler::GetProfile), kWaits,
            BindReadAhead(c.user_handler, &handler::UserHandler::ReadAheadProfile));
      p.Put("/users/me/preferences", Bind(c.user_handler, &handler::UserHandler::UpdatePreferences), kWaits);
      p.Get("/users/me/product_profiles",
            Bind(c.profile_handler, &handler::ProductProfileHandler::GetProfile), kWaits,
            BindReadAhead(c.profile_handler, &handler::ProductProfileHandler::ReadAheadProfile));
      p.Put("/users/me/product_profiles",
            Bind(c.profile_handler, &handler::ProductProfileHandler::SaveProfile), kWaits);
#if !SERVER_REDUCED
      p.Get("/users/me/style", Bind(c.style_handler, &handler::StyleHandler::GetStyle), kWaits);
#endif
      p.Get("/users/me/strategies",
            Bind(c.strategy_handler, &handler::CustomStrategyHandler::ListStrategies), kWaits,
            BindReadAhead(c.strategy_handler, &handler::CustomStrategyHandler::ReadAheadStrategies));
      p.Post("/users/me/strategies",
             Bind(c.strategy_handler, &handler::CustomStrategyHandler::CreateStrategy), kWaits);
      p.Delete("/users/me/strategies/{id}",
               Bind(c.strategy_handler, &handler::CustomStrategyHandler::DeleteStrategy), kWaits);
      p.Get("/monitors/competitors",
            Bind(c.monitor_handler, &handler::CompetitorMonitorHandler::ListMonitors), kWaits,
            BindReadAhead(c.monitor_handler, &handler::CompetitorMonitorHandler::ReadAheadMonitors));
      p.Post("/monitors/competitors",
             Bind(c.monitor_handler, &handler::CompetitorMonitorHandler::CreateMonitor), kWaits);
      p.Delete("/monitors/competitors/{id}",
               Bind(c.monitor_handler, &handler::CompetitorMonitorHandler::DeleteMonitor), kWaits);
#if !SERVER_REDUCED
      p.Get("/tweets/hot", Bind(c.tweet_handler, &handler::TweetHandler::GetHotTweets), kWaits);
      p.Get("/tweets/search", Bind(c.tweet_handler, &handler::TweetHandler::GetSearchTweets), kWaits);
#endif
      p.Get("/ai/test", Bind(c.ai_handler, &handler::AIHandler::Test), kWaits);
      // A generation starts with the caller's profile, then strategies: both go out with the tier query.
      p.Post("/ai/generate", Bind(c.ai_handler, &handler::AIHandler::Generate), kWaits, [&c](Request& r) {
        c.profile_handler.ReadAheadProfile(r);
        c.strategy_handler.ReadAheadStrategies(r);
      });
#if !SERVER_REDUCED
      p.Post("/replies/record", Bind(c.reply_handler, &handler::ReplyHandler::RecordReply), kWaits);
      p.Get("/replies", Bind(c.reply_handler, &handler::ReplyHandler::GetReplies), kWaits);
      p.Get("/replies/performance",
            Bind(c.analytics_handler, &handler::ReplyAnalyticsHandler::GetPerformance), kWaits);
#endif
    });
  });
  c.request_metrics.Bind(*router);
  return router;
}

}  // namespace app
