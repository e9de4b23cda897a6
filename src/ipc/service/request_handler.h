// The request handler's branches for every message but the configuration
// exchange: configuration queries and changes, options, proxy settings,
// trusted devices, probes, the hardware-codec relay, and the desktop and
// process requests. Reached only on channels other than "_service".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "libs/wyt_common/src/base/asio.h"
#include "libs/wyt_common/src/base/bytes.h"
#include "libs/wyt_common/src/base/result.h"
#include "src/ipc/channel/connection.h"
#include "src/ipc/message/data.h"
#include "src/ipc/service/call_site.h"

namespace libtessarel::ipc {

// Handles `data` (anything but SyncConfig): sends at most one reply on `conn`,
// then finishes the branch's remaining steps whether the reply went out or not.
// A variant without a branch is dropped silently. `Close` ends the process.
asio::awaitable<void> handle_request(Data data, IpcConnection& conn);

// Notes a reply that could not be sent: the error and where it was sent from.
void log_unsent(const wyt_common::Error& error, CallSite at = CallSite::current());

// The largest latency in SERVER_LATENCIES, 0 when there is none.
int64_t max_server_latency();
// The stored voice-call input device.
std::optional<std::string> get_voice_call_input_device();
// True unless APP_NAME is exactly "Tessarel".
bool is_custom_app_name();
// Lower-case hexadecimal digits in groups of four separated by single blanks.
std::string format_fingerprint(wyt_common::ByteView bytes);
// "log_path: ", the log directory, ", config: ", the Config file, ", username: "
// and the user the service runs as.
std::string system_info_text();
// Starts the rendezvous-server latency test on a detached thread, through the
// handler's probe entry points so tests can put their own body in; a thread
// that cannot be started is a fatal error.
void spawn_rendezvous_test_through_seams();

}  // namespace libtessarel::ipc
