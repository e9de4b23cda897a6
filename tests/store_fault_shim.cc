// A preloaded library that makes one file-system operation of a configuration
// store fail with EIO, or ends the process right there with SIGKILL.
//
//   WYT_FAULT_FILE  stem of the target file, e.g. "PelVarin Remote2" (its
//                   temporary files are named "<stem>.<pid>_...")
//   WYT_FAULT_OP    open | fchmod | write | fsync | rename | dirfsync | load
//   WYT_FAULT_MODE  eio | kill
//   WYT_FAULT_NTH   which occurrence of that operation fails (default 1), or
//                   "every"
//
// Only the temporary file of that target is watched (created with O_CREAT),
// and the directory sync that follows its rename; every other call passes.
// "load" is the one exception: it watches the opens of the target itself
// ("<stem>.toml") that do not create it, that is the loads.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

namespace {

constexpr int kMaxFds = 1024;
std::atomic<bool> g_temp_fd[kMaxFds];
std::atomic<bool> g_dir_fd[kMaxFds];
// Set by a watched rename: the next directory opened for a sync is its own.
std::atomic<bool> g_after_rename{false};
std::atomic<int> g_seen{0};

const char* env(const char* name) {
  const char* v = getenv(name);
  return v ? v : "";
}

bool watched_name(const char* path) {
  const char* stem = env("WYT_FAULT_FILE");
  if (!*stem || !path) return false;
  const char* base = strrchr(path, '/');
  base = base ? base + 1 : path;
  size_t n = strlen(stem);
  return strncmp(base, stem, n) == 0 && base[n] == '.' && strncmp(base + n, ".toml", 5) != 0;
}

// True when this call is the one to fail; with "kill" it does not return.
bool strike(const char* op) {
  if (strcmp(env("WYT_FAULT_OP"), op) != 0) return false;
  const bool every = strcmp(env("WYT_FAULT_NTH"), "every") == 0;
  int nth = atoi(env("WYT_FAULT_NTH"));
  if (nth <= 0) nth = 1;
  if (g_seen.fetch_add(1) + 1 != nth && !every) return false;
  if (strcmp(env("WYT_FAULT_MODE"), "kill") == 0) {
    kill(getpid(), SIGKILL);
    for (;;) pause();
  }
  errno = EIO;
  return true;
}

// True for the target file itself.
bool target_name(const char* path) {
  const char* stem = env("WYT_FAULT_FILE");
  if (!*stem || !path) return false;
  const char* base = strrchr(path, '/');
  base = base ? base + 1 : path;
  size_t n = strlen(stem);
  return strncmp(base, stem, n) == 0 && strcmp(base + n, ".toml") == 0;
}

bool is_temp(int fd) { return fd >= 0 && fd < kMaxFds && g_temp_fd[fd].load(); }
bool is_dir(int fd) { return fd >= 0 && fd < kMaxFds && g_dir_fd[fd].load(); }

template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

int watched_open(const char* real_name, const char* path, int flags, mode_t mode) {
  using OpenFn = int (*)(const char*, int, ...);
  static OpenFn real_open = next<OpenFn>("open");
  static OpenFn real_open64 = next<OpenFn>("open64");
  OpenFn real = strcmp(real_name, "open64") == 0 ? real_open64 : real_open;
  const bool temp = (flags & O_CREAT) && watched_name(path);
  const bool dir = (flags & O_DIRECTORY) && g_after_rename.load();
  if (temp && strike("open")) return -1;
  if (!(flags & O_CREAT) && target_name(path) && strike("load")) return -1;
  int fd = real(path, flags, mode);
  if (fd >= 0 && fd < kMaxFds) {
    g_temp_fd[fd] = temp;
    g_dir_fd[fd] = dir;
    if (dir) g_after_rename = false;
  }
  return fd;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  return watched_open("open", path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  return watched_open("open64", path, flags, mode);
}

int __open_2(const char* path, int flags) { return watched_open("open", path, flags, 0); }
int __open64_2(const char* path, int flags) { return watched_open("open64", path, flags, 0); }

int close(int fd) {
  static auto real = next<int (*)(int)>("close");
  if (fd >= 0 && fd < kMaxFds) {
    g_temp_fd[fd] = false;
    g_dir_fd[fd] = false;
  }
  return real(fd);
}

ssize_t write(int fd, const void* buf, size_t n) {
  static auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
  if (is_temp(fd) && strike("write")) return -1;
  return real(fd, buf, n);
}

int fchmod(int fd, mode_t mode) {
  static auto real = next<int (*)(int, mode_t)>("fchmod");
  if (is_temp(fd) && strike("fchmod")) return -1;
  return real(fd, mode);
}

int fsync(int fd) {
  static auto real = next<int (*)(int)>("fsync");
  if (is_temp(fd) && strike("fsync")) return -1;
  if (is_dir(fd) && strike("dirfsync")) return -1;
  return real(fd);
}

int rename(const char* from, const char* to) {
  static auto real = next<int (*)(const char*, const char*)>("rename");
  if (!watched_name(from)) return real(from, to);
  if (strike("rename")) return -1;
  int rc = real(from, to);
  if (rc == 0) g_after_rename = true;
  return rc;
}

}  // extern "C"
