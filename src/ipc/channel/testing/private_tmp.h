// Gives the calling process a private mount namespace with an empty /tmp of
// its own, so tests can use the fixed socket directory under /tmp without
// meeting anything else there. The build tree stays reachable when it lies
// under /tmp itself (a checkout in /tmp): its top folder is bound back in.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <string>

namespace libtessarel::ipc::testing {

// Needs root; false when the namespace or the mount cannot be had.
inline bool enter_private_tmp() {
  char exe[PATH_MAX] = {};
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  const std::string self = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string();
  std::string top;  // the first folder below /tmp that holds this executable
  if (self.rfind("/tmp/", 0) == 0) top = self.substr(5, self.find('/', 5) - 5);

  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return false;
  // Opened inside the new namespace: a bind mount may only take its source
  // from a mount of the caller's own namespace.
  const int old_tmp = ::open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
  bool ok = old_tmp >= 0 && ::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") == 0;
  if (ok && !top.empty()) {
    const std::string from = "/proc/self/fd/" + std::to_string(old_tmp) + "/" + top;
    const std::string to = "/tmp/" + top;
    ok = ::mkdir(to.c_str(), 0755) == 0 &&
         ::mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
  }
  if (old_tmp >= 0) ::close(old_tmp);
  return ok;
}

// Runs `body` in a forked child that has entered a private /tmp, and gives
// its exit status: kNoPrivateTmp when the namespace could not be had, -1 when
// the child did not exit by itself.
inline constexpr int kNoPrivateTmp = 77;
inline int exit_status_in_private_tmp(int (*body)()) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(enter_private_tmp() ? body() : kNoPrivateTmp);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace libtessarel::ipc::testing
