#include "libs/macplat/src/process.h"

#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include "libs/macplat/src/process_testing.h"

namespace macplat {
namespace {

std::string proc_file(int pid, const char* leaf) {
  return "/proc/" + std::to_string(pid) + "/" + leaf;
}

// The target of /proc/PID/exe, or nothing. A pid of 0 or less never names a
// process here (it would otherwise reach "/proc/0" or a negative name).
std::optional<std::string> read_exe_link(int pid) {
  if (pid <= 0) return std::nullopt;
  std::string link = proc_file(pid, "exe");
  char buf[PATH_MAX + 1];
  ssize_t n = readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

// Linux answers SO_PEERCRED on any socket; the platform call answers only on
// local ones. Sets errno when false.
bool is_local_socket(int fd) {
  int domain = 0;
  socklen_t dlen = sizeof domain;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &dlen) != 0) return false;
  if (domain != AF_UNIX) {
    errno = ENOPROTOOPT;
    return false;
  }
  return true;
}

struct ConsoleState {
  std::mutex mu;
  std::string path;
};

ConsoleState& console_state() {
  static ConsoleState& s = *new ConsoleState();
  return s;
}

}  // namespace

int getsockopt(int fd, int level, int option, void* value, socklen_t* len) {
  if (level != SOL_LOCAL || option != LOCAL_PEERPID)
    return ::getsockopt(fd, level, option, value, len);
  // Level 0 is also an IP level on Linux; only a local socket is answered here.
  if (!is_local_socket(fd)) return -1;
  if (value == nullptr || len == nullptr || *len < sizeof(pid_t)) {
    errno = EINVAL;
    return -1;
  }
  ucred cred{};
  socklen_t clen = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &clen) != 0) return -1;
  std::memcpy(value, &cred.pid, sizeof(pid_t));
  *len = sizeof(pid_t);
  return 0;
}

int proc_pidpath(int pid, void* buffer, uint32_t buffersize) {
  auto path = read_exe_link(pid);
  if (!path || buffer == nullptr || path->size() > buffersize) return 0;
  std::memcpy(buffer, path->data(), path->size());
  if (path->size() < buffersize) static_cast<char*>(buffer)[path->size()] = '\0';
  return static_cast<int>(path->size());
}

std::optional<FileIdentity> proc_pidexe_identity(int pid) {
  if (pid <= 0) return std::nullopt;
  struct stat st {};
  if (::stat(proc_file(pid, "exe").c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino};
}

int proc_listallpids(void* buffer, int buffersize) {
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return -1;
  size_t room =
      buffer == nullptr || buffersize < 0 ? 0 : static_cast<size_t>(buffersize) / sizeof(pid_t);
  size_t count = 0;
  while (dirent* e = readdir(dir)) {
    const char* name = e->d_name;
    if (*name < '1' || *name > '9') continue;
    long long v = 0;
    bool digits = true;
    for (const char* p = name; *p; ++p) {
      if (*p < '0' || *p > '9' || v > INT_MAX / 10) {
        digits = false;
        break;
      }
      v = v * 10 + (*p - '0');
    }
    if (!digits || v > INT_MAX) continue;
    if (buffer != nullptr) {
      if (count >= room) break;
      static_cast<pid_t*>(buffer)[count] = static_cast<pid_t>(v);
    }
    ++count;
  }
  closedir(dir);
  return static_cast<int>(count);
}

int proc_name(int pid, void* buffer, uint32_t buffersize) {
  auto path = read_exe_link(pid);
  if (!path || buffer == nullptr || buffersize == 0) return 0;
  // The kernel marks an executable removed since the start (an upgrade in
  // place) with this suffix; the name is still the one the process started as.
  constexpr std::string_view kDeleted = " (deleted)";
  std::string_view p = *path;
  if (p.size() > kDeleted.size() && p.substr(p.size() - kDeleted.size()) == kDeleted)
    p.remove_suffix(kDeleted.size());
  auto slash = p.rfind('/');
  std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (name.empty()) return 0;
  size_t n = std::min<size_t>(name.size(), buffersize - 1);
  std::memcpy(buffer, name.data(), n);
  static_cast<char*>(buffer)[n] = '\0';
  return static_cast<int>(n);
}

std::string console_device_path() {
  auto& s = console_state();
  std::lock_guard lock(s.mu);
  return s.path.empty() ? std::string("/dev/console") : s.path;
}

namespace testing {
void set_console_device_path(std::string path) {
  auto& s = console_state();
  std::lock_guard lock(s.mu);
  s.path = std::move(path);
}
}  // namespace testing

}  // namespace macplat
