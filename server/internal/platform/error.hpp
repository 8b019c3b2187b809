#pragma once
// Errors as values: a message plus an optional cause, the way every layer reports
// expected failures. Faults (bugs, broken invariants) throw instead.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace platform {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, std::string_view tag = {})
      : message_(std::move(message)), tag_(tag) {}

  // "prefix: %w" — keeps `cause` reachable through Is().
  static Error Wrap(std::string message, Error cause, std::string_view tag = {}) {
    Error e(std::move(message), tag);
    e.cause_ = std::make_shared<Error>(std::move(cause));
    return e;
  }

  const std::string& message() const { return message_; }
  std::string_view tag() const { return tag_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error or any error it wraps carries `tag`.
  bool Is(std::string_view tag) const {
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
      if (!e->tag_.empty() && e->tag_ == tag) {
        return true;
      }
    }
    return false;
  }

 private:
  std::string message_;
  std::string_view tag_;  // points at a string literal naming the sentinel
  std::shared_ptr<const Error> cause_;
};

// A value or the error that prevented it.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(implicit)
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(implicit)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// Success or an error, for operations without a value.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::make_shared<Error>(std::move(error))) {}  // NOLINT(implicit)

  bool ok() const { return error_ == nullptr; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::shared_ptr<const Error> error_;
};

}  // namespace platform
