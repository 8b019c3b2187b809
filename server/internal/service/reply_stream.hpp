#pragma once
// Picks the reply candidates out of a model's answer while it streams in. The model is asked for a
// JSON list of objects ({"strategy": ..., "content": ...}), perhaps inside a code fence; each object
// is handed over as soon as its closing brace arrives, so a client can show the first candidate
// while the model writes the next. A small state machine reads each byte once: nothing is parsed
// again as the text grows.
//
// Whether the text as a whole is such a list is only known at the end (Finish). When it is not, the
// caller answers as for the whole answer, with one fallback reply.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace service {

class ReplyStream {
 public:
  // Receives each complete object of the list, in order, as the JSON reader reads it.
  using CandidateSink = std::function<void(const nlohmann::json& candidate)>;

  explicit ReplyStream(CandidateSink onCandidate) : onCandidate_(std::move(onCandidate)) {}

  // The next piece of the model's text.
  void Feed(std::string_view piece);

  // After the last piece: whether the text was one JSON list of objects and nulls, with nothing
  // around it but white space and one code fence ("```json" or "```" before, "```" after), read the
  // way the whole answer's text is cleaned and read. A truncated list is not one.
  bool Finish() const;

  // Candidates handed over so far.
  std::size_t candidates() const { return candidates_; }

 private:
  enum class State { kLead, kElement, kAfterElement, kObject, kNull, kTail, kNotList };

  void Step(char c);
  void Lead(char c);
  void Element(char c);
  void AfterElement(char c);
  void Object(char c);
  void EndObject();

  CandidateSink onCandidate_;
  State state_ = State::kLead;
  std::string lead_;    // the text before "[", held to check it once "[" arrives
  std::string tail_;    // the text after "]"
  std::string object_;  // the object being read
  int depth_ = 0;       // of braces and brackets inside the object
  bool in_string_ = false;
  bool escaped_ = false;
  bool first_element_ = true;  // "]" may close the list at once
  std::size_t null_matched_ = 0;
  std::size_t candidates_ = 0;
};

}  // namespace service
