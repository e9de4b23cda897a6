// The rendezvous-server latency test: connects to every configured rendezvous
// server, a few at a time (as the connection set-up decides: directly, through
// the proxy, or as a WebSocket), measures how long each connection took to open,
// and hands each measurement to the configuration store, which adopts the
// fastest server. Sends and receives nothing; logs nothing of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "libs/wyt_common/src/base/asio.h"

namespace libtessarel::common {

inline constexpr uint64_t kRendezvousTestTimeoutMs = 18000;
// Connection attempts one latency test runs at once.
inline constexpr size_t kMaxConcurrentRendezvousTests = 8;

// Starts one detached thread running rendezvous_test_thread and returns at
// once; a thread that cannot be created is fatal ("failed to spawn thread").
void spawn_rendezvous_server_test();

// A runtime of its own, on which test_rendezvous_servers runs to the end.
void rendezvous_test_thread();

// With two servers or more (the plain ones of the configured list, each once,
// at most kMaxRendezvousServers): each measured in list order, at most
// kMaxConcurrentRendezvousTests at a time, then the latency table is cleared.
// With fewer, nothing happens.
asio::awaitable<void> test_rendezvous_servers();

// Records the server's latency in microseconds (-1 when the connection
// failed) under `server` as configured.
asio::awaitable<void> test_one_rendezvous_server(std::string server);

// The connect target for a configured server text: a bare IPv6 address gets
// brackets and the port 21116, a text without any ":" gets ":21116", anything
// else is used as it stands.
std::string format_ipv6_host(const std::string& server);

}  // namespace libtessarel::common
