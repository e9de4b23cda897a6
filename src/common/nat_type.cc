/*
 * Works out how the NAT in front of this machine maps ports and stores the result in the
 * configuration. A test thread, of which one at a time does the work, repeats a probe with growing
 * pauses until a type is known. The probe asks two neighbouring ports of the rendezvous server
 * which port they see, from the same local endpoint, and compares the answers. IPv6 discovery is
 * started alongside on a thread of its own. Test hooks can replace the thread start, the sleep and
 * the settings fetch.
 */
#include "src/common/nat_type.h"

#include <fmt/format.h>

#include <array>
#include <mutex>
#include <optional>
#include <thread>

#include "libs/wyt_common/src/base/no_destructor.h"
#include "libs/wyt_common/src/base/os.h"
#include "libs/wyt_common/src/base/runtime.h"
#include "libs/wyt_common/src/base/utf8.h"
#include "libs/wyt_common/src/codec/rendezvous_envelope.h"
#include "libs/wyt_common/src/config/config_options.h"
#include "libs/wyt_common/src/config/proxy_settings.h"
#include "libs/wyt_common/src/config/rendezvous_choice.h"
#include "libs/wyt_common/src/log/log.h"
#include "libs/wyt_common/src/net/socket_client.h"
#include "libs/wyt_common/src/net/stream.h"
#include "src/common/ipv6_discovery.h"
#include "src/stand_ins/rendezvous_mediator.h"

namespace libtessarel::common {
namespace {

namespace config = wyt_common::config;
namespace envelope = wyt_common::rendezvous_envelope;
using wyt_common::Result;
using wyt_common::runtime::Clock;

constexpr const char* kTarget = "libtessarel::common";

struct HookSlot {
  std::mutex mu;
  NatTestHooks hooks;  // guarded by mu
};
// The slot is never destroyed, so a detached thread can still read it while the process exits.
HookSlot& hook_slot() {
  static wyt_common::NoDestructor<HookSlot> v;
  return *v;
}

// Returns a copy, so a hook is called without the mutex held and may itself replace the hooks
// without a deadlock.
NatTestHooks hooks() {
  std::lock_guard lock(hook_slot().mu);
  return hook_slot().hooks;
}

void spawn_thread(void (*body)()) {
  if (auto spawn = hooks().spawn) {
    spawn(body);
    return;
  }
  wyt_common::os::spawn_detached(body);
}

void pause_seconds(uint64_t seconds) {
  if (auto sleep = hooks().sleep) {
    sleep(seconds);
    return;
  }
  // sleep_for resumes after a signal for the time that is left.
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

// Blocks the calling thread on a short-lived runtime, so it must not be called from inside a
// running one.
ipc::SocksWsSettings query_main_channel() {
  wyt_common::runtime::Runtime rt;
  if (auto fetch = hooks().fetch_socks_ws) return rt.block_on(fetch());
  return rt.block_on(ipc::fetch_socks_ws());
}

// The address without port, brackets or zone: dotted for IPv4, the compressed
// form for IPv6.
std::string ip_text(const asio::ip::address& a) {
  // Rebuilding the address from its 16 bytes drops the scope id: fe80::1%2 becomes fe80::1.
  if (a.is_v6()) return asio::ip::address_v6(a.to_v6().to_bytes()).to_string();
  return a.to_string();
}

// The servers joined by ",": only plain host or host:port entries (no host
// holds a control character, a space or a "," that would split it into
// several servers on reading), each once, and no more than the store keeps. A
// list without bound would make every latency test open one connection per
// entry at once.
std::string join_servers(const std::vector<std::string>& servers) {
  std::string out;
  for (const auto& s :
       wyt_common::socket_client::plain_distinct_servers(servers, config::kMaxRendezvousServers)) {
    if (!out.empty()) out += ',';
    out += s;
  }
  return out;
}

}  // namespace

// The return after the switch catches a number cast to NatType that matches no enumerator.
std::string_view nat_type_name(NatType type) {
  switch (type) {
    case NatType::UNKNOWN_NAT:
      return "UNKNOWN_NAT";
    case NatType::ASYMMETRIC:
      return "ASYMMETRIC";
    case NatType::SYMMETRIC:
      return "SYMMETRIC";
  }
  return "UNKNOWN_NAT";
}

std::atomic<bool>& NAT_TEST_RUNNING() {
  static wyt_common::NoDestructor<std::atomic<bool>> v(false);
  return *v;
}

void set_nat_test_hooks(NatTestHooks h) {
  std::lock_guard lock(hook_slot().mu);
  hook_slot().hooks = std::move(h);
}

// Picks the largest unit that gives a whole part of at least 1 and prints the rest without
// trailing zeros: 1,050,000 ns gives whole 1 and rest 50,000, hence "1.05ms". 2,000,000,000 ns
// gives "2s", and a negative duration "0ns".
std::string duration_debug_text(std::chrono::nanoseconds d) {
  const uint64_t total = d.count() < 0 ? 0 : static_cast<uint64_t>(d.count());
  uint64_t whole = total;
  uint64_t rest = 0;
  int digits = 0;
  const char* unit = "ns";
  if (total >= 1'000'000'000) {
    whole = total / 1'000'000'000;
    rest = total % 1'000'000'000;
    digits = 9;
    unit = "s";
  } else if (total >= 1'000'000) {
    whole = total / 1'000'000;
    rest = total % 1'000'000;
    digits = 6;
    unit = "ms";
  } else if (total >= 1'000) {
    whole = total / 1'000;
    rest = total % 1'000;
    digits = 3;
    unit = "\u00b5s";
  }
  std::string out = std::to_string(whole);
  if (rest != 0) {
    // Padding to the unit's width keeps leading zeros; without it 1.05 would read 1.5. As rest is
    // not zero, the trimming below stops at a non-zero digit.
    std::string frac = fmt::format("{:0{}}", rest, digits);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + unit;
}

// The caller passes the mode it saw before; a change in either direction starts a new test.
void test_nat_type(bool was_direct) {
  const bool direct = rendezvous_mediator::uses_direct_connection();
  if (direct != was_direct) spawn_nat_test_threads();
}

// Can be called repeatedly: a second NAT test returns at once while one runs, and the discovery
// has its own 60-second limit.
void spawn_nat_test_threads() {
  spawn_thread(ipv6_discovery_thread);
  spawn_thread(nat_test_thread);
}

void nat_test_thread() {
  // The exchange reads and sets the flag in one step, so two threads cannot both pass. The loser
  // returns before ClearFlag exists and so leaves the winner's flag set.
  if (NAT_TEST_RUNNING().exchange(true)) return;
  struct ClearFlag {
    ~ClearFlag() { NAT_TEST_RUNNING().store(false); }
  } clear;

  (void)query_main_channel();
  // With a SOCKS proxy or websocket allowed, nothing is probed and the type is stored as
  // SYMMETRIC.
  if (config::get_socks() || config::get_option("allow-websocket") == "Y") {
    config::set_nat_type(static_cast<int32_t>(NatType::SYMMETRIC));
    return;
  }

  uint64_t pause = 0;
  for (;;) {
    // Each attempt has its own runtime, which is gone before the pause begins.
    const Result<bool> outcome = [] {
      wyt_common::runtime::Runtime rt;
      return rt.block_on(nat_test_run());
    }();
    if (!outcome) {
      LOG_ERROR(kTarget, "test nat: {}", outcome.error().message);
    } else if (*outcome) {
      return;
    }
    // A type already stored, even by an earlier test, ends the retries after a failed attempt.
    if (config::get_nat_type() != 0) return;
    // Pauses grow 1, 3, 7, 15 seconds and so on, up to the cap.
    pause = std::min(2 * pause + 1, kMaxNatRetryPauseSeconds);
    pause_seconds(pause);
  }
}

// Returns true once a type is stored, false when a usable port is missing from either reply, and
// an error when there is no second port or connecting or sending fails.
asio::awaitable<Result<bool>> nat_test_run() {
  LOG_INFO(kTarget, "Testing nat ...");
  const auto start = Clock::now();
  const std::string first = config::get_rendezvous_server();
  // Without a port below the first one the second probe would repeat the
  // first and measure nothing; nothing is dialled then.
  auto second = wyt_common::socket_client::adjust_port(first, -1);
  if (!second)
    co_return wyt_common::Err("No port below the port of " +
                              wyt_common::escape_control_chars(first));
  const std::array<std::string, 2> targets = {first, std::move(*second)};
  envelope::RendezvousEnvelope request;
  envelope::NatRequest nat_request;
  nat_request.serial = config::get_serial();
  request.set_nat_request(std::move(nat_request));
  std::array<int32_t, 2> ports = {0, 0};
  std::optional<asio::ip::tcp::endpoint> local;

  for (size_t i = 0; i < targets.size(); ++i) {
    auto stream =
        co_await wyt_common::socket_client::connect_tcp(targets[i], local, kNatConnectTimeoutMs);
    if (!stream) co_return stream.error();
    if (i == 0) {
      // The second connection is given this same local endpoint. From another source port the NAT
      // could assign another public port anyway, and comparing the two would say nothing.
      local = wyt_common::stream::local_addr(*stream);
      config::set_option("local-ip-addr", ip_text(local->address()));
    }
    auto sent = co_await wyt_common::stream::stream_send(*stream, request);
    if (!sent) co_return sent.error();
    auto reply = co_await wyt_common::stream::stream_next_timeout(*stream, std::nullopt);
    // A failed read or a different message leaves this null and the port at 0, so the loop goes on
    // but the run ends with false.
    const envelope::NatResponse* response = reply ? reply->nat_response() : nullptr;
    if (response != nullptr) {
      LOG_DEBUG(kTarget, "Got nat response from {}: port={}",
                wyt_common::escape_control_chars(targets[i]), response->port);
      ports[i] = response->port;
      if (response->server_list) {
        config::set_option("rendezvous-servers", join_servers(response->server_list->servers));
        config::set_serial(response->server_list->serial);
      }
    }
  }

  if (ports[0] <= 0 || ports[1] <= 0) co_return false;
  // Ports 40000 and 40000 mean ASYMMETRIC, 40000 and 40001 SYMMETRIC.
  const NatType type = ports[0] == ports[1] ? NatType::ASYMMETRIC : NatType::SYMMETRIC;
  config::set_nat_type(static_cast<int32_t>(type));
  const auto now = Clock::now();
  const auto elapsed = now < start ? std::chrono::nanoseconds(0) : now - start;
  LOG_INFO(kTarget, "Tested nat type: {} in {}", nat_type_name(type),
           duration_debug_text(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)));
  co_return true;
}

}  // namespace libtessarel::common
