// The errors of the proxy code. Each is an Error whose message is the display
// text a caller logs ("The HTTP code is not equal 200: 407") and whose debug
// form is the kind's name with its payload ("HttpCode200(407)", "EndOfFile",
// "IoError(\"...\")"), for the log lines that name the error's kind. Both are
// fixed formats: log lines show them as they stand.
#pragma once

#include <cstdint>
#include <string>

#include "libs/wyt_common/src/base/result.h"

namespace wyt_common::proxy::proxy_error {

// An I/O failure below the proxy exchange; keeps the failure's code.
Error io(const Error& e);
// A target text that names no address.
Error target_parse(std::string what);
// A CONNECT response that is not well-formed HTTP.
Error http_parse(std::string what);
// A CONNECT response head longer than the limit, `length` bytes read so far.
Error header_too_long(uint64_t length);
// The proxy closed the connection before its response was complete.
Error end_of_file();
// A proxy URL without a host or of an unknown scheme.
Error url_bad_scheme(std::string what);
// A proxy URL that does not parse.
Error url_parse(std::string what);
// A CONNECT response without a status line.
Error no_http_code();
// A CONNECT response whose status is not 200.
Error http_code(uint16_t code);
// The proxy's name gave no address.
Error resolution_failed(std::string what);
// The platform TLS connector failed.
Error native_tls(std::string what);

}  // namespace wyt_common::proxy::proxy_error
