// The HTTPS proxy: TLS to the proxy, then the CONNECT exchange inside TLS. The
// first TLS implementation tried comes from the per-server TLS memory; failed
// attempts fall back to accepting invalid certificates (only when the user
// allows it) or to the other implementation, and the choice that worked is
// remembered under "https://" + the proxy's host and port.
#pragma once

#include <memory>
#include <string>

#include "libs/wyt_common/src/net/proxy.h"

namespace wyt_common::proxy {

// The server name a TLS connection to the proxy is made for: the host without
// its port (an IPv6 host without its brackets).
std::string tls_server_name_of(const ProxyScheme& scheme);

// The HTTPS step of connect_through_proxy, on the connection `tcp` it made to
// `proxy_addr` from `local`.
asio::awaitable<Result<std::unique_ptr<ByteStream>>> connect_https_proxy_branch(
    asio::ip::tcp::socket tcp, Endpoint local, Endpoint proxy_addr, const Proxy& proxy,
    const TargetAddr& target);

}  // namespace wyt_common::proxy
