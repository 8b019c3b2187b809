/*
 * Scans a model's answer byte by byte and hands over each complete object of a top-level list
 * while the rest is still on its way. Step sends each byte to the handler of the current state;
 * only the object being read and the text around the list are buffered. That surrounding text is
 * judged by CleanReply, the same cleaning the whole answer gets. kNotList is final: further input
 * is ignored, though candidates already handed over stand.
 */
#include "service/reply_stream.hpp"

#include "platform/json/decode.hpp"
#include "platform/text.hpp"
#include "service/reply_prompt.hpp"

namespace service {
namespace {

constexpr std::string_view kNull = "null";
// White space and a fence take a few bytes; a longer lead or tail is prose, not a list.
constexpr std::size_t kMaxAround = 256;

bool JsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The text before "[" leaves nothing when the whole answer is cleaned.
bool PlainLead(std::string_view lead) {
  // The bracket stands in for the list: a lead of white space and a fence cleans away to "[",
  // while "Sure! " stays in front of it.
  std::string text(lead);
  text.push_back('[');
  return CleanReply(text) == "[";
}

// The text after "]" leaves nothing when the whole answer is cleaned.
bool PlainTail(std::string_view tail) {
  std::string text = "]";
  text.append(tail);
  return CleanReply(text) == "]";
}

}  // namespace

void ReplyStream::Feed(std::string_view piece) {
  for (char c : piece) {
    if (state_ == State::kNotList) return;
    Step(c);
  }
}

// An answer cut off inside the list has not reached kTail, so the result is false without looking
// at the tail.
bool ReplyStream::Finish() const {
  return state_ == State::kTail && PlainTail(tail_);
}

void ReplyStream::Step(char c) {
  switch (state_) {
    case State::kLead:
      Lead(c);
      break;
    case State::kElement:
      Element(c);
      break;
    case State::kAfterElement:
      AfterElement(c);
      break;
    case State::kObject:
      Object(c);
      break;
    case State::kNull:
      // Element already consumed the "n", so matching resumes at index 1.
      if (c != kNull[null_matched_]) {
        state_ = State::kNotList;
      } else if (++null_matched_ == kNull.size()) {
        state_ = State::kAfterElement;
      }
      break;
    case State::kTail:
      tail_.push_back(c);
      if (tail_.size() > kMaxAround) state_ = State::kNotList;
      break;
    case State::kNotList:
      break;
  }
}

void ReplyStream::Lead(char c) {
  if (c != '[') {
    lead_.push_back(c);
    if (lead_.size() > kMaxAround) state_ = State::kNotList;
    return;
  }
  state_ = PlainLead(lead_) ? State::kElement : State::kNotList;
  lead_.clear();
}

void ReplyStream::Element(char c) {
  if (JsonSpace(c)) return;
  if (c == '{') {
    object_.assign(1, c);
    depth_ = 1;
    in_string_ = escaped_ = false;
    state_ = State::kObject;
  } else if (c == 'n') {
    null_matched_ = 1;
    state_ = State::kNull;
  } else if (c == ']' && first_element_) {
    state_ = State::kTail;
  } else {
    state_ = State::kNotList;
  }
  // Cleared by the first byte that is not white space, so "[ ]" is a list while the "]" in "[{},]"
  // is rejected.
  first_element_ = false;
}

void ReplyStream::AfterElement(char c) {
  if (JsonSpace(c)) return;
  if (c == ',') {
    state_ = State::kElement;
  } else if (c == ']') {
    state_ = State::kTail;
  } else {
    state_ = State::kNotList;
  }
}

void ReplyStream::Object(char c) {
  object_.push_back(c);
  if (in_string_) {
    if (escaped_) {
      escaped_ = false;
    } else if (c == '\\') {
      escaped_ = true;
    } else if (c == '"') {
      in_string_ = false;
    }
    return;
  }
  if (c == '"') {
    in_string_ = true;
  } else if (c == '{' || c == '[') {
    // Both bracket kinds share one count, so a mismatched closer can also end the object; the
    // parse in EndObject then rejects it.
    ++depth_;
  } else if ((c == '}' || c == ']') && --depth_ == 0) {
    EndObject();
  }
}

// The object read as the whole answer's list is read: invalid UTF-8 inside texts reads as U+FFFD.
void ReplyStream::EndObject() {
  nlohmann::json candidate;
  bool read = platform::json::ParseDocument(platform::text::ToValidUtf8(object_), candidate).ok() &&
              candidate.is_object();
  object_.clear();
  if (!read) {
    state_ = State::kNotList;
    return;
  }
  state_ = State::kAfterElement;
  ++candidates_;
  onCandidate_(candidate);
}

}  // namespace service
