/*
 * Prepares and cleans up the file system side of an IPC endpoint: the directory that holds the
 * socket, a leftover socket entry and the pid file. A directory or file is opened without
 * following a final symlink, then examined and changed through that descriptor, so a path swapped
 * in between cannot redirect a later step. Failures come back as Result texts, except in the two
 * void functions, which log them. The pid part reads a number from a pid file and compares that
 * process with this one by program name.
 */
#include "src/ipc/fs.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "libs/macplat/src/process.h"
#include "libs/wyt_common/src/config.h"
#include "libs/wyt_common/src/io_error.h"
#include "libs/wyt_common/src/log.h"
#include "libs/wyt_common/src/utf8.h"
#include "src/ipc/os_error.h"

namespace libtessarel::ipc::ipc_fs {
namespace {

using wyt_common::Err;
using wyt_common::Ok;
using wyt_common::os_error_text;
using wyt_common::Result;

constexpr const char* kTarget = "libtessarel::ipc::ipc_fs";
// O_NOFOLLOW covers the last path component, and O_DIRECTORY makes the open fail on anything that
// is not a directory.
constexpr int kDirFlags = O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;

// Callers look for a NUL before they use c_str(), which would end at it and name a different path.
// For "a", NUL, "b" the reported position is 1.
std::string nul_error(std::string_view s) {
  return fmt::format("nul byte found in provided data at position: {}", s.find('\0'));
}

// Closes the descriptor when the scope ends, whichever way it ends.
class Fd {
 public:
  // Takes ownership of `fd`; a negative value is held but not closed.
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor number twice, perhaps after it had been reused.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Opens `parent` for the removal steps: nothing when it does not exist.
Result<std::optional<int>> open_parent_for_removal(const std::string& parent) {
  if (parent.find('\0') != std::string::npos) return Err(nul_error(parent));
  int fd = ::open(parent.c_str(), kDirFlags);
  if (fd >= 0) return std::optional<int>(fd);
  // A missing parent means there is nothing to remove, so callers turn the empty optional into
  // success.
  if (errno == ENOENT) return std::optional<int>();
  return Err(os_error_text(errno));
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the code point that starts at `i` of valid UTF-8 text; sets `len`.
char32_t decode_at(std::string_view s, size_t i, size_t& len) {
  // Reads the continuation bytes without a bounds check, so the text must be valid UTF-8 and `i`
  // must be at the start of a sequence. Example: C2 A0 gives (0x02 << 6) | 0x20 = 0xA0 with `len`
  // 2.
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return len = 1, b;
  if ((b >> 5) == 0x6) return len = 2, ((b & 0x1F) << 6) | (s[i + 1] & 0x3F);
  if ((b >> 4) == 0xE)
    return len = 3, ((b & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
  return len = 4, ((b & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) |
                      (s[i + 3] & 0x3F);
}

// `s` (valid UTF-8) without leading and trailing Unicode white space.
std::string_view trim_unicode(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t len;
    if (!is_unicode_space(decode_at(s, start, len))) break;
    start += len;
  }
  // `end` moves only past characters that are not white space, so inner spaces stay and text of
  // nothing but spaces gives an empty view. Example: " 12 " ends with start 1 and end 3.
  size_t end = start;
  for (size_t i = start; i < s.size();) {
    size_t len;
    bool space = is_unicode_space(decode_at(s, i, len));
    i += len;
    if (!space) end = i;
  }
  return s.substr(start, end - start);
}

std::optional<std::string> name_of(pid_t pid) {
  std::vector<char> buf(macplat::PROC_PIDPATHINFO_MAXSIZE, '\0');
  int n = macplat::proc_name(pid, buf.data(), static_cast<uint32_t>(buf.size()));
  if (n <= 0) return std::nullopt;
  return std::string(buf.data(), static_cast<size_t>(n));
}

// Asks for the count, then for the list. A list that fills the whole buffer may have been cut
// short, so the count is taken again, up to four times; failure gives an empty list, which makes
// pid_runs_same_program answer false.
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

// 0711 lets other users pass through the directory to the socket without listing it; 0700 keeps
// them out.
unsigned ipc_dir_mode(std::string_view postfix) {
  return wyt_common::config::is_protected_ipc_postfix(postfix) ? 0711 : 0700;
}
// Connecting needs write permission on the socket, hence 0666 for the protected postfixes that
// other users must reach.
unsigned ipc_socket_mode(std::string_view postfix) {
  return wyt_common::config::is_protected_ipc_postfix(postfix) ? 0666 : 0600;
}

// Works on the text alone: "/a//b/" gives "/a", "/x" gives "/", a bare "x" gives the empty string,
// and "/" or an empty path has no parent.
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
  int raw = ::open(parent.c_str(), kDirFlags);
  // Another process may create the directory between the two calls, so EEXIST is accepted; the
  // second open and the checks below then apply to whatever is there.
  if (raw < 0 && errno == ENOENT) {
    // The umask may clear bits of the mode; the check below repairs them.
    if (::mkdir(parent.c_str(), mode) != 0 && errno != EEXIST)
      return Err(fmt::format("failed to mkdir ipc parent dir: postfix={}, parent={}, err={}",
                             postfix, parent, os_error_text(errno)));
    raw = ::open(parent.c_str(), kDirFlags);
  }
  if (raw < 0) return open_error(errno);
  Fd fd(raw);

  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return Err(fmt::format("failed to stat ipc parent dir: postfix={}, parent={}, err={}", postfix,
                           parent, os_error_text(errno)));
  if (!S_ISDIR(st.st_mode))
    return Err(fmt::format("ipc parent is not directory: postfix={}, parent={}", postfix, parent));

  ParentDirState state;
  const uid_t euid = ::geteuid();
  uid_t owner = st.st_uid;
  unsigned bits = st.st_mode & 07777;
  // Root takes over a protected directory that belongs to another user; the group stays as it was
  // (-1). If this fails, it is only logged here, and the owner check below refuses the directory.
  if (euid == 0 && owner != 0 && wyt_common::config::is_protected_ipc_postfix(postfix)) {
    int rc = ::fchown(fd.get(), 0, static_cast<gid_t>(-1));
    if (rc != 0) {
      int code = errno;
      LOG_WARN(
          kTarget,
          "Failed to chown ipc parent dir, parent={}, postfix={}, expected_uid={}, rc={}, err={}",
          parent, postfix, euid, rc, os_error_detail(code));
    } else {
      // Status is read again because the chown may have changed the mode bits too, and the checks
      // below must see the present state.
      struct stat again {};
      if (::fstat(fd.get(), &again) == 0) {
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
  // The comparison includes the set-id and sticky bits. Example: with umask 077 a new 0711
  // directory starts as 0700, is set to 0711 here and counts as repaired.
  if (bits != mode) {
    if (::fchmod(fd.get(), mode) != 0)
      return Err(fmt::format("failed to chmod ipc parent dir: postfix={}, parent={}, err={}",
                             postfix, parent, os_error_text(errno)));
    state.repaired = true;
  }
  return state;
}

// Removes one entry directly inside `dir_fd`. A '/' is refused because it could lead to another
// directory; `parent` serves the error texts alone.
Result<void> scrub_ipc_parent_dir(int dir_fd, const std::string& parent, std::string_view entry) {
  if (entry.find('/') != std::string_view::npos)
    return Err(fmt::format("invalid ipc parent entry name (contains '/'): parent={}, entry={}",
                           parent, entry));
  if (entry.find('\0') != std::string_view::npos)
    return Err(fmt::format("invalid ipc parent entry name: parent={}, entry={}, err={}", parent,
                           entry, nul_error(entry)));
  std::string name(entry);
  struct stat st {};
  // A symlink is examined, and later unlinked, as itself; its target stays untouched.
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Ok();
    return Err(fmt::format(
        "failed to stat preexisting ipc parent dir entry by fd: parent={}, entry={}, err={}",
        parent, entry, os_error_text(errno)));
  }
  // AT_REMOVEDIR removes empty directories only, so a directory with content ends in an error.
  int flags = S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0;
  // The entry may vanish after the status call; that is the wanted result as well.
  if (::unlinkat(dir_fd, name.c_str(), flags) != 0 && errno != ENOENT)
    return Err(fmt::format(
        "failed to remove preexisting ipc parent dir entry by fd: parent={}, entry={}, err={}",
        parent, entry, os_error_text(errno)));
  return Ok();
}

// Best effort: a failure is logged at debug level and the caller learns nothing of it.
// `socket_path` supplies the parent alone, while the entry name is built from `postfix`.
void remove_stale_ipc_socket(std::string_view postfix, const std::string& socket_path) {
  auto attempt = [&]() -> Result<void> {
    auto parent = parent_path(socket_path);
    if (!parent) return Err(fmt::format("invalid ipc path: {}", socket_path));
    auto fd = open_parent_for_removal(*parent);
    if (!fd)
      return Err(
          fmt::format("failed to open ipc parent dir for stale socket cleanup (no-follow): "
                      "postfix={}, parent={}, err={}",
                      postfix, *parent, fd.error().message));
    if (!fd->has_value()) return Ok();
    Fd dir(**fd);
    return scrub_ipc_parent_dir(dir.get(), *parent, "ipc" + std::string(postfix));
  };
  auto r = attempt();
  if (!r)
    LOG_DEBUG(kTarget, "Failed to remove stale ipc socket via secure parent fd: postfix={}, err={}",
              postfix, r.error().message);
}

Result<void> scrub_ipc_socket_entries(std::string_view postfix, const std::string& socket_path) {
  auto parent = parent_path(socket_path);
  if (!parent) return Err(fmt::format("invalid ipc path: {}", socket_path));
  auto fd = open_parent_for_removal(*parent);
  if (!fd)
    return Err(fmt::format(
        "failed to open ipc parent dir for scrub (no-follow): postfix={}, parent={}, err={}",
        postfix, *parent, fd.error().message));
  if (!fd->has_value()) return Ok();
  Fd dir(**fd);
  std::string entry = "ipc" + std::string(postfix);
  // The first failure ends the scrub, so the pid entry is then left in place.
  if (auto r = scrub_ipc_parent_dir(dir.get(), *parent, entry); !r) return r;
  return scrub_ipc_parent_dir(dir.get(), *parent, entry + ".pid");
}

// Accepts white space around the number and one leading '+'; zero, other characters and overflow
// give nothing. The lossy conversion comes first because trim_unicode needs valid UTF-8.
std::optional<uint64_t> parse_ipc_pid(std::string_view bytes) {
  std::string text = wyt_common::from_utf8_lossy(bytes);
  std::string_view s = trim_unicode(text);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so `v` cannot wrap. Example: with v = 1844674407370955161 a digit
    // 5 still fits (the result is UINT64_MAX), while a digit 6 is refused.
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
  Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // A 64-bit number has at most 20 digits, so one short read has room for it and some white space.
  char buf[64];
  ssize_t n = ::read(fd.get(), buf, sizeof buf);
  if (n <= 0) return std::nullopt;
  return parse_ipc_pid(std::string_view(buf, static_cast<size_t>(n)));
}

Result<void> try_write_ipc_pid_file(const std::string& pid_path) {
  if (pid_path.find('\0') != std::string::npos)
    return Err(fmt::format("invalid pid file path '{}': {}", pid_path, nul_error(pid_path)));
  // O_TRUNC is left out on purpose of order: the content is cleared only after the type and owner
  // checks have passed. O_NONBLOCK makes a FIFO without a reader fail at once instead of waiting.
  int raw =
      ::open(pid_path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (raw < 0)
    return Err(fmt::format("failed to open pid file with no-follow '{}': {}", pid_path,
                           os_error_text(errno)));
  Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return Err(fmt::format("failed to stat pid file '{}': {}", pid_path, os_error_text(errno)));
  if (!S_ISREG(st.st_mode))
    return Err(fmt::format("pid file path is not a regular file: '{}'", pid_path));
  const uid_t euid = ::geteuid();
  if (st.st_uid != euid)
    return Err(fmt::format("pid file owner mismatch: expected uid {}, got {} for '{}'", euid,
                           st.st_uid, pid_path));
  // The mode given to open applies only to a new file; this sets it on an existing one as well.
  if (::fchmod(fd.get(), 0600) != 0)
    return Err(fmt::format("failed to chmod pid file '{}': {}", pid_path, os_error_text(errno)));
  if (::ftruncate(fd.get(), 0) != 0)
    return Err(fmt::format("failed to truncate pid file '{}': {}", pid_path, os_error_text(errno)));
  std::string digits = std::to_string(::getpid());
  size_t done = 0;
  // A write may take fewer bytes than asked, so the loop goes on from `done`.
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

void write_ipc_pid_file(std::string_view postfix, const std::string& pid_path) {
  if (auto r = try_write_ipc_pid_file(pid_path); !r)
    LOG_WARN(kTarget, "Failed to write pid file for postfix '{}', path='{}', err={}", postfix,
             pid_path, r.error().message);
}

bool pid_runs_same_program(uint64_t pid) {
  auto wanted = static_cast<pid_t>(static_cast<uint32_t>(pid));
  const pid_t self = ::getpid();
  std::vector<pid_t> table = list_all_pids();
  auto listed = [&](pid_t p) { return std::find(table.begin(), table.end(), p) != table.end(); };
  // This process must be in the list too, which rules out an empty listing.
  if (!listed(wanted) || !listed(self)) return false;
  auto theirs = name_of(wanted);
  auto ours = name_of(self);
  return theirs && ours && *theirs == *ours;
}

}  // namespace libtessarel::ipc::ipc_fs
