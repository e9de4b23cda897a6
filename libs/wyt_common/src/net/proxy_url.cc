#include "libs/wyt_common/src/net/proxy_url.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <vector>

namespace wyt_common::proxy {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special(std::string_view scheme) {
  return default_port(scheme).has_value() || scheme == "file";
}

std::string percent_encode_byte(unsigned char c) { return fmt::format("%{:02X}", c); }

// The C0 control percent-encode set.
bool in_c0_set(unsigned char c) { return c < 0x20 || c > 0x7E; }

// The userinfo percent-encode set.
bool in_userinfo_set(unsigned char c) {
  if (in_c0_set(c)) return true;
  switch (c) {
    case ' ':
    case '"':
    case '#':
    case '<':
    case '>':
    case '?':
    case '`':
    case '{':
    case '}':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

template <class Pred>
std::string encode(std::string_view s, Pred in_set) {
  std::string out;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_set(c)) {
      out += percent_encode_byte(c);
    } else {
      out += ch;
    }
  }
  return out;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

bool forbidden_domain_char(unsigned char c) {
  return forbidden_host_char(c) || c < 0x20 || c == '%' || c == 0x7F;
}

Result<std::string> parse_ipv6(std::string_view inner) {
  in6_addr a{};
  const std::string s(inner);
  if (::inet_pton(AF_INET6, s.c_str(), &a) != 1) return Err("invalid IPv6 address");
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, &a, buf, sizeof buf);
  return "[" + std::string(buf) + "]";
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find('.', start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (const char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    for (const char c : last.substr(2))
      if (!is_hex(c)) return false;
    return true;
  }
  return false;
}

std::optional<uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  uint64_t v = 0;
  for (const char c : part) {
    int d;
    if (is_digit(c)) {
      d = c - '0';
    } else if (radix == 16 && is_hex(c)) {
      d = lower(c) - 'a' + 10;
    } else {
      return std::nullopt;
    }
    if (d >= radix) return std::nullopt;
    v = v * radix + d;
    if (v > 0xFFFFFFFFull) v = 0x100000000ull;  // saturate: out of range either way
  }
  return v;
}

Result<std::string> parse_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return Err("invalid IPv4 address");
  std::vector<uint64_t> numbers;
  for (const auto p : parts) {
    const auto n = ipv4_number(p);
    if (!n) return Err("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return Err("invalid IPv4 address");
  const uint64_t limit = uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return Err("invalid IPv4 address");
  uint64_t v = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) v += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (v >> 24) & 255, (v >> 16) & 255, (v >> 8) & 255, v & 255);
}

Result<std::string> parse_special_host(std::string_view text) {
  if (text.starts_with("[")) {
    if (!text.ends_with("]")) return Err("invalid IPv6 address");
    return parse_ipv6(text.substr(1, text.size() - 2));
  }
  const std::string decoded = percent_decode(text);
  std::string domain;
  for (const char ch : decoded) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) return Err("invalid international domain name");
    if (forbidden_domain_char(c)) return Err("invalid domain character");
    domain += lower(ch);
  }
  if (domain.empty()) return Err("empty host");
  if (ends_in_a_number(domain)) return parse_ipv4(domain);
  return domain;
}

Result<std::string> parse_opaque_host(std::string_view text) {
  if (text.starts_with("[")) {
    if (!text.ends_with("]")) return Err("invalid IPv6 address");
    return parse_ipv6(text.substr(1, text.size() - 2));
  }
  for (const char ch : text)
    if (forbidden_host_char(static_cast<unsigned char>(ch))) return Err("invalid domain character");
  return encode(text, in_c0_set);
}

// The text a URL is read from: leading and trailing C0 controls and spaces
// go, and so do tabs and newlines anywhere.
std::string strip_url_text(std::string_view raw) {
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string input;
  for (const char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  return input;
}

// Reads the scheme into `url`, lower-cased, and gives what follows its colon.
Result<std::string_view> read_scheme(std::string_view input, ParsedUrl& url) {
  size_t i = 0;
  if (input.empty() || !is_alpha(input[0])) return Err("relative URL without a base");
  while (i < input.size() && (is_alpha(input[i]) || is_digit(input[i]) || input[i] == '+' ||
                              input[i] == '-' || input[i] == '.'))
    url.scheme += lower(input[i++]);
  if (i >= input.size() || input[i] != ':') return Err("relative URL without a base");
  return input.substr(i + 1);
}

// Takes the user information, when there is any, off the front of `authority`
// into `url`.
Result<void> read_userinfo(std::string_view& authority, ParsedUrl& url) {
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return Ok();
  const std::string_view userinfo = authority.substr(0, at);
  authority.remove_prefix(at + 1);
  const size_t colon = userinfo.find(':');
  url.username = encode(userinfo.substr(0, colon), in_userinfo_set);
  if (colon != std::string_view::npos)
    url.password = encode(userinfo.substr(colon + 1), in_userinfo_set);
  if (authority.empty()) return Err("empty host");
  return Ok();
}

// An authority without its user information, split at the colon before the
// port (an IPv6 address's colons are inside its brackets).
struct HostAndPort {
  std::string_view host;
  std::optional<std::string_view> port;
};

Result<HostAndPort> split_host_port(std::string_view authority) {
  size_t host_end;
  if (authority.starts_with("[")) {
    host_end = authority.find(']');
    host_end = host_end == std::string_view::npos ? authority.size() : host_end + 1;
  } else {
    host_end = authority.find(':');
    if (host_end == std::string_view::npos) host_end = authority.size();
  }
  HostAndPort out{authority.substr(0, host_end), std::nullopt};
  if (host_end < authority.size()) {
    if (authority[host_end] != ':') return Err("invalid IPv6 address");
    out.port = authority.substr(host_end + 1);
  }
  return out;
}

Result<void> read_host(std::string_view text, bool special, ParsedUrl& url) {
  if (special && text.empty()) {
    if (url.scheme != "file") return Err("empty host");
    return Ok();
  }
  auto host = special ? parse_special_host(text) : parse_opaque_host(text);
  if (!host) return host.error();
  url.host = std::move(*host);
  return Ok();
}

// Keeps a written port in `url` unless it is the scheme's default; an empty
// one is as if none was written.
Result<void> read_port(std::string_view text, ParsedUrl& url) {
  if (text.empty()) return Ok();
  uint32_t v = 0;
  for (const char c : text) {
    if (!is_digit(c)) return Err("invalid port number");
    v = v * 10 + static_cast<uint32_t>(c - '0');
    if (v > 65535) return Err("invalid port number");
  }
  if (default_port(url.scheme) != v) url.port = static_cast<uint16_t>(v);
  return Ok();
}

// The URL as the parser writes it, with `tail` (path, query and fragment) as
// it follows the authority.
std::string serialize(const ParsedUrl& url, bool special, std::string_view tail) {
  std::string s = url.scheme + ":";
  if (url.host || special) {
    s += "//";
    if (!url.username.empty() || !url.password.empty()) {
      s += url.username;
      if (!url.password.empty()) s += ":" + url.password;
      s += "@";
    }
    s += url.host_and_port();
  }
  std::string path = encode(tail, in_c0_set);
  if (special && (path.empty() || path[0] != '/')) path = "/" + path;
  return s + path;
}

}  // namespace

std::string ParsedUrl::host_and_port() const {
  std::string out = host.value_or("");
  if (port) out += ":" + std::to_string(*port);
  return out;
}

Result<ParsedUrl> parse_url(std::string_view raw) {
  const std::string input = strip_url_text(raw);
  ParsedUrl url;
  auto after_scheme = read_scheme(input, url);
  if (!after_scheme) return after_scheme.error();
  std::string_view rest = *after_scheme;

  const bool special = is_special(url.scheme);
  if (!special && !rest.starts_with("//")) {
    // No authority: a URL without host, such as "localhost:1080".
    url.serialization = url.scheme + ":" + encode(rest, in_c0_set);
    return url;
  }
  auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };
  if (special) {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
  } else {
    rest.remove_prefix(2);
  }
  size_t end = 0;
  while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
  std::string_view authority = rest.substr(0, end);
  const std::string_view tail = rest.substr(end);

  if (auto r = read_userinfo(authority, url); !r) return r.error();
  auto parts = split_host_port(authority);
  if (!parts) return parts.error();
  if (auto r = read_host(parts->host, special, url); !r) return r.error();
  if (parts->port) {
    if (auto r = read_port(*parts->port, url); !r) return r.error();
  }
  if (url.scheme == "file" && url.host && *url.host == "localhost") url.host = std::string();
  if (url.host && url.host->empty() && url.scheme == "file") url.host.reset();

  url.serialization = serialize(url, special, tail);
  return url;
}

}  // namespace wyt_common::proxy
