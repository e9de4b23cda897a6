// TEMPORARY: stands in for the IPC server until the accept loop is wired in.
// It runs an empty single-threaded runtime, which returns at once, so the
// service starts, logs who it runs as and exits with status 0. Replace this
// file with the definition that runs ipc_server_loop.
// clang-format off
#include <utility>  // before any Asio header
#include <boost/asio/io_context.hpp>
// clang-format on

#include "src/platform/macos.h"

namespace libtessarel::platform::macos {

wyt_common::Result<void> run_ipc_server(std::string_view) {
  boost::asio::io_context runtime{1};
  runtime.run();
  return wyt_common::Ok();
}

}  // namespace libtessarel::platform::macos
