/*
 * Checks the runtime with real timers, connected local sockets and the process's own descriptor
 * table. Coroutines are driven to completion with block_on, and the I/O cases go through timed(),
 * so a deadline races a real read. The timings are real waits: the order of events rests on the
 * gaps between the delays.
 */
#include "libs/wyt_common/src/base/runtime.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace wyt_common::runtime {
namespace {

using LocalSocket = asio::local::stream_protocol::socket;

TEST(RuntimeTest, BlockOnRunsSpawnedTasksAlongside) {
  Runtime rt;
  std::vector<std::string> order;
  // The vector comes in as a parameter, not a capture: the closure is a temporary that dies with
  // this statement, while the coroutine frame keeps its parameters.
  spawn(rt.executor(), [](std::vector<std::string>& order) -> asio::awaitable<void> {
    order.push_back("spawned starts");
    co_await sleep_ms(1);
    order.push_back("spawned ends");
  }(order));
  const int v = rt.block_on([](std::vector<std::string>& order) -> asio::awaitable<int> {
    order.push_back("main starts");
    // Outlasts the spawned task's 1 ms sleep, so that task ends while block_on is still driving
    // the loop; afterwards it would stay suspended.
    co_await sleep_ms(20);
    order.push_back("main ends");
    co_return 42;
  }(order));
  EXPECT_EQ(v, 42);
  EXPECT_EQ(order, (std::vector<std::string>{"spawned starts", "main starts", "spawned ends",
                                             "main ends"}));
  // A result that is not default-constructible comes back too.
  auto r = rt.block_on([]() -> asio::awaitable<Result<std::string>> { co_return Err("no"); }());
  EXPECT_EQ(r.error().message, "no");
}

TEST(RuntimeDeathTest, ExceptionEscapingATaskAbortsTheProcess) {
  EXPECT_DEATH(
      {
        Runtime rt;
        spawn(rt.executor(), []() -> asio::awaitable<void> {
          // Even a zero wait suspends, so the throw happens when the loop resumes the task.
          co_await sleep_ms(0);
          throw std::runtime_error("boom");
        }());
        rt.block_on(sleep_ms(1000));
      },
      "a task failed: boom");
}

TEST(RuntimeTest, DeadlineArithmetic) {
  EXPECT_TRUE(Deadline::never().is_never());
  EXPECT_FALSE(Deadline::never().passed());
  // More milliseconds than the clock has left, so after_ms() returns never() instead of
  // overflowing.
  EXPECT_TRUE(Deadline::after_ms(UINT64_MAX).is_never());
  // passed() compares with >=, so a zero span has passed even if the clock has not ticked since.
  EXPECT_TRUE(Deadline::after_ms(0).passed());
  EXPECT_FALSE(Deadline::after_ms(60000).passed());
}

// Two connected sockets on one runtime. Declare it after the Runtime, so that the sockets are
// destroyed before the context they use.
struct Pair {
  explicit Pair(Runtime& rt) : a(rt.executor()), b(rt.executor()) {
    asio::local::connect_pair(a, b);
  }
  LocalSocket a, b;
};

// Reads once, up to the size of `buf`; both references must outlive the await.
asio::awaitable<IoOutcome> timed_read(LocalSocket& s, std::vector<uint8_t>& buf, Deadline d) {
  co_return co_await timed(
      s, d, [&s, &buf](auto token) { return s.async_read_some(asio::buffer(buf), token); });
}

TEST(RuntimeTest, TimedOperationFailsWithDeadlineElapsed) {
  Runtime rt;
  Pair p(rt);
  std::vector<uint8_t> buf(16);
  auto out = rt.block_on(timed_read(p.a, buf, Deadline::after_ms(30)));
  EXPECT_TRUE(out.deadline_passed);
  EXPECT_EQ(out.bytes, 0u);
  EXPECT_EQ(out.error().message, "deadline has elapsed");

  // The socket stays usable, and an operation that can finish does so.
  ASSERT_EQ(::write(p.b.native_handle(), "abc", 3), 3);
  out = rt.block_on(timed_read(p.a, buf, Deadline::after_ms(1000)));
  EXPECT_TRUE(out.ok());
  EXPECT_EQ(out.bytes, 3u);

  // A deadline already passed starts nothing: the bytes stay in the socket.
  ASSERT_EQ(::write(p.b.native_handle(), "de", 2), 2);
  out = rt.block_on(timed_read(p.a, buf, Deadline::after_ms(0)));
  EXPECT_TRUE(out.deadline_passed);
  // Without a deadline this would hang had the call before it consumed the two bytes.
  out = rt.block_on(timed_read(p.a, buf, Deadline::never()));
  EXPECT_EQ(out.bytes, 2u);
}

TEST(RuntimeTest, ClosingOnTheDeadlineEndsAComposedOperation) {
  Runtime rt;
  Pair p(rt);
  // Ten bytes are wanted and three arrive, so async_read takes those and starts another inner read
  // that only the close ends.
  std::vector<uint8_t> buf(10);
  ASSERT_EQ(::write(p.b.native_handle(), "abc", 3), 3);
  auto out =
      rt.block_on([](LocalSocket& s, std::vector<uint8_t>& buf) -> asio::awaitable<IoOutcome> {
        co_return co_await timed(
            s, Deadline::after_ms(30),
            [&s, &buf](auto token) { return asio::async_read(s, asio::buffer(buf), token); },
            OnDeadline::Close);
      }(p.a, buf));
  EXPECT_TRUE(out.deadline_passed);
  EXPECT_EQ(out.bytes, 3u);  // what the composed read had moved is still counted
  EXPECT_EQ(out.error().message, "deadline has elapsed");
  EXPECT_FALSE(p.a.is_open());
}

TEST(RuntimeTest, OwnErrorsAreNotMistakenForTheDeadline) {
  Runtime rt;
  Pair p(rt);
  std::vector<uint8_t> buf(16);
  // The peer's close ends the read with eof long before the deadline, so the timer never fires.
  p.b.close();
  auto out = rt.block_on(timed_read(p.a, buf, Deadline::after_ms(1000)));
  EXPECT_FALSE(out.deadline_passed);
  EXPECT_EQ(out.ec, asio::error::eof);
}

// Lists the open descriptors, without the one opened for the listing itself; the set is empty when
// the directory cannot be opened.
std::set<int> open_fds() {
  std::set<int> fds;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return fds;
  const int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    // Skips "." and "..", on which std::stoi would throw.
    if (e->d_name[0] == '.') continue;
    const int fd = std::stoi(e->d_name);
    if (fd != own) fds.insert(fd);
  }
  ::closedir(d);
  return fds;
}

TEST(RuntimeTest, EveryDescriptorOfTheRuntimeIsCloseOnExec) {
  const std::set<int> before = open_fds();
  Runtime rt;
  rt.block_on(sleep_ms(1));  // timers and the reactor are made on first use
  const std::set<int> after = open_fds();
  size_t made = 0;
  for (int fd : after) {
    if (before.count(fd)) continue;
    ++made;
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "fd " << fd;
  }
  // Keeps the loop from passing without having checked a descriptor, as when the listing came back
  // empty.
  EXPECT_GT(made, 0u);
}

}  // namespace
}  // namespace wyt_common::runtime
