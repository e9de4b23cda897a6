// The connection task that serves every admitted IPC connection, and the
// configuration exchange that the protected "_service" channel exists for:
// the user-side application fetches Config and Config2, or replaces both.
#pragma once

#include <string>

#include "libs/wyt_common/src/base/asio.h"
#include "src/ipc/channel/connection.h"
#include "src/ipc/message/data.h"

namespace libtessarel::ipc {

// Reads one message at a time and handles it before reading the next. On
// "_service" only SyncConfig is handled; any other message, a frame that is
// not a valid message, the end of the stream or a read error ends the
// connection. A frame announced above the longest one (refused from its
// header), and a message that cannot be held in memory while it is read or
// handled, end the connection with a Warn record, never the process. Every
// record a peer can repeat this way is written at most once per 5 seconds.
asio::awaitable<void> ipc_connection_task(IpcConnection conn, std::string postfix);

// Handles one message and replies on `conn` where the message asks for it.
// SyncConfig is the configuration exchange; every other message goes to
// handle_request (request_handler.h). False when the connection is to end,
// with nothing sent: a SyncConfig whose records could not be read, or a
// replacement whose records could not be stored (never acknowledged).
asio::awaitable<bool> handle_ipc_data(Data data, IpcConnection& conn);

}  // namespace libtessarel::ipc
