// Error texts of failed system calls and I/O operations, in the one form every
// log line and reply uses: the system's message, then " (os error N)".
#pragma once

#include <boost/system/error_code.hpp>
#include <string>

#include "libs/wyt_common/src/result.h"

namespace wyt_common {

// "No such file or directory (os error 2)" for ENOENT.
std::string os_error_text(int code);
Error os_error(int code);
// The same form for an error code of the system category (errno values); the
// library's own message for the other categories.
Error io_error(const boost::system::error_code& ec);

}  // namespace wyt_common
