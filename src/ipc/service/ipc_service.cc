#include "src/ipc/service/ipc_service.h"

#include <string>

#include "libs/wyt_common/src/base/runtime.h"
#include "libs/wyt_common/src/base/utf8.h"
#include "libs/wyt_common/src/log/log.h"
#include "src/ipc/channel/server.h"
#include "src/ipc/service/service_channel.h"
#include "src/platform/macos.h"

namespace libtessarel::ipc {
namespace {
// The system's own target for the start's records, fixed whatever module
// writes them.
constexpr const char* kTarget = "libtessarel::platform::macos";
}  // namespace

void start_ipc_service() {
  // The macro formats, and so looks the name up, only when Info is enabled.
  LOG_INFO(kTarget, "Username: {}",
           wyt_common::escape_control_chars(platform::macos::current_user_name()));
  auto result = run_ipc_server("_service");
  if (!result.ok()) LOG_ERROR(kTarget, "Failed to start ipc_service: {}", result.error().message);
}

wyt_common::Result<void> run_ipc_server(std::string_view postfix) {
  // One thread serves the accept loop and every connection task; the loop
  // returns only when the listener could not be set up.
  wyt_common::runtime::Runtime runtime;
  wyt_common::Error error =
      runtime.block_on(ipc_server_loop(std::string(postfix), ipc_connection_task));
  return error;
}

}  // namespace libtessarel::ipc
