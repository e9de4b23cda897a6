// Starting the service: who it runs as, and the IPC server of the protected
// channel on the calling thread for the rest of the process's life.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "libs/wyt_common/src/base/result.h"

namespace libtessarel::platform::macos {

// Reopens each of the descriptors 0, 1 and 2 that is closed on "/dev/null", so
// that no file or socket opened later takes its number; aborts the process
// when "/dev/null" cannot be opened.
void reopen_closed_std_descriptors();

// SIGPIPE ignored for the whole process: a write to a closed socket fails with
// an error instead of ending the process. Aborts when that cannot be done.
void ignore_sigpipe();

// Raises the soft limit of open descriptors to the hard one, as daemons do:
// every client connection holds one. Left as it is when that is refused.
void raise_descriptor_limit();

// Logs "Username: " with the user the service runs as, then runs the IPC server
// of "_service". Its failure is logged here ("Failed to start ipc_service: ")
// and the call returns; nothing is retried.
void start_ipc_service();

// The name of the effective user, "Unknown" when it cannot be found, is empty
// or is not UTF-8; trailing NUL characters removed.
std::string current_user_name();

// current_user_name for a looked-up name (nothing: the lookup failed).
std::string user_name_or_unknown(std::optional<std::string> name);

// Runs the IPC server for `postfix` on a single-threaded runtime on the calling
// thread until its loop returns, and gives the loop's result.
wyt_common::Result<void> run_ipc_server(std::string_view postfix);

}  // namespace libtessarel::platform::macos
