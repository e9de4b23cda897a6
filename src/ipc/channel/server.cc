#include "src/ipc/channel/server.h"

#include <errno.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <optional>

#include "libs/wyt_common/src/base/asio_fd.h"
#include "libs/wyt_common/src/base/io_error.h"
#include "libs/wyt_common/src/base/os.h"
#include "libs/wyt_common/src/base/runtime.h"
#include "libs/wyt_common/src/config/config.h"
#include "libs/wyt_common/src/log/limited.h"
#include "libs/wyt_common/src/log/log.h"
#include "src/ipc/channel/socket_dir.h"

namespace libtessarel::ipc {
namespace {

using wyt_common::Err;
using wyt_common::Error;
using wyt_common::os_error;
using wyt_common::os_error_text;
using wyt_common::Result;
using wyt_common::UniqueFd;

constexpr const char* kTarget = "libtessarel::ipc";
constexpr int kBacklog = 1024;
// Connections taken off the backlog before the connection tasks get a turn.
constexpr int kAcceptBatch = 64;
// The longest socket path the platform's address holds with its terminator.
constexpr size_t kMaxSocketPath = 103;

// Creates, binds and starts the listening socket; the descriptor, or the error.
Result<UniqueFd> bind_ipc_socket(const std::string& path) {
  if (path.find('\0') != std::string::npos)
    return Err(wyt_common::ErrorCode::kInvalidArgument,
               "paths must not contain interior null bytes");
  if (path.size() > kMaxSocketPath)
    return Err(wyt_common::ErrorCode::kInvalidArgument, "path must be shorter than SUN_LEN");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  auto fd = wyt_common::os::open_socket(AF_UNIX, SOCK_STREAM, 0);
  if (!fd) return fd.error();
  if (::bind(fd->get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0 ||
      ::listen(fd->get(), kBacklog) != 0)
    return os_error(errno);
  return fd;
}

int chmod_retrying(int dir_fd, const std::string& entry, mode_t mode) {
  for (;;) {
    if (::fchmodat(dir_fd, entry.c_str(), mode, 0) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// How often the set-up starts over when the path stopped naming the prepared
// directory after it was prepared (only a parent that lets other accounts
// move it allows that).
constexpr int kSetupAttempts = 3;

// True when the entry `entry` of the prepared directory is a socket of this
// account: the bind by path landed there.
bool socket_is_in(int dir_fd, const std::string& entry) {
  struct stat st {};
  return ::fstatat(dir_fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode) &&
         st.st_uid == ::geteuid();
}

// The set-up from the check for an older instance on, in the prepared
// directory `dir`. Every step by path comes after a check that the path still
// names that directory; when it does not, nothing is done there and the result
// is nothing, so that the caller starts over.
asio::awaitable<std::optional<Result<IpcListener>>> listen_in_prepared_dir(
    const std::string& postfix, const std::string& socket_path, const std::string& parent,
    const std::string& entry, const socket_dir::ParentDirState& dir) {
  const int dir_fd = dir.fd.get();
  const bool alive = co_await check_previous_instance(postfix, socket_path, dir.made_anew);
  if (!socket_dir::path_names_dir(parent, dir_fd)) co_return std::nullopt;
  if (!alive) {
    socket_dir::remove_stale_ipc_socket(postfix, dir_fd, parent);
    if (dir.repaired) {
      if (auto scrubbed = socket_dir::scrub_ipc_socket_entries(postfix, dir_fd, parent); !scrubbed)
        co_return Result<IpcListener>(scrubbed.error());
    }
  }

  // With an older instance alive its socket entry is still in place, and the
  // bind fails with the address-in-use error.
  auto fd = bind_ipc_socket(socket_path);
  if (fd && !(socket_dir::path_names_dir(parent, dir_fd) && socket_is_in(dir_fd, entry))) {
    co_return std::nullopt;
  }
  IpcListener listener(co_await asio::this_coro::executor);
  Result<void> held =
      fd ? wyt_common::hand_to_asio(listener, asio::local::stream_protocol(), std::move(*fd))
         : Result<void>(fd.error());
  if (!held) {
    LOG_ERROR(kTarget, "Failed to start ipc{} server at path {}: {}", postfix, socket_path,
              held.error().message);
    co_return Result<IpcListener>(held.error());
  }

  if (postfix == "_service") {
    LOG_INFO(kTarget, "Started protected ipc service server: postfix={}", postfix);
  } else {
    LOG_INFO(kTarget, "Started ipc{} server at path: {}", postfix, socket_path);
  }

  if (int code = chmod_retrying(dir_fd, entry, socket_dir::ipc_socket_mode(postfix)); code != 0) {
    LOG_ERROR(kTarget, "Failed to set permissions on ipc{} socket at path {}: {}", postfix,
              socket_path, os_error_text(code));
    ::unlinkat(dir_fd, entry.c_str(), 0);
    co_return Result<IpcListener>(os_error(code));
  }

  socket_dir::write_ipc_pid_file(postfix, dir_fd, socket_path + ".pid");
  co_return Result<IpcListener>(std::move(listener));
}

// How long one connect of the probe tries before the listener's queue is
// looked at again.
constexpr uint64_t kProbeSliceMs = 2;

// True when the listener bound at `socket_path`, a socket of this account, has
// room in its queue now: someone accepted from it since it was full.
bool listener_has_room(const std::string& socket_path) {
  struct stat st {};
  if (::lstat(socket_path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid())
    return false;
  auto full = wyt_common::os::local_listener_full(st);
  return full && !*full;
}

// Live connections per peer account. However many connections one account
// opens, it holds no more than its share of the descriptors this process may
// open, and every other account still finds some free.
class AccountShares {
 public:
  // Half the descriptors the process may open now.
  static uint64_t share_of_descriptors() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
    return std::max<uint64_t>(1, static_cast<uint64_t>(lim.rlim_cur) / 2);
  }

  explicit AccountShares(uint64_t per_account) : per_account_(per_account) {}

  // One connection's place in its account's share, given back when the place
  // is released. Places may outlive the AccountShares that gave them out.
  class Place {
   public:
    Place(std::shared_ptr<std::map<uint64_t, uint64_t>> counts, uint64_t account)
        : counts_(std::move(counts)), account_(account) {}
    Place(Place&& other) noexcept = default;
    Place& operator=(Place&&) = delete;
    ~Place() {
      if (!counts_) return;
      auto it = counts_->find(account_);
      if (it != counts_->end() && --it->second == 0) counts_->erase(it);
    }

   private:
    std::shared_ptr<std::map<uint64_t, uint64_t>> counts_;
    uint64_t account_;
  };

  // A place for a connection of `uid` (nothing: the system could not tell),
  // or nothing when that account holds its whole share.
  std::optional<Place> take(std::optional<uint32_t> uid) {
    // Peers of unknown account share one count of their own.
    const uint64_t account = uid ? *uid : uint64_t{1} << 32;
    uint64_t& n = (*counts_)[account];  // per_account_ is at least 1: never left at 0
    if (n >= per_account_) return std::nullopt;
    ++n;
    return Place(counts_, account);
  }

  uint64_t per_account() const { return per_account_; }

 private:
  uint64_t per_account_;
  std::shared_ptr<std::map<uint64_t, uint64_t>> counts_ =
      std::make_shared<std::map<uint64_t, uint64_t>>();
};

// Runs one connection's task; its place in the account's share is given back
// when the task ends.
asio::awaitable<void> run_in_place([[maybe_unused]] AccountShares::Place place,
                                   asio::awaitable<void> task) {
  co_await std::move(task);
}

std::string uid_text(std::optional<uint32_t> uid) {
  return uid ? fmt::format("Some({})", *uid) : std::string("None");
}

}  // namespace

asio::awaitable<bool> probe_ipc_server(std::string postfix, std::string socket_path) {
  // A full backlog is no sign of life by itself: a stopped or hung instance
  // keeps it full for ever, and anyone can fill it. Only an instance seen to
  // accept counts: one of the connects gets through, or its queue, full at
  // first, is seen with room while the probe lasts.
  const auto deadline =
      wyt_common::runtime::Clock::now() + std::chrono::milliseconds(kProbeTimeoutMs);
  Result<IpcConnection> conn = Err("deadline has elapsed");
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - wyt_common::runtime::Clock::now());
    if (left.count() <= 0) co_return false;
    bool backlog_full = false;
    conn = co_await IpcConnection::connect_with_timeout(
        socket_path, std::min<uint64_t>(kProbeSliceMs, static_cast<uint64_t>(left.count())),
        &backlog_full);
    if (conn) break;
    if (!backlog_full) co_return false;
    if (listener_has_room(socket_path)) co_return true;
  }
  // The connect refused whatever answers from another account (see
  // check_server_account): that is not an older instance of this service,
  // however it answers, and counting it alive would leave the channel to it.
  if (postfix != "_service") co_return true;
  auto sent = co_await conn->send(Data{data::SyncConfig{}});
  if (!sent) co_return false;
  auto next = co_await conn->next_timeout(kProbeTimeoutMs);
  if (!next || !next->has_value()) co_return false;
  const auto* reply = std::get_if<data::SyncConfig>(&**next);
  co_return reply != nullptr && reply->value.has_value();
}

asio::awaitable<bool> check_previous_instance(std::string postfix, std::string socket_path,
                                              bool directory_made_anew) {
  if (directory_made_anew) co_return false;
  auto pid = socket_dir::read_ipc_pid_file(socket_path + ".pid");
  if (pid && socket_dir::pid_runs_same_program(*pid)) {
    if (co_await probe_ipc_server(postfix, socket_path)) co_return true;
  }
  co_return co_await probe_ipc_server(postfix, socket_path);
}

asio::awaitable<Result<IpcListener>> create_ipc_listener(std::string postfix) {
  std::string path = wyt_common::config::ipc_socket_path(postfix);
  co_return co_await create_ipc_listener_at(std::move(postfix), std::move(path));
}

asio::awaitable<Result<IpcListener>> create_ipc_listener_at(std::string postfix,
                                                            std::string socket_path) {
  auto parent = socket_dir::parent_path(socket_path);
  if (!parent) co_return Err(fmt::format("invalid ipc path: {}", socket_path));
  const std::string entry = socket_path.substr(socket_path.rfind('/') + 1);
  for (int attempt = 1; attempt <= kSetupAttempts; ++attempt) {
    auto dir = socket_dir::prepare_ipc_parent_dir(postfix, *parent);
    if (!dir) co_return dir.error();
    auto done = co_await listen_in_prepared_dir(postfix, socket_path, *parent, entry, *dir);
    if (done) co_return std::move(*done);
  }
  co_return Err(fmt::format("ipc parent dir was replaced during set-up: postfix={}, parent={}",
                            postfix, *parent));
}

uint64_t AcceptBackoff::after_error_ms(const Error& error) {
  // Only this one: other failures of a peer's side also have kUnavailable, and
  // one that kept coming back would be logged on every turn of the loop.
  if (error == wyt_common::os_error(ECONNABORTED)) return 0;
  uint64_t now = next_ms_;
  next_ms_ = std::min(next_ms_ * 2, kMaxMs);
  return now;
}

asio::awaitable<void> serve_ipc_listener(IpcListener listener, std::string postfix,
                                         IpcConnectionHandler handler, auth::AuthFacts facts) {
  auto ex = co_await asio::this_coro::executor;
  const bool authorize = wyt_common::config::is_protected_ipc_postfix(postfix);
  AcceptBackoff backoff;
  AccountShares shares(AccountShares::share_of_descriptors());
  int in_batch = 0;
  for (;;) {
    // Take a waiting connection first and wait only when there is none: the
    // runtime reports readiness by edges, so connections that queued up while
    // nobody waited would otherwise wait for the next one to arrive.
    auto taken = wyt_common::os::accept_connection(listener.native_handle());
    if (taken && !taken->valid()) {
      in_batch = 0;
      boost::system::error_code ec;
      co_await listener.async_wait(IpcListener::wait_read,
                                   asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) continue;
      taken = wyt_common::io_error(ec);
    }
    UnixSocket socket(ex);
    Result<void> held =
        taken ? wyt_common::hand_to_asio(socket, asio::local::stream_protocol(), std::move(*taken))
              : Result<void>(taken.error());
    if (!held) {
      const wyt_common::Error& failed = held.error();
      LOG_ERROR(kTarget, "Couldn't get client: {}",
                failed.debug.empty() ? failed.message : failed.debug);
      // A connection given up before it was taken is retried at once, but
      // still after the other tasks had their turn.
      if (uint64_t pause = backoff.after_error_ms(failed); pause > 0) {
        co_await wyt_common::runtime::sleep_ms(pause);
      } else {
        co_await asio::post(ex, asio::use_awaitable);
      }
      continue;
    }
    backoff.on_success();

    try {
      IpcConnection conn(std::move(socket));
      const std::optional<uint32_t> uid = conn.peer_uid();
      // Over its account's share, or refused, a peer's connection is closed
      // here, before anything is read or sent.
      std::optional<AccountShares::Place> place = shares.take(uid);
      if (!place) {
        LOG_WARN_LIMITED(kTarget,
                         "Closed ipc '{}' connection, the account holds its share of "
                         "connections: peer_uid={}, share={}",
                         postfix, uid_text(uid), shares.per_account());
      } else if (!authorize || auth::authorize_ipc_peer(postfix, conn.native_handle(), facts)) {
        wyt_common::runtime::spawn(
            ex, run_in_place(std::move(*place), handler(std::move(conn), std::string(postfix))));
      }
    } catch (const std::bad_alloc&) {
      // The connection is closed; the loop goes on with the next one.
      LOG_WARN_LIMITED(kTarget, "Closed ipc '{}' connection, out of memory while admitting it",
                       postfix);
    }
    // The backlog is drained in batches: a flood is taken off it quickly, and
    // the connection tasks still get their turn between two batches, so a
    // burst of connections cannot hold them up.
    if (++in_batch >= kAcceptBatch) {
      in_batch = 0;
      co_await asio::post(ex, asio::use_awaitable);
    }
  }
}

asio::awaitable<Error> ipc_server_loop(std::string postfix, IpcConnectionHandler handler) {
  std::string path = wyt_common::config::ipc_socket_path(postfix);
  auto facts = auth::system_auth_facts([] { return wyt_common::config::APP_NAME().copy(); });
  co_return co_await ipc_server_loop_at(std::move(postfix), std::move(path), std::move(handler),
                                        std::move(facts));
}

asio::awaitable<Error> ipc_server_loop_at(std::string postfix, std::string socket_path,
                                          IpcConnectionHandler handler, auth::AuthFacts facts) {
  auto listener = co_await create_ipc_listener_at(postfix, socket_path);
  if (!listener) co_return listener.error();
  co_await serve_ipc_listener(std::move(*listener), std::move(postfix), std::move(handler),
                              std::move(facts));
  co_return Err("ipc server loop ended");  // never reached: the loop serves for ever
}

}  // namespace libtessarel::ipc
