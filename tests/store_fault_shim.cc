// A preloaded library that makes one file-system operation of a configuration
// store fail with EIO, or ends the process right there with SIGKILL.
//
//   WYT_FAULT_FILE  stem of the target file, e.g. "PelVarin Remote2" (its
//                   temporary files are named "<stem>.<pid>_...")
//   WYT_FAULT_OP    open | fchmod | write | fsync | rename | dirfsync | load
//   WYT_FAULT_MODE  eio | kill
//                   | read (of the target file itself, "<stem>.toml")
//   WYT_FAULT_NTH   which occurrence of that operation fails (default 1), or
//                   "every"
//   WYT_FAULT_COUNT how many occurrences fail from there on (default 1)
//   WYT_FAULT_TRACE a file to which every mkdir, every fsync of a directory
//                   and every watched rename is appended, one line each
//                   ("mkdir <path>", "fsync <path>", "rename <target>")
//
// Only the temporary file of that target is watched (created with O_CREAT),
// the target file read, and the directory syncs that follow its rename; every
// other call passes. "load" watches the opens of the target itself
// ("<stem>.toml") that do not create it, that is the loads.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

namespace {

constexpr int kMaxFds = 1024;
std::atomic<bool> g_temp_fd[kMaxFds];
std::atomic<bool> g_target_fd[kMaxFds];
std::atomic<bool> g_dir_fd[kMaxFds];
// The path each directory descriptor was opened with, for the trace.
char g_dir_path[kMaxFds][512];
// Set by a watched rename: its directory, opened for a sync, is watched until
// the next store begins.
std::atomic<bool> g_after_rename{false};
char g_rename_dir[512];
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

bool target_name(const char* path) {
  const char* stem = env("WYT_FAULT_FILE");
  if (!*stem || !path) return false;
  const char* base = strrchr(path, '/');
  base = base ? base + 1 : path;
  size_t n = strlen(stem);
  return strncmp(base, stem, n) == 0 && strcmp(base + n, ".toml") == 0;
}

template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

void trace(const char* what, const char* path) {
  const char* file = env("WYT_FAULT_TRACE");
  if (!*file) return;
  using OpenFn = int (*)(const char*, int, ...);
  static OpenFn real_open = next<OpenFn>("open");
  static auto real_write = next<ssize_t (*)(int, const void*, size_t)>("write");
  static auto real_close = next<int (*)(int)>("close");
  char line[1200];
  int n = snprintf(line, sizeof line, "%s %s\n", what, path);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof line) return;
  int fd = real_open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)real_write(fd, line, static_cast<size_t>(n));
  real_close(fd);
}

// True when this call is the one to fail; with "kill" it does not return.
bool strike(const char* op) {
  if (strcmp(env("WYT_FAULT_OP"), op) != 0) return false;
  const bool every = strcmp(env("WYT_FAULT_NTH"), "every") == 0;
  int nth = atoi(env("WYT_FAULT_NTH"));
  if (nth <= 0) nth = 1;
  int count = atoi(env("WYT_FAULT_COUNT"));
  if (count <= 0) count = 1;
  const int seen = g_seen.fetch_add(1) + 1;
  if (!every && (seen < nth || seen >= nth + count)) return false;
  if (strcmp(env("WYT_FAULT_MODE"), "kill") == 0) {
    kill(getpid(), SIGKILL);
    for (;;) pause();
  }
  errno = EIO;
  return true;
}

bool is_temp(int fd) { return fd >= 0 && fd < kMaxFds && g_temp_fd[fd].load(); }
bool is_target(int fd) { return fd >= 0 && fd < kMaxFds && g_target_fd[fd].load(); }
bool is_dir(int fd) { return fd >= 0 && fd < kMaxFds && g_dir_fd[fd].load(); }

int watched_open(const char* real_name, const char* path, int flags, mode_t mode) {
  using OpenFn = int (*)(const char*, int, ...);
  static OpenFn real_open = next<OpenFn>("open");
  static OpenFn real_open64 = next<OpenFn>("open64");
  OpenFn real = strcmp(real_name, "open64") == 0 ? real_open64 : real_open;
  const bool temp = (flags & O_CREAT) && watched_name(path);
  const bool target = !(flags & O_CREAT) && target_name(path);
  const bool dir =
      (flags & O_DIRECTORY) && g_after_rename.load() && path && strcmp(path, g_rename_dir) == 0;
  if (temp) g_after_rename = false;
  if (temp && strike("open")) return -1;
  if (!(flags & O_CREAT) && target_name(path) && strike("load")) return -1;
  int fd = real(path, flags, mode);
  if (fd >= 0 && fd < kMaxFds) {
    g_temp_fd[fd] = temp;
    g_target_fd[fd] = target;
    g_dir_fd[fd] = dir;
    g_dir_path[fd][0] = 0;
    if ((flags & O_DIRECTORY) && path) snprintf(g_dir_path[fd], sizeof g_dir_path[fd], "%s", path);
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
    g_target_fd[fd] = false;
    g_dir_fd[fd] = false;
    g_dir_path[fd][0] = 0;
  }
  return real(fd);
}

ssize_t read(int fd, void* buf, size_t n) {
  static auto real = next<ssize_t (*)(int, void*, size_t)>("read");
  if (is_target(fd) && strike("read")) return -1;
  return real(fd, buf, n);
}

int mkdir(const char* path, mode_t mode) {
  static auto real = next<int (*)(const char*, mode_t)>("mkdir");
  int rc = real(path, mode);
  if (rc == 0) trace("mkdir", path);
  return rc;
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
  int rc = real(fd);
  if (rc == 0 && fd >= 0 && fd < kMaxFds && g_dir_path[fd][0]) trace("fsync", g_dir_path[fd]);
  return rc;
}

int rename(const char* from, const char* to) {
  static auto real = next<int (*)(const char*, const char*)>("rename");
  if (!watched_name(from)) return real(from, to);
  if (strike("rename")) return -1;
  int rc = real(from, to);
  if (rc == 0) {
    snprintf(g_rename_dir, sizeof g_rename_dir, "%s", to);
    char* slash = strrchr(g_rename_dir, '/');
    if (slash) *slash = 0;
    g_after_rename = true;
    trace("rename", to);
  }
  return rc;
}

}  // extern "C"
