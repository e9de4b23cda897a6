// Tasks started together on one runtime and waited for together: the handle a
// probe keeps for work it spawned. Outcomes are not collected; a task reports
// through what it stores. Waiting and spawning happen on the runtime's thread.
#pragma once

#include <memory>

#include "libs/wyt_common/src/base/asio.h"
#include "libs/wyt_common/src/base/runtime.h"

namespace libtessarel::common {

class TaskGroup {
 public:
  explicit TaskGroup(asio::any_io_executor ex)
      : ex_(std::move(ex)), state_(std::make_shared<State>(ex_)) {}

  // Starts `task` at once, beside the caller.
  void spawn(asio::awaitable<void> task) {
    ++state_->pending;
    wyt_common::runtime::spawn(ex_, run(state_, std::move(task)));
  }

  // Returns when every task spawned so far has finished.
  asio::awaitable<void> wait() {
    const std::shared_ptr<State> s = state_;
    while (s->pending > 0) {
      s->wake.expires_at(asio::steady_timer::time_point::max());
      boost::system::error_code ignored;
      co_await s->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
  }

  size_t pending() const { return state_->pending; }

 private:
  struct State {
    explicit State(const asio::any_io_executor& ex) : wake(ex) {}
    size_t pending = 0;
    asio::steady_timer wake;
  };
  static asio::awaitable<void> run(std::shared_ptr<State> s, asio::awaitable<void> task) {
    co_await std::move(task);
    if (--s->pending == 0) {
      boost::system::error_code ignored;
      s->wake.cancel(ignored);
    }
  }

  asio::any_io_executor ex_;
  std::shared_ptr<State> state_;
};

}  // namespace libtessarel::common
