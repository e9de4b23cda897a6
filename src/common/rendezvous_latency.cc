#include "src/common/rendezvous_latency.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "libs/wyt_common/src/base/os.h"
#include "libs/wyt_common/src/base/runtime.h"
#include "libs/wyt_common/src/config/rendezvous_choice.h"
#include "libs/wyt_common/src/net/socket_client.h"
#include "libs/wyt_common/src/net/websocket_address.h"
#include "src/common/task_group.h"

namespace libtessarel::common {

namespace config = wyt_common::config;
using wyt_common::runtime::Clock;

void spawn_rendezvous_server_test() { wyt_common::os::spawn_detached(rendezvous_test_thread); }

void rendezvous_test_thread() {
  wyt_common::runtime::Runtime rt;
  rt.block_on(test_rendezvous_servers());
}

namespace {

// The servers of one test and the next one to measure, shared by its workers.
struct Queue {
  std::vector<std::string> servers;
  size_t next = 0;
};

// Measures the servers one after another, taking each from the queue. The
// queue is touched only on the runtime's one thread, between waits.
asio::awaitable<void> measure_from(std::shared_ptr<Queue> queue) {
  while (queue->next < queue->servers.size())
    co_await test_one_rendezvous_server(queue->servers[queue->next++]);
}

}  // namespace

asio::awaitable<void> test_rendezvous_servers() {
  auto queue = std::make_shared<Queue>();
  queue->servers = wyt_common::socket_client::plain_distinct_servers(
      config::get_rendezvous_servers(), config::kMaxRendezvousServers);
  if (queue->servers.size() < 2) co_return;
  const auto ex = co_await asio::this_coro::executor;
  // A few connections at a time, started in list order: however many servers
  // a stored list names, the test holds no more descriptors than this, and a
  // slow server holds up only its own worker.
  TaskGroup tasks(ex);
  const size_t workers = std::min(queue->servers.size(), kMaxConcurrentRendezvousTests);
  for (size_t i = 0; i < workers; ++i) tasks.spawn(measure_from(queue));
  co_await tasks.wait();
  config::clear_server_latencies();
}

asio::awaitable<void> test_one_rendezvous_server(std::string server) {
  const auto start = Clock::now();
  const std::string target = format_ipv6_host(server);
  int64_t latency = -1;
  {
    auto stream = co_await wyt_common::socket_client::connect_tcp_or_websocket(
        target, kRendezvousTestTimeoutMs);
    if (stream) {
      // Closed before the clock is read again: the measurement covers both.
      { auto closed = std::move(*stream); }
      const auto now = Clock::now();
      if (now < start) {
        latency = 0;
      } else {
        const auto elapsed = now - start;
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
        const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(elapsed - secs);
        latency = secs.count() * 1000000 + micros.count();
      }
    }
  }
  config::update_server_latency(std::move(server), latency);
}

std::string format_ipv6_host(const std::string& server) {
  if (wyt_common::socket_client::matches_ipv6_pattern(server)) {
    if (server.starts_with("[")) return server;
    return "[" + server + "]:" + std::to_string(config::kRendezvousPort);
  }
  if (server.find(':') != std::string::npos) return server;
  return server + ":" + std::to_string(config::kRendezvousPort);
}

}  // namespace libtessarel::common
