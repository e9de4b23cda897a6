// The asynchronous runtime every connection runs on: one single-threaded
// io_context per runtime, driven by the thread that built it, with C++20
// coroutines as tasks. Also the two rules all tasks share: an exception that
// escapes a task aborts the process, and a time-out abandons the wait with
// "deadline has elapsed" without losing any byte an operation already moved.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

#include "libs/wyt_common/src/base/asio.h"
#include "libs/wyt_common/src/base/result.h"

namespace wyt_common::runtime {

using Clock = std::chrono::steady_clock;
using Executor = asio::io_context::executor_type;

inline constexpr const char* kDeadlineElapsed = "deadline has elapsed";
// The one error of a passed deadline; callers tell it by its code.
inline Error deadline_elapsed() { return Err(ErrorCode::kDeadlineExceeded, kDeadlineElapsed); }

// Prints `what` on standard error and aborts the process; nothing is cleaned up.
[[noreturn]] void fatal(const char* what);
// The same for an exception that escaped a task.
[[noreturn]] void fatal_escaped(std::exception_ptr error);

// A point on the monotonic clock after which a wait is abandoned, or none.
class Deadline {
 public:
  static Deadline never() { return Deadline(); }
  // Now plus `ms` milliseconds; a span too long for the clock is no deadline.
  static Deadline after_ms(uint64_t ms);
  static Deadline at(Clock::time_point t) { return Deadline(t); }

  bool is_never() const { return !at_; }
  bool passed() const { return at_ && Clock::now() >= *at_; }
  Clock::time_point when() const { return *at_; }

 private:
  Deadline() = default;
  explicit Deadline(Clock::time_point t) : at_(t) {}
  std::optional<Clock::time_point> at_;
};

// One runtime. Building it aborts the process when the system refuses its
// resources ("Failed building the Runtime: ...").
class Runtime {
 public:
  Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() { return *ctx_; }
  Executor executor() { return ctx_->get_executor(); }

  // Runs the runtime on this thread until `main` has finished and returns its
  // value. Tasks spawned meanwhile run alongside; those still unfinished stay
  // suspended until the runtime is driven again or destroyed.
  template <class T>
  T block_on(asio::awaitable<T> main);

 private:
  void drive_until(const bool& done);
  std::unique_ptr<asio::io_context> ctx_;
};

// Starts `task` as a detached task on `ex`. An exception that escapes it is a
// fatal error.
template <class Ex>
void spawn(Ex ex, asio::awaitable<void> task) {
  asio::co_spawn(std::move(ex), std::move(task), [](std::exception_ptr e) {
    if (e) fatal_escaped(e);
  });
}

// Waits `ms` milliseconds.
asio::awaitable<void> sleep_ms(uint64_t ms);

// What one timed operation did. `bytes` counts everything the operation moved,
// also when the deadline passed in the same turn; callers commit those bytes
// before they look at the error.
struct IoOutcome {
  boost::system::error_code ec;
  size_t bytes = 0;
  bool deadline_passed = false;

  bool ok() const { return !ec && !deadline_passed; }
  // The error as its text: "deadline has elapsed" when the deadline cut the
  // operation short, else the operation's own error.
  Error error() const;
};

// What a deadline does to the I/O object of a timed operation. Cancel reaches
// the operations pending at that moment, which is exact for one read, write,
// connect or wait, and leaves the object usable. A composed operation (a
// handshake, an exact-length read) may start a new inner operation after the
// cancel and so outlive the deadline; Close ends the object, and with it every
// later inner operation.
enum class OnDeadline { Cancel, Close };

namespace detail {

// Cancels (or closes) an I/O object when a deadline passes. The timer's
// handler may run after the guard is gone, so it reaches the object only
// through state the guard disarms.
template <class Io>
class CancelAtDeadline {
 public:
  CancelAtDeadline(Io& io, Deadline deadline, OnDeadline action) {
    if (deadline.is_never()) return;
    state_ = std::make_shared<State>(State{&io, false});
    timer_.emplace(io.get_executor(), deadline.when());
    timer_->async_wait([s = state_, action](const boost::system::error_code& ec) {
      if (ec || !s->io) return;
      s->fired = true;
      if (action == OnDeadline::Close) {
        close(*s->io);
      } else {
        cancel(*s->io);
      }
    });
  }
  ~CancelAtDeadline() {
    if (!state_) return;
    state_->io = nullptr;
    boost::system::error_code ignored;
    timer_->cancel(ignored);
  }
  CancelAtDeadline(const CancelAtDeadline&) = delete;
  CancelAtDeadline& operator=(const CancelAtDeadline&) = delete;

  bool fired() const { return state_ && state_->fired; }

 private:
  struct State {
    Io* io;
    bool fired;
  };
  static void cancel(Io& io) {
    if constexpr (requires(boost::system::error_code & e) { io.cancel(e); }) {
      boost::system::error_code ignored;
      io.cancel(ignored);
    } else {
      io.cancel();
    }
  }
  static void close(Io& io) {
    boost::system::error_code ignored;
    io.close(ignored);
  }
  std::shared_ptr<State> state_;
  std::optional<asio::steady_timer> timer_;
};

}  // namespace detail

// Runs one asynchronous operation of `io` under `deadline`: `start(token)` must
// start the operation with the completion token it is given and return what the
// operation's initiating function returns. When the deadline passes first the
// operations pending on `io` are cancelled, or `io` is closed. A deadline
// already passed starts nothing.
template <class Io, class Start>
asio::awaitable<IoOutcome> timed(Io& io, Deadline deadline, Start start,
                                 OnDeadline action = OnDeadline::Cancel) {
  IoOutcome out;
  if (deadline.passed()) {
    out.deadline_passed = true;
    co_return out;
  }
  detail::CancelAtDeadline<Io> guard(io, deadline, action);
  using Awaitable = decltype(start(asio::redirect_error(asio::use_awaitable, out.ec)));
  if constexpr (std::is_void_v<typename Awaitable::value_type>) {
    co_await start(asio::redirect_error(asio::use_awaitable, out.ec));
  } else {
    out.bytes = co_await start(asio::redirect_error(asio::use_awaitable, out.ec));
  }
  // The operation finished on its own when it reports no cancellation, even
  // if the timer fired in the same turn. Once closed, whatever failed did so
  // because of the deadline.
  out.deadline_passed =
      guard.fired() && (action == OnDeadline::Close ? static_cast<bool>(out.ec)
                                                    : out.ec == asio::error::operation_aborted);
  co_return out;
}

namespace detail {
// co_spawn needs a default-constructible value type, which Result is not; the
// value is handed out through `out` instead.
template <class T>
asio::awaitable<void> store_into(asio::awaitable<T> task, std::optional<T>& out) {
  out.emplace(co_await std::move(task));
}
}  // namespace detail

template <class T>
T Runtime::block_on(asio::awaitable<T> main) {
  bool done = false;
  auto finished = [&done](std::exception_ptr e) {
    if (e) fatal_escaped(e);
    done = true;
  };
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(*ctx_, std::move(main), finished);
    drive_until(done);
  } else {
    std::optional<T> value;
    asio::co_spawn(*ctx_, detail::store_into(std::move(main), value), finished);
    drive_until(done);
    return std::move(*value);
  }
}

}  // namespace wyt_common::runtime
