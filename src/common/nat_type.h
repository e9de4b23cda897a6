// The NAT-type test: two connections from one local address and port to two
// ports of the rendezvous server, whose replies tell the source port each one
// came from. Equal ports mean ASYMMETRIC, differing ones SYMMETRIC; the result
// goes into Config2's nat_type. Through a proxy or a WebSocket nothing is
// probed: the type is SYMMETRIC at once. On the way the test records the local
// IP address of its first connection ("local-ip-addr") and takes over a server
// list and serial that the server sends.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "libs/wyt_common/src/base/asio.h"
#include "libs/wyt_common/src/base/result.h"
#include "src/ipc/channel/proxy_query.h"

namespace libtessarel::common {

enum class NatType : int32_t { UNKNOWN_NAT = 0, ASYMMETRIC = 1, SYMMETRIC = 2 };

// "UNKNOWN_NAT", "ASYMMETRIC", "SYMMETRIC".
std::string_view nat_type_name(NatType type);

// True while a NAT-test thread runs; one per process.
std::atomic<bool>& NAT_TEST_RUNNING();

inline constexpr uint64_t kNatConnectTimeoutMs = 18000;
inline constexpr uint64_t kMaxNatRetryPauseSeconds = 300;

// Starts the test when the connection mode (direct, or through a proxy or
// WebSocket) differs from `was_direct`, the mode before the caller changed the
// settings. Returns at once.
void test_nat_type(bool was_direct);

// Starts two detached threads, ipv6_discovery_thread then nat_test_thread; a
// thread that cannot be created is fatal ("failed to spawn thread").
void spawn_nat_test_threads();

// Asks the main IPC channel for its proxy settings, then either stores
// SYMMETRIC (proxy or WebSocket in force) or runs nat_test_run until one
// succeeds or a type is stored, pausing 1, 3, 7, ... seconds, at most 300,
// between attempts.
void nat_test_thread();

// One run: true when both ports were seen and the type was stored, false when
// a port is missing (nothing stored as type), or the error of a connection or
// a send.
asio::awaitable<wyt_common::Result<bool>> nat_test_run();

// A duration as the log shows it: "0ns", "7µs", "1.5ms", "12.000345ms", "2.25s".
std::string duration_debug_text(std::chrono::nanoseconds d);

// What the NAT-test thread does that a test replaces: the pause between
// attempts, the query of the main channel, and the starting of a thread.
// Members left empty keep their default.
struct NatTestHooks {
  std::function<void(uint64_t seconds)> sleep;
  std::function<asio::awaitable<ipc::SocksWsSettings>()> fetch_socks_ws;
  std::function<void(void (*body)())> spawn;
};
void set_nat_test_hooks(NatTestHooks hooks);

}  // namespace libtessarel::common
