#include "src/ipc/channel/auth.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "libs/macplat/src/peer_credentials.h"
#include "libs/macplat/src/user.h"
#include "libs/wyt_common/src/base/io_error.h"
#include "libs/wyt_common/src/base/no_destructor.h"
#include "libs/wyt_common/src/base/utf8.h"
#include "libs/wyt_common/src/log/log.h"

namespace libtessarel::ipc::auth {
namespace {

using wyt_common::Err;
using wyt_common::os_error;
using wyt_common::Result;

// The system's own target for these records: a fixed text, not this module's
// namespace.
constexpr const char* kTarget = "libtessarel::ipc::ipc_auth";

// "Some(5)" or "None": a fixed record format that log lines show as it stands.
std::string opt_text(const std::optional<uint32_t>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}
std::string opt_text(const std::optional<int32_t>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

// A path as it may appear in a log record: the peer chooses its executable's
// name, and a line break in it must not start a record of its own.
std::string shown(std::string_view path) { return wyt_common::escape_control_chars(path); }

// A path split into its components: a leading root marker, then the names.
// Empty names and "." (except a leading one of a relative path) are dropped,
// so "/a//b/./c/" and "/a/b/c" have the same components.
struct Components {
  bool absolute = false;
  std::vector<std::string_view> names;
  bool operator==(const Components&) const = default;
};

Components components(std::string_view p) {
  Components c;
  c.absolute = !p.empty() && p.front() == '/';
  size_t i = 0;
  bool first = true;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view name = p.substr(i, j - i);
    if (!name.empty() && (name != "." || (first && !c.absolute))) c.names.push_back(name);
    first = false;
    i = j + 1;
  }
  return c;
}

std::string join(const Components& c) {
  std::string out = c.absolute ? "/" : "";
  for (size_t i = 0; i < c.names.size(); ++i) {
    if (i) out += '/';
    out += c.names[i];
  }
  return out;
}

// The path without its last component; nothing for a root or an empty path.
std::optional<std::string> parent_of(const std::string& p) {
  Components c = components(p);
  if (c.names.empty()) return std::nullopt;
  c.names.pop_back();
  return join(c);
}

// The last component when it is a name (not "." or ".."); nothing otherwise.
std::optional<std::string> file_name_of(const std::string& p) {
  Components c = components(p);
  if (c.names.empty() || c.names.back() == ".." || c.names.back() == ".") return std::nullopt;
  return std::string(c.names.back());
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char ch) {
      return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + ('a' - 'A')) : ch;
    };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

bool named_like_the_app(const std::optional<std::string>& name, const std::string& app_name) {
  if (!name) return false;
  std::string text = wyt_common::from_utf8_lossy(*name);
  return ascii_iequal(text, app_name) || ascii_iequal(text, "service");
}

Result<std::string> canonicalize(const std::string& path) {
  if (path.find('\0') != std::string::npos) return os_error(EINVAL);
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return os_error(errno);
  std::string out(resolved);
  free(resolved);
  return out;
}

std::optional<macplat::FileIdentity> identity_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return macplat::FileIdentity{st.st_dev, st.st_ino};
}

// The executable rule; an error text refuses the peer.
Result<void> check_executable(std::string_view postfix, const std::optional<int32_t>& pid,
                              const AuthFacts& facts) {
  if (!pid) return Err(fmt::format("Failed to resolve peer pid on ipc channel '{}'", postfix));
  auto raw = facts.process_path(*pid);
  if (!raw || raw->empty())
    return Err(fmt::format("Failed to query peer process path from pid {}", *pid));
  std::string peer_text = wyt_common::from_utf8_lossy(*raw);
  auto peer = canonicalize(peer_text);
  if (!peer)
    return Err(fmt::format("Failed to canonicalize peer executable path '{}': {}", shown(peer_text),
                           peer.error().message));
  // The recorded path is only a name: bind it to the file the process really
  // runs, so that a path that now names another file (replaced, or mounted
  // over in another namespace) does not vouch for the peer.
  auto runs = facts.process_identity(*pid);
  if (!runs || identity_of(*peer) != runs)
    return Err(fmt::format("Failed to query peer process path from pid {}", *pid));

  auto own_raw = facts.current_exe();
  if (!own_raw)
    return Err(
        fmt::format("Failed to resolve current executable path: {}", own_raw.error().message));
  auto own =
      facts.own_path_cache ? facts.own_path_cache->canonical(*own_raw) : canonicalize(*own_raw);
  if (!own)
    return Err(fmt::format("Failed to canonicalize current executable path '{}': {}",
                           shown(*own_raw), own.error().message));

  if (same_file(*peer, *own)) return wyt_common::Ok();
  if (postfix == "_service") {
    auto peer_parent = parent_of(*peer);
    auto own_parent = parent_of(*own);
    if (peer_parent && own_parent && same_file(*peer_parent, *own_parent)) {
      std::string app_name = facts.app_name();
      if (named_like_the_app(file_name_of(*peer), app_name) &&
          named_like_the_app(file_name_of(*own), app_name))
        return wyt_common::Ok();
    }
  }
  return Err(
      fmt::format("Peer executable path mismatch on ipc channel '{}': peer_pid={}, peer_exe='{}', "
                  "current_exe='{}'",
                  postfix, *pid, shown(*peer), shown(*own)));
}

}  // namespace

bool OwnPathCache::Entry::operator==(const Entry& o) const {
  return dev == o.dev && ino == o.ino && mode == o.mode && mtime.tv_sec == o.mtime.tv_sec &&
         mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
         ctime.tv_nsec == o.ctime.tv_nsec;
}

std::optional<OwnPathCache::Entry> OwnPathCache::entry_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return Entry{st.st_dev, st.st_ino, st.st_mode, st.st_mtim, st.st_ctim};
}

// Why one look at the file and one at its directory stand for resolving every
// component: only a path that holds no link is kept (the system gives the
// running file's path resolved already), so resolving it again can only end
// elsewhere once one of its components has been replaced (renamed away,
// removed, linked or mounted over). Replacing the file or its directory
// changes the entry found at its name, which the look sees; a component
// further up that now leads elsewhere leads to another directory, unless it
// leads back to the very same one, and then the same directory and file are
// reached, and the admission that they decide is the same.
Result<std::string> OwnPathCache::canonical(const std::string& raw) {
  std::lock_guard lock(mu_);
  if (kept_ && raw == raw_) {
    auto file = entry_of(raw_);
    auto parent = parent_of(raw_);
    auto dir = parent ? entry_of(*parent) : std::nullopt;
    if (file && dir && *file == file_ && *dir == dir_) return raw_;
  }
  kept_ = false;
  auto resolved = canonicalize(raw);
  if (!resolved || *resolved != raw) return resolved;
  // Looked at after resolving: a replacement made in between is either seen
  // at the next admission, or leads to the very entries looked at here.
  auto file = entry_of(raw);
  auto parent = parent_of(raw);
  auto dir = parent ? entry_of(*parent) : std::nullopt;
  if (file && dir && !S_ISLNK(file->mode) && S_ISDIR(dir->mode)) {
    kept_ = true;
    raw_ = raw;
    file_ = *file;
    dir_ = *dir;
  }
  return resolved;
}

std::optional<uint64_t> RejectionLogLimiter::on_refusal(Clock::time_point now, RefusalKind kind) {
  return (kind == RefusalKind::Uid ? by_uid_ : by_executable_).admit(now);
}

RejectionLogLimiter& rejection_log_limiter() {
  static wyt_common::NoDestructor<RejectionLogLimiter> limiter;
  return *limiter;
}

bool same_file(const std::string& a, const std::string& b) {
  if (components(a) == components(b)) return true;
  auto ia = identity_of(a);
  auto ib = identity_of(b);
  return ia && ib && *ia == *ib;
}

PeerCred read_peer_cred(int fd) {
  PeerCred cred;
  pid_t pid = 0;
  socklen_t len = sizeof pid;
  if (macplat::getsockopt(fd, macplat::SOL_LOCAL, macplat::LOCAL_PEERPID, &pid, &len) == 0 &&
      pid > 0)
    cred.pid = static_cast<int32_t>(pid);
  uid_t uid = 0;
  gid_t gid = 0;
  if (macplat::getpeereid(fd, &uid, &gid) == 0) cred.uid = static_cast<uint32_t>(uid);
  return cred;
}

AuthFacts system_auth_facts(std::function<std::string()> app_name) {
  AuthFacts f;
  f.console_uid = []() -> std::optional<uint32_t> {
    struct stat st {};
    if (::stat(macplat::console_device_path().c_str(), &st) != 0) return std::nullopt;
    return static_cast<uint32_t>(st.st_uid);
  };
  f.process_path = [](int32_t pid) -> std::optional<std::string> {
    std::vector<char> buf(macplat::PROC_PIDPATHINFO_MAXSIZE, '\0');
    int n = macplat::proc_pidpath(pid, buf.data(), static_cast<uint32_t>(buf.size()));
    if (n <= 0) return std::nullopt;
    return std::string(buf.data(), static_cast<size_t>(n));
  };
  f.process_identity = [](int32_t pid) { return macplat::proc_pidexe_identity(pid); };
  f.current_exe = []() -> Result<std::string> {
    errno = 0;
    auto p = macplat::executable_path();
    if (!p) return os_error(errno ? errno : ENOENT);
    return *p;
  };
  f.own_path_cache = std::make_shared<OwnPathCache>();
  f.app_name = std::move(app_name);
  f.now = [] { return Clock::now(); };
  f.limiter = &rejection_log_limiter();
  return f;
}

bool authorize_peer(std::string_view postfix, const PeerCred& peer, const AuthFacts& facts) {
  std::optional<uint32_t> console = facts.console_uid();
  bool uid_ok = peer.uid && (*peer.uid == 0 || (console && *peer.uid == *console));
  if (!uid_ok) {
    if (auto suppressed = facts.limiter->on_refusal(facts.now(), RefusalKind::Uid)) {
      LOG_WARN(
          kTarget,
          "Rejected unauthorized connection on protected service-scoped IPC channel: postfix={}, "
          "peer_uid={}, active_uid={}{}",
          postfix, opt_text(peer.uid), opt_text(console),
          wyt_common::log::suppressed_suffix(*suppressed));
    }
    return false;
  }
  auto exe = check_executable(postfix, peer.pid, facts);
  if (!exe) {
    // The console user can repeat this at will: limited like the uid refusals.
    if (auto suppressed = facts.limiter->on_refusal(facts.now(), RefusalKind::Executable)) {
      LOG_WARN(kTarget,
               "Rejected unauthorized connection on protected service-scoped IPC channel due to "
               "executable "
               "mismatch: postfix={}, peer_pid={}, err={}{}",
               postfix, opt_text(peer.pid), exe.error().message,
               wyt_common::log::suppressed_suffix(*suppressed));
    }
    return false;
  }
  return true;
}

bool authorize_ipc_peer(std::string_view postfix, int fd, const AuthFacts& facts) {
  return authorize_peer(postfix, read_peer_cred(fd), facts);
}

}  // namespace libtessarel::ipc::auth
