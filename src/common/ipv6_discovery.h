// Finds the IPv6 address under which this machine is reachable from the
// internet: first the local address the system would use towards the first
// STUN server, when it is a global unicast address (2000::/3), then the
// reflexive address that the first of the STUN servers to answer over IPv6
// reports. The result is kept in PUBLIC_IPV6_STATE (always port 0). A
// discovery starts at most once per 60 seconds, failed ones included.
//
// Name resolution goes through wyt_common::resolver, so a test that installs a
// resolver there decides every address used here.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "libs/wyt_common/src/base/asio.h"
#include "libs/wyt_common/src/base/result.h"
#include "libs/wyt_common/src/base/runtime.h"
#include "src/common/task_group.h"

namespace libtessarel::common {

using wyt_common::Error;
using wyt_common::Result;
using UdpEndpoint = asio::ip::udp::endpoint;

struct PublicIpv6State {
  std::mutex mutex;
  // Guarded by mutex, which is never held across a wait.
  std::optional<wyt_common::runtime::Clock::time_point> last_discovery_start;
  std::optional<UdpEndpoint> public_address;
};
PublicIpv6State& PUBLIC_IPV6_STATE();

// The three STUN servers, "host:port", in the order they are asked; the first
// also serves the local check. A build setting; tests replace it.
std::vector<std::string> STUN_SERVERS();
void set_stun_servers(std::vector<std::string> servers);

// How long one query waits: the request goes out again every `retransmit`
// and the query gives up `limit` after it began (1 s and 10 s unless a test
// shortens them).
struct StunTiming {
  std::chrono::milliseconds retransmit{1000};
  std::chrono::milliseconds limit{10000};
};
void set_stun_timing(StunTiming timing);

// The clock of the 60-second limit (the monotonic clock unless a test
// replaces it; an empty function puts it back).
void set_discovery_clock(std::function<wyt_common::runtime::Clock::time_point()> now);

// Stops a query that lost the race: its socket is closed at once.
class QueryStop {
 public:
  void stop();
  bool stopped() const { return stopped_; }
  // Called by stop(); the query installs it while it holds a socket.
  std::function<void()> on_stop;

 private:
  bool stopped_ = false;
};

// The body of the discovery thread: a runtime of its own, on which
// ipv6_discovery_future runs to the end.
void ipv6_discovery_thread();

// discover_public_ipv6, then the wait for the task it started, if any.
asio::awaitable<void> ipv6_discovery_future();

// Nothing when a discovery started less than 60 seconds ago (or the clock went
// back); else the local check, then the handle of the query_stun_ipv6 task it
// started on this runtime.
asio::awaitable<std::optional<TaskGroup>> discover_public_ipv6();

// Asks every STUN server at once; the first IPv6 answer is stored, the other
// queries are stopped. Logs the winner, or the last error when all failed.
asio::awaitable<void> query_stun_ipv6();

// One binding exchange with `server`: the server text and the reflexive
// address, or why there is none.
asio::awaitable<Result<std::pair<std::string, UdpEndpoint>>> stun_ipv6_once(
    std::string server, std::shared_ptr<QueryStop> stop = nullptr);

// "[addr]:port" for IPv6, "a.b.c.d:port" for IPv4.
std::string socket_addr_text(const UdpEndpoint& e);

// True for addresses in 2000::/3.
bool is_global_unicast_v6(const asio::ip::address_v6& a);

}  // namespace libtessarel::common
