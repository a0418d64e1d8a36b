#pragma once
// Errors travel as values through the daemon: an operation returns a Result<T>
// (a value or an Error) or a bare Error, and the caller decides what to do.

#include <string>
#include <utility>
#include <variant>

namespace validator {

// An error text, empty when there is no error. Cheap to pass around.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  static Error None() { return Error(); }

  bool ok() const { return message_.empty(); }
  explicit operator bool() const { return !message_.empty(); }  // true when an error is set
  const std::string& Message() const { return message_; }

  // Prefixes the message with context, as in "open log: permission denied".
  Error Wrap(const std::string& context) const {
    return ok() ? *this : Error(context + ": " + message_);
  }

 private:
  std::string message_;
};

// Either a value or an Error.
template <class T>
class Result {
 public:
  Result(T value) : state_(std::move(value)) {}         // NOLINT: implicit by design
  Result(Error error) : state_(std::move(error)) {}     // NOLINT: implicit by design

  bool ok() const { return std::holds_alternative<T>(state_); }
  const T& value() const& { return std::get<T>(state_); }
  T& value() & { return std::get<T>(state_); }
  T&& value() && { return std::get<T>(std::move(state_)); }
  const T& operator*() const& { return value(); }
  T& operator*() & { return value(); }
  const T* operator->() const { return &value(); }
  T* operator->() { return &value(); }
  Error error() const { return ok() ? Error() : std::get<Error>(state_); }

 private:
  std::variant<T, Error> state_;
};

}  // namespace validator
