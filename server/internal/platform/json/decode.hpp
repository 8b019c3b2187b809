#pragma once
// Decoding request bodies into fixed records, the way clients expect: the first JSON value of the
// body is read (anything after it is ignored); it must be an object or null; a key sets the field whose
// name it equals, ignoring letter case, and when several keys name one field the last one wins;
// unknown keys are ignored; a null or missing key leaves the field unchanged; any other shape (a number
// for a text, a fraction for an integer, ...) is an error. Invalid UTF-8 in the body reads as U+FFFD.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/error.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace platform::json {

// Deeper nesting than this refuses a document, as Go's decoder does.
inline constexpr std::size_t kMaxDepth = 10000;

struct ParseOptions {
  // Read the first value and ignore what follows it, as a streaming decoder does; otherwise
  // anything but white space after the value is an error.
  bool first_value_only = false;
  // Keep the top value and, when it is an object, its members; anything deeper is checked but not
  // kept (a member holding a container holds an empty one of its kind). Bounds what a document
  // costs when only its top object's members are read.
  bool top_members_only = false;
  // When not empty: of the top object's members, only those under these keys are kept; the others
  // are checked but not kept (a document read for a few fields costs none of the rest).
  std::span<const std::string_view> top_keys = {};
};

// `text` with every escape of a lone UTF-16 surrogate (a high one not followed by an escaped low
// one, or a low one on its own) rewritten to "\ufffd", as Go's decoder reads them; a valid pair and
// an escaped backslash followed by "u" stay. Same length as `text`, so parse errors keep their offsets.
std::string ReplaceLoneSurrogateEscapes(std::string_view text);

// Parses JSON text without recursion. Fails on malformed text and on nesting beyond kMaxDepth
// ("exceeded max depth"), without building the rest of the document. A lone surrogate escape reads
// as U+FFFD (see ReplaceLoneSurrogateEscapes). An ordered_json object keeps
// every member in document order, repeated keys included; a json object keeps the last of each.
template <class Json>
Status ParseDocument(std::string_view text, Json& out, ParseOptions options = {});

class ObjectDecoder {
 public:
  // Fails on an empty body, malformed JSON, or a first value that is neither an object nor null.
  static Result<ObjectDecoder> Parse(std::string_view body);

  // Each reads one field. The first error is kept; later calls do nothing once one failed.
  ObjectDecoder& String(std::string_view key, std::string& out);
  ObjectDecoder& Int(std::string_view key, std::int64_t& out);
  ObjectDecoder& Double(std::string_view key, double& out);
  ObjectDecoder& Bool(std::string_view key, bool& out);
  ObjectDecoder& Uuid(std::string_view key, platform::Uuid& out);  // the four accepted spellings
  ObjectDecoder& Time(std::string_view key, platform::Time& out);  // RFC 3339 text

  Status status() const { return status_; }

 private:
  explicit ObjectDecoder(nlohmann::ordered_json doc) : doc_(std::move(doc)) {}
  // Calls `apply` with every non-null value whose key names `key`, in document order; `apply`
  // returns false when the value has the wrong shape.
  template <class Apply>
  ObjectDecoder& Each(std::string_view key, std::string_view want, Apply apply);
  void Fail(std::string_view key, std::string_view want, const nlohmann::ordered_json& got);

  nlohmann::ordered_json doc_;  // an object, or null
  Status status_;
};

// True when `key` names the field `field`: equal after simple case folding (Kelvin sign and long s
// included, as clients written in Go expect).
bool KeyMatches(std::string_view key, std::string_view field);

}  // namespace platform::json
