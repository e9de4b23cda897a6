// The TCP socket of an outbound connection that must leave from a given local
// address and port.
#pragma once

#include "libs/wyt_common/src/base/asio.h"
#include "libs/wyt_common/src/base/result.h"

namespace wyt_common::tcp {

// A TCP stream socket of the family of `local` (IPv4, or IPv6 with its flow
// information and scope identifier), close-on-exec, non-blocking, with
// SO_REUSEPORT and SO_REUSEADDR switched on where the system allows, bound to
// `local` and not connected; registered with the runtime of `ex`. Fails with
// the system's error of the step that failed, leaving no socket open. Writes to
// a peer that has gone fail with an error rather than a signal: the runtime
// sends with MSG_NOSIGNAL.
Result<asio::ip::tcp::socket> new_socket(const asio::any_io_executor& ex,
                                         const asio::ip::tcp::endpoint& local);

}  // namespace wyt_common::tcp
