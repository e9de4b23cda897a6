/*
 * Decides whether an endpoint text is dialled as it stands or becomes a WebSocket URL. The text is
 * split into host and port, the port is compared with the one of the configured rendezvous server,
 * and the result picks a port shift for address literals or a path for host names. Options are
 * read again on each call, so a changed setting counts from the next call on.
 */
#include "libs/wyt_common/src/net/websocket_address.h"

#include <re2/re2.h>

#include <vector>

#include "libs/wyt_common/src/base/no_destructor.h"
#include "libs/wyt_common/src/config/config_options.h"
#include "libs/wyt_common/src/config/rendezvous_choice.h"

namespace wyt_common::socket_client {
namespace {

// RE2 rather than std::regex: endpoint texts can come from a server's list, and
// the backtracking engine overflows its stack on long input.
const RE2& ipv4_pattern() {
  static const NoDestructor<RE2> re(
      R"(^(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)(:\d+)?$)");
  return *re;
}

// The {1,2} after each group lets "::" stand between groups, and the number of groups is not
// limited. The pattern therefore tells the shape of a text, not whether it is a valid address.
const RE2& ipv6_pattern() {
  static const NoDestructor<RE2> re(
      R"(^((([a-fA-F0-9]{1,4}:{1,2})+[a-fA-F0-9]{1,4})|(\[([a-fA-F0-9]{1,4}:{1,2})+[a-fA-F0-9]{1,4}\]:\d+))$)");
  return *re;
}

std::vector<std::string_view> split_all(std::string_view text, std::string_view sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, at - start));
    start = at + sep.size();
  }
}

bool starts_with_ws_scheme(std::string_view text) {
  return text.starts_with("ws://") || text.starts_with("wss://");
}

}  // namespace

bool matches_ipv4_pattern(std::string_view text) {
  return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), ipv4_pattern());
}

bool matches_ipv6_pattern(std::string_view text) {
  return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), ipv6_pattern());
}

// The limit check inside the loop stops at the first digit that takes the value past 2^31, so the
// 64-bit sum cannot overflow however many digits follow. "2147483648" passes that check and is
// refused after the loop; "-5" becomes -5 and is refused there too.
std::optional<int32_t> parse_port_text(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return std::nullopt;
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > int64_t{INT32_MAX} + 1) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > INT32_MAX || value <= 0) return std::nullopt;
  return static_cast<int32_t>(value);
}

std::optional<HostPort> split_host_port(std::string_view text) {
  // This test has to come before the split at ":", which would cut a bracketed address into too
  // many pieces.
  if (matches_ipv6_pattern(text)) {
    if (!text.starts_with("[")) return std::nullopt;
    const auto pieces = split_all(text, "]:");
    if (pieces.size() != 2) return std::nullopt;
    const auto port = parse_port_text(pieces[1]);
    if (!port) return std::nullopt;
    // Splitting "[2001:db8::1]:21116" at "]:" takes the bracket away, so it is put back for use in
    // a URL.
    return HostPort{std::string(pieces[0]) + "]", *port};
  }
  if (text.find(':') == std::string_view::npos) return std::nullopt;
  const auto pieces = split_all(text, ":");
  if (pieces.size() != 2) return std::nullopt;
  const auto port = parse_port_text(pieces[1]);
  if (!port) return std::nullopt;
  return HostPort{std::string(pieces[0]), *port};
}

std::string websocket_url_for(std::string_view endpoint) {
  if (config::get_option("allow-websocket") != "Y") return std::string(endpoint);
  if (endpoint.empty() || starts_with_ws_scheme(endpoint)) return std::string(endpoint);
  const auto pair = split_host_port(endpoint);
  if (!pair) return std::string(endpoint);

  const auto server = split_host_port(config::get_rendezvous_server());
  const int64_t r = server ? server->port : kRendezvousPort;
  // 64-bit arithmetic: a port text may be as large as 2^31 - 1, and the sums
  // must not wrap; an out-of-range port then fails cleanly at connect time.
  const int64_t p = pair->port;
  int64_t port = p + 2;
  const char* path = "/ws/relay";
  // With r = 21116, port 21116 gives 21116 + 2 and port 21115 gives 21115 + 3, both 21118; port
  // 21117 keeps the relay path and gives 21119.
  if (p == r) {
    path = "/ws/id";
  } else if (p == r - 1) {
    port = p + 3;
    path = "/ws/id";
  }

  if (matches_ipv4_pattern(endpoint) || matches_ipv6_pattern(endpoint))
    return "ws://" + pair->host + ":" + std::to_string(port);
  const std::string api = config::get_option("api-server");
  const char* scheme = api.starts_with("https") ? "wss" : "ws";
  return std::string(scheme) + "://" + pair->host + path;
}

}  // namespace wyt_common::socket_client
