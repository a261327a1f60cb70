// Errors as values: a display message and the chain of causes underneath it.
#pragma once

#include <any>
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace velmora {

// One error: what went wrong (`message`) and, innermost last, why (`causes`). An error may also
// carry a typed payload so that callers can recognise it by type instead of by text.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // An error with a typed payload; T must have `std::string message() const`.
  template <class T>
  static Error of(T value) {
    Error e(value.message());
    e.payload_ = std::move(value);
    return e;
  }

  // Wraps this error as the cause of a new outer message ("failed to read agent config at {}").
  // The payload stays, so a caller still recognises the error by type under any context.
  [[nodiscard]] Error context(std::string outer) const& {
    Error e(std::move(outer));
    e.causes_.reserve(causes_.size() + 1);
    e.causes_.push_back(message_);
    e.causes_.insert(e.causes_.end(), causes_.begin(), causes_.end());
    e.payload_ = payload_;
    return e;
  }

  // This error with one more cause at the innermost end, such as a hint on what to change; the
  // message and the payload stay.
  [[nodiscard]] Error with_last_cause(std::string cause) const& {
    Error e = *this;
    e.causes_.push_back(std::move(cause));
    return e;
  }

  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }

  // The typed payload, when this error was made by `of<T>`; otherwise null.
  template <class T>
  const T* as() const {
    return std::any_cast<T>(&payload_);
  }

 private:
  std::string message_;
  std::vector<std::string> causes_;
  std::any payload_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

// An error whose message is the system's text for an errno value.
Error errno_error(int code);

// The message and every cause, joined by ": ".
std::string format_error_chain(const Error& error);

// The report `main` prints for an error: "Error: " and the message; then, when there are causes, a
// blank line, "Caused by:" and the causes (numbered when there are two or more). Ends with a newline.
// Control characters in the texts are escaped as in the log (`log::escape_control`).
std::string format_error_report(const Error& error);

}  // namespace velmora
