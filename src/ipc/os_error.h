// Texts of failed system calls, as every error and log record of the channel
// layer writes them.
#pragma once

#include <string>

namespace libtessarel::ipc {

// The system's message for `code` followed by " (os error CODE)", e.g.
// "No such file or directory (os error 2)".
std::string os_error_text(int code);

// The detailed form that names the code, a kind and the message, e.g.
// `Os { code: 24, kind: Uncategorized, message: "Too many open files" }`.
std::string os_error_detail(int code);

}  // namespace libtessarel::ipc
