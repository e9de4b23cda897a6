/*
 * Turns a ProxyError into text for people and for logs. display() builds a sentence from the kind
 * and the payload, while debug() puts the payload in parentheses after the name from kind_name().
 * Both pick the payload by the type the variant holds, not by the kind, so an error without a
 * payload adds no text of its own.
 */
#include "libs/wyt_common/src/proxy_error.h"

#include <fmt/format.h>

namespace wyt_common::proxy {
namespace {

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      // Doubled braces are literal ones to fmt. The unsigned cast in the test above keeps UTF-8
      // bytes from 0x80 up out of this branch where char is signed.
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

const char* kind_name(ProxyError::Kind kind) {
  switch (kind) {
    case ProxyError::Kind::IoError:
      return "IoError";
    case ProxyError::Kind::TargetParseError:
      return "TargetParseError";
    case ProxyError::Kind::HttpParseError:
      return "HttpParseError";
    case ProxyError::Kind::MaximumResponseHeaderLengthExceeded:
      return "MaximumResponseHeaderLengthExceeded";
    case ProxyError::Kind::EndOfFile:
      return "EndOfFile";
    case ProxyError::Kind::UrlBadScheme:
      return "UrlBadScheme";
    case ProxyError::Kind::UrlParseScheme:
      return "UrlParseScheme";
    case ProxyError::Kind::NoHttpCode:
      return "NoHttpCode";
    case ProxyError::Kind::HttpCode200:
      return "HttpCode200";
    case ProxyError::Kind::AddressResolutionFailed:
      return "AddressResolutionFailed";
    case ProxyError::Kind::NativeTlsError:
      return "NativeTlsError";
  }
  // Reached only with a value outside the enumeration.
  return "ProxyError";
}

std::string ProxyError::display() const {
  std::string payload;
  // At most one of these two tests matches.
  if (const auto* s = std::get_if<std::string>(&payload_)) payload = *s;
  if (const auto* n = std::get_if<uint64_t>(&payload_)) payload = std::to_string(*n);
  switch (kind_) {
    case Kind::IoError:
      return "IO Error: " + payload;
    case Kind::TargetParseError:
      return "Target parse error: " + payload;
    case Kind::HttpParseError:
      return "HTTP parse error: " + payload;
    case Kind::MaximumResponseHeaderLengthExceeded:
      return "The maximum response header length is exceeded: " + payload;
    case Kind::EndOfFile:
      return "The end of file is reached";
    case Kind::UrlBadScheme:
      return "The url is error: " + payload;
    case Kind::UrlParseScheme:
      return "The url parse error: " + payload;
    case Kind::NoHttpCode:
      return "No HTTP code was found in the response";
    case Kind::HttpCode200:
      return "The HTTP code is not equal 200: " + payload;
    case Kind::AddressResolutionFailed:
      return "The proxy address resolution failed: " + payload;
    case Kind::NativeTlsError:
      return "The native tls error: " + payload;
  }
  return payload;
}

std::string ProxyError::debug() const {
  std::string name = kind_name(kind_);
  if (const auto* s = std::get_if<std::string>(&payload_)) return name + "(" + quoted(*s) + ")";
  if (const auto* n = std::get_if<uint64_t>(&payload_))
    return name + "(" + std::to_string(*n) + ")";
  return name;
}

}  // namespace wyt_common::proxy
