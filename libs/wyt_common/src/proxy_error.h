// The errors of the proxy code, each with the display text a caller logs and a
// debug text (the value's name with its payload) for the log lines that name
// the error's kind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "libs/wyt_common/src/result.h"

namespace wyt_common::proxy {

class ProxyError {
 public:
  enum class Kind : uint8_t {
    IoError = 0,
    TargetParseError = 1,
    HttpParseError = 2,
    MaximumResponseHeaderLengthExceeded = 3,
    EndOfFile = 4,
    UrlBadScheme = 5,
    UrlParseScheme = 6,
    NoHttpCode = 7,
    HttpCode200 = 8,
    AddressResolutionFailed = 9,
    NativeTlsError = 10,
  };

  // The kinds whose payload is a text or another error's message.
  static ProxyError io(Error e) { return {Kind::IoError, std::move(e.message)}; }
  static ProxyError target_parse(std::string s) { return {Kind::TargetParseError, std::move(s)}; }
  static ProxyError http_parse(std::string s) { return {Kind::HttpParseError, std::move(s)}; }
  static ProxyError header_too_long(uint64_t n) {
    return {Kind::MaximumResponseHeaderLengthExceeded, n};
  }
  static ProxyError end_of_file() { return {Kind::EndOfFile, std::monostate{}}; }
  static ProxyError url_bad_scheme(std::string s) { return {Kind::UrlBadScheme, std::move(s)}; }
  static ProxyError url_parse(std::string s) { return {Kind::UrlParseScheme, std::move(s)}; }
  static ProxyError no_http_code() { return {Kind::NoHttpCode, std::monostate{}}; }
  static ProxyError http_code(uint16_t code) { return {Kind::HttpCode200, uint64_t{code}}; }
  static ProxyError resolution_failed(std::string s) {
    return {Kind::AddressResolutionFailed, std::move(s)};
  }
  static ProxyError native_tls(std::string s) { return {Kind::NativeTlsError, std::move(s)}; }

  Kind kind() const { return kind_; }
  // "The HTTP code is not equal 200: 407" and the like.
  std::string display() const;
  // "HttpCode200(407)", "EndOfFile", "IoError(\"...\")".
  std::string debug() const;
  // The system's error value, whose message is the display text.
  Error to_error() const { return Err(display()); }

  bool operator==(const ProxyError&) const = default;

 private:
  using Payload = std::variant<std::monostate, std::string, uint64_t>;
  ProxyError(Kind k, Payload p) : kind_(k), payload_(std::move(p)) {}
  Kind kind_;
  Payload payload_;
};

// "IoError", "TargetParseError", ...
const char* kind_name(ProxyError::Kind kind);

// A value or a ProxyError.
template <class T>
class [[nodiscard]] ProxyResult {
 public:
  ProxyResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}   // NOLINT
  ProxyResult(ProxyError e) : v_(std::in_place_index<1>, std::move(e)) {}  // NOLINT
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &std::get<0>(v_); }
  const ProxyError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, ProxyError> v_;
};

template <>
class [[nodiscard]] ProxyResult<void> {
 public:
  ProxyResult() = default;
  ProxyResult(ProxyError e) : e_(std::move(e)) {}  // NOLINT
  bool ok() const { return !e_; }
  explicit operator bool() const { return ok(); }
  const ProxyError& error() const { return *e_; }

 private:
  std::optional<ProxyError> e_;
};

}  // namespace wyt_common::proxy
