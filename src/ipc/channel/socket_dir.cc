#include "src/ipc/channel/socket_dir.h"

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
#include "libs/wyt_common/src/base/os.h"
#include "libs/wyt_common/src/base/runtime.h"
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

// The system's own target for these records: a fixed text, not this module's
// namespace.
constexpr const char* kTarget = "libtessarel::ipc::ipc_fs";
constexpr int kDirFlags = O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;

std::string nul_error(std::string_view s) {
  return fmt::format("nul byte found in provided data at position: {}", s.find('\0'));
}

// How often preparing a directory that is not root's to replace starts over
// when the path stops naming the directory just prepared.
constexpr int kPrepareRounds = 64;

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The last component of `path`.
std::string entry_name(const std::string& path) {
  auto pos = path.rfind('/');
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

// `leaf` in the directory that holds `path`.
std::string beside(const std::string& path, const std::string& leaf) {
  auto above = parent_path(path);
  if (!above || above->empty()) return leaf;
  return *above == "/" ? "/" + leaf : *above + "/" + leaf;
}

// A name nobody can guess ahead: "." + `base` + "." + 16 random letters and
// digits. Another account cannot take every such name beforehand, so trying
// the next one after a name that is taken always ends.
std::string unpredictable_name(const std::string& base) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char random[16];
  if (::getentropy(random, sizeof random) != 0) wyt_common::runtime::fatal("no random bytes");
  std::string out = "." + base + ".";
  for (unsigned char r : random) out.push_back(kChars[r % (sizeof kChars - 1)]);
  return out;
}

// The directory at `parent` when it is root's and only root can move it away,
// open with its mode repaired; nothing when anything else or nothing stands
// there.
Result<std::optional<ParentDirState>> keep_roots_dir(std::string_view postfix,
                                                     const std::string& parent, unsigned mode) {
  int raw = ::open(parent.c_str(), kDirFlags);
  if (raw < 0) {
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return std::nullopt;
    return Err(
        fmt::format("failed to open ipc parent dir (no-follow): postfix={}, parent={}, err={}",
                    postfix, parent, os_error_text(errno)));
  }
  ParentDirState kept;
  kept.fd = UniqueFd(raw);
  struct stat st {};
  if (::fstat(kept.fd.get(), &st) != 0)
    return Err(fmt::format("failed to stat ipc parent dir: postfix={}, parent={}, err={}", postfix,
                           parent, os_error_text(errno)));
  // Only root can have made it, and no other account can move it away from
  // a sticky directory.
  if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || !path_names_dir(parent, kept.fd.get()))
    return std::nullopt;
  if ((st.st_mode & 07777) != mode) {
    if (::fchmod(kept.fd.get(), mode) != 0)
      return Err(fmt::format("failed to chmod ipc parent dir: postfix={}, parent={}, err={}",
                             postfix, parent, os_error_text(errno)));
    kept.repaired = true;
  }
  return std::optional<ParentDirState>(std::move(kept));
}

// A new directory of root's with `mode` beside `parent`, under an unpredictable
// name, which is left in `made`. Nothing is left behind when it fails.
Result<ParentDirState> make_dir_beside(std::string_view postfix, const std::string& parent,
                                       unsigned mode, std::string& made) {
  for (;;) {
    made = beside(parent, unpredictable_name(entry_name(parent)));
    if (::mkdir(made.c_str(), 0700) == 0) break;
    if (errno != EEXIST)
      return Err(fmt::format("failed to mkdir ipc parent dir: postfix={}, parent={}, err={}",
                             postfix, parent, os_error_text(errno)));
  }
  ParentDirState state;
  state.made_anew = true;
  state.fd = UniqueFd(::open(made.c_str(), kDirFlags));
  struct stat st {};
  int code = 0;
  if (!state.fd || ::fstat(state.fd.get(), &st) != 0) {
    code = errno;
  } else if (!S_ISDIR(st.st_mode) || st.st_uid != 0) {
    // Only a parent others may change lets that happen.
    code = EPERM;
  }
  if (code != 0) {
    ::rmdir(made.c_str());
    return Err(
        fmt::format("failed to open ipc parent dir (no-follow): postfix={}, parent={}, err={}",
                    postfix, made, os_error_text(code)));
  }
  if (::fchmod(state.fd.get(), mode) != 0) {
    code = errno;
    ::rmdir(made.c_str());
    return Err(fmt::format("failed to chmod ipc parent dir: postfix={}, parent={}, err={}", postfix,
                           made, os_error_text(code)));
  }
  return state;
}

// Puts the directory `made` at `parent` in one step; whatever stood there is
// left at `made`. The directory is removed when it cannot be put in place.
Result<void> put_in_place(std::string_view postfix, const std::string& parent,
                          const std::string& made) {
  // Whatever comes and goes at the path meanwhile, one of the two renames
  // finds it as it needs it: free for the first, taken for the second.
  for (;;) {
    if (wyt_common::os::rename_noreplace(AT_FDCWD, made.c_str(), AT_FDCWD, parent.c_str()) == 0)
      return Ok();
    if (errno != EEXIST) break;
    if (wyt_common::os::rename_exchange(AT_FDCWD, made.c_str(), AT_FDCWD, parent.c_str()) == 0) {
      struct stat back {};
      const bool seen = ::lstat(made.c_str(), &back) == 0;
      LOG_WARN(kTarget,
               "Moved aside foreign entry in place of ipc parent dir: postfix={}, parent={}, "
               "moved_to={}, owner_uid={}",
               postfix, parent, made, seen ? fmt::format("{}", back.st_uid) : "unknown");
      return Ok();
    }
    if (errno != ENOENT) break;
  }
  const int code = errno;
  ::rmdir(made.c_str());
  return Err(fmt::format("failed to put ipc parent dir in place: postfix={}, parent={}, err={}",
                         postfix, parent, os_error_text(code)));
}

// Root on a protected postfix. A directory of root's at `parent` is kept
// (its mode repaired); anything else there, whoever made it, is never entered,
// changed or removed: a new directory made beside it under an unpredictable
// name takes its place in one step, and what stood there stays at that name.
// One step means no other account can win a race against it, so nothing here
// is tried a bounded number of times.
Result<ParentDirState> prepare_as_root(std::string_view postfix, const std::string& parent,
                                       unsigned mode) {
  auto kept = keep_roots_dir(postfix, parent, mode);
  if (!kept) return kept.error();
  if (*kept) return std::move(**kept);
  std::string made;
  auto state = make_dir_beside(postfix, parent, mode, made);
  if (!state) return state.error();
  if (auto placed = put_in_place(postfix, parent, made); !placed) return placed.error();
  return std::move(*state);
}

// The directory at `parent`, open; made with `mode` (less the umask) when
// nothing is there.
Result<UniqueFd> open_or_make_dir(std::string_view postfix, const std::string& parent,
                                  unsigned mode) {
  int raw = ::open(parent.c_str(), kDirFlags);
  if (raw < 0 && errno == ENOENT) {
    if (::mkdir(parent.c_str(), mode) != 0 && errno != EEXIST)
      return Err(fmt::format("failed to mkdir ipc parent dir: postfix={}, parent={}, err={}",
                             postfix, parent, os_error_text(errno)));
    raw = ::open(parent.c_str(), kDirFlags);
  }
  if (raw < 0)
    return Err(
        fmt::format("failed to open ipc parent dir (no-follow): postfix={}, parent={}, err={}",
                    postfix, parent, os_error_text(errno)));
  return UniqueFd(raw);
}

// Whether the directory open in `state` is one of `euid`'s that `parent`
// still names, with its mode repaired to `mode`; false when the path names
// another one now.
Result<bool> settle_own_dir(std::string_view postfix, const std::string& parent, unsigned mode,
                            uid_t euid, ParentDirState& state) {
  const int fd = state.fd.get();
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return Err(fmt::format("failed to stat ipc parent dir: postfix={}, parent={}, err={}", postfix,
                           parent, os_error_text(errno)));
  if (!S_ISDIR(st.st_mode))
    return Err(fmt::format("ipc parent is not directory: postfix={}, parent={}", postfix, parent));
  if (st.st_uid != euid)
    return Err(fmt::format("unsafe ipc parent owner, postfix={}, expected uid {}, got {}: {}",
                           postfix, euid, st.st_uid, parent));
  // A directory of this account stays where it is in a sticky directory;
  // if the path names another one now, it was not sticky.
  if (!path_names_dir(parent, fd)) return false;
  if ((st.st_mode & 07777) != mode) {
    if (::fchmod(fd, mode) != 0)
      return Err(fmt::format("failed to chmod ipc parent dir: postfix={}, parent={}, err={}",
                             postfix, parent, os_error_text(errno)));
    state.repaired = true;
  }
  return true;
}

// Moves the non-empty directory `name` of `dir_fd` aside under an unpredictable
// name in the same directory, which frees `name` at once. It is never entered
// or removed: whoever made what it holds keeps it.
Result<void> move_full_dir_aside(int dir_fd, const std::string& parent, const std::string& name) {
  for (;;) {
    std::string aside = unpredictable_name(name);
    if (wyt_common::os::rename_noreplace(dir_fd, name.c_str(), dir_fd, aside.c_str()) == 0) {
      LOG_WARN(kTarget,
               "Moved aside non-empty ipc parent dir entry: parent={}, entry={}, moved_to={}",
               parent, name, aside);
      return Ok();
    }
    if (errno == EEXIST) continue;
    if (errno == ENOENT) return Ok();
    return Err(fmt::format(
        "failed to move aside preexisting ipc parent dir entry by fd: parent={}, entry={}, "
        "err={}",
        parent, name, os_error_text(errno)));
  }
}

}  // namespace

namespace {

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
  if (parent.find('\0') != std::string::npos)
    return Err(
        fmt::format("failed to open ipc parent dir (no-follow): postfix={}, parent={}, err={}",
                    postfix, parent, nul_error(parent)));
  const uid_t euid = ::geteuid();
  if (euid == 0 && wyt_common::config::is_protected_ipc_postfix(postfix))
    return prepare_as_root(postfix, parent, mode);
  for (int round = 0; round < kPrepareRounds; ++round) {
    auto fd = open_or_make_dir(postfix, parent, mode);
    if (!fd) return fd.error();
    ParentDirState state;
    state.fd = std::move(*fd);
    auto settled = settle_own_dir(postfix, parent, mode, euid, state);
    if (!settled) return settled.error();
    if (*settled) return state;
    LOG_WARN(kTarget,
             "ipc parent dir was replaced while it was prepared, preparing again: postfix={}, "
             "parent={}",
             postfix, parent);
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
    return move_full_dir_aside(dir_fd, parent, name);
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
