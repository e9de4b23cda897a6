#include "libs/wyt_common/src/base/os.h"

#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>

#include <cerrno>

#include "libs/wyt_common/src/base/runtime.h"

extern char** environ;

namespace wyt_common::os {

UniqueFd open_socket(int family, int type, int protocol) {
  return UniqueFd(::socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol));
}

UniqueFd accept_connection(int listener) {
  return UniqueFd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
}

ssize_t send_no_signal(int fd, const void* data, size_t len) {
  return ::send(fd, data, len, MSG_NOSIGNAL);
}

void name_current_thread(const char* name) { (void)pthread_setname_np(pthread_self(), name); }

timespec modification_time(const struct stat& st) { return st.st_mtim; }

namespace {

// The attributes that give a child default signal actions and an empty mask.
class SpawnAttributes {
 public:
  SpawnAttributes() : error_(posix_spawnattr_init(&attr_)), initialised_(error_ == 0) {}
  ~SpawnAttributes() {
    if (initialised_) posix_spawnattr_destroy(&attr_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  // 0, or the error number of the first step that failed.
  int apply_signal_policy() {
    if (error_ != 0) return error_;
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    if ((error_ = posix_spawnattr_setsigdefault(&attr_, &all)) != 0) return error_;
    if ((error_ = posix_spawnattr_setsigmask(&attr_, &none)) != 0) return error_;
    error_ = posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    return error_;
  }
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  int error_;
  bool initialised_;
};

}  // namespace

Spawned spawn_process(const SpawnSpec& spec) {
  Spawned out;
  if (spec.argv.empty()) {
    out.error = EINVAL;
    return out;
  }
  SpawnAttributes attr;
  if ((out.error = attr.apply_signal_policy()) != 0) return out;
  std::vector<std::string> args = spec.argv;
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  out.error =
      spec.search_path
          ? posix_spawnp(&pid, spec.program.c_str(), nullptr, attr.get(), argv.data(), environ)
          : posix_spawn(&pid, spec.program.c_str(), nullptr, attr.get(), argv.data(), environ);
  if (out.error == 0) out.pid = pid;
  return out;
}

namespace detail {
void thread_start_failed() { runtime::fatal("failed to spawn thread"); }
}  // namespace detail

}  // namespace wyt_common::os
