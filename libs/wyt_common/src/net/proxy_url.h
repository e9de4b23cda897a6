// The URL splitter for proxy settings: the parts of the WHATWG URL Standard that
// a proxy URL needs. Special schemes (http, https, ws, wss, ftp, file) get a
// lower-case host, the IPv4 number forms, IPv6 compression and default-port
// elision; other schemes (socks5) keep their host as written. Non-ASCII host
// names are refused rather than converted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "libs/wyt_common/src/base/result.h"

namespace wyt_common::proxy {

struct ParsedUrl {
  std::string scheme;               // lower case
  std::optional<std::string> host;  // as serialized; an IPv6 address in brackets
  std::optional<uint16_t> port;     // absent when not written or the scheme's default
  std::string username;             // percent-encoded as in the serialization
  std::string password;
  std::string serialization;  // the URL as the parser writes it

  // "host" or "host:port", the port only when it is kept.
  std::string host_and_port() const;
};

// Fails with the parser's error text: "relative URL without a base", "empty
// host", "invalid port number", "invalid IPv4 address", "invalid IPv6 address",
// "invalid domain character" or "invalid international domain name".
Result<ParsedUrl> parse_url(std::string_view text);

}  // namespace wyt_common::proxy
