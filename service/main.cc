// The service executable's entry. Its only argument is the one the codec
// check starts it with.
#include <cstring>

#include "libs/wyt_common/src/base/os.h"
#include "libs/wyt_common/src/config/custom_client_config.h"
#include "libs/wyt_common/src/log_init/log_init.h"
#include "src/ipc/service/ipc_service.h"
#include "src/platform/macos.h"

namespace {

void service_main() {
  // First: it may rename the application, which names the log directory, the
  // configuration files and the IPC directory. Nothing it logs is written.
  wyt_common::config::load_custom_client_config();
  // The handle is dropped at once; the logger stays registered and opens its
  // file at the first record.
  { auto handle = wyt_common::logging::init_log(false, "service"); }
  libtessarel::ipc::start_ipc_service();
}

}  // namespace

int main(int argc, char** argv) {
  // The codec check runs this executable again with this one argument. What
  // that child examines lies elsewhere; it must never become a second service
  // that logs, rewrites the shared configuration or takes over the live socket.
  if (argc == 2 && std::strcmp(argv[1], "--check-hwcodec-config") == 0) return 0;
  libtessarel::platform::macos::reopen_closed_std_descriptors();
  libtessarel::platform::macos::ignore_sigpipe();
  libtessarel::platform::macos::raise_descriptor_limit();
  wyt_common::os::name_current_thread("main");
  service_main();
  return 0;
}
