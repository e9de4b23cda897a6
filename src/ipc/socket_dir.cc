#include "src/ipc/socket_dir.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "libs/macplat/src/process.h"
#include "libs/wyt_common/src/base/io_error.h"
#include "libs/wyt_common/src/base/utf8.h"
#include "libs/wyt_common/src/config/config.h"
#include "libs/wyt_common/src/log/log.h"

namespace libtessarel::ipc::socket_dir {
namespace {

using wyt_common::Err;
using wyt_common::Ok;
using wyt_common::os_error_debug;
using wyt_common::os_error_text;
using wyt_common::Result;
using wyt_common::UniqueFd;

constexpr const char* kTarget = "libtessarel::ipc::ipc_fs";
constexpr int kDirFlags = O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;

std::string nul_error(std::string_view s) {
  return fmt::format("nul byte found in provided data at position: {}", s.find('\0'));
}

// How often preparing the directory starts over when the path stops naming the
// directory just prepared, or names something else than a directory. Each such
// round costs the account racing the service one of its entries (a directory
// swapped away stays with uid 0), so a few dozen rounds outlast any such race.
constexpr int kPrepareRounds = 64;
// How deep, and over how many entries, a directory moved out of the way is
// removed; whatever lies beyond stays where it was moved.
constexpr int kMaxTreeDepth = 32;
constexpr int kMaxTreeEntries = 100000;

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The last component of `path`.
std::string entry_name(const std::string& path) {
  auto pos = path.rfind('/');
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

// Waits until every rename of an entry of `dir` that is under way has ended.
// The kernel checks a rename's permission when the rename begins, so one that
// another account began while a directory was still its own can move it after
// its owner changed. Each rename holds the lock of the directory the entry is
// in from that check to its end, and reading that directory's entries takes the
// same lock: once the read is done, such a rename has ended, and later ones see
// the new owner.
void wait_for_renames_in(const std::string& dir) {
  int raw = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (raw < 0) return;
  UniqueFd fd(raw);
  char buf[4096];
  (void)::getdents64(fd.get(), buf, sizeof buf);
}

// Removes the entry at `parent` when it is anything but a directory, without
// following it. Ok also when there is nothing to remove, or a directory took
// its place meanwhile: the caller looks again.
Result<void> remove_non_directory(std::string_view postfix, const std::string& parent) {
  struct stat st {};
  if (::lstat(parent.c_str(), &st) != 0)
    return errno == ENOENT
               ? Ok()
               : Err(fmt::format("failed to stat ipc parent dir: postfix={}, parent={}, err={}",
                                 postfix, parent, os_error_text(errno)));
  if (S_ISDIR(st.st_mode)) return Ok();
  if (::unlink(parent.c_str()) != 0) {
    if (errno == ENOENT || errno == EISDIR) return Ok();
    return Err(fmt::format(
        "failed to remove non-directory in place of ipc parent dir: postfix={}, parent={}, err={}",
        postfix, parent, os_error_text(errno)));
  }
  LOG_WARN(kTarget,
           "Removed non-directory in place of ipc parent dir: postfix={}, parent={}, owner_uid={}",
           postfix, parent, st.st_uid);
  return Ok();
}

// Removes the directory `name` of `dir_fd` and everything below it, links
// never followed; the first failure's text, or nothing. `budget` counts down
// the entries seen.
std::optional<std::string> remove_tree_at(int dir_fd, const std::string& name, int depth,
                                          int& budget) {
  if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return std::nullopt;
  if (errno != ENOTEMPTY && errno != EEXIST) return os_error_text(errno);
  if (depth >= kMaxTreeDepth) return fmt::format("more than {} levels deep", kMaxTreeDepth);
  UniqueFd raw(::openat(dir_fd, name.c_str(), kDirFlags | O_NONBLOCK));
  if (!raw) return os_error_text(errno);
  DIR* dir = ::fdopendir(raw.get());
  if (dir == nullptr) return os_error_text(errno);
  // The stream owns the descriptor from here on.
  raw.release();
  std::optional<std::string> first;
  while (dirent* e = ::readdir(dir)) {
    std::string child = e->d_name;
    if (child == "." || child == "..") continue;
    if (--budget < 0) {
      first = fmt::format("more than {} entries", kMaxTreeEntries);
      break;
    }
    struct stat st {};
    std::optional<std::string> failed;
    if (::fstatat(::dirfd(dir), child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) failed = os_error_text(errno);
    } else if (S_ISDIR(st.st_mode)) {
      failed = remove_tree_at(::dirfd(dir), child, depth + 1, budget);
    } else if (::unlinkat(::dirfd(dir), child.c_str(), 0) != 0 && errno != ENOENT) {
      failed = os_error_text(errno);
    }
    if (!first) first = std::move(failed);
  }
  ::closedir(dir);
  if (first) return first;
  if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return std::nullopt;
  return os_error_text(errno);
}

// Moves the non-empty directory `name` of `dir_fd` aside under a name of its
// own, which frees `name` at once whatever the directory holds, then removes
// it as far as it goes.
Result<void> clear_full_dir(int dir_fd, const std::string& parent, const std::string& name) {
  for (unsigned n = 0;; ++n) {
    std::string aside = fmt::format(".{}.removed-{}-{}", name, ::getpid(), n);
    if (::renameat2(dir_fd, name.c_str(), dir_fd, aside.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno == EEXIST && n < 1000) continue;
      return Err(fmt::format(
          "failed to move aside preexisting ipc parent dir entry by fd: parent={}, entry={}, "
          "err={}",
          parent, name, os_error_text(errno)));
    }
    int budget = kMaxTreeEntries;
    if (auto failed = remove_tree_at(dir_fd, aside, 0, budget)) {
      LOG_WARN(kTarget,
               "Moved aside non-empty ipc parent dir entry, could not remove all of it: "
               "parent={}, entry={}, moved_to={}, err={}",
               parent, name, aside, *failed);
    } else {
      LOG_WARN(kTarget, "Removed non-empty ipc parent dir entry: parent={}, entry={}", parent,
               name);
    }
    return Ok();
  }
}

std::optional<std::string> name_of(pid_t pid) {
  std::vector<char> buf(macplat::PROC_PIDPATHINFO_MAXSIZE, '\0');
  int n = macplat::proc_name(pid, buf.data(), static_cast<uint32_t>(buf.size()));
  if (n <= 0) return std::nullopt;
  return std::string(buf.data(), static_cast<size_t>(n));
}

std::vector<pid_t> list_all_pids() {
  for (int attempt = 0; attempt < 4; ++attempt) {
    int n = macplat::proc_listallpids(nullptr, 0);
    if (n < 0) return {};
    // Room for processes started between the count and the listing.
    std::vector<pid_t> pids(static_cast<size_t>(n) + 256);
    int bytes = static_cast<int>(pids.size() * sizeof(pid_t));
    int got = macplat::proc_listallpids(pids.data(), bytes);
    if (got < 0) return {};
    if (static_cast<size_t>(got) < pids.size()) {
      pids.resize(static_cast<size_t>(got));
      return pids;
    }
  }
  return {};
}

}  // namespace

unsigned ipc_dir_mode(std::string_view postfix) {
  return wyt_common::config::is_protected_ipc_postfix(postfix) ? 0711 : 0700;
}
unsigned ipc_socket_mode(std::string_view postfix) {
  return wyt_common::config::is_protected_ipc_postfix(postfix) ? 0666 : 0600;
}

std::optional<std::string> parent_path(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty() || p == "/") return std::nullopt;
  auto pos = p.rfind('/');
  if (pos == std::string::npos) return std::string();
  size_t end = pos;
  while (end > 0 && p[end - 1] == '/') --end;
  return end == 0 ? std::string("/") : p.substr(0, end);
}

bool path_names_dir(const std::string& path, int dir_fd) {
  struct stat at_path {};
  struct stat opened {};
  return ::lstat(path.c_str(), &at_path) == 0 && ::fstat(dir_fd, &opened) == 0 &&
         S_ISDIR(at_path.st_mode) && same_file(at_path, opened);
}

bool clears_entries_in_the_way(std::string_view postfix) {
  return ::geteuid() == 0 && wyt_common::config::is_protected_ipc_postfix(postfix);
}

Result<ParentDirState> prepare_ipc_parent_dir(std::string_view postfix, const std::string& parent) {
  const unsigned mode = ipc_dir_mode(postfix);
  auto open_error = [&](int code) {
    return Err(
        fmt::format("failed to open ipc parent dir (no-follow): postfix={}, parent={}, err={}",
                    postfix, parent, os_error_text(code)));
  };
  if (parent.find('\0') != std::string::npos)
    return Err(
        fmt::format("failed to open ipc parent dir (no-follow): postfix={}, parent={}, err={}",
                    postfix, parent, nul_error(parent)));
  const uid_t euid = ::geteuid();
  const bool take_over = euid == 0 && wyt_common::config::is_protected_ipc_postfix(postfix);
  for (int round = 0; round < kPrepareRounds; ++round) {
    int raw = ::open(parent.c_str(), kDirFlags);
    if (raw < 0 && errno == ENOENT) {
      // The umask may clear bits of the mode; the check below repairs them.
      if (::mkdir(parent.c_str(), mode) != 0 && errno != EEXIST)
        return Err(fmt::format("failed to mkdir ipc parent dir: postfix={}, parent={}, err={}",
                               postfix, parent, os_error_text(errno)));
      raw = ::open(parent.c_str(), kDirFlags);
    }
    if (raw < 0 && (errno == ENOTDIR || errno == ELOOP) && take_over) {
      // The name belongs to this service; whatever another account put there
      // goes, and what it may point to is never touched.
      if (auto removed = remove_non_directory(postfix, parent); !removed) return removed.error();
      continue;
    }
    if (raw < 0) return open_error(errno);
    ParentDirState state;
    state.fd = UniqueFd(raw);
    const int fd = state.fd.get();

    struct stat st {};
    if (::fstat(fd, &st) != 0)
      return Err(fmt::format("failed to stat ipc parent dir: postfix={}, parent={}, err={}",
                             postfix, parent, os_error_text(errno)));
    if (!S_ISDIR(st.st_mode))
      return Err(
          fmt::format("ipc parent is not directory: postfix={}, parent={}", postfix, parent));

    uid_t owner = st.st_uid;
    unsigned bits = st.st_mode & 07777;
    if (take_over && owner != 0) {
      int rc = ::fchown(fd, 0, static_cast<gid_t>(-1));
      if (rc != 0) {
        int code = errno;
        LOG_WARN(
            kTarget,
            "Failed to chown ipc parent dir, parent={}, postfix={}, expected_uid={}, rc={}, err={}",
            parent, postfix, euid, rc, os_error_debug(code));
      } else {
        if (auto above = parent_path(parent)) wait_for_renames_in(above->empty() ? "." : *above);
        struct stat again {};
        if (::fstat(fd, &again) == 0) {
          owner = again.st_uid;
          bits = again.st_mode & 07777;
          state.repaired = true;
          state.owner_taken_over = true;
        }
      }
    }
    if (owner != euid)
      return Err(fmt::format("unsafe ipc parent owner, postfix={}, expected uid {}, got {}: {}",
                             postfix, euid, owner, parent));
    // Until the directory belonged to this account, its owner could move it
    // away and another one into its place. From now on the sticky /tmp keeps
    // it where it is, so if the path names it now, every later step by path
    // lands in it. If not, the one just taken over is left where it went.
    if (!path_names_dir(parent, fd)) {
      LOG_WARN(kTarget,
               "ipc parent dir was replaced while it was prepared, preparing again: postfix={}, "
               "parent={}",
               postfix, parent);
      continue;
    }
    if (bits != mode) {
      if (::fchmod(fd, mode) != 0)
        return Err(fmt::format("failed to chmod ipc parent dir: postfix={}, parent={}, err={}",
                               postfix, parent, os_error_text(errno)));
      state.repaired = true;
    }
    return state;
  }
  return Err(
      fmt::format("ipc parent dir kept being replaced while it was prepared: postfix={}, "
                  "parent={}",
                  postfix, parent));
}

Result<void> scrub_ipc_parent_dir(int dir_fd, const std::string& parent, std::string_view entry,
                                  bool clear_full_dirs) {
  if (entry.find('/') != std::string_view::npos)
    return Err(fmt::format("invalid ipc parent entry name (contains '/'): parent={}, entry={}",
                           parent, entry));
  if (entry.find('\0') != std::string_view::npos)
    return Err(fmt::format("invalid ipc parent entry name: parent={}, entry={}, err={}", parent,
                           entry, nul_error(entry)));
  std::string name(entry);
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Ok();
    return Err(fmt::format(
        "failed to stat preexisting ipc parent dir entry by fd: parent={}, entry={}, err={}",
        parent, entry, os_error_text(errno)));
  }
  int flags = S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0;
  if (::unlinkat(dir_fd, name.c_str(), flags) == 0 || errno == ENOENT) return Ok();
  if (clear_full_dirs && S_ISDIR(st.st_mode) && (errno == ENOTEMPTY || errno == EEXIST))
    return clear_full_dir(dir_fd, parent, name);
  return Err(fmt::format(
      "failed to remove preexisting ipc parent dir entry by fd: parent={}, entry={}, err={}",
      parent, entry, os_error_text(errno)));
}

void remove_stale_ipc_socket(std::string_view postfix, int dir_fd, const std::string& parent) {
  auto r = scrub_ipc_parent_dir(dir_fd, parent, "ipc" + std::string(postfix),
                                clears_entries_in_the_way(postfix));
  if (!r)
    LOG_DEBUG(kTarget, "Failed to remove stale ipc socket via secure parent fd: postfix={}, err={}",
              postfix, r.error().message);
}

Result<void> scrub_ipc_socket_entries(std::string_view postfix, int dir_fd,
                                      const std::string& parent) {
  const bool clear = clears_entries_in_the_way(postfix);
  std::string entry = "ipc" + std::string(postfix);
  if (auto r = scrub_ipc_parent_dir(dir_fd, parent, entry, clear); !r) return r;
  return scrub_ipc_parent_dir(dir_fd, parent, entry + ".pid", clear);
}

std::optional<uint64_t> parse_ipc_pid(std::string_view bytes) {
  std::string text = wyt_common::from_utf8_lossy(bytes);
  std::string_view s = wyt_common::trim_unicode_whitespace(text);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  if (v == 0) return std::nullopt;
  return v;
}

std::optional<uint64_t> read_ipc_pid_file(const std::string& pid_path) {
  if (pid_path.find('\0') != std::string::npos) return std::nullopt;
  // Non-blocking, so a FIFO planted in the pid file's place cannot stall the start.
  int raw = ::open(pid_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (raw < 0) return std::nullopt;
  UniqueFd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  char buf[64];
  ssize_t n = ::read(fd.get(), buf, sizeof buf);
  if (n <= 0) return std::nullopt;
  return parse_ipc_pid(std::string_view(buf, static_cast<size_t>(n)));
}

Result<void> try_write_ipc_pid_file(int dir_fd, const std::string& pid_path) {
  if (pid_path.find('\0') != std::string::npos)
    return Err(fmt::format("invalid pid file path '{}': {}", pid_path, nul_error(pid_path)));
  const std::string name = entry_name(pid_path);
  int raw = ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                     0600);
  if (raw < 0)
    return Err(fmt::format("failed to open pid file with no-follow '{}': {}", pid_path,
                           os_error_text(errno)));
  UniqueFd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return Err(fmt::format("failed to stat pid file '{}': {}", pid_path, os_error_text(errno)));
  if (!S_ISREG(st.st_mode))
    return Err(fmt::format("pid file path is not a regular file: '{}'", pid_path));
  const uid_t euid = ::geteuid();
  if (st.st_uid != euid)
    return Err(fmt::format("pid file owner mismatch: expected uid {}, got {} for '{}'", euid,
                           st.st_uid, pid_path));
  // Another name of the same file would have its mode and content replaced too.
  if (st.st_nlink > 1)
    return Err(
        fmt::format("pid file has other hard links ({} links): '{}'", st.st_nlink, pid_path));
  if (::fchmod(fd.get(), 0600) != 0)
    return Err(fmt::format("failed to chmod pid file '{}': {}", pid_path, os_error_text(errno)));
  if (::ftruncate(fd.get(), 0) != 0)
    return Err(fmt::format("failed to truncate pid file '{}': {}", pid_path, os_error_text(errno)));
  std::string digits = std::to_string(::getpid());
  size_t done = 0;
  while (done < digits.size()) {
    ssize_t n = ::write(fd.get(), digits.data() + done, digits.size() - done);
    if (n < 0)
      return Err(fmt::format("failed to write pid file '{}': {}", pid_path, os_error_text(errno)));
    if (n == 0)
      return Err(fmt::format("failed to write pid file '{}': write returned 0 bytes", pid_path));
    done += static_cast<size_t>(n);
  }
  return Ok();
}

void write_ipc_pid_file(std::string_view postfix, int dir_fd, const std::string& pid_path) {
  if (auto r = try_write_ipc_pid_file(dir_fd, pid_path); !r)
    LOG_WARN(kTarget, "Failed to write pid file for postfix '{}', path='{}', err={}", postfix,
             pid_path, r.error().message);
}

bool pid_runs_same_program(uint64_t pid) {
  auto wanted = static_cast<pid_t>(static_cast<uint32_t>(pid));
  const pid_t self = ::getpid();
  std::vector<pid_t> table = list_all_pids();
  auto listed = [&](pid_t p) { return std::find(table.begin(), table.end(), p) != table.end(); };
  if (!listed(wanted) || !listed(self)) return false;
  auto theirs = name_of(wanted);
  auto ours = name_of(self);
  return theirs && ours && *theirs == *ours;
}

}  // namespace libtessarel::ipc::socket_dir
