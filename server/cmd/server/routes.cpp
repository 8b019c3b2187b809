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

}  // namespace

void Health(ResponseWriter& w, Request&) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(kHealthBody);
}

std::unique_ptr<Router> NewRouter(Components& c, const std::string& cors_origin) {
  auto router = std::make_unique<Router>();
  // Outermost first: the log sees every answer, recovery turns an escaping exception into a 500 that
  // the log still records, and CORS answers preflights before any routing.
  router->Use(platform::http::RequestLog());
  router->Use(platform::http::Recoverer());
  router->Use(platform::http::Cors(cors_origin));

  router->root().Get("/health", Health, Dispatch::kInline);

  router->root().Route("/api/v1", [&](Router::Group& api) {
    api.Post("/users/register", Bind(c.user_handler, &handler::UserHandler::Register));

    api.With([&](Router::Group& p) {
      // Token first: the limiter keys on the caller the token names.
      p.Use(RouteMiddleware{middleware::JWTAuth, middleware::JWTRejectsInline});
      p.Use(RouteMiddleware{middleware::RateLimit(c.db), nullptr});

      p.Get("/users/me", Bind(c.user_handler, &handler::UserHandler::GetProfile));
      p.Put("/users/me/preferences", Bind(c.user_handler, &handler::UserHandler::UpdatePreferences));
      p.Get("/users/me/product_profiles", Bind(c.profile_handler, &handler::ProductProfileHandler::GetProfile));
      p.Put("/users/me/product_profiles", Bind(c.profile_handler, &handler::ProductProfileHandler::SaveProfile));
      p.Get("/users/me/strategies", Bind(c.strategy_handler, &handler::CustomStrategyHandler::ListStrategies));
      p.Post("/users/me/strategies", Bind(c.strategy_handler, &handler::CustomStrategyHandler::CreateStrategy));
      p.Delete("/users/me/strategies/{id}",
               Bind(c.strategy_handler, &handler::CustomStrategyHandler::DeleteStrategy));
      p.Get("/monitors/competitors", Bind(c.monitor_handler, &handler::CompetitorMonitorHandler::ListMonitors));
      p.Post("/monitors/competitors", Bind(c.monitor_handler, &handler::CompetitorMonitorHandler::CreateMonitor));
      p.Delete("/monitors/competitors/{id}",
               Bind(c.monitor_handler, &handler::CompetitorMonitorHandler::DeleteMonitor));
#if !SERVER_REDUCED
      p.Get("/tweets/hot", Bind(c.tweet_handler, &handler::TweetHandler::GetHotTweets));
      p.Get("/tweets/search", Bind(c.tweet_handler, &handler::TweetHandler::GetSearchTweets));
#endif
      p.Get("/ai/test", Bind(c.ai_handler, &handler::AIHandler::Test));
      p.Post("/ai/generate", Bind(c.ai_handler, &handler::AIHandler::Generate));
#if !SERVER_REDUCED
      p.Post("/replies/record", Bind(c.reply_handler, &handler::ReplyHandler::RecordReply));
      p.Get("/replies", Bind(c.reply_handler, &handler::ReplyHandler::GetReplies));
#endif
    });
  });
  return router;
}

}  // namespace app
