#include "src/platform/macos.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "libs/macplat/src/user.h"
#include "libs/wyt_common/src/base/utf8.h"

namespace libtessarel::platform::macos {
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

void raise_descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  rlimit raised{lim.rlim_max, lim.rlim_max};
  if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return;
#ifdef OPEN_MAX
  // A system may refuse an unlimited soft limit of descriptors whatever the
  // hard one: its own most then.
  raised.rlim_cur = std::max<rlim_t>(lim.rlim_cur, OPEN_MAX);
  ::setrlimit(RLIMIT_NOFILE, &raised);
#endif
}

std::string user_name_or_unknown(std::optional<std::string> name) {
  if (!name || name->empty() || !wyt_common::is_valid_utf8(*name)) return "Unknown";
  while (!name->empty() && name->back() == '\0') name->pop_back();
  return std::move(*name);
}

std::string current_user_name() { return user_name_or_unknown(macplat::user_name_of(geteuid())); }

}  // namespace libtessarel::platform::macos
