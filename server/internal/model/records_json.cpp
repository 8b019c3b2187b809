/*
 * Converts the database records to JSON and back. For output, each record has a WriteJson that
 * lists its keys, and the ToJson overloads wrap it through One for a single record or List for an
 * array. For input, each FromJson names the same keys and target fields in a function that Decode
 * runs over the parsed body. The two key lists of a record are kept by hand and must agree in
 * spelling and type, or a record written here would not read back.
 */
#include "model/records_json.hpp"

#include "platform/json/decode.hpp"

namespace model {
namespace {

using platform::json::ObjectDecoder;
using platform::json::Writer;

// Picks the WriteJson overload by the type of `v`, so a new record type needs only its own
// WriteJson to work here and in List. Errors are looked at once, at the end: a failure at any
// field gives nullopt.
template <class T>
std::optional<std::string> One(const T& v) {
  Writer w;
  WriteJson(w, v);
  if (!w.ok()) return std::nullopt;
  return w.Take();
}

// An empty vector gives [], and the elements keep their order. One writer serves the whole array,
// so a single element that fails costs the caller the entire list, not just that entry.
template <class T>
std::optional<std::string> List(const std::vector<T>& list) {
  Writer w;
  w.BeginArray();
  for (const T& v : list) WriteJson(w, v);
  w.EndArray();
  if (!w.ok()) return std::nullopt;
  return w.Take();
}

// A body that doesn't parse is reported before `fill` runs, so the target record is then
// untouched. After that, `fill` makes all its field calls in one go without looking at errors, and
// the decoder's status tells the outcome. Callers should therefore use the record only when the
// returned status is ok, since fields may have been set before an error was met.
template <class Fill>
platform::Status Decode(std::string_view body, Fill fill) {
  auto d = ObjectDecoder::Parse(body);
  if (!d.ok()) return d.error();
  fill(d.value());
  return d->status();
}

}  // namespace

// Fields are listed one by one, so password_hash stays out simply by having no line here. A new
// column of the record is likewise invisible to clients until a line is added.
void WriteJson(Writer& w, const User& v) {
  w.BeginObject();
  w.Key("id").String(v.id.String());
  w.Key("email").String(v.email);
  w.Key("subscription_tier").String(v.subscription_tier);
  w.Key("identity_label").String(v.identity_label);
  w.Key("language_preference").String(v.language_preference);
  w.Key("created_at").String(v.created_at.Rfc3339());
  w.Key("updated_at").String(v.updated_at.Rfc3339());
  w.EndObject();
}

void WriteJson(Writer& w, const UserProductProfile& v) {
  w.BeginObject();
  w.Key("id").String(v.id.String());
  w.Key("user_id").String(v.user_id.String());
  w.Key("product_name").String(v.product_name);
  w.Key("tagline").String(v.tagline);
  w.Key("domain").String(v.domain);
  // key_features, competitors and relevance_keywords already hold JSON text and are written as
  // strings, not as nested values: a stored ["a","b"] goes out as "[\"a\",\"b\"]", and the reader
  // has to parse it a second time.
  w.Key("key_features").String(v.key_features);
  w.Key("target_users").String(v.target_users);
  w.Key("product_url").String(v.product_url);
  w.Key("competitors").String(v.competitors);
  w.Key("relevance_keywords").String(v.relevance_keywords);
  w.Key("custom_context").String(v.custom_context);
  w.Key("default_llm_provider").String(v.default_llm_provider);
  w.Key("default_llm_model").String(v.default_llm_model);
  w.Key("is_active").Bool(v.is_active);
  w.Key("created_at").String(v.created_at.Rfc3339());
  w.Key("updated_at").String(v.updated_at.Rfc3339());
  w.EndObject();
}

// few_shot_examples is JSON text inside a string, like the list fields of the product profile,
// while sort_order goes out as a number.
void WriteJson(Writer& w, const UserCustomStrategy& v) {
  w.BeginObject();
  w.Key("id").String(v.id.String());
  w.Key("user_id").String(v.user_id.String());
  w.Key("strategy_key").String(v.strategy_key);
  w.Key("label").String(v.label);
  w.Key("icon").String(v.icon);
  w.Key("description").String(v.description);
  w.Key("prompt_template").String(v.prompt_template);
  w.Key("few_shot_examples").String(v.few_shot_examples);
  w.Key("is_active").Bool(v.is_active);
  w.Key("sort_order").Int(v.sort_order);
  w.Key("created_at").String(v.created_at.Rfc3339());
  w.EndObject();
}

void WriteJson(Writer& w, const CompetitorMonitor& v) {
  w.BeginObject();
  w.Key("id").String(v.id.String());
  w.Key("user_id").String(v.user_id.String());
  w.Key("brand_name").String(v.brand_name);
  w.Key("x_handle").String(v.x_handle);
  w.Key("is_active").Bool(v.is_active);
  w.Key("created_at").String(v.created_at.Rfc3339());
  w.EndObject();
}

// Carries two identifiers: "id" is the UUID of the row, and "x_tweet_id" is a text of its own that
// is passed through as stored.
void WriteJson(Writer& w, const Tweet& v) {
  w.BeginObject();
  w.Key("id").String(v.id.String());
  w.Key("x_tweet_id").String(v.x_tweet_id);
  w.Key("author_id").String(v.author_id);
  w.Key("author_handle").String(v.author_handle);
  w.Key("content").String(v.content);
  w.Key("posted_at").String(v.posted_at.Rfc3339());
  w.Key("like_count").Int(v.like_count);
  w.Key("retweet_count").Int(v.retweet_count);
  w.Key("reply_count").Int(v.reply_count);
  w.Key("heat_score").Double(v.heat_score);
  w.Key("crawl_queue").String(v.crawl_queue);
  w.Key("is_processed").Bool(v.is_processed);
  // Times are always written as strings, so a tweet that was never crawled shows the zero time
  // here rather than null or a missing key.
  w.Key("last_crawled_at").String(v.last_crawled_at.Rfc3339());
  w.Key("created_at").String(v.created_at.Rfc3339());
  w.EndObject();
}

void WriteJson(Writer& w, const GeneratedReply& v) {
  w.BeginObject();
  w.Key("id").String(v.id.String());
  w.Key("user_id").String(v.user_id.String());
  // Matches the "id" of a tweet's JSON, not its "x_tweet_id".
  w.Key("tweet_id").String(v.tweet_id.String());
  w.Key("strategy_type").String(v.strategy_type);
  w.Key("content").String(v.content);
  w.Key("status").String(v.status);
  w.Key("language").String(v.language);
  w.Key("created_at").String(v.created_at.Rfc3339());
  w.EndObject();
}

void WriteJson(Writer& w, const ReplyPerformance& v) {
  w.BeginObject();
  w.Key("id").String(v.id.String());
  w.Key("reply_id").String(v.reply_id.String());
  w.Key("user_id").String(v.user_id.String());
  w.Key("like_count_increase").Int(v.like_count_increase);
  w.Key("reply_count_increase").Int(v.reply_count_increase);
  // Written as stored; the rate is not worked out from the two counts above.
  w.Key("interaction_rate").Double(v.interaction_rate);
  w.Key("check_time").String(v.check_time.Rfc3339());
  w.EndObject();
}

// These overloads are the entry points for single records, one per type, since One itself is
// private to this file.
std::optional<std::string> ToJson(const User& v) { return One(v); }
std::optional<std::string> ToJson(const UserProductProfile& v) { return One(v); }
std::optional<std::string> ToJson(const UserCustomStrategy& v) { return One(v); }
std::optional<std::string> ToJson(const CompetitorMonitor& v) { return One(v); }
std::optional<std::string> ToJson(const Tweet& v) { return One(v); }
std::optional<std::string> ToJson(const GeneratedReply& v) { return One(v); }
std::optional<std::string> ToJson(const ReplyPerformance& v) { return One(v); }

// The same set for whole vectors, giving a bare array with no object around it.
std::optional<std::string> ToJson(const std::vector<User>& v) { return List(v); }
std::optional<std::string> ToJson(const std::vector<UserProductProfile>& v) { return List(v); }
std::optional<std::string> ToJson(const std::vector<UserCustomStrategy>& v) { return List(v); }
std::optional<std::string> ToJson(const std::vector<CompetitorMonitor>& v) { return List(v); }
std::optional<std::string> ToJson(const std::vector<Tweet>& v) { return List(v); }
std::optional<std::string> ToJson(const std::vector<GeneratedReply>& v) { return List(v); }
std::optional<std::string> ToJson(const std::vector<ReplyPerformance>& v) { return List(v); }

// password_hash has no key here, so a body can't set it and `out` keeps the value it had before
// the call.
platform::Status FromJson(std::string_view body, User& out) {
  // The lambda captures `out` by reference, which works because Decode calls it before returning
  // and doesn't keep it.
  return Decode(body, [&](ObjectDecoder& d) {
    // Each call returns the decoder for the next one, so the whole record is read in a single
    // expression. The order of the calls need not follow the order of keys in the body, which is
    // an object.
    d.Uuid("id", out.id)
        .String("email", out.email)
        .String("subscription_tier", out.subscription_tier)
        .String("identity_label", out.identity_label)
        .String("language_preference", out.language_preference)
        .Time("created_at", out.created_at)
        .Time("updated_at", out.updated_at);
  });
}

// The fields with JSON text are read as strings again, the mirror of WriteJson, and their inner
// text is not parsed or checked here. The ids and the two times are taken from the body too, so a
// caller that must not let a client choose them has to set them afterwards.
platform::Status FromJson(std::string_view body, UserProductProfile& out) {
  return Decode(body, [&](ObjectDecoder& d) {
    d.Uuid("id", out.id)
        .Uuid("user_id", out.user_id)
        .String("product_name", out.product_name)
        .String("tagline", out.tagline)
        .String("domain", out.domain)
        .String("key_features", out.key_features)
        .String("target_users", out.target_users)
        .String("product_url", out.product_url)
        .String("competitors", out.competitors)
        .String("relevance_keywords", out.relevance_keywords)
        .String("custom_context", out.custom_context)
        .String("default_llm_provider", out.default_llm_provider)
        .String("default_llm_model", out.default_llm_model)
        .Bool("is_active", out.is_active)
        .Time("created_at", out.created_at)
        .Time("updated_at", out.updated_at);
  });
}

// sort_order is read as an integer and is_active as a boolean, the same types WriteJson gives
// them.
platform::Status FromJson(std::string_view body, UserCustomStrategy& out) {
  return Decode(body, [&](ObjectDecoder& d) {
    d.Uuid("id", out.id)
        .Uuid("user_id", out.user_id)
        .String("strategy_key", out.strategy_key)
        .String("label", out.label)
        .String("icon", out.icon)
        .String("description", out.description)
        .String("prompt_template", out.prompt_template)
        .String("few_shot_examples", out.few_shot_examples)
        .Bool("is_active", out.is_active)
        .Int("sort_order", out.sort_order)
        .Time("created_at", out.created_at);
  });
}

platform::Status FromJson(std::string_view body, CompetitorMonitor& out) {
  return Decode(body, [&](ObjectDecoder& d) {
    d.Uuid("id", out.id)
        .Uuid("user_id", out.user_id)
        .String("brand_name", out.brand_name)
        .String("x_handle", out.x_handle)
        .Bool("is_active", out.is_active)
        .Time("created_at", out.created_at);
  });
}

// The three counts go into 64-bit integers and heat_score into a double, so the numbers keep the
// types they were written with.
platform::Status FromJson(std::string_view body, Tweet& out) {
  return Decode(body, [&](ObjectDecoder& d) {
    d.Uuid("id", out.id)
        .String("x_tweet_id", out.x_tweet_id)
        .String("author_id", out.author_id)
        .String("author_handle", out.author_handle)
        .String("content", out.content)
        .Time("posted_at", out.posted_at)
        .Int("like_count", out.like_count)
        .Int("retweet_count", out.retweet_count)
        .Int("reply_count", out.reply_count)
        .Double("heat_score", out.heat_score)
        .String("crawl_queue", out.crawl_queue)
        .Bool("is_processed", out.is_processed)
        .Time("last_crawled_at", out.last_crawled_at)
        .Time("created_at", out.created_at);
  });
}

// Both user_id and tweet_id are read as UUIDs; this only fills the record and doesn't look up
// whether such a user or tweet exists.
platform::Status FromJson(std::string_view body, GeneratedReply& out) {
  return Decode(body, [&](ObjectDecoder& d) {
    d.Uuid("id", out.id)
        .Uuid("user_id", out.user_id)
        .Uuid("tweet_id", out.tweet_id)
        .String("strategy_type", out.strategy_type)
        .String("content", out.content)
        .String("status", out.status)
        .String("language", out.language)
        .Time("created_at", out.created_at);
  });
}

// interaction_rate is taken from the body as given and is not compared with the counts.
platform::Status FromJson(std::string_view body, ReplyPerformance& out) {
  return Decode(body, [&](ObjectDecoder& d) {
    d.Uuid("id", out.id)
        .Uuid("reply_id", out.reply_id)
        .Uuid("user_id", out.user_id)
        .Int("like_count_increase", out.like_count_increase)
        .Int("reply_count_increase", out.reply_count_increase)
        .Double("interaction_rate", out.interaction_rate)
        .Time("check_time", out.check_time);
  });
}

}  // namespace model
