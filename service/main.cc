// The service executable's entry. It reads no command-line arguments.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "libs/wyt_common/src/log_init.h"
#include "src/common.h"
#include "src/platform/macos.h"

namespace {

// A closed standard descriptor would otherwise be taken by the first file or
// socket the service opens, and a stray write to it would land there.
void reopen_closed_std_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open() takes the lowest free number, which is `fd`. Not close-on-exec:
    // children are meant to inherit their standard descriptors.
    if (open("/dev/null", O_RDWR) == -1) std::abort();
  }
}

void ignore_sigpipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGPIPE, &sa, nullptr) != 0) {
    std::fprintf(stderr, "fatal: cannot ignore SIGPIPE\n");
    std::abort();
  }
}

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
  reopen_closed_std_descriptors();
  ignore_sigpipe();
  pthread_setname_np(pthread_self(), "main");
  service_main();
  return 0;
}
