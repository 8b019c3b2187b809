/*
 * Answers a Prometheus scrape by reading the server's live components on the spot: request
 * metrics, connection pool, breakers, AI service, rate limiter and the two workers. Each collector
 * writes its families into one shared Exposition, a family's header before its samples, and
 * ScrapeMetrics fixes their order and returns the text. The collectors keep nothing between
 * scrapes; the numbers live in the components. The router's handler holds references and pointers
 * to those, so they must outlive it. A worker that does not run is a null pointer, and its samples
 * are left out.
 */
#include "cmd/server/metrics.hpp"

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "middleware/ratelimit.hpp"
#include "service/ai_service.hpp"
#include "worker/monitor_worker.hpp"
#include "worker/performance_worker.hpp"

namespace app {
namespace {

using platform::metrics::Exposition;

void CollectPool(Exposition& out, platform::pg::Pool& db) {
  // One snapshot feeds all five families, so the in-use figure is worked out from an open and an
  // idle count of the same call: 10 open with 4 idle gives 6 in use.
  platform::pg::PoolStats stats = db.Stats();
  out.Family("reply_assistant_db_pool_open_connections", "gauge", "Database connections open or being opened.");
  out.Sample("reply_assistant_db_pool_open_connections", {}, std::int64_t{stats.open});
  out.Family("reply_assistant_db_pool_in_use_connections", "gauge", "Database connections leased now.");
  out.Sample("reply_assistant_db_pool_in_use_connections", {}, std::int64_t{stats.open - stats.idle});
  out.Family("reply_assistant_db_pool_waiting", "gauge", "Callers queued for a database connection now.");
  out.Sample("reply_assistant_db_pool_waiting", {}, std::int64_t{stats.waiting});
  out.Family("reply_assistant_db_pool_waits_total", "counter", "Callers that had to queue for a connection.");
  out.Sample("reply_assistant_db_pool_waits_total", {}, stats.waits);
  out.Family("reply_assistant_db_pool_wait_seconds_total", "counter", "Time callers spent queued for a connection.");
  // Converted to a floating-point count of seconds, so fractions survive: a total wait of 1500 ms
  // is written as 1.5.
  out.Sample("reply_assistant_db_pool_wait_seconds_total", {},
             std::chrono::duration<double>(stats.wait_time).count());
}

// One sample per state, 1 for the current one.
void BreakerSamples(Exposition& out, std::string_view breaker, platform::BreakerState state) {
  // All three states are written on each scrape, so a state the breaker has left drops to 0
  // instead of its series going missing. An open breaker gives closed 0, half-open 0, open 1.
  for (auto s : {platform::BreakerState::kClosed, platform::BreakerState::kHalfOpen, platform::BreakerState::kOpen}) {
    out.Sample("reply_assistant_breaker_state", {{"breaker", breaker}, {"state", platform::BreakerStateName(s)}},
               std::int64_t{s == state ? 1 : 0});
  }
}

void CollectBreakers(Exposition& out, const MetricsSources& sources) {
  // Declared once for providers and scrapers together, since BreakerSamples writes samples only.
  // Calling it before this header would put samples ahead of their family.
  out.Family("reply_assistant_breaker_state", "gauge",
             "Circuit breaker state (1 for the current one) of each model provider and of each worker's "
             "scraper client per Nitter instance.");
  for (const std::string& name : sources.ai.provider_names()) {
    // A provider without a breaker is passed over, so it has no state series at all.
    if (platform::CircuitBreaker* breaker = sources.ai.breaker(name)) BreakerSamples(out, name, breaker->state());
  }
  // One breaker per Nitter instance, named by its place in NITTER_BASE_URL (an address may hold
  // credentials); one for X's API.
  auto scrapers = [&](std::string_view worker, const scraper::PostSource& source,
                      const std::vector<platform::BreakerState>& states) {
    // For X only the first state is taken, under a label such as x_api_monitor; an empty list
    // writes nothing.
    if (source.name() == "x") {
      if (!states.empty()) BreakerSamples(out, "x_api_" + std::string(worker), states.front());
      return;
    }
    // The index follows the order of the states: two instances of the monitor give
    // scraper_monitor_0 and scraper_monitor_1. Reordering the setting therefore moves a label to
    // another instance. The worker's name keeps the two workers' breakers apart.
    for (std::size_t i = 0; i < states.size(); ++i) {
      BreakerSamples(out, "scraper_" + std::string(worker) + "_" + std::to_string(i), states[i]);
    }
  };
  if (sources.monitor) scrapers("monitor", sources.monitor->source(), sources.monitor->breaker_states());
  if (sources.performance) {
    scrapers("performance", sources.performance->source(), sources.performance->breaker_states());
  }
}

void CollectGenerations(Exposition& out, const service::AIService& ai) {
  constexpr std::string_view kName = "reply_assistant_generations_total";
  out.Family(kName, "counter", "Reply generation attempts, by provider and outcome.");
  for (const std::string& name : ai.provider_names()) {
    // The names come from the service itself, yet a name may have no counts; it is then skipped
    // rather than shown as zeros.
    const service::GenerationCounts* counts = ai.generations(name);
    if (!counts) continue;
    out.Sample(kName, {{"provider", name}, {"outcome", "success"}}, counts->succeeded.value());
    out.Sample(kName, {{"provider", name}, {"outcome", "failure"}}, counts->failed.value());
    out.Sample(kName, {{"provider", name}, {"outcome", "refused"}}, counts->refused.value());
  }
}

// Every model call, replies and styles alike; a provider's models past the first few count as "other".
void CollectModelUsage(Exposition& out, const service::AIService& ai) {
  // Taken once and used for both families below, so tokens and calls describe the same set of
  // models. The list is walked twice because the text format wants all samples of a family in one
  // group.
  const std::vector<service::ModelUsageSample> samples = ai.model_usage().Samples();
  constexpr std::string_view kTokens = "reply_assistant_generation_tokens_total";
  out.Family(kTokens, "counter",
             "Tokens model services reported, by provider, model (\"other\" past 20 a provider) and kind.");
  for (const auto& s : samples) {
    out.Sample(kTokens, {{"provider", s.provider}, {"model", s.model}, {"kind", "prompt"}}, s.prompt_tokens);
    out.Sample(kTokens, {{"provider", s.provider}, {"model", s.model}, {"kind", "completion"}}, s.completion_tokens);
  }
  constexpr std::string_view kCalls = "reply_assistant_generation_calls_total";
  out.Family(kCalls, "counter",
             "Model calls made (replies and style extraction), by provider, model (\"other\" past 20 a provider) "
             "and outcome.");
  for (const auto& s : samples) {
    out.Sample(kCalls, {{"provider", s.provider}, {"model", s.model}, {"outcome", "success"}},
               s.succeeded_calls);
    out.Sample(kCalls, {{"provider", s.provider}, {"model", s.model}, {"outcome", "failure"}}, s.failed_calls);
  }
}

void CollectRateLimits(Exposition& out, const middleware::RateLimiter& limiter) {
  constexpr std::string_view kName = "reply_assistant_rate_limit_refusals_total";
  out.Family(kName, "counter", "Requests refused by the rate limiter, by subscription tier.");
  // Walks the limiter's fixed list of labels, not the tiers seen so far, so each listed tier has a
  // series whether or not it refused anything.
  for (std::string_view tier : middleware::kTierLabels) {
    out.Sample(kName, {{"tier", tier}}, limiter.refusals(tier));
  }
}

void CollectWorkers(Exposition& out, const MetricsSources& sources) {
  // Pairs each label with a pointer into the worker's own stats, or null when that worker does not
  // run. The families below share this table, so a new worker needs only a row here and a larger
  // array size.
  std::array<std::pair<std::string_view, const worker::CycleStats*>, 2> workers = {{
      {"monitor", sources.monitor ? &sources.monitor->stats() : nullptr},
      {"performance", sources.performance ? &sources.performance->stats() : nullptr},
  }};
  // Writes one family with a sample per running worker; `value` picks the number out of the stats.
  // It is generic because some pickers return counts and others doubles. With no worker running,
  // the header still goes out, without samples.
  auto family = [&](std::string_view name, std::string_view type, std::string_view help, auto value) {
    out.Family(name, type, help);
    for (const auto& [worker, stats] : workers) {
      if (stats) out.Sample(name, {{"worker", worker}}, value(*stats));
    }
  };
  family("reply_assistant_worker_cycles_total", "counter", "Worker cycles finished.",
         [](const worker::CycleStats& s) { return s.cycles.value(); });
  family("reply_assistant_worker_items_total", "counter",
         "Items worker cycles handled (tweets stored, replies checked).",
         [](const worker::CycleStats& s) { return s.items.value(); });
  family("reply_assistant_worker_errors_total", "counter", "Failures worker cycles logged and went past.",
         [](const worker::CycleStats& s) { return s.errors.value(); });
  // The stored milliseconds are divided by 1e3 as a double, which keeps the fraction:
  // 1700000000500 becomes 1700000000.5.
  family("reply_assistant_worker_last_cycle_start_timestamp_seconds", "gauge",
         "Unix time the last cycle started; 0 before the first.",
         [](const worker::CycleStats& s) { return static_cast<double>(s.last_start_unix_millis.value()) / 1e3; });
  // Kept in microseconds and shown in seconds, so 2500000 becomes 2.5.
  family("reply_assistant_worker_last_cycle_duration_seconds", "gauge", "Duration of the last finished cycle.",
         [](const worker::CycleStats& s) { return static_cast<double>(s.last_duration_micros.value()) / 1e6; });
}

// What each worker read from its post source; the source label is "nitter" or "x".
void CollectSources(Exposition& out, const MetricsSources& sources) {
  // The same table as in CollectWorkers, but of post sources. The pointers stay valid because the
  // sources belong to workers that outlive the scrape.
  std::array<std::pair<std::string_view, const scraper::PostSource*>, 2> workers = {{
      {"monitor", sources.monitor ? &sources.monitor->source() : nullptr},
      {"performance", sources.performance ? &sources.performance->source() : nullptr},
  }};
  // Both families here are counters, so the type is fixed. Pages and posts are loaded in separate
  // passes, so one scrape may pair values from slightly different moments.
  auto family = [&](std::string_view name, std::string_view help, auto value) {
    out.Family(name, "counter", help);
    for (const auto& [worker, source] : workers) {
      if (source) out.Sample(name, {{"worker", worker}, {"source", source->name()}}, value(source->counters()));
    }
  };
  family("reply_assistant_source_pages_total", "Pages (Nitter pages, X API answers) workers fetched whole.",
         [](const scraper::SourceCounters& c) { return c.pages.load(); });
  family("reply_assistant_source_posts_read_total", "Posts those pages held; for X, the posts it charges for.",
         [](const scraper::SourceCounters& c) { return c.posts_read.load(); });
}

// The pages of each worker by where they came from: a Nitter instance's place in NITTER_BASE_URL (an
// address may hold credentials), or "api" for X.
void CollectSourceInstances(Exposition& out, const MetricsSources& sources) {
  constexpr std::string_view kName = "reply_assistant_source_instance_pages_total";
  out.Family(kName, "counter", "Pages workers fetched whole, by Nitter instance (its place in the setting) or X API.");
  // Uses the same worker and source labels as CollectSources, so the per-instance pages can be set
  // beside the worker's total.
  auto samples = [&](std::string_view worker, const scraper::PostSource& source) {
    for (const scraper::InstancePages& place : source.pages_by_instance()) {
      out.Sample(kName, {{"worker", worker}, {"source", source.name()}, {"instance", place.instance}}, place.pages);
    }
  };
  if (sources.monitor) samples("monitor", sources.monitor->source());
  if (sources.performance) samples("performance", sources.performance->source());
}

void CollectMonitorBacklog(Exposition& out, const MetricsSources& sources) {
  // Without a monitor the whole family is left out, header included, since a 0 would read as "none
  // waits".
  if (!sources.monitor) return;
  constexpr std::string_view kName = "reply_assistant_monitor_oldest_uncollected_age_seconds";
  out.Family(kName, "gauge",
             "Seconds since the oldest active monitor still waiting in the current cycle was last collected "
             "(or created); 0 when none waits.");
  out.Sample(kName, {}, sources.monitor->collection_ages().OldestWaitingSeconds());
}

}  // namespace

// Components are read one after another, so values of different components may be moments apart. A
// new collector has to be called here to show up.
std::string ScrapeMetrics(const MetricsSources& sources) {
  Exposition out;
  sources.requests.Collect(out);
  CollectPool(out, sources.db);
  CollectBreakers(out, sources);
  CollectGenerations(out, sources.ai);
  CollectModelUsage(out, sources.ai);
  CollectRateLimits(out, sources.limiter);
  CollectWorkers(out, sources);
  CollectSources(out, sources);
  CollectSourceInstances(out, sources);
  CollectMonitorBacklog(out, sources);
  return out.text();
}

std::unique_ptr<platform::http::Router> NewMetricsRouter(MetricsSources sources) {
  auto router = std::make_unique<platform::http::Router>();
  // Only GET /metrics exists here: other methods get the same 404 as other paths, not a 405.
  router->Use([](platform::http::Handler next) -> platform::http::Handler {
    return [next = std::move(next)](platform::http::ResponseWriter& w, platform::http::Request& r) {
      // Both comparisons are exact, so HEAD /metrics and GET /metrics/ are answered 404 as well.
      if (r.method != "GET" || r.path != "/metrics") {
        platform::http::WritePlainError(w, "404 page not found", 404);
        return;
      }
      next(w, r);
    };
  });
  router->root().Get(
      "/metrics",
      [sources](platform::http::ResponseWriter& w, platform::http::Request&) {
        // The text is complete before the status is written, so an exception from a collector
        // comes before any part of the answer has been set.
        std::string text = ScrapeMetrics(sources);
        w.header().Set("Content-Type", platform::metrics::kContentType);
        w.WriteHeader(200);
        w.Write(text);
      },
      platform::http::Dispatch::kInline);
  return router;
}

}  // namespace app
