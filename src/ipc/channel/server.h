// The IPC server of one channel, named by its postfix: the listener set-up
// (hardened directory, detection of an older instance, stale-socket removal,
// bind, socket mode, pid file) and the accept loop, which admits or refuses
// each peer of a protected channel and hands every admitted connection to its
// own task on the same runtime.
//
// Everything here runs on the runtime that serves the listener; file-system and
// admission calls block that runtime while they run.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "libs/wyt_common/src/base/asio.h"
#include "libs/wyt_common/src/base/result.h"
#include "src/ipc/channel/auth.h"
#include "src/ipc/channel/connection.h"

namespace libtessarel::ipc {

// A listening Unix-domain socket, non-blocking and close-on-exec, registered
// with the runtime that created it. Releasing it closes the socket and leaves
// the socket entry in place.
using IpcListener = asio::local::stream_protocol::acceptor;

// Serves one admitted connection (the channel's connection task); given the
// connection and a copy of the postfix.
using IpcConnectionHandler = std::function<asio::awaitable<void>(IpcConnection, std::string)>;

// Time a liveness probe allows for the connect and, on "_service", the answer.
inline constexpr uint64_t kProbeTimeoutMs = 1000;

// True when a server answers at `socket_path`: it connects in time and runs
// under this process's effective uid, and on "_service" it answers a
// `SyncConfig` request with a `SyncConfig` carrying the records in time. A
// listener whose backlog is full counts as alive only when it is seen to
// accept while the probe lasts: a connect gets through, or its queue, a socket
// of this account's, is seen with room. A stopped or hung instance, whose
// queue stays full, counts as gone.
asio::awaitable<bool> probe_ipc_server(std::string postfix, std::string socket_path);

// True when an older instance still serves `socket_path`. The verdict comes from
// the probe; a pid file naming a live process of this program's name earns a
// second probe. In a directory this start has just made, nothing can be an
// older instance's and the answer is false without a probe.
asio::awaitable<bool> check_previous_instance(std::string postfix, std::string socket_path,
                                              bool directory_made_anew);

// The listener of `postfix` at its socket path.
asio::awaitable<wyt_common::Result<IpcListener>> create_ipc_listener(std::string postfix);
// The same at `socket_path` (tests use a temporary directory).
asio::awaitable<wyt_common::Result<IpcListener>> create_ipc_listener_at(std::string postfix,
                                                                        std::string socket_path);

// Accepts on `listener` for ever. Persistent accept errors (no free
// descriptors and the like) are retried after a pause that grows from 100 ms to
// 1 s; an aborted connection is retried at once. No peer account holds more
// than half the descriptors the process may open (as it may when the loop
// starts): a connection beyond that share is closed at once, with a Warn
// record limited to one per 5 seconds.
asio::awaitable<void> serve_ipc_listener(IpcListener listener, std::string postfix,
                                         IpcConnectionHandler handler, auth::AuthFacts facts);

// Sets up the listener of `postfix` and serves it for ever; returns only the
// error of a failed set-up.
asio::awaitable<wyt_common::Error> ipc_server_loop(std::string postfix,
                                                   IpcConnectionHandler handler);
// The same at `socket_path`, with the given admission facts.
asio::awaitable<wyt_common::Error> ipc_server_loop_at(std::string postfix, std::string socket_path,
                                                      IpcConnectionHandler handler,
                                                      auth::AuthFacts facts);

// The pause before the next accept after an accept error.
class AcceptBackoff {
 public:
  // The pause after an accept failed with `error`: none for a connection given
  // up before it was taken (ECONNABORTED), otherwise 100 ms doubling up to 1 s
  // while errors follow one another.
  uint64_t after_error_ms(const wyt_common::Error& error);
  // An accepted connection ends the run of errors.
  void on_success() { next_ms_ = kFirstMs; }

  static constexpr uint64_t kFirstMs = 100;
  static constexpr uint64_t kMaxMs = 1000;

 private:
  uint64_t next_ms_ = kFirstMs;
};

}  // namespace libtessarel::ipc
