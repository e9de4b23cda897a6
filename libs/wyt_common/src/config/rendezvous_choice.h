// Which rendezvous server to use and which to test. A server given by the user
// or the custom client configuration ("custom-rendezvous-server") always wins;
// then the server that answered fastest in the last latency test (remembered in
// Config2); then the list the rendezvous servers handed out; then the built-in
// host. Also the latency table of the running test, and the NAT type and serial
// that the NAT-type test keeps in Config2.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "libs/wyt_common/src/base/rw_locked.h"

namespace wyt_common::config {

inline constexpr int kRendezvousPort = 21116;

// How many servers of a list the system keeps and tests: a list a server hands
// out is cut to its first distinct entries, so that no list can make the
// latency test hold more connections than a handful.
inline constexpr size_t kMaxRendezvousServers = 16;

// The built-in rendezvous host, without a port (a build-time setting).
extern const std::string_view DEFAULT_RENDEZVOUS_SERVER;

// Consulted before every other source; nothing in this system sets them.
RwLocked<std::string>& RENDEZVOUS_SERVER_OVERRIDE();
RwLocked<std::string>& RENDEZVOUS_SERVER_FALLBACK();

// Latencies of the running latency test, in microseconds (-1: unreachable).
// Never written to a file.
struct ServerLatencies {
  std::mutex mutex;
  std::map<std::string, int64_t> latencies;  // guarded by mutex
};
ServerLatencies& SERVER_LATENCIES();

// `server` with ":21116" appended when it contains no ":" at all (so an IPv6
// address such as ::1 is left alone).
std::string with_default_rendezvous_port(std::string server);

// The pieces of a comma-separated server list that contain a ".", in order,
// untrimmed, duplicates kept.
std::vector<std::string> split_rendezvous_servers(std::string_view list);

// The server with the smallest latency above zero (the first met among equal
// ones), or the empty text when none has one.
std::string best_rendezvous_server(const std::map<std::string, int64_t>& latencies);

// The one server to use, with the default port added when it has none.
std::string get_rendezvous_server();

// The servers to test, in order, as configured; never empty.
std::vector<std::string> get_rendezvous_servers();

void clear_server_latencies();

// Records one result and adopts the best server so far into
// Config2.rendezvous_server, writing the file when it changed.
void update_server_latency(std::string server, int64_t latency);

int32_t get_nat_type();
void set_nat_type(int32_t nat_type);

// The stored serial, but never less than 3.
int32_t get_serial();
void set_serial(int32_t serial);

}  // namespace wyt_common::config
