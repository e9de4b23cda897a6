/*
 * Opens a TCP tunnel to a target through an HTTP, HTTPS or SOCKS5 proxy. The proxy text is parsed
 * first and its address resolved, then the target text is checked, and only then is the proxy
 * dialled, so a bad setting fails before any connection is made. HTTP and SOCKS5 proxies are
 * handled here by a handshake under a deadline; HTTPS proxies are passed on with the connected
 * socket. Bytes of the tunnel that arrive together with an HTTP proxy's answer are kept and handed
 * on with the stream. Failures come back as Result errors.
 */
#include "libs/wyt_common/src/net/proxy.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "libs/wyt_common/src/base/base64.h"
#include "libs/wyt_common/src/base/io_error.h"
#include "libs/wyt_common/src/base/runtime.h"
#include "libs/wyt_common/src/base/utf8.h"
#include "libs/wyt_common/src/log/log.h"
#include "libs/wyt_common/src/net/proxy_error.h"
#include "libs/wyt_common/src/net/proxy_https.h"
#include "libs/wyt_common/src/net/proxy_url.h"
#include "libs/wyt_common/src/net/tcp.h"

namespace wyt_common::proxy {
namespace {

constexpr uint16_t kSocks5DefaultPort = 1080;
// Compared after each piece is appended, so a response head of 4096 bytes passes and one of 4097
// is refused.
constexpr size_t kMaxResponseHead = 4096;
constexpr size_t kMaxResponseHeaders = 16;
constexpr size_t kBufferSize = 8192;

// A URL without host can still carry credentials ("user:secret@proxy:8080"
// parses as the scheme "user"); they must not reach an error text.
std::string redact_userinfo(const std::string& text) {
  // The last '@' is taken, so a password that itself contains '@' is hidden whole. For
  // "user:secret@proxy:8080" the '@' is at 11 and the first ':' at 4, giving
  // "user:***@proxy:8080". In "token@proxy:8080" the first ':' comes after the '@', so everything
  // ahead of the '@' is hidden.
  const size_t at = text.rfind('@');
  if (at == std::string::npos) return text;
  const size_t colon = text.find(':');
  if (colon == std::string::npos || colon > at) return "***" + text.substr(at);
  return text.substr(0, colon + 1) + "***" + text.substr(at);
}

// A decimal port with an optional leading '+'; empty text, any other character and values above
// 65535 give nothing. The range is tested after each digit, so `v` cannot overflow however long
// the text is: "65536" stops at its last digit, "99999999999" at its fifth.
std::optional<uint16_t> parse_u16(std::string_view s) {
  if (s.starts_with("+")) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint32_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

std::optional<asio::ip::address> literal_address(const std::string& host) {
  boost::system::error_code ec;
  auto a = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return a;
}

// The system resolver, on the calling thread; an address text needs no lookup.
Result<std::vector<Endpoint>> resolve_blocking(const std::string& host, uint16_t port) {
  if (auto a = literal_address(host)) return std::vector<Endpoint>{Endpoint(*a, port)};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo may list the same address once for each type it knows.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) {
    // EAI_SYSTEM means the reason is in errno; the other codes have texts of their own.
    const std::string why = rc == EAI_SYSTEM ? os_error_text(errno) : ::gai_strerror(rc);
    return proxy_error::io(Err("failed to lookup address information: " + why));
  }
  std::vector<Endpoint> out;
  for (addrinfo* p = res; p; p = p->ai_next) {
    // Passing over other families means that the copy below is a sockaddr_in or a sockaddr_in6,
    // both of which fit the endpoint's storage. The endpoint then takes its family and port from
    // the copied bytes.
    if (p->ai_family != AF_INET && p->ai_family != AF_INET6) continue;
    Endpoint e;
    std::memcpy(e.data(), p->ai_addr, p->ai_addrlen);
    out.push_back(e);
  }
  ::freeaddrinfo(res);
  return out;
}

// URL and host:port texts write an IPv6 address as "[::1]", while the address parser and the
// resolver want "::1". Text without both brackets is returned unchanged.
std::string strip_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return std::string(host.substr(1, host.size() - 2));
  return std::string(host);
}

// Turns a parsed URL into a proxy. HTTP and HTTPS proxies keep their host as text, which
// resolve_proxy_address looks up later; a SOCKS5 proxy stores an address, so its name is looked up
// here and creating one can fail with a resolver error.
Result<Proxy> from_parsed(const ParsedUrl& url, uint64_t timeout_ms) {
  if (!url.host) return proxy_error::url_bad_scheme(redact_userinfo(url.serialization));
  // The HttpProxy is only a starting value: each scheme accepted below replaces it, and other
  // schemes return an error.
  Proxy proxy{HttpProxy{}, timeout_ms};
  if (url.scheme == "http") {
    proxy.scheme = HttpProxy{url.host_and_port(), std::nullopt};
  } else if (url.scheme == "https") {
    proxy.scheme = HttpsProxy{url.host_and_port(), std::nullopt};
  } else if (url.scheme == "socks5") {
    const uint16_t port = url.port.value_or(kSocks5DefaultPort);
    const std::string host = strip_brackets(*url.host);
    if (host.empty()) return proxy_error::url_parse("empty host");
    auto addrs = resolve_blocking(host, port);
    if (!addrs) return addrs.error();
    if (addrs->empty()) return proxy_error::url_parse("empty host");
    proxy.scheme = Socks5Proxy{addrs->front(), std::nullopt};
  } else {
    return proxy_error::url_bad_scheme(url.scheme);
  }
  // A user name without a password leaves the proxy without credentials.
  if (!url.password.empty()) set_proxy_auth(proxy.scheme, url.username, url.password);
  return proxy;
}

// Host names that go into the CONNECT request line and the Host header, or
// into a SOCKS5 request. Target texts can come from a server's list, so a name
// that could add a header line or change the request is refused.
bool acceptable_target_name(std::string_view name) {
  if (name.empty()) return false;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    // Space and control bytes, CR and LF among them, would end the request line or start a new
    // header. Bytes above 0x7F pass.
    if (c <= 0x20 || c == 0x7F) return false;
    switch (c) {
      case '/':
      case '?':
      case '#':
      case '@':
      case '[':
      case ']':
      case '\\':
      case '"':
        return false;
      default:
        break;
    }
  }
  return true;
}

// Closes the TCP connection under a stream when the deadline passes, which
// ends whatever operation is pending on any layer above it.
using DeadlineGuard = runtime::detail::CancelAtDeadline<asio::ip::tcp::socket>;

// One write_some may take only part of the data, so the rest is offered again from `done`. A write
// of 0 bytes without an error is reported as a broken pipe, since repeating it could loop forever.
asio::awaitable<boost::system::error_code> write_all(ByteStream& stream, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    auto [ec, n] = co_await stream.write_some(asio::buffer(data.data() + done, data.size() - done));
    if (ec) co_return ec;
    if (n == 0) co_return asio::error::make_error_code(asio::error::broken_pipe);
    done += n;
  }
  co_return boost::system::error_code{};
}

// Asks for no more than the bytes still needed, so whatever follows them stays in the stream for
// the next reader. The SOCKS5 handshake relies on this to leave the tunnel's first bytes
// untouched. A stream that ends early is an error, even after some bytes have arrived.
asio::awaitable<Result<void>> read_exact(ByteStream& stream, uint8_t* out, size_t len) {
  size_t done = 0;
  while (done < len) {
    auto [ec, n] = co_await stream.read_some(asio::buffer(out + done, len - done));
    if (ec) co_return io_error(ec);
    if (n == 0) co_return Err("unexpected end of file");
    done += n;
  }
  co_return Ok();
}

std::string socks_reply_text(uint8_t code) {
  switch (code) {
    case 1:
      return "general SOCKS server failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return "unknown SOCKS5 reply code " + std::to_string(code);
  }
}

// The characters HTTP allows in a header name. Space and tab are not among them, so "Name : x" and
// a continuation line that starts with a space both fail in check_header_line.
bool is_token_char(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Visible characters, space, tab and bytes above 0x7F; no other control byte.
bool is_text(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7F);
  });
}

// "HTTP/1.x 200", optionally followed by a space and a reason phrase.
Result<uint16_t> parse_status_line(std::string_view line) {
  if (line.size() < 8 || !line.starts_with("HTTP/1.") || line[7] < '0' || line[7] > '9')
    return proxy_error::http_parse("invalid HTTP version");
  line.remove_prefix(8);
  // For "HTTP/1.1 200 OK" what is left here is " 200 OK": a space, then the three digits at 1 to
  // 3. After those four characters go, " OK" remains and must be empty or start with a space, so
  // "HTTP/1.1 2000" is refused for its leftover "0".
  if (line.size() < 4 || line[0] != ' ') return proxy_error::http_parse("invalid status code");
  uint16_t code = 0;
  for (size_t i = 1; i <= 3; ++i) {
    if (line[i] < '0' || line[i] > '9') return proxy_error::http_parse("invalid status code");
    code = static_cast<uint16_t>(code * 10 + (line[i] - '0'));
  }
  line.remove_prefix(4);
  if (!line.empty() && (line[0] != ' ' || !is_text(line)))
    return proxy_error::http_parse("invalid status line");
  return code;
}

// "name: value", the name a token, the value free of control bytes.
Result<void> check_header_line(std::string_view line) {
  // The first colon ends the name, so the value may contain more of them. An empty name is
  // refused, an empty value is not.
  const size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos ||
      !std::all_of(line.begin(), line.begin() + static_cast<ptrdiff_t>(colon),
                   [](char c) { return is_token_char(static_cast<unsigned char>(c)); }))
    return proxy_error::http_parse("invalid header name");
  if (!is_text(line.substr(colon + 1))) return proxy_error::http_parse("invalid header value");
  return {};
}

}  // namespace

Result<Proxy> Proxy::create(std::string_view text, uint64_t timeout_ms) {
  auto url = parse_url(text);
  if (url) return from_parsed(*url, timeout_ms);
  auto retry = parse_url("socks5://" + std::string(text));
  if (!retry) return proxy_error::url_parse(retry.error().message);
  return from_parsed(*retry, timeout_ms);
}

// Overwrites credentials already present, which lets connect_through_proxy put the configured ones
// over those of the URL.
void set_proxy_auth(ProxyScheme& scheme, std::string username, std::string password) {
  std::visit(
      [&](auto& s) {
        s.auth = ProxyAuth{std::move(username), std::move(password)};
      },
      scheme);
}

// The reference points into `scheme`, so it is valid only while that object lives and keeps the
// same alternative.
const std::optional<ProxyAuth>& proxy_auth(const ProxyScheme& scheme) {
  return std::visit([](const auto& s) -> const std::optional<ProxyAuth>& { return s.auth; },
                    scheme);
}

std::string endpoint_text(const Endpoint& e) {
  if (e.address().is_v6()) return "[" + e.address().to_string() + "]:" + std::to_string(e.port());
  return e.address().to_string() + ":" + std::to_string(e.port());
}

std::string proxy_host_port(const ProxyScheme& scheme) {
  if (const auto* h = std::get_if<HttpProxy>(&scheme))
    return h->host.find(':') != std::string::npos ? h->host : h->host + ":80";
  if (const auto* h = std::get_if<HttpsProxy>(&scheme))
    return h->host.find(':') != std::string::npos ? h->host : h->host + ":443";
  return endpoint_text(std::get<Socks5Proxy>(scheme).addr);
}

// Splits at the last ':' and gives the first address the resolver returns; the others are not
// tried. "[::1]:8080" becomes host "::1" with port 8080, "[::1]" keeps the default port. A port
// text that is not a valid number also falls back to the default instead of failing.
Result<Endpoint> resolve_host_port(std::string_view text, uint16_t default_port) {
  std::string_view host = text;
  uint16_t port = default_port;
  const size_t colon = text.rfind(':');
  // A bracketed IPv6 host without port has its last ':' inside the brackets.
  const bool colon_in_brackets = text.starts_with("[") && text.ends_with("]");
  if (colon != std::string_view::npos && !colon_in_brackets) {
    host = text.substr(0, colon);
    port = parse_u16(text.substr(colon + 1)).value_or(default_port);
  }
  auto addrs = resolve_blocking(strip_brackets(host), port);
  if (!addrs) return addrs.error();
  if (addrs->empty()) return proxy_error::resolution_failed(std::string(text));
  return addrs->front();
}

Result<Endpoint> resolve_proxy_address(const Proxy& proxy) {
  LOG_TRACE(kLogTarget, "Resolving socket address");
  // from_parsed has already looked this one up.
  if (const auto* s = std::get_if<Socks5Proxy>(&proxy.scheme)) return s->addr;
  if (const auto* h = std::get_if<HttpProxy>(&proxy.scheme)) return resolve_host_port(h->host, 80);
  return resolve_host_port(std::get<HttpsProxy>(proxy.scheme).host, 443);
}

Result<TargetAddr> parse_target(std::string_view text) {
  const auto invalid = [] {
    return proxy_error::target_parse("Target address is invalid: invalid address format");
  };
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return invalid();
  const std::string_view host = text.substr(0, colon);
  const auto port = parse_u16(text.substr(colon + 1));
  // Socket addresses: a.b.c.d:port and [v6]:port, exactly.
  if (port && text.substr(colon + 1).find('+') == std::string_view::npos) {
    // A failed conversion is no error yet: the host may still be a name, so control falls through
    // to the checks below.
    boost::system::error_code ec;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      auto a = asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
      if (!ec) return TargetAddr(Endpoint(a, *port));
    } else {
      auto a = asio::ip::make_address_v4(std::string(host), ec);
      if (!ec) return TargetAddr(Endpoint(a, *port));
    }
  }
  if (!port) return invalid();
  // SOCKS5 sends the length of the name in a single byte, so 255 is the longest it can carry.
  if (host.size() > 255)
    return proxy_error::target_parse("Target address is invalid: overlong domain");
  if (!acceptable_target_name(host)) return invalid();
  return TargetAddr(DomainTarget{std::string(host), *port});
}

std::pair<std::string, uint16_t> target_host_port(const TargetAddr& target) {
  if (const auto* d = std::get_if<DomainTarget>(&target)) return {d->name, d->port};
  const auto& e = std::get<Endpoint>(target);
  // The caller appends ":port", so an IPv6 address needs its brackets to keep the two apart, as in
  // "[::1]:443".
  if (e.address().is_v6()) return {"[" + e.address().to_string() + "]", e.port()};
  return {e.address().to_string(), e.port()};
}

// The host goes into the request as it stands, without escaping. It has to come from a target
// accepted by parse_target, with brackets around an IPv6 address as target_host_port adds them.
std::string make_connect_request(const ProxyScheme& scheme, std::string_view host, uint16_t port) {
  const std::string authority = std::string(host) + ":" + std::to_string(port);
  std::string req = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (const auto& auth = proxy_auth(scheme))
    req += "Proxy-Authorization: Basic " + base64_encode(auth->username + ":" + auth->password) +
           "\r\n";
  req += "\r\n";
  return req;
}

// Judges a complete response head as collected by http_connect_handshake. Lines are taken one at a
// time through `pos`, which the lambda moves past each line end, so the header loop continues
// where the status line stopped.
Result<void> check_connect_response(std::string_view head) {
  size_t pos = 0;
  // The next line without its end (LF, or CR LF), or nothing when no line end
  // follows.
  const auto next_line = [&]() -> std::optional<std::string_view> {
    const size_t lf = head.find('\n', pos);
    if (lf == std::string_view::npos) return std::nullopt;
    std::string_view line = head.substr(pos, lf - pos);
    pos = lf + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
  };

  // Empty lines ahead of the status line are passed over, as a recipient of
  // HTTP/1.1 should.
  std::optional<std::string_view> status;
  for (status = next_line(); status && status->empty(); status = next_line()) {
  }
  if (!status) return proxy_error::no_http_code();
  auto code = parse_status_line(*status);
  if (!code) return code.error();

  // Header lines are counted and checked for their form only: nothing in them
  // changes how the tunnel is read, so a repeated or odd Content-Length is no
  // concern of ours.
  size_t headers = 0;
  for (auto line = next_line(); line && !line->empty(); line = next_line()) {
    // Counted before the check of the line, so 16 headers pass and the seventeenth fails whatever
    // it contains.
    if (++headers > kMaxResponseHeaders) return proxy_error::http_parse("too many headers");
    if (auto r = check_header_line(*line); !r) return r.error();
  }
  // Looked at last, so a malformed header is reported in preference to a refusal such as 407. Only
  // 200 opens the tunnel; other 2xx codes are errors too.
  if (*code != 200) return proxy_error::http_code(*code);
  return {};
}

// Connects from `local` to the proxy within the proxy's time-out. This limit covers the TCP
// connect alone; plain_handshake starts a new one of the same length for the exchange that
// follows.
asio::awaitable<Result<asio::ip::tcp::socket>> connect_proxy_tcp(const Endpoint& local,
                                                                 const Endpoint& proxy_addr,
                                                                 const Proxy& proxy) {
  auto socket = tcp::new_socket(co_await asio::this_coro::executor, local);
  if (!socket) co_return socket.error();
  const auto out =
      co_await runtime::timed(*socket, runtime::Deadline::after_ms(proxy.timeout_ms),
                              [&](auto token) { return socket->async_connect(proxy_addr, token); });
  if (!out.ok()) co_return out.error();
  // Turning off the delay of small writes only improves latency, so a failure to set it does not
  // fail the connection.
  boost::system::error_code ignored;
  socket->set_option(asio::ip::tcp::no_delay(true), ignored);
  co_return std::move(*socket);
}

// Sends the CONNECT request and collects the answer line by line from a chunk buffer. `begin` and
// `end` mark the part of `buf` not yet consumed, and a new read happens only when that part is
// empty. What is still there after the head ends is the result.
asio::awaitable<Result<std::string>> http_connect_handshake(ByteStream& stream, const Proxy& proxy,
                                                            const TargetAddr& target) {
  const auto [host, port] = target_host_port(target);
  const std::string request = make_connect_request(proxy.scheme, host, port);
  if (auto ec = co_await write_all(stream, request)) co_return proxy_error::io(io_error(ec));

  std::vector<uint8_t> buf(kBufferSize);
  size_t begin = 0, end = 0;
  std::string response;
  size_t line_start = 0;
  for (;;) {
    if (begin == end) {
      auto [ec, n] = co_await stream.read_some(asio::buffer(buf));
      if (ec) co_return proxy_error::io(io_error(ec));
      // The proxy closed the connection before its response head was complete.
      if (n == 0) co_return proxy_error::end_of_file();
      begin = 0;
      end = n;
    }
    const uint8_t* data = buf.data() + begin;
    const auto* lf = static_cast<const uint8_t*>(std::memchr(data, '\n', end - begin));
    // Takes up to and including the line end, or the whole chunk when there is none. With
    // "HTTP/1.1 200 OK\r\n\r\nABC" in one read, the first pass takes 17 bytes and the second 2,
    // which ends the head; `begin` is then 19 and `end` 22, so "ABC" is returned.
    const size_t take = lf ? static_cast<size_t>(lf - data) + 1 : end - begin;
    response.append(reinterpret_cast<const char*>(data), take);
    begin += take;
    // The limit applies while a line is still being read, so a proxy that
    // never sends a line end cannot make the response grow without bound.
    if (response.size() > kMaxResponseHead) co_return proxy_error::header_too_long(response.size());
    // The line goes on in the next chunk; `line_start` stays where it is until the line is
    // complete.
    if (!lf) continue;
    // Checked on whole lines only, because a character of several bytes may be split between two
    // reads.
    if (!is_valid_utf8(std::string_view(response).substr(line_start)))
      co_return proxy_error::io(Err("stream did not contain valid UTF-8"));
    line_start = response.size();
    if (response.size() >= 4 && response.ends_with("\r\n\r\n")) break;
  }
  if (auto checked = check_connect_response(response); !checked) co_return checked.error();
  // A proxy may send the target's first bytes in the same segment as its
  // answer; they belong to the tunnel.
  co_return std::string(reinterpret_cast<const char*>(buf.data()) + begin, end - begin);
}

asio::awaitable<Result<void>> socks5_handshake(ByteStream& stream, const TargetAddr& target,
                                               const std::optional<ProxyAuth>& auth) {
  // Each length travels in one byte, so a longer text would be sent with a wrong length. Checked
  // before anything is written.
  if (auth && (auth->username.size() > 255 || auth->password.size() > 255))
    co_return Err("SOCKS5 user name and password must be at most 255 bytes each");
  // Version 5, the number of methods, then the methods: 0 for none and 2 for user name and
  // password, the latter offered only with credentials. The explicit sizes are needed because a
  // zero byte would otherwise end the string early.
  std::string hello = auth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  if (auto ec = co_await write_all(stream, hello)) co_return io_error(ec);
  uint8_t choice[2];
  if (auto r = co_await read_exact(stream, choice, 2); !r) co_return r;
  if (choice[0] != 5) co_return Err("invalid SOCKS5 reply version");
  if (choice[1] == 0xFF) co_return Err("no acceptable SOCKS5 authentication method");
  // The server may also choose 0 although credentials were offered; this step is then skipped and
  // they are never sent.
  if (choice[1] == 2) {
    if (!auth) co_return Err("the SOCKS5 server asks for a password that is not configured");
    // The password exchange has its own version number, 1. For "user" and "pw" the message is 01,
    // 04, "user", 02, "pw", 9 bytes in all.
    std::string sub = "\x01";
    sub += static_cast<char>(auth->username.size());
    sub += auth->username;
    sub += static_cast<char>(auth->password.size());
    sub += auth->password;
    if (auto ec = co_await write_all(stream, sub)) co_return io_error(ec);
    uint8_t status[2];
    if (auto r = co_await read_exact(stream, status, 2); !r) co_return r;
    if (status[0] != 1) co_return Err("invalid SOCKS5 authentication reply version");
    if (status[1] != 0) co_return Err("SOCKS5 password authentication failed");
  } else if (choice[1] != 0) {
    co_return Err("the SOCKS5 server chose an authentication method that was not offered");
  }

  // Version 5, command 1 (connect) and a reserved zero; the address type, address and port follow.
  std::string req("\x05\x01\x00", 3);
  uint16_t port = 0;
  if (const auto* d = std::get_if<DomainTarget>(&target)) {
    req += '\x03';
    // Fits in the byte because parse_target refuses names above 255 bytes; a DomainTarget made
    // elsewhere must keep to the same limit.
    req += static_cast<char>(d->name.size());
    req += d->name;
    port = d->port;
  } else {
    const auto& e = std::get<Endpoint>(target);
    if (e.address().is_v4()) {
      req += '\x01';
      const auto b = e.address().to_v4().to_bytes();
      req.append(reinterpret_cast<const char*>(b.data()), b.size());
    } else {
      req += '\x04';
      const auto b = e.address().to_v6().to_bytes();
      req.append(reinterpret_cast<const char*>(b.data()), b.size());
    }
    port = e.port();
  }
  // High byte first, as the protocol sends it: port 443 goes out as 01 BB.
  req += static_cast<char>(port >> 8);
  req += static_cast<char>(port & 0xFF);
  if (auto ec = co_await write_all(stream, req)) co_return io_error(ec);

  uint8_t head[4];
  if (auto r = co_await read_exact(stream, head, 4); !r) co_return r;
  if (head[0] != 5) co_return Err("invalid SOCKS5 reply version");
  // A refusal returns at once and leaves the rest of the reply unread, so the stream is of no use
  // afterwards.
  if (head[1] != 0) co_return Err(socks_reply_text(head[1]));
  if (head[2] != 0) co_return Err("invalid SOCKS5 reply");
  // Read exactly the bound address, so nothing of the tunnel is consumed.
  size_t rest = 0;
  // The length depends on the address type: 4 or 16 address bytes, or a name preceded by its
  // length, each with 2 bytes of port. A name of 11 bytes leaves 13 to read.
  if (head[3] == 1) {
    rest = 4 + 2;
  } else if (head[3] == 4) {
    rest = 16 + 2;
  } else if (head[3] == 3) {
    uint8_t len = 0;
    if (auto r = co_await read_exact(stream, &len, 1); !r) co_return r;
    rest = size_t{len} + 2;
  } else {
    co_return Err("invalid SOCKS5 reply address type");
  }
  // The longest case is a name of 255 bytes plus the port, 257 bytes. The content is read only to
  // get past it and is then dropped.
  uint8_t bound[258];
  if (auto r = co_await read_exact(stream, bound, rest); !r) co_return r;
  co_return Ok();
}

// The CONNECT or SOCKS5 exchange on a plain connection, under the proxy's
// time-out; gives the tunnel's bytes read with the answer (SOCKS5 reads none).
static asio::awaitable<Result<std::string>> plain_handshake(ByteStream& stream, const Proxy& proxy,
                                                            const TargetAddr& target) {
  // One deadline spans the entire exchange, so a proxy that answers a byte at a time cannot extend
  // it. The guard has to stay in scope until the handshake has returned.
  DeadlineGuard guard(stream.socket(), runtime::Deadline::after_ms(proxy.timeout_ms),
                      runtime::OnDeadline::Close);
  Result<std::string> done = std::string();
  if (std::holds_alternative<HttpProxy>(proxy.scheme)) {
    done = co_await http_connect_handshake(stream, proxy, target);
  } else {
    auto r = co_await socks5_handshake(stream, target, proxy_auth(proxy.scheme));
    if (!r) done = r.error();
  }
  // When the deadline closes the socket, the handshake sees just a failed read or write, so its
  // error is replaced by the time-out. A handshake that finished as the guard fired is discarded
  // too, because its socket is closed.
  if (guard.fired()) co_return runtime::deadline_elapsed();
  co_return done;
}

asio::awaitable<Result<ProxyConnection>> connect_through_proxy(const config::Socks5Server& settings,
                                                               std::string target_text,
                                                               std::optional<Endpoint> local,
                                                               uint64_t timeout_ms) {
  auto proxy = Proxy::create(settings.proxy, timeout_ms);
  if (!proxy) co_return proxy.error();
  // Used only when both are set; they then replace any credentials in the proxy URL.
  if (!settings.username.empty() && !settings.password.empty())
    set_proxy_auth(proxy->scheme, settings.username, settings.password);
  LOG_TRACE(kLogTarget, "Connect to proxy server");
  auto proxy_addr = resolve_proxy_address(*proxy);
  if (!proxy_addr) co_return proxy_addr.error();
  auto target = parse_target(target_text);
  if (!target) co_return target.error();

  // Without a given local address the socket is bound to the wildcard address of the proxy's own
  // family, since an IPv4 socket cannot connect to an IPv6 address. Port 0 lets the system pick
  // one.
  const Endpoint bind_to = local ? *local
                                 : Endpoint(proxy_addr->address().is_v4()
                                                ? asio::ip::address(asio::ip::address_v4::any())
                                                : asio::ip::address(asio::ip::address_v6::any()),
                                            0);
  auto socket = co_await connect_proxy_tcp(bind_to, *proxy_addr, *proxy);
  if (!socket) co_return socket.error();
  boost::system::error_code ec;
  // Has to be read here, before the socket is moved into the HTTPS branch or the stream.
  const Endpoint local_addr = socket->local_endpoint(ec);
  if (ec) co_return io_error(ec);

  if (std::holds_alternative<HttpsProxy>(proxy->scheme)) {
    auto tunnel = co_await connect_https_proxy_branch(std::move(*socket), bind_to, *proxy_addr,
                                                      *proxy, *target);
    if (!tunnel) co_return tunnel.error();
    co_return ProxyConnection{std::move(*tunnel), local_addr};
  }

  auto stream = std::make_unique<TcpByteStream>(std::move(*socket));
  const bool http = std::holds_alternative<HttpProxy>(proxy->scheme);
  LOG_TRACE(kLogTarget, "Connect to remote {} proxy server: {}", http ? "http" : "socket5",
            endpoint_text(*proxy_addr));
  auto rest = co_await plain_handshake(*stream, *proxy, *target);
  if (!rest) co_return rest.error();
  // `rest` holds tunnel bytes that an HTTP proxy sent along with its answer; they have already
  // left the socket and would be lost if not passed on. After SOCKS5 it is empty.
  co_return ProxyConnection{with_prefix(std::move(stream), std::move(*rest)), local_addr};
}

}  // namespace wyt_common::proxy
