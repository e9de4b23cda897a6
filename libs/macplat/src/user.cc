#include "libs/macplat/src/user.h"

#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <vector>

namespace macplat {
namespace {
std::optional<passwd> lookup(uid_t uid, std::vector<char>& buf) {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  buf.resize(hint > 0 ? static_cast<size_t>(hint) : 16384);
  passwd pw{};
  passwd* out = nullptr;
  for (;;) {
    int rc = getpwuid_r(uid, &pw, buf.data(), buf.size(), &out);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || out == nullptr) return std::nullopt;
    return pw;
  }
}

// True when `path`, with no link in it, names the running file `running`, or
// the file an upgrade renamed over it: a regular file on the same device, of
// the same owner, that no one else may write. Once the running file's name is
// free (the file was deleted), anyone who may write its directory can put a
// link or a file of their own there; neither stands for this process.
bool names_running_or_its_upgrade(const std::string& path, const struct stat& running) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return false;
  const bool no_link = path == resolved;
  std::free(resolved);
  struct stat named {};
  if (!no_link || ::lstat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) return false;
  if (named.st_dev != running.st_dev) return false;
  if (named.st_ino == running.st_ino) return true;
  return named.st_uid == running.st_uid && (named.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

std::optional<std::string> home_dir() {
  const char* h = std::getenv("HOME");
  if (h && *h) return std::string(h);
  std::vector<char> buf;
  auto pw = lookup(getuid(), buf);
  if (pw && pw->pw_dir && *pw->pw_dir) return std::string(pw->pw_dir);
  return std::nullopt;
}

std::optional<std::string> user_name_of(unsigned uid) {
  std::vector<char> buf;
  auto pw = lookup(static_cast<uid_t>(uid), buf);
  if (pw && pw->pw_name) return std::string(pw->pw_name);
  return std::nullopt;
}

std::optional<std::string> host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  return std::string(buf);
}

std::optional<std::string> executable_path() {
  std::vector<char> buf(PATH_MAX);
  std::string path;
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) < buf.size()) {
      path.assign(buf.data(), static_cast<size_t>(n));
      break;
    }
    buf.resize(buf.size() * 2);
  }
  // The kernel marks an executable whose name was removed or renamed over with
  // this suffix. A file really named so, and still the one running, keeps it.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() && path.ends_with(kDeleted)) {
    struct stat named {};
    struct stat running {};
    if (::stat("/proc/self/exe", &running) != 0) return std::nullopt;
    const bool still_named = ::stat(path.c_str(), &named) == 0 && named.st_dev == running.st_dev &&
                             named.st_ino == running.st_ino;
    if (!still_named) {
      path.resize(path.size() - kDeleted.size());
      if (!names_running_or_its_upgrade(path, running)) return std::nullopt;
    }
  }
  return path;
}

}  // namespace macplat
