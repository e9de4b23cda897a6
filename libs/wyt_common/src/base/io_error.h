// Errors of failed system calls and I/O operations, in the one form every log
// line and reply uses: the system's message, then " (os error N)"; the code
// classifies the errno value.
#pragma once

#include <boost/system/error_code.hpp>
#include <string>

#include "libs/wyt_common/src/base/errno_text.h"
#include "libs/wyt_common/src/base/result.h"

namespace wyt_common {

// os_error (see errno_text.h) for an error code of the system category (errno
// values); the library's own message for the other categories.
Error io_error(const boost::system::error_code& ec);

}  // namespace wyt_common
