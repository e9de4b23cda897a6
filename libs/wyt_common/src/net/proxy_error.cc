#include "libs/wyt_common/src/net/proxy_error.h"

#include <utility>

#include "libs/wyt_common/src/base/debug_string.h"

namespace wyt_common::proxy::proxy_error {
namespace {

// `display` is the message; the debug form is `kind` with the payload in
// parentheses, a text payload quoted.
Error with_text(ErrorCode code, const char* kind, const char* display, std::string payload) {
  std::string debug = std::string(kind) + "(" + debug_quoted(payload) + ")";
  return Error{code, display + std::move(payload), std::move(debug)};
}

Error with_number(ErrorCode code, const char* kind, const char* display, uint64_t payload) {
  const std::string n = std::to_string(payload);
  return Error{code, display + n, std::string(kind) + "(" + n + ")"};
}

}  // namespace

Error io(const Error& e) { return with_text(e.code, "IoError", "IO Error: ", e.message); }

Error target_parse(std::string what) {
  return with_text(ErrorCode::kInvalidArgument, "TargetParseError",
                   "Target parse error: ", std::move(what));
}

Error http_parse(std::string what) {
  return with_text(ErrorCode::kDataLoss, "HttpParseError", "HTTP parse error: ", std::move(what));
}

Error header_too_long(uint64_t length) {
  return with_number(ErrorCode::kResourceExhausted, "MaximumResponseHeaderLengthExceeded",
                     "The maximum response header length is exceeded: ", length);
}

Error end_of_file() {
  return Error{ErrorCode::kUnavailable, "The end of file is reached", "EndOfFile"};
}

Error url_bad_scheme(std::string what) {
  return with_text(ErrorCode::kInvalidArgument, "UrlBadScheme",
                   "The url is error: ", std::move(what));
}

Error url_parse(std::string what) {
  return with_text(ErrorCode::kInvalidArgument, "UrlParseScheme",
                   "The url parse error: ", std::move(what));
}

Error no_http_code() {
  return Error{ErrorCode::kDataLoss, "No HTTP code was found in the response", "NoHttpCode"};
}

Error http_code(uint16_t code) {
  return with_number(ErrorCode::kUnavailable, "HttpCode200",
                     "The HTTP code is not equal 200: ", code);
}

Error resolution_failed(std::string what) {
  return with_text(ErrorCode::kNotFound, "AddressResolutionFailed",
                   "The proxy address resolution failed: ", std::move(what));
}

Error native_tls(std::string what) {
  return with_text(ErrorCode::kUnavailable, "NativeTlsError",
                   "The native tls error: ", std::move(what));
}

}  // namespace wyt_common::proxy::proxy_error
