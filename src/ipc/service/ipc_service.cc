#include "libs/wyt_common/src/base/runtime.h"
#include "src/ipc/server.h"
#include "src/ipc/service_channel.h"
#include "src/platform/macos.h"

namespace libtessarel::platform::macos {

wyt_common::Result<void> run_ipc_server(std::string_view postfix) {
  // One thread serves the accept loop and every connection task; the loop
  // returns only when the listener could not be set up.
  wyt_common::runtime::Runtime runtime;
  wyt_common::Error error =
      runtime.block_on(ipc::ipc_server_loop(std::string(postfix), ipc::ipc_connection_task));
  return error;
}

}  // namespace libtessarel::platform::macos
