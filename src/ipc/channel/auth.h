// Admission of peers on the protected IPC channels. A peer is admitted when it
// runs as the superuser or as the console user, and its executable is the
// service's own executable or, on "_service", a sibling of it, both named like
// the application or "service" (letter case ignored). Refusals are logged here,
// each kind (by uid, by executable) at most once per 5 seconds.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "libs/macplat/src/process.h"
#include "libs/wyt_common/src/base/result.h"
#include "libs/wyt_common/src/log/limited.h"

namespace libtessarel::ipc::auth {

using Clock = std::chrono::steady_clock;

// The kinds of refusal warning; each kind is limited on its own, so a flood of
// one kind never hides the other.
enum class RefusalKind { Uid, Executable };

// Rate limit of the refusal warnings, a record limiter (see log/limited.h) for
// each kind: the first refusal of a kind is written, then at most one per 5
// whole seconds; the refusals in between are counted and the count is reported
// with the next written one of that kind, however late. As for every record
// limiter, a newly installed logger starts the windows afresh.
class RejectionLogLimiter {
 public:
  // Records one refusal at `now`. When it is to be written, returns the number
  // of refusals of that kind suppressed since the last written one (and resets
  // the count); when it is suppressed, returns nothing.
  std::optional<uint64_t> on_refusal(Clock::time_point now, RefusalKind kind = RefusalKind::Uid);

 private:
  wyt_common::log::RecordLimiter by_uid_;
  wyt_common::log::RecordLimiter by_executable_;
};

// The one limiter of the process, shared by every protected postfix.
RejectionLogLimiter& rejection_log_limiter();

// True when `a` and `b` are equal component by component, or both can be
// examined (links followed) and are the same file (device and inode).
bool same_file(const std::string& a, const std::string& b);

// The canonical form (links, "." and ".." resolved) of the running
// executable's path, kept between admissions: it is the same each time until
// the file or its directory is replaced, which one look at each (without
// following a link) tells, where resolving it anew looks at every component.
class OwnPathCache {
 public:
  // The canonical form of `raw`, or the error text of resolving it. A kept
  // answer is given only for the same `raw`, when it was its own canonical
  // form, while the file it names and its directory are the very entries
  // they were (same device, inode, type, modification and change times,
  // looked at without following a link): a rename, a link made or removed,
  // or anything put in their place changes those.
  wyt_common::Result<std::string> canonical(const std::string& raw);

 private:
  struct Entry {
    dev_t dev = 0;
    ino_t ino = 0;
    mode_t mode = 0;
    struct timespec mtime {};
    struct timespec ctime {};
    bool operator==(const Entry& o) const;
  };
  static std::optional<Entry> entry_of(const std::string& path);

  std::mutex mu_;
  bool kept_ = false;
  std::string raw_;  // kept only when it is its own canonical form
  Entry file_;
  Entry dir_;
};

// The peer's pid (known only when positive) and effective uid, as it was when it
// connected.
struct PeerCred {
  std::optional<int32_t> pid;
  std::optional<uint32_t> uid;
};

PeerCred read_peer_cred(int fd);

// What admission reads besides the socket. `system_auth_facts` reads the live
// system; tests substitute single facts.
struct AuthFacts {
  // Owner of the console device; nothing when it cannot be examined.
  std::function<std::optional<uint32_t>()> console_uid;
  // The executable path the platform records for `pid`, as bytes; nothing when
  // the process is gone or cannot be examined.
  std::function<std::optional<std::string>(int32_t pid)> process_path;
  // The file that `pid` actually runs; nothing when unknown.
  std::function<std::optional<macplat::FileIdentity>(int32_t pid)> process_identity;
  // The running executable's path, or the error text.
  std::function<wyt_common::Result<std::string>()> current_exe;
  // Keeps the canonical form of current_exe()'s path between admissions;
  // without one it is resolved anew each time.
  std::shared_ptr<OwnPathCache> own_path_cache;
  // The application name, copied under its lock.
  std::function<std::string()> app_name;
  std::function<Clock::time_point()> now;
  RejectionLogLimiter* limiter = nullptr;
};

// `app_name` yields the current application name.
AuthFacts system_auth_facts(std::function<std::string()> app_name);

// Decides on one peer of `postfix` and writes the refusal records. Only
// protected postfixes are meant to reach it.
bool authorize_peer(std::string_view postfix, const PeerCred& peer, const AuthFacts& facts);

// `authorize_peer` of the peer of the accepted socket `fd`.
bool authorize_ipc_peer(std::string_view postfix, int fd, const AuthFacts& facts);

}  // namespace libtessarel::ipc::auth
