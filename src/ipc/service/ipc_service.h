// Starting the service: who it runs as, and the IPC server of the protected
// channel on the calling thread for the rest of the process's life.
#pragma once

#include <string_view>

#include "libs/wyt_common/src/base/result.h"

namespace libtessarel::ipc {

// Logs "Username: " with the user the service runs as, then runs the IPC server
// of "_service". Its failure is logged here ("Failed to start ipc_service: ")
// and the call returns; nothing is retried.
void start_ipc_service();

// Runs the IPC server for `postfix` on a single-threaded runtime on the calling
// thread until its loop returns, and gives the loop's result.
wyt_common::Result<void> run_ipc_server(std::string_view postfix);

}  // namespace libtessarel::ipc
