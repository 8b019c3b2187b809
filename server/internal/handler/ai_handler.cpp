/*
 * Serves reply generation over HTTP, either as one JSON answer or as a stream of server-sent
 * events. Generate checks the body, passes the idempotency key and the budget, gathers the
 * caller's context and then calls the AI service itself or hands over to GenerateStreamed. On
 * success both ways store the same data under a claimed key before sending its last part, so
 * Replay can answer a repeat in either form without a model call. Attempts the service reports go
 * to RecordUsage. NewAIHandler wires the handler to the services through closures that hold
 * references, so those services must outlive it.
 */
#include "handler/ai_handler.hpp"

#include <chrono>
#include <optional>
#include <string_view>

#include "handler/common.hpp"
#include "handler/limits.hpp"
#include "platform/json/decode.hpp"
#include "platform/json/writer.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "platform/uuid.hpp"
#include "repository/usage_repository.hpp"
#include "service/custom_strategy_service.hpp"
#include "service/generation_budget.hpp"
#include "service/product_profile_service.hpp"
#include "service/reply_stream.hpp"
#include "service/user_service.hpp"

namespace handler {
namespace {

constexpr std::string_view kEventStream = "text/event-stream";
constexpr std::string_view kIdempotencyKey = "Idempotency-Key";

// Bound of one usage write; it runs outside the request's context, so that calls the client
// abandoned are counted too.
constexpr std::chrono::seconds kUsageWriteTimeout{5};

// Whether an Accept value names the event stream among its media ranges (parameters aside).
bool AcceptsEventStream(std::string_view accept) {
  for (;;) {
    std::size_t comma = accept.find(',');
    std::string_view range = accept.substr(0, comma);
    range = range.substr(0, range.find(';'));
    if (platform::text::EqualFold(platform::text::TrimSpace(range), kEventStream)) return true;
    if (comma == std::string_view::npos) return false;
    accept.remove_prefix(comma + 1);
  }
}

// The data goes out as a single `data:` line, so it must hold no line break: one would end the
// field early. The 16 reserved bytes are the framing: 7 for "event: ", 7 for the break and "data:
// ", 2 for the closing blank line.
std::string Event(std::string_view name, std::string_view data) {
  std::string event;
  event.reserve(16 + name.size() + data.size());
  event.append("event: ").append(name).append("\ndata: ").append(data).append("\n\n");
  return event;
}

// One element of the list as the whole answer's list encodes it.
std::optional<std::string> EncodeReply(const nlohmann::json& reply) {
  platform::json::Writer out;
  out.ValueAsDoubles(reply);
  // A value the writer refuses gives nullopt. The live stream skips such a candidate, while the
  // loops that send a finished list stop there.
  if (!out.ok()) return std::nullopt;
  return out.Take();
}

// Shared by the 502 answer and the `error` event of a stream, so a client reads the same message
// either way.
std::string GenerateFailure(std::string_view cause) {
  return "Failed to generate AI reply: " + std::string(cause);
}

// The answer of a streamed generation: its head waits for the first event, so that until then the
// fallback chain may still turn the request into the JSON answer's error.
class EventWriter {
 public:
  explicit EventWriter(platform::http::ResponseWriter& w) : w_(w) {}

  // False once the client is gone or too slow.
  bool Send(std::string_view name, std::string_view data) {
    // Broken is final: after one failed write later events are dropped, so callers may ignore a
    // false here and ask broken() afterwards.
    if (broken_) return false;
    // The first event sends the head. Headers must be set before WriteHeader, and from then on the
    // status is fixed at 200. X-Accel-Buffering asks an nginx in front not to hold events back.
    if (!w_.streaming()) {
      w_.header().Set("Content-Type", kEventStream);
      w_.header().Set("Cache-Control", "no-cache");
      w_.header().Set("X-Accel-Buffering", "no");
      w_.WriteHeader(200);
      broken_ = !w_.StartStream();
    }
    if (!broken_) {
      w_.Write(Event(name, data));
      broken_ = w_.stream_broken();
    }
    return !broken_;
  }

  // While this is false nothing has been sent, so a plain JSON answer with its own status is still
  // possible.
  bool started() const { return w_.streaming(); }
  bool broken() const { return broken_; }

 private:
  platform::http::ResponseWriter& w_;
  bool broken_ = false;
};

// The stored data of a key's first success, answered as that request's route would: the JSON answer
// byte for byte, or one `reply` event per candidate and then `done`.
void Replay(platform::http::ResponseWriter& w, platform::http::Request& r, const std::string& data) {
  // The form follows this request's Accept, not the first one's, so an answer first sent as JSON
  // can be replayed as events and the other way round.
  if (!w.streamable() || !AcceptsEventStream(r.headers.Get("Accept"))) {
    SendSuccess(w, data);
    return;
  }
  EventWriter events(w);
  nlohmann::json answer;
  // Stored data without a readable list of replies yields no `reply` events; `done` still carries
  // it as it was stored.
  if (platform::json::ParseDocument(data, answer).ok() && answer.is_object() && answer.contains("replies") &&
      answer["replies"].is_array()) {
    for (const auto& reply : answer["replies"]) {
      if (auto event = EncodeReply(reply); !event || !events.Send("reply", *event)) return;
    }
  }
  events.Send("done", data);
}

}  // namespace

void AIHandler::Test(platform::http::ResponseWriter& w, platform::http::Request& r) {
  auto status = svc.TestConnection(r.ctx);
  if (!status.ok()) {
    SendError(w, 500, 5000, status.error().message());
    return;
  }
  platform::json::Writer out;
  out.BeginObject().Key("status").String(status.value()).EndObject();
  SendSuccess(w, out.Take());
}

void AIHandler::Generate(platform::http::ResponseWriter& w, platform::http::Request& r) {
  GenerateRequest req;
  auto decoder = platform::json::ObjectDecoder::Parse(r.body);
  if (!decoder.ok()) {
    SendError(w, 400, 4001, "Invalid request body");
    return;
  }
  // Errors gather in the decoder and are looked at once, after the last field.
  decoder->String("tweet_content", req.tweet_content)
      .String("strategy", req.strategy)
      .String("identity", req.identity)
      .String("provider", req.provider)
      .String("model", req.model)
      .String("language", req.language);
  // Without a style source the field is not read at all, so the request keeps its default whatever
  // the body says.
  if (sources_.style) {
    decoder->Bool("use_learned_style", req.use_learned_style);
  }
  if (!decoder->status().ok()) {
    SendError(w, 400, 4001, "Invalid request body");
    return;
  }
  // Runs before any key, budget or database work, so an oversized field costs nothing further.
  // Model and language have bounds of their own; the other fields take the default one.
  if (limits::Refused(w, limits::CheckBody({{"tweet_content", req.tweet_content},
                                            {"strategy", req.strategy},
                                            {"identity", req.identity},
                                            {"provider", req.provider},
                                            {"model", req.model, limits::kModelName},
                                            {"language", req.language, limits::kLanguagePreference}}))) {
    return;
  }
  if (req.tweet_content.empty()) {
    SendError(w, 400, 4002, "Tweet content is required");
    return;
  }
  // Mounted behind the token check, which always names the caller; answer as the account
  // endpoints do should that ever not hold.
  if (!r.ctx.has_user_id() || r.ctx.user_id().empty()) {
    SendError(w, 401, 4010, "Invalid user ID");
    return;
  }
  const std::string& userID = r.ctx.user_id();
  std::optional<service::IdempotencyService::Claim> key_claim;
  // The key comes before the budget, so a repeat of a finished request is replayed even when the
  // caller's budget is used up. A false from BeginKeyed means the answer has already been written.
  if (keys_ != nullptr && r.headers.Has(kIdempotencyKey) && !BeginKeyed(w, r, userID, key_claim)) return;

  if (RefusedByBudget(w, r)) return;
  std::string productContext =
      service::ReplyContextFor(sources_, r.ctx, userID, req.use_learned_style, req.language);
  // Streaming needs both a connection that can do it and a client that asked for it; otherwise the
  // JSON path serves. The pointer to the claim is good for the call, as key_claim lives in this
  // frame.
  if (w.streamable() && AcceptsEventStream(r.headers.Get("Accept"))) {
    GenerateStreamed(w, r, req, productContext, key_claim ? &*key_claim : nullptr);
    return;
  }
  // Called per attempt, not per request: when one provider fails and another succeeds, both are
  // recorded.
  std::function<void(const service::GenerationAttempt&)> onAttempt =
      [this, &userID](const service::GenerationAttempt& a) { RecordUsage(userID, a); };
  auto replyString = svc.GenerateReply(r.ctx, req.tweet_content, productContext, req.identity, req.provider,
                                       req.model, onAttempt);
  if (!replyString.ok()) {
    SendError(w, 502, 5002, "Failed to generate AI reply: " + replyString.error().message());
    return;
  }
  auto replies = service::ParseReplies(replyString.value());
  // Model text without a usable list still counts as a success, with no data. Nothing is stored
  // for the key, so there is no answer to replay.
  if (!replies) {
    SendSuccess(w, std::nullopt);
    return;
  }
  std::string data;
  data.reserve(replies->size() + 16);
  data += "{\"replies\":";
  // The list is already JSON text and is spliced in as it stands. The wrapping adds 12 characters,
  // which the 16 reserved above cover.
  data += *replies;
  data += "}";
  // Stored before sending, so a client that loses the answer on the way can fetch it again with
  // the same key.
  if (key_claim) key_claim->Store(data);
  SendSuccess(w, data);
}

// Sends each candidate as a `reply` event once the model has written it whole, then `done` with the
// JSON answer's data. Candidates whose list turns out not to be the answer's (text after it) are
// followed by the answer's own replies, so `done` is what counts.
void AIHandler::GenerateStreamed(platform::http::ResponseWriter& w, platform::http::Request& r,
                                 const GenerateRequest& req, std::string_view productContext,
                                 service::IdempotencyService::Claim* key_claim) {
  EventWriter events(w);
  // The result of Send is not used here; a failure stays in `events`, where onText finds it.
  service::ReplyStream::CandidateSink onCandidate = [&events](const nlohmann::json& candidate) {
    if (auto data = EncodeReply(candidate)) events.Send("reply", *data);
  };
  std::optional<service::ReplyStream> candidates(std::in_place, onCandidate);
  // Returning false tells the service that nobody is reading any more, so it need not go on with
  // the model's text.
  service::llm::TextSink onText = [&](std::string_view piece) {
    candidates->Feed(piece);
    return !events.broken();
  };
  // A provider that failed before any event leaves its pieces behind; the next one starts afresh.
  const std::string& userID = r.ctx.user_id();
  std::function<void(const service::GenerationAttempt&)> onAttempt = [&](const service::GenerationAttempt& a) {
    RecordUsage(userID, a);
    // The parser sits in an optional so that it can be replaced whole: half a list from a failed
    // provider would otherwise run into the next one's text.
    if (!a.ok) candidates.emplace(onCandidate);
  };
  // Lets the service see whether an event has gone out. From then on another provider's reply
  // would mix two answers in one stream.
  std::function<bool()> committed = [&events] { return events.started(); };
  auto got = svc.GenerateReplyStream(r.ctx, req.tweet_content, productContext, req.identity, req.provider,
                                     req.model, onText, onAttempt, committed);
  // Checked before the result, since nothing can be sent to this client any more. The key's answer
  // is not stored either.
  if (events.broken()) return;
  if (!got.ok()) {
    // Before the first event the failure is an ordinary 502. After it the status 200 is already
    // out, so the same code and message travel in an `error` event.
    if (!events.started()) {
      SendError(w, 502, 5002, GenerateFailure(got.error().message()));
      return;
    }
    platform::json::Writer error;
    error.BeginObject().Key("code").Int(5002).Key("message").String(GenerateFailure(got.error().message()));
    error.EndObject();
    events.Send("error", error.Take());
    return;
  }
  auto replies = service::ParseReplies(got->text);
  if (!replies) {
    // Mirrors the JSON path's success without data: a plain answer if nothing was sent, otherwise
    // a `done` event holding null.
    if (!events.started()) {
      SendSuccess(w, std::nullopt);
    } else {
      events.Send("done", "null");
    }
    return;
  }
  // When Finish accepts the streamed list, its candidates stand and only `done` is left to send.
  // Otherwise the parsed answer's replies are sent now, leaving out elements that are not objects.
  if (!candidates->Finish()) {
    nlohmann::json list;
    if (platform::json::ParseDocument(*replies, list).ok() && list.is_array()) {
      for (const auto& reply : list) {
        if (!reply.is_object()) continue;
        if (auto data = EncodeReply(reply); !data || !events.Send("reply", *data)) return;
      }
    }
  }
  std::string data;
  data.reserve(replies->size() + 16);
  data += "{\"replies\":";
  data += *replies;
  data += "}";
  // The same bytes as the JSON path stores. Storing before `done` keeps the answer available even
  // if that last event is lost.
  if (key_claim != nullptr) key_claim->Store(data);
  events.Send("done", data);
}

bool AIHandler::RefusedByBudget(platform::http::ResponseWriter& w, const platform::http::Request& r) const {
  // Without a budget nothing is refused. A true result means the 429 has been written and the
  // caller must only return.
  if (!budget_) return false;
  std::optional<service::BudgetRefusal> refusal = budget_->Check(r.ctx, r.ctx.user_id());
  if (!refusal) return false;
  w.header().Set("Retry-After", std::to_string(refusal->retry_after.count()));
  SendError(w, 429, 4291, service::BudgetRefusalMessage(refusal->budget));
  return true;
}

bool AIHandler::BeginKeyed(platform::http::ResponseWriter& w, platform::http::Request& r,
                           std::string_view userID,
                           std::optional<service::IdempotencyService::Claim>& claim) {
  auto keys = r.headers.Values(kIdempotencyKey);
  // The caller has seen the header, so this catches a repeated one, where it would be unclear
  // which key counts.
  if (keys.size() != 1) {
    SendError(w, 400, 4001, "Idempotency-Key must be given once");
    return false;
  }
  if (auto problem = service::IdempotencyService::KeyProblem(keys.front())) {
    SendError(w, 400, 4001, *problem);
    return false;
  }
  // The body goes in with the key, which lets a reuse of the key for another request be told from
  // a true repeat.
  auto begun = keys_->Begin(r.ctx, userID, keys.front(), r.body);
  switch (begun.outcome) {
    case service::IdempotencyService::Outcome::kGenerate:
      // The claim may be missing even here; generation then goes ahead and its answer is simply
      // not stored.
      if (begun.claim) claim.emplace(std::move(*begun.claim));
      return true;
    case service::IdempotencyService::Outcome::kReplay:
      Replay(w, r, begun.answer);
      return false;
    case service::IdempotencyService::Outcome::kRunning:
      SendError(w, 409, 4091, "A request with this Idempotency-Key is still in progress");
      return false;
    case service::IdempotencyService::Outcome::kOtherBody:
      SendError(w, 422, 4220, "This Idempotency-Key was already used with a different request body");
      return false;
  }
  // Reached only by an outcome outside the cases above; the request is then generated without a
  // claim.
  return true;
}

void AIHandler::RecordUsage(std::string_view userID, const service::GenerationAttempt& attempt) const {
  if (!usage_) return;
  platform::Context ctx = platform::Context::Background().WithTimeout(kUsageWriteTimeout);
  // A failed write is logged and goes no further, so trouble with the usage table does not cost
  // the client its reply.
  if (auto recorded = usage_(ctx, userID, attempt); !recorded.ok()) {
    platform::log::Printf("Failed to record token usage of {} ({}) for user {}: {}", attempt.provider,
                          attempt.model, userID, recorded.error().message());
  }
}

AIHandler NewAIHandler(service::AIService& svc, service::ProductProfileService& profileSvc,
                       service::CustomStrategyService& strategySvc, service::UserService& userSvc,
                       repository::UsageRepository& usageRepo, AIHandler::StyleSource styleSvc) {
  // The handler takes functions rather than services, so a source can be left empty: with no
  // styleSvc, Generate does not read use_learned_style.
  return AIHandler(
      svc,
      [&profileSvc](const platform::Context& ctx, std::string_view userID) {
        return profileSvc.GetProfile(ctx, userID);
      },
      [&strategySvc](const platform::Context& ctx, std::string_view userID) {
        return strategySvc.ListStrategies(ctx, userID);
      },
      std::move(styleSvc),
      [&userSvc](const platform::Context& ctx, std::string_view userID) -> platform::Result<std::string> {
        auto user = userSvc.GetUserByID(ctx, userID);
        if (!user.ok()) return user.error();
        return std::move(user->language_preference);
      },
      [&usageRepo](const platform::Context& ctx, std::string_view userID,
                   const service::GenerationAttempt& a) -> platform::Status {
        // The caller's id arrives as text, and one that is not a UUID becomes an error that
        // RecordUsage logs.
        auto user = platform::Uuid::Parse(userID);
        if (!user) return platform::Error("invalid user id");
        // The last value is the inverse of ok, so a failed attempt is written as true, along with
        // the tokens it reported.
        repository::UsageCall call{a.provider, a.model, a.usage.prompt_tokens, a.usage.completion_tokens, !a.ok};
        return usageRepo.Record(ctx, *user, call);
      });
}

}  // namespace handler
