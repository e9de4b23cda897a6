// The value-or-error result every fallible operation returns. The error carries
// the message text that ends up in a log line or a reply; no exceptions cross a
// module boundary.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <variant>

namespace wyt_common {

// What kind of failure an error is, for the callers that act on one kind
// differently: they branch on the code, never on the message, which is the
// text logs and replies show. A code says what went wrong, not which call
// failed.
enum class ErrorCode : uint8_t {
  kUnknown = 0,         // nothing more specific is known
  kInvalidArgument,     // the input (a text, a URL, a setting) is malformed
  kNotFound,            // a named thing (a file, a host) does not exist
  kAlreadyExists,       // the thing to create exists already or is in use
  kPermissionDenied,    // the system refused the caller the operation
  kResourceExhausted,   // a limit was reached: a size, memory, descriptors
  kFailedPrecondition,  // the thing is not in the state the operation needs
  kCancelled,           // the operation was stopped on request
  kDeadlineExceeded,    // our own time-out ran out (never a system's ETIMEDOUT)
  kUnavailable,         // the peer or the network failed or refused; may pass
  kDataLoss,            // bytes from a peer or a file break their format
};

struct Error {
  ErrorCode code = ErrorCode::kUnknown;
  std::string message;
  // The debug form, for the log lines that name an error by its kind and
  // payload ("HttpCode200(407)"); empty when the error has none.
  std::string debug;
  bool operator==(const Error&) const = default;
};

// Shorthand for building an error: `return Err("Overflow");`.
inline Error Err(std::string message) { return Error{ErrorCode::kUnknown, std::move(message), {}}; }
inline Error Err(ErrorCode code, std::string message) {
  return Error{code, std::move(message), {}};
}

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}      // NOLINT
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  template <class U,
            class = std::enable_if_t<
                std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Error> &&
                !std::is_same_v<std::decay_t<U>, T> && !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    check();
    return std::get<0>(v_);
  }
  const T& value() const& {
    check();
    return std::get<0>(v_);
  }
  T&& value() && {
    check();
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const {
    if (ok()) fail("Result::error() on a value");
    return std::get<1>(v_);
  }

 private:
  void check() const {
    if (!ok()) fail(std::get<1>(v_).message.c_str());
  }
  [[noreturn]] static void fail(const char* what) {
    std::fprintf(stderr, "fatal: value of a failed result taken: %s\n", what);
    std::abort();
  }
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : err_(std::move(error)), failed_(true) {}  // NOLINT
  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const {
    if (!failed_) {
      std::fprintf(stderr, "fatal: Result::error() on success\n");
      std::abort();
    }
    return err_;
  }

 private:
  Error err_;
  bool failed_ = false;
};

// A successful Result<void>.
inline Result<void> Ok() { return {}; }

}  // namespace wyt_common
