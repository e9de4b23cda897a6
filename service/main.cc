// The service executable's entry. It reads no command-line arguments.
#include <pthread.h>

#include "libs/wyt_common/src/log_init.h"
#include "src/common/custom_client_config.h"
#include "src/platform/macos.h"

namespace {

void service_main() {
  // First: it may rename the application, which names the log directory, the
  // configuration files and the IPC directory. Nothing it logs is written.
  libtessarel::common::load_custom_client_config();
  // The handle is dropped at once; the logger stays registered and opens its
  // file at the first record.
  { auto handle = wyt_common::lib::init_log(false, "service"); }
  libtessarel::platform::macos::start_ipc_service();
}

}  // namespace

int main() {
  libtessarel::platform::macos::reopen_closed_std_descriptors();
  libtessarel::platform::macos::ignore_sigpipe();
  pthread_setname_np(pthread_self(), "main");
  service_main();
  return 0;
}
