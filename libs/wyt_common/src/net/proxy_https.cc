#include "libs/wyt_common/src/net/proxy_https.h"

#include <arpa/inet.h>

#include "libs/wyt_common/src/base/runtime.h"
#include "libs/wyt_common/src/log/log.h"
#include "libs/wyt_common/src/net/proxy_error.h"
#include "libs/wyt_common/src/net/tls_choice.h"
#include "libs/wyt_common/src/net/tls_stream.h"
#include "libs/wyt_common/src/net/verifier.h"

namespace wyt_common::proxy {
namespace {

using tcp = asio::ip::tcp;
using tls::TlsType;
using DeadlineGuard = runtime::detail::CancelAtDeadline<tcp::socket>;
using Tunnel = std::unique_ptr<ByteStream>;

bool valid_dns_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  size_t label = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '.') {
      if (label == 0 || name[i - 1] == '-') return false;
      label = 0;
      continue;
    }
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok || (label == 0 && c == '-') || ++label > 63) return false;
  }
  return name.back() != '-';
}

bool valid_server_name(const std::string& name) {
  in6_addr a6{};
  in_addr a4{};
  return ::inet_pton(AF_INET, name.c_str(), &a4) == 1 ||
         ::inet_pton(AF_INET6, name.c_str(), &a6) == 1 || valid_dns_name(name);
}

// What one TLS attempt came to: the tunnel, the deadline, or a proxy error.
struct AttemptOutcome {
  Tunnel tunnel;
  bool deadline = false;
  std::optional<Error> error;
};

// The TLS handshake and the CONNECT exchange inside it, under one deadline.
asio::awaitable<AttemptOutcome> tls_exchange(std::unique_ptr<tls::TlsByteStream> stream,
                                             std::string server_name, const Proxy& proxy,
                                             const TargetAddr& target, bool native) {
  DeadlineGuard guard(stream->socket(), runtime::Deadline::after_ms(proxy.timeout_ms),
                      runtime::OnDeadline::Close);
  AttemptOutcome out;
  std::string rest;
  auto hs = co_await stream->handshake(std::move(server_name));
  if (!hs) {
    out.error = native ? proxy_error::native_tls(hs.error().message) : proxy_error::io(hs.error());
  } else {
    auto r = co_await http_connect_handshake(*stream, proxy, target);
    if (r) {
      rest = std::move(*r);
    } else {
      out.error = r.error();
    }
  }
  if (guard.fired()) {
    out.deadline = true;
    out.error.reset();
    co_return out;
  }
  if (!out.error) out.tunnel = with_prefix(std::move(stream), std::move(rest));
  co_return out;
}

struct BuiltinAttempt {
  std::optional<tcp::socket> socket;
  Endpoint local;
  Endpoint proxy_addr;
  Proxy proxy;
  TargetAddr target;
  std::string url;
  bool remembered = false;
  std::optional<bool> in_force;
  std::optional<bool> initial;
};

asio::awaitable<Result<Tunnel>> platform_tls_attempt(tcp::socket socket, const Proxy& proxy,
                                                     const TargetAddr& target,
                                                     const std::string& url, bool accept_invalid) {
  auto stream = tls::new_native_tls_stream(std::move(socket), accept_invalid);
  if (!stream) co_return proxy_error::native_tls(stream.error().message);
  auto out = co_await tls_exchange(std::move(*stream), tls_server_name_of(proxy.scheme), proxy,
                                   target, true);
  if (out.deadline) co_return runtime::deadline_elapsed();
  if (out.error) co_return *out.error;
  tls::store_tls_choice(url, TlsType::NativeTls, accept_invalid);
  co_return std::move(out.tunnel);
}

asio::awaitable<AttemptOutcome> builtin_exchange(tcp::socket socket, const BuiltinAttempt& a,
                                                 bool accept_invalid) {
  AttemptOutcome out;
  const std::string name = tls_server_name_of(a.proxy.scheme);
  if (!valid_server_name(name)) {
    out.error = proxy_error::resolution_failed("invalid dns name");
    co_return out;
  }
  auto config = verifier::tls_client_config(accept_invalid);
  if (!config) {
    out.error = proxy_error::io(config.error());
    co_return out;
  }
  co_return co_await tls_exchange(tls::new_builtin_tls_stream(std::move(socket), *config), name,
                                  a.proxy, a.target, false);
}

// g++ 12 takes the frame of this coroutine for a mismatched new/delete pair
// (the frame's own operator delete is the matching one).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
asio::awaitable<Result<Tunnel>> connect_https_proxy(BuiltinAttempt a) {
  std::optional<tcp::socket> socket = std::move(a.socket);
  a.socket.reset();
  if (!socket) {
    auto fresh = co_await connect_proxy_tcp(a.local, a.proxy_addr, a.proxy);
    if (!fresh) co_return fresh.error();
    socket.emplace(std::move(*fresh));
  }
  const bool accept_invalid = a.in_force == true;
  auto out = co_await builtin_exchange(std::move(*socket), a, accept_invalid);
  if (out.tunnel) {
    tls::store_tls_choice(a.url, TlsType::BuiltinTls, accept_invalid);
    co_return std::move(out.tunnel);
  }
  if (out.deadline) co_return runtime::deadline_elapsed();
  const Error& e = *out.error;
  if (!a.in_force) {
    LOG_WARN(kLogTarget,
             "Failed to connect to HTTPS proxy server with built-in TLS, falling back to accepting "
             "invalid certificates: {}",
             e.debug);
    BuiltinAttempt next{std::nullopt, a.local,      a.proxy_addr, a.proxy,  a.target,
                        a.url,        a.remembered, true,         a.initial};
    co_return co_await connect_https_proxy(std::move(next));
  }
  if (!a.remembered) {
    LOG_WARN(kLogTarget,
             "Failed to connect to HTTPS proxy server with built-in TLS, falling back to native "
             "TLS: {}",
             e.debug);
    auto fresh = co_await connect_proxy_tcp(a.local, a.proxy_addr, a.proxy);
    if (!fresh) co_return fresh.error();
    co_return co_await platform_tls_attempt(std::move(*fresh), a.proxy, a.target, a.url,
                                            a.initial == true);
  }
  LOG_ERROR(kLogTarget, "Failed to connect to HTTPS proxy server: {}.", e.debug);
  co_return e;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace

std::string tls_server_name_of(const ProxyScheme& scheme) {
  const auto* h = std::get_if<HttpsProxy>(&scheme);
  if (!h) return {};
  const std::string& host = h->host;
  // An IPv6 proxy is named by its address, without the brackets.
  if (host.starts_with("[")) {
    const size_t close = host.find(']');
    return host.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  }
  return host.substr(0, host.find(':'));
}

asio::awaitable<Result<std::unique_ptr<ByteStream>>> connect_https_proxy_branch(
    tcp::socket socket, Endpoint local, Endpoint proxy_addr, const Proxy& proxy,
    const TargetAddr& target) {
  LOG_TRACE(kLogTarget, "Connect to remote https proxy server: {}", endpoint_text(proxy_addr));
  const std::string url = "https://" + proxy_host_port(proxy.scheme);
  const auto remembered = tls::get_cached_tls_type(url);
  const auto allowed = tls::insecure_tls_fallback_allowed(url);
  if (remembered == TlsType::Plain) co_return Err("Unreachable, TlsType::Plain in HTTPS proxy");
  if (remembered == TlsType::NativeTls)
    co_return co_await platform_tls_attempt(std::move(socket), proxy, target, url, allowed == true);
  BuiltinAttempt first{std::move(socket),      local,   proxy_addr, proxy, target, url,
                       remembered.has_value(), allowed, allowed};
  co_return co_await connect_https_proxy(std::move(first));
}

}  // namespace wyt_common::proxy
