// Host-and-port splitting and the mapping of a rendezvous or relay endpoint to
// the WebSocket URL that replaces it while the user has WebSocket connections
// switched on ("allow-websocket" exactly "Y"). Neither operation fails: a text
// that cannot be mapped is handed back unchanged and the caller connects by TCP.
// Safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wyt_common::socket_client {

inline constexpr int32_t kRendezvousPort = 21116;

// Whole-text matches of the two address patterns: a dotted IPv4 address with
// an optional ":digits"; a bare IPv6 address or a bracketed one with ":digits".
// A host name made only of hexadecimal letters, such as "cafe:8080", matches the
// IPv6 pattern.
bool matches_ipv4_pattern(std::string_view text);
bool matches_ipv6_pattern(std::string_view text);

struct HostPort {
  std::string host;  // a bracketed IPv6 host keeps its brackets
  int32_t port = 0;  // always greater than 0
  bool operator==(const HostPort&) const = default;
};

// The text after the separator read as a signed 32-bit decimal (optional sign,
// digits only, no overflow); present only when greater than 0.
std::optional<int32_t> parse_port_text(std::string_view text);

// "host:port" or "[v6]:port" split into its parts; nothing when the text has no
// port, more than one separator, or a port that is not a positive number.
std::optional<HostPort> split_host_port(std::string_view text);

// The WebSocket URL for `endpoint`: an address literal keeps its host and gets
// "ws://" with the TCP port + 2 (+ 3 for the port just below the rendezvous
// port); a host name gets "/ws/id" (rendezvous port and the one below) or
// "/ws/relay" on the scheme's default port, "wss" when "api-server" begins
// with "https". Returns `endpoint` unchanged while WebSocket use is off, when it
// has no usable port, or when it already is a "ws://" or "wss://" URL.
std::string websocket_url_for(std::string_view endpoint);

}  // namespace wyt_common::socket_client
