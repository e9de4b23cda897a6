/*
 * Turns a postfix into its configured socket path and connects there within the given timeout.
 */
#include "src/ipc/connection.h"

#include "libs/wyt_common/src/config.h"

namespace libtessarel::ipc {

asio::awaitable<Result<IpcConnection>> ipc_connect(std::string postfix, uint64_t timeout_ms) {
  co_return co_await connect_with_timeout(wyt_common::config::ipc_socket_path(postfix), timeout_ms);
}

}  // namespace libtessarel::ipc
