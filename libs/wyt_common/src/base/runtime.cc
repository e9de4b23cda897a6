#include "libs/wyt_common/src/base/runtime.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "libs/wyt_common/src/base/io_error.h"

namespace wyt_common::runtime {

void fatal(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::fflush(stderr);
  std::abort();
}

void fatal_escaped(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fatal: a task failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "fatal: a task failed\n");
  }
  std::fflush(stderr);
  std::abort();
}

Deadline Deadline::after_ms(uint64_t ms) {
  const auto now = Clock::now();
  // Beyond this the clock's range would overflow; such a wait is unbounded.
  const auto room =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  if (ms >= static_cast<uint64_t>(room.count())) return never();
  return Deadline(now + std::chrono::milliseconds(ms));
}

Runtime::Runtime() {
  try {
    ctx_ = std::make_unique<asio::io_context>(1);
    // The I/O and timer drivers are otherwise made by the first socket or timer,
    // inside some task, where running out of descriptors would surface as a
    // failed task instead of a runtime that could not be built.
    asio::steady_timer drivers(*ctx_);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    std::fflush(stderr);
    std::abort();
  }
}

void Runtime::drive_until(const bool& done) {
  ctx_->restart();
  while (!done) {
    if (ctx_->run_one() == 0 && !done)
      fatal("fatal: the runtime stopped before its main task finished");
  }
}

asio::awaitable<void> sleep_ms(uint64_t ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const Deadline d = Deadline::after_ms(ms);
  if (d.is_never()) {
    timer.expires_at(asio::steady_timer::time_point::max());
  } else {
    timer.expires_at(d.when());
  }
  boost::system::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

Error IoOutcome::error() const {
  if (deadline_passed) return deadline_elapsed();
  return io_error(ec);
}

}  // namespace wyt_common::runtime
