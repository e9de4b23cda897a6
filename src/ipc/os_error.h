// The detailed form of a failed system call's error, for the records that ask
// for the code and kind besides the message.
#pragma once

#include <string>

namespace libtessarel::ipc {

// Names the code, a kind and the message, e.g.
// `Os { code: 24, kind: Uncategorized, message: "Too many open files" }`.
std::string os_error_detail(int code);

}  // namespace libtessarel::ipc
