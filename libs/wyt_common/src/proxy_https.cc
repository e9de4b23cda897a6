/*
 * Works out the TLS server name of an HTTPS proxy by cutting the port and any IPv6 brackets off
 * its host.
 */
#include "libs/wyt_common/src/proxy_https.h"

namespace wyt_common::proxy {

std::string tls_server_name_of(const ProxyScheme& scheme) {
  const auto* h = std::get_if<HttpsProxy>(&scheme);
  if (!h) return {};
  const std::string& host = h->host;
  // "[::1]:443" has its closing bracket at 4, so three characters from 1 give "::1".
  if (host.starts_with("[")) {
    const size_t close = host.find(']');
    return host.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  }
  return host.substr(0, host.find(':'));
}

asio::awaitable<Result<std::unique_ptr<ByteStream>>> connect_https_proxy_branch(
    asio::ip::tcp::socket, Endpoint, Endpoint, const Proxy&, const TargetAddr&) {
  co_return Err("HTTPS proxy not available");
}

}  // namespace wyt_common::proxy
