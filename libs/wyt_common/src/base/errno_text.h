// The texts of errno values, the one place they are made: every log line,
// reply and error message that shows a system error takes its text from here,
// so one value reads the same everywhere. Safe to call from any thread.
#pragma once

#include <string>

#include "libs/wyt_common/src/base/result.h"

namespace wyt_common {

// The system's message, untranslated (log records must not change with the
// locale): "No such file or directory" for ENOENT, "Unknown error N" for a
// value without a message.
std::string errno_message(int code);

// The kind of the value: "NotFound", "PermissionDenied", "BrokenPipe", ...,
// and "Uncategorized" for the values the table does not name.
const char* errno_kind(int code);

// The code an error of this value carries.
ErrorCode errno_error_code(int code);

// The display form: "No such file or directory (os error 2)".
std::string os_error_text(int code);

// The debug form, a fixed record format that log lines show as it stands:
// Os { code: 2, kind: NotFound, message: "No such file or directory" }
std::string os_error_debug(int code);

// The error of a failed system call, the one way an errno value becomes an
// error: the display form as its message, the debug form as its debug text,
// and the code of the value.
Error os_error(int code);

}  // namespace wyt_common
