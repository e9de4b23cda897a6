/*
 * Resolves a host and port to endpoints, through a replaceable process-wide resolver or the
 * system's when none is set. With a finite deadline the lookup runs as a separate coroutine that
 * shares a Pending with the caller: it stores its result there and wakes the caller by cancelling
 * the timer. The caller stops at the result or the deadline, whichever it sees first.
 */
#include "libs/wyt_common/src/net/name_resolver.h"

#include <memory>
#include <mutex>
#include <optional>

#include "libs/wyt_common/src/base/io_error.h"
#include "libs/wyt_common/src/base/no_destructor.h"

namespace wyt_common::resolver {
namespace {

struct Slot {
  std::mutex mu;
  Resolver resolver;
};
Slot& slot() {
  static NoDestructor<Slot> v;
  return *v;
}

// Returns a copy, so the mutex is not held during a lookup and a later set_resolver does not
// disturb it.
Resolver current() {
  std::lock_guard lock(slot().mu);
  return slot().resolver;
}

// getaddrinfo on Asio's resolver thread, with no flags, so that the system's
// own answer and order come back unfiltered.
asio::awaitable<Result<Endpoints>> system_resolve(std::string host, uint16_t port) {
  asio::ip::tcp::resolver r(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  auto results =
      co_await r.async_resolve(host, std::to_string(port), asio::ip::tcp::resolver::flags(),
                               asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return io_error(ec);
  Endpoints out;
  for (const auto& e : results) out.push_back(e.endpoint());
  co_return out;
}

// What a lookup left behind; shared with the lookup, which may finish after
// the caller stopped waiting.
struct Pending {
  explicit Pending(const asio::any_io_executor& ex) : wake(ex) {}
  asio::steady_timer wake;
  std::optional<Result<Endpoints>> result;
};

}  // namespace

void set_resolver(Resolver resolver) {
  std::lock_guard lock(slot().mu);
  slot().resolver = std::move(resolver);
}

asio::awaitable<Result<Endpoints>> resolve(std::string host, uint16_t port,
                                           runtime::Deadline deadline) {
  Resolver r = current();
  // Setting an empty Resolver therefore brings the system's lookup back.
  if (!r) r = system_resolve;
  if (deadline.is_never()) co_return co_await r(std::move(host), port);
  if (deadline.passed()) co_return runtime::deadline_elapsed();

  const auto ex = co_await asio::this_coro::executor;
  auto pending = std::make_shared<Pending>(ex);
  // Captures nothing and takes everything as parameters, which the coroutine frame keeps after the
  // lambda itself is gone.
  auto lookup = [](Resolver r, std::string host, uint16_t port,
                   std::shared_ptr<Pending> p) -> asio::awaitable<void> {
    auto got = co_await r(std::move(host), port);
    // Stored before the cancel, so the woken caller finds it.
    p->result.emplace(std::move(got));
    boost::system::error_code ignored;
    p->wake.cancel(ignored);
  };
  runtime::spawn(ex, lookup(std::move(r), std::move(host), port, pending));
  while (!pending->result) {
    // Reached only without a result, so one that is there when the deadline passes still wins. On
    // expiry the lookup runs on and writes to the Pending it co-owns.
    if (deadline.passed()) co_return runtime::deadline_elapsed();
    pending->wake.expires_at(deadline.when());
    boost::system::error_code ec;
    co_await pending->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return std::move(*pending->result);
}

}  // namespace wyt_common::resolver
