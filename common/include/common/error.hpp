// Error chains and results used across the whole program.
//
// A failure is a value: its text is its chain of messages, outermost first,
// joined by ": ". The kind (with the HTTP status and detail of a service
// refusal) travels with the root cause so callers can decide on retries or
// tell a stop from a failure after the error has been wrapped in context.
#pragma once

#include <cassert>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace uc {

enum class ErrorKind {
  Other,     // a message of the program's own
  Http,      // the service answered with a non-2xx status
  Network,   // no usable answer: transport failure or an undecodable body
  Stopped,   // a long job ended because the user stopped it
  TimedOut,  // a child process did not end within its time limit
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Other)
      : messages_{std::move(message)}, kind_(kind) {}

  static Error http(int status, std::string detail, std::string text) {
    Error e(std::move(text), ErrorKind::Http);
    e.status_ = status;
    e.detail_ = std::move(detail);
    return e;
  }

  // Returns this error with `outer` as its new outermost message.
  Error context(std::string outer) const& {
    Error e = *this;
    e.messages_.insert(e.messages_.begin(), std::move(outer));
    return e;
  }
  Error context(std::string outer) && {
    messages_.insert(messages_.begin(), std::move(outer));
    return std::move(*this);
  }
  // Appends a cause below the innermost message.
  Error caused_by(std::string inner) && {
    messages_.push_back(std::move(inner));
    return std::move(*this);
  }

  const std::string& message() const { return messages_.front(); }
  const std::vector<std::string>& chain() const { return messages_; }
  ErrorKind kind() const { return kind_; }
  int status() const { return status_; }
  const std::string& detail() const { return detail_; }

  // The whole chain, outermost first, joined by ": ".
  std::string text() const {
    std::string out;
    for (size_t i = 0; i < messages_.size(); ++i) {
      if (i) out += ": ";
      out += messages_[i];
    }
    return out;
  }

 private:
  std::vector<std::string> messages_{std::string()};
  ErrorKind kind_ = ErrorKind::Other;
  int status_ = 0;
  std::string detail_;
};

// Result<T>: a value or an Error. Accessing the wrong alternative is a
// programming fault and ends the process.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { check(true); return std::get<0>(v_); }
  const T& value() const& { check(true); return std::get<0>(v_); }
  T&& value() && { check(true); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { check(false); return std::get<1>(v_); }
  Error&& error() && { check(false); return std::get<1>(std::move(v_)); }

  // Wraps a failure in an outer message; a success passes unchanged.
  Result context(std::string outer) && {
    if (ok()) return std::move(*this);
    return std::move(*this).error().context(std::move(outer));
  }

 private:
  void check(bool want_value) const {
    if (ok() != want_value) std::abort();
  }
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : err_(std::move(error)) {}  // NOLINT
  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { if (ok()) std::abort(); return *err_; }
  Error&& error() && { if (ok()) std::abort(); return std::move(*err_); }
  Result context(std::string outer) && {
    if (ok()) return {};
    return std::move(*err_).context(std::move(outer));
  }

 private:
  std::optional<Error> err_;
};

using Status = Result<void>;

// The system's text for an errno value, as every file failure reports it:
// the message followed by " (os error N)".
std::string os_error_text(int errnum);

}  // namespace uc

namespace uc::detail {
// Moves the value out as a prvalue: a statement expression must not end in a
// reference to one of its own locals.
template <class T>
T take_value(Result<T>&& r) {
  return std::move(r).value();
}
}  // namespace uc::detail

// Propagates a failure to the caller: `auto v = TRY(f());`.
#define UC_CONCAT_(a, b) a##b
#define UC_CONCAT(a, b) UC_CONCAT_(a, b)
#define TRY(expr)                                        \
  ({                                                     \
    auto UC_CONCAT(_r, __LINE__) = (expr);               \
    if (!UC_CONCAT(_r, __LINE__).ok())                   \
      return std::move(UC_CONCAT(_r, __LINE__)).error(); \
    ::uc::detail::take_value(std::move(UC_CONCAT(_r, __LINE__))); \
  })
#define TRY_VOID(expr)                                   \
  do {                                                   \
    auto&& UC_CONCAT(_r, __LINE__) = (expr);             \
    if (!UC_CONCAT(_r, __LINE__).ok())                   \
      return std::move(UC_CONCAT(_r, __LINE__)).error(); \
  } while (0)
