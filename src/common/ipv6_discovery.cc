/*
 * Finds this host's public IPv6 address and keeps it, with port 0, in PUBLIC_IPV6_STATE. A
 * discovery first looks at the local address the system picks for a route to the first STUN server
 * and stores it if it is global unicast. It then spawns a race of STUN queries, one for each
 * configured server, whose first success overwrites the stored address and stops the others.
 * Starts are limited to one per kMinInterval. Servers, timing and the clock of that limit can be
 * replaced at run time and are read under one mutex.
 */
#include "src/common/ipv6_discovery.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>

#include "build_settings.h"
#include "libs/wyt_common/src/base/asio_fd.h"
#include "libs/wyt_common/src/base/io_error.h"
#include "libs/wyt_common/src/base/no_destructor.h"
#include "libs/wyt_common/src/base/os.h"
#include "libs/wyt_common/src/log/log.h"
#include "libs/wyt_common/src/net/name_resolver.h"
#include "libs/wyt_common/src/net/socket_client.h"
#include "libs/wyt_common/src/net/stun.h"

namespace libtessarel::common {
namespace {

using wyt_common::Err;
using wyt_common::runtime::Clock;
using udp = asio::ip::udp;

constexpr const char* kTarget = "libtessarel::common";
constexpr std::chrono::seconds kMinInterval{60};

struct Settings {
  std::mutex mu;
  // Unset means the list from the build settings; a set but empty vector means no servers at all.
  std::optional<std::vector<std::string>> servers;  // guarded by mu
  StunTiming timing;                                // guarded by mu
  std::function<Clock::time_point()> now;           // guarded by mu
};
Settings& settings() {
  static wyt_common::NoDestructor<Settings> v;
  return *v;
}

StunTiming timing() {
  std::lock_guard lock(settings().mu);
  return settings().timing;
}

// The function is copied and called after the lock is released, so a replacement clock may itself
// use the setters without deadlock.
Clock::time_point discovery_now() {
  std::function<Clock::time_point()> now;
  {
    std::lock_guard lock(settings().mu);
    now = settings().now;
  }
  return now ? now() : Clock::now();
}

// Splits at commas without trimming. An empty part in the middle is kept and one at the end is
// dropped: "a,,b" gives three entries, "a," gives one.
std::vector<std::string> split_servers(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    out.emplace_back(list.substr(0, comma));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

// A UDP socket on [::]:0, close-on-exec, in Asio's hands.
Result<udp::socket> open_udp_v6(const asio::any_io_executor& ex) {
  auto opened = wyt_common::os::open_socket(AF_INET6, SOCK_DGRAM, 0);
  if (!opened) return opened.error();
  // Owns the descriptor until hand_to_asio takes it, so the early return after a failed bind does
  // not leak it.
  wyt_common::UniqueFd fd = std::move(*opened);
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_addr = in6addr_any;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0)
    return wyt_common::os_error(errno);
  udp::socket s(ex);
  if (auto held = wyt_common::hand_to_asio(s, udp::v6(), std::move(fd)); !held) return held.error();
  return s;
}

// The first IPv6 address of "host:port" (an address literal needs no lookup).
asio::awaitable<Result<UdpEndpoint>> resolve_stun_v6(const std::string& server) {
  const Error none = Err("Failed to resolve STUN ipv6 server address: " + server);
  if (auto literal = wyt_common::socket_client::parse_socket_addr(server)) {
    // An IPv4 literal is refused here without a lookup.
    if (!literal->address().is_v6()) co_return none;
    co_return UdpEndpoint(literal->address(), literal->port());
  }
  // The last colon separates the port, so "host:3478" gives "host" and 3478.
  const size_t colon = server.rfind(':');
  if (colon == std::string::npos) co_return Err("invalid socket address");
  const std::string_view port_text = std::string_view(server).substr(colon + 1);
  uint16_t port = 0;
  const auto [end, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The whole text must be a number that fits in 16 bits: "34x" stops before its end, and 70000 is
  // out of range.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port_text.empty())
    co_return Err("invalid port value");
  auto addrs = co_await wyt_common::resolver::resolve(server.substr(0, colon), port);
  if (!addrs) co_return addrs.error();
  for (const auto& a : *addrs)
    if (a.address().is_v6()) co_return UdpEndpoint(a.address(), a.port());
  co_return none;
}

// The local address of a UDP socket connected towards the first STUN server:
// the address the system would send from. No datagram leaves.
asio::awaitable<Result<UdpEndpoint>> local_route_address() {
  const auto ex = co_await asio::this_coro::executor;
  auto socket = open_udp_v6(ex);
  if (!socket) co_return socket.error();
  const auto servers = STUN_SERVERS();
  std::string first;
  if (!servers.empty()) first = servers.front();
  // g++ 12 mishandles temporaries of a conditional expression inside a
  // co_await full-expression, hence the named text.
  auto to = co_await resolve_stun_v6(first);
  if (!to) co_return to.error();
  boost::system::error_code ec;
  socket->connect(*to, ec);
  if (ec) co_return wyt_common::io_error(ec);
  const UdpEndpoint local = socket->local_endpoint(ec);
  if (ec) co_return wyt_common::io_error(ec);
  co_return local;
}

void store_public_address(const UdpEndpoint& e) {
  auto& st = PUBLIC_IPV6_STATE();
  std::lock_guard lock(st.mutex);
  st.public_address = e;
}

Error stopped() { return Err(wyt_common::ErrorCode::kCancelled, "query stopped"); }

}  // namespace

PublicIpv6State& PUBLIC_IPV6_STATE() {
  static wyt_common::NoDestructor<PublicIpv6State> v;
  return *v;
}

std::vector<std::string> STUN_SERVERS() {
  {
    std::lock_guard lock(settings().mu);
    if (settings().servers) return *settings().servers;
  }
  return split_servers(wyt_common::build_settings::kStunServers);
}

void set_stun_servers(std::vector<std::string> servers) {
  std::lock_guard lock(settings().mu);
  settings().servers = std::move(servers);
}

void set_stun_timing(StunTiming t) {
  std::lock_guard lock(settings().mu);
  settings().timing = t;
}

// Affects only the interval between discoveries; the deadlines of a STUN query use Clock::now()
// directly.
void set_discovery_clock(std::function<Clock::time_point()> now) {
  std::lock_guard lock(settings().mu);
  settings().now = std::move(now);
}

// The flag is set before the hook runs, so a query woken by the hook finds it set. It is not
// cleared here, so a query started later with the same object ends at once.
void QueryStop::stop() {
  stopped_ = true;
  if (on_stop) on_stop();
}

std::string socket_addr_text(const UdpEndpoint& e) {
  if (e.address().is_v6()) return "[" + e.address().to_string() + "]:" + std::to_string(e.port());
  return e.address().to_string() + ":" + std::to_string(e.port());
}

// Tests for 2000::/3: the mask 0xE0 keeps the top three bits, which must be 001, so the first byte
// is 0x20 to 0x3F. A link-local address starts with 0xFE, and 0xFE & 0xE0 is 0xE0, so it fails.
bool is_global_unicast_v6(const asio::ip::address_v6& a) {
  return (a.to_bytes()[0] & 0xE0) == 0x20;
}

// Blocks the calling thread until the discovery, including its STUN race, has ended.
void ipv6_discovery_thread() {
  wyt_common::runtime::Runtime rt;
  rt.block_on(ipv6_discovery_future());
}

asio::awaitable<void> ipv6_discovery_future() {
  auto task = co_await discover_public_ipv6();
  if (task) co_await task->wait();
}

// Returns nullopt when the last start was too recent, otherwise the group running the STUN race.
// The local lookup is finished by then, and the caller can wait on the group for the rest.
asio::awaitable<std::optional<TaskGroup>> discover_public_ipv6() {
  {
    auto& st = PUBLIC_IPV6_STATE();
    const auto now = discovery_now();
    std::lock_guard lock(st.mutex);
    // Check and update happen under one lock, so two callers cannot both start. The time was read
    // before locking, so another caller may have stored a later one; the first comparison treats
    // that as too recent.
    if (st.last_discovery_start &&
        (now < *st.last_discovery_start || now - *st.last_discovery_start < kMinInterval))
      co_return std::nullopt;
    // Recorded before any result is known, so a failed discovery also uses up the interval.
    st.last_discovery_start = now;
  }

  auto local = co_await local_route_address();
  // Neither a failure here nor an address outside the global range ends the discovery; the STUN
  // race follows in any case.
  if (!local) {
    LOG_WARN(kTarget, "Failed to bind IPv6 socket: {}", local.error().message);
  } else if (local->address().is_v6() && is_global_unicast_v6(local->address().to_v6())) {
    const UdpEndpoint found(local->address(), 0);
    store_public_address(found);
    LOG_DEBUG(kTarget, "Found public IPv6 address locally: {}", socket_addr_text(found));
  }

  const auto ex = co_await asio::this_coro::executor;
  TaskGroup task(ex);
  task.spawn(query_stun_ipv6());
  co_return task;
}

// Runs the queries side by side and returns at the first success or once all have failed. Losers
// may still be winding down after that, which is why they share ownership of the race.
asio::awaitable<void> query_stun_ipv6() {
  const auto ex = co_await asio::this_coro::executor;
  const std::vector<std::string> servers = STUN_SERVERS();

  // The fields have no lock, so the coroutines sharing a Race must not run in parallel on the
  // executor.
  struct Race {
    explicit Race(const asio::any_io_executor& ex) : wake(ex) {}
    size_t failed = 0;
    std::optional<std::pair<std::string, UdpEndpoint>> winner;
    std::optional<Error> last_error;
    std::vector<std::shared_ptr<QueryStop>> stops;
    // Serves as a signal, not a clock: it is set to never expire, and cancelling it wakes the
    // waiting coroutine.
    asio::steady_timer wake;
  };
  auto race = std::make_shared<Race>(ex);
  // Filled before any query is spawned, because the queries index this vector and take its size as
  // the number of competitors.
  for (size_t i = 0; i < servers.size(); ++i) race->stops.push_back(std::make_shared<QueryStop>());

  // The state comes in as parameters, which are copied into the coroutine frame. Captures would
  // live in the lambda object, which may be gone while the query still runs.
  auto one = [](std::shared_ptr<Race> race, std::string server, size_t i) -> asio::awaitable<void> {
    auto got = co_await stun_ipv6_once(std::move(server), race->stops[i]);
    if (race->winner) co_return;  // lost the race; its result no longer counts
    if (got) {
      race->winner = std::move(*got);
      for (size_t j = 0; j < race->stops.size(); ++j)
        if (j != i) race->stops[j]->stop();
    } else {
      race->last_error = got.error();
      // Only the last failure wakes the waiter: with three servers, the first two return here, and
      // the third finds 3 < 3 false and goes on to the cancel.
      if (++race->failed < race->stops.size()) co_return;
    }
    boost::system::error_code ignored;
    race->wake.cancel(ignored);
  };
  for (size_t i = 0; i < servers.size(); ++i)
    wyt_common::runtime::spawn(ex, one(race, servers[i], i));

  // The condition is tested before each wait, since a cancel without a waiter wakes nobody. With
  // no servers, 0 < 0 is false and the code goes straight to the error below.
  while (!race->winner && race->failed < servers.size()) {
    race->wake.expires_at(asio::steady_timer::time_point::max());
    boost::system::error_code ignored;
    co_await race->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }

  if (race->winner) {
    const UdpEndpoint found(race->winner->second.address(), 0);
    store_public_address(found);
    LOG_DEBUG(kTarget, "Found public IPv6 address via STUN server {}: {}", race->winner->first,
              socket_addr_text(found));
  } else {
    LOG_ERROR(kTarget, "Failed to get public IPv6 address: {}",
              race->last_error ? race->last_error->message : "no STUN server");
  }
}

// Sends one binding request repeatedly until the server answers, the limit passes or `stop` fires.
// `stop` may be null. On success it returns the server's name with the address that server saw.
asio::awaitable<Result<std::pair<std::string, UdpEndpoint>>> stun_ipv6_once(
    std::string server, std::shared_ptr<QueryStop> stop) {
  const auto ex = co_await asio::this_coro::executor;
  auto opened = open_udp_v6(ex);
  if (!opened) co_return opened.error();
  // Shared with the stop hook, which needs both objects from outside this coroutine.
  auto socket = std::make_shared<udp::socket>(std::move(*opened));
  auto pause = std::make_shared<asio::steady_timer>(ex);
  auto is_stopped = [&stop] { return stop && stop->stopped(); };
  if (is_stopped()) co_return stopped();
  // Clears the hook on every way out. The QueryStop can outlive this query, and its hook would
  // otherwise keep the socket open and the timer alive.
  struct Unhook {
    std::shared_ptr<QueryStop> stop;
    ~Unhook() {
      if (stop) stop->on_stop = nullptr;
    }
  } unhook{stop};
  if (stop) {
    // Closing the socket ends a pending send or receive, and cancelling the timer ends the pause
    // after an error. A name lookup is not interrupted, so the flag is checked again after it.
    stop->on_stop = [socket, pause] {
      boost::system::error_code ignored;
      socket->close(ignored);
      pause->cancel(ignored);
    };
  }

  auto to = co_await resolve_stun_v6(server);
  if (!to) co_return to.error();
  if (is_stopped()) co_return stopped();
  // Connected, so that only datagrams from the server itself are read.
  boost::system::error_code ec;
  socket->connect(*to, ec);
  if (ec) co_return wyt_common::io_error(ec);

  const StunTiming t = timing();
  // All repeats carry the same id, so a late answer to an earlier copy still matches.
  const wyt_common::stun::TransactionId id = wyt_common::stun::new_transaction_id();
  const wyt_common::Bytes request = wyt_common::stun::encode_binding_request(id);
  // The limit starts after the name lookup, whose duration does not count.
  const auto give_up = Clock::now() + t.limit;
  auto next_send = Clock::now();
  std::array<uint8_t, 1500> buffer;
  // With a limit of 3 s and a repeat every 1 s, requests go out at about 0, 1 and 2 s. At 3 s the
  // limit is tested before the send, so no fourth one follows.
  for (;;) {
    if (is_stopped()) co_return stopped();
    const auto now = Clock::now();
    if (now >= give_up) co_return wyt_common::runtime::deadline_elapsed();
    if (now >= next_send) {
      co_await socket->async_send(asio::buffer(request),
                                  asio::redirect_error(asio::use_awaitable, ec));
      if (is_stopped()) co_return stopped();
      // A refusal reported for an earlier datagram does not end the query:
      // the server may come up before the limit.
      if (ec && ec != asio::error::connection_refused) co_return wyt_common::io_error(ec);
      next_send = now + t.retransmit;
    }
    const auto until = std::min(next_send, give_up);
    auto got = co_await wyt_common::runtime::timed(
        *socket, wyt_common::runtime::Deadline::at(until),
        [&](auto token) { return socket->async_receive(asio::buffer(buffer), token); });
    if (is_stopped()) co_return stopped();
    // Back to the top, where the clock decides between sending again and giving up.
    if (got.deadline_passed) continue;
    if (got.ec) {
      // An ICMP error for an earlier datagram; wait for the next send rather
      // than spin on the socket.
      pause->expires_at(until);
      co_await pause->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    auto reflexive = wyt_common::stun::decode_binding_response(
        wyt_common::ByteView(buffer.data(), got.bytes), id);
    // next_send stays as it was, so stray datagrams neither delay the next request nor hasten it.
    if (!reflexive) continue;  // not an answer to this request
    if (!reflexive->address().is_v6())
      co_return Err("STUN server returned non-IPv6 address: " + socket_addr_text(*reflexive));
    // No host is reached at the unspecified address or at port 0: such an
    // answer tells nothing, and must not replace an address found before.
    if (reflexive->address().is_unspecified() || reflexive->port() == 0)
      co_return Err("STUN server returned unusable address: " + socket_addr_text(*reflexive));
    co_return std::pair<std::string, UdpEndpoint>(std::move(server), *reflexive);
  }
}

}  // namespace libtessarel::common
