#include "src/ipc/channel/frame_stream.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>

#include "libs/macplat/src/peer_credentials.h"
#include "libs/wyt_common/src/base/asio_fd.h"
#include "libs/wyt_common/src/base/io_error.h"
#include "libs/wyt_common/src/base/os.h"

namespace libtessarel::ipc {

using wyt_common::Err;
using wyt_common::io_error;
using wyt_common::Ok;
using wyt_common::os_error;
using wyt_common::runtime::Clock;
using wyt_common::runtime::timed;

namespace {
// Pauses between connects to a listener whose backlog is full: short, since a
// client that tries seldom loses every free place to one that tries often.
constexpr uint64_t kFirstBacklogPauseUs = 200;
constexpr uint64_t kMaxBacklogPauseUs = 2000;
}  // namespace

FrameStream::FrameStream(UnixSocket socket) : socket_(std::move(socket)) {
  boost::system::error_code ignored;
  socket_.non_blocking(true, ignored);
}

asio::awaitable<Result<FrameStream>> FrameStream::connect(std::string path, Deadline deadline,
                                                          bool* backlog_full) {
  if (path.find('\0') != std::string::npos)
    co_return Err(wyt_common::ErrorCode::kInvalidArgument,
                  "paths must not contain interior null bytes");
  if (path.size() >= sizeof(sockaddr_un::sun_path))
    co_return Err(wyt_common::ErrorCode::kInvalidArgument, "path must be shorter than SUN_LEN");

  auto ex = co_await asio::this_coro::executor;
  // Created close-on-exec and non-blocking in one step: a child started while
  // the connect is under way must not inherit the socket.
  auto owned = wyt_common::os::open_socket(AF_UNIX, SOCK_STREAM, 0);
  if (!owned) co_return owned.error();
  UnixSocket socket(ex);
  if (auto held =
          wyt_common::hand_to_asio(socket, asio::local::stream_protocol(), std::move(*owned));
      !held)
    co_return held.error();
  const int fd = socket.native_handle();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  // The terminating zero is part of a path's address; an empty path has none
  // and is refused by the system.
  const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() +
                                               (path.empty() ? 0 : 1));
  // A Unix-domain connect finishes or fails at once; a full backlog fails with
  // EAGAIN, and nothing tells when there is room again, so the connect is
  // tried again after a pause. Only a connect that is still in progress is
  // waited for.
  if (backlog_full != nullptr) *backlog_full = false;
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len);
  for (uint64_t pause_us = kFirstBacklogPauseUs; rc != 0 && errno == EAGAIN;
       pause_us = std::min(pause_us * 2, kMaxBacklogPauseUs)) {
    const auto wake = Clock::now() + std::chrono::microseconds(pause_us);
    if (!deadline.is_never() && wake >= deadline.when()) {
      if (backlog_full != nullptr) *backlog_full = true;
      co_return wyt_common::runtime::deadline_elapsed();
    }
    asio::steady_timer timer(ex, wake);
    boost::system::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len);
  }
  if (rc != 0) {
    if (errno != EINPROGRESS) co_return os_error(errno);
    auto out = co_await timed(socket, deadline, [&socket](auto token) {
      return socket.async_wait(UnixSocket::wait_write, token);
    });
    if (!out.ok()) co_return out.error();
    int pending = 0;
    socklen_t plen = sizeof pending;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &plen) != 0) co_return os_error(errno);
    if (pending != 0) co_return os_error(pending);
  }
  co_return FrameStream(std::move(socket));
}

namespace {
// A frame buffer that grew past this for a large message gives its storage
// back after the send; smaller ones are kept for the next frame.
constexpr size_t kKeptFrameCapacity = 64 * 1024;
}  // namespace

Result<void> FrameStream::drain_now() {
  while (!write_buf_.empty()) {
    const ssize_t n = ::send(socket_.native_handle(), write_buf_.data(), write_buf_.size(),
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      write_buf_.consume(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n == 0)
      return Err(wyt_common::ErrorCode::kUnavailable, "failed to write frame to transport");
    return os_error(errno);
  }
  return Ok();
}

Result<void> FrameStream::write_now(ByteView frame) {
  const uint8_t* p = frame.data();
  size_t left = frame.size();
  Result<void> result = Ok();
  while (left > 0) {
    const ssize_t n = ::send(socket_.native_handle(), p, left, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      p += n;
      left -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    result = n == 0 ? Err(wyt_common::ErrorCode::kUnavailable, "failed to write frame to transport")
                    : os_error(errno);
    break;
  }
  // What is not written stays queued, as after a send that failed midway.
  if (left > 0) write_buf_.append({p, left});
  return result;
}

asio::awaitable<Result<void>> FrameStream::flush() {
  // The socket is non-blocking: whatever it takes at once goes out without a
  // turn of the event loop; only a full socket is waited for.
  if (auto r = drain_now(); !r) co_return r;
  while (!write_buf_.empty()) {
    boost::system::error_code ec;
    const size_t n =
        co_await socket_.async_write_some(asio::buffer(write_buf_.data(), write_buf_.size()),
                                          asio::redirect_error(asio::use_awaitable, ec));
    write_buf_.consume(n);
    if (ec) co_return io_error(ec);
    if (n == 0)
      co_return Err(wyt_common::ErrorCode::kUnavailable, "failed to write frame to transport");
  }
  co_return Ok();
}

asio::awaitable<Result<void>> FrameStream::send(ByteView payload) {
  // Bytes an abandoned send left behind go out before anything new is queued.
  if (write_buf_.size() >= kBufferCapacity) {
    auto r = co_await flush();
    if (!r) co_return r;
  }
  auto encoded = codec_.encode(payload, write_buf_);
  if (!encoded) co_return encoded;
  co_return co_await flush();
}

Result<size_t> FrameStream::seal_frame(Bytes& buf) {
  uint8_t header[4];
  const size_t len = wyt_common::BytesCodec::header_of(buf.size() - kHeaderRoom, header);
  if (len == 0) return Err(wyt_common::ErrorCode::kInvalidArgument, "Overflow");
  const size_t start = kHeaderRoom - len;
  std::memcpy(buf.data() + start, header, len);
  return start;
}

Bytes& FrameStream::begin_frame() {
  frame_buf_.resize(kHeaderRoom);
  return frame_buf_;
}

asio::awaitable<Result<void>> FrameStream::send_built() {
  Result<void> result = Ok();
  auto start = seal_frame(frame_buf_);
  if (!start) {
    result = start.error();
  } else if (write_buf_.empty()) {
    result = write_now(ByteView(frame_buf_.data() + *start, frame_buf_.size() - *start));
  } else {
    // Behind bytes left by an abandoned send: queued after them, as send() does.
    if (write_buf_.size() >= kBufferCapacity) result = drain_now();
    if (result) write_buf_.append(ByteView(frame_buf_.data() + *start, frame_buf_.size() - *start));
  }
  frame_buf_.clear();
  if (frame_buf_.capacity() > kKeptFrameCapacity) Bytes().swap(frame_buf_);
  if (!result) co_return result;
  if (write_buf_.empty()) co_return Ok();
  co_return co_await flush();
}

asio::awaitable<Result<void>> FrameStream::send_frame(ByteView frame) {
  if (!write_buf_.empty()) {
    if (write_buf_.size() >= kBufferCapacity) {
      auto r = co_await flush();
      if (!r) co_return r;
    }
    write_buf_.append(frame);
    co_return co_await flush();
  }
  auto r = write_now(frame);
  if (!r) co_return r;
  if (write_buf_.empty()) co_return Ok();
  co_return co_await flush();
}

asio::awaitable<Result<ByteView>> FrameStream::next(Deadline deadline) {
  frame_ = {};
  if (ended_) co_return Err(wyt_common::ErrorCode::kUnavailable, "reset by the peer");
  for (;;) {
    if (auto frame = codec_.decode_view(read_buf_)) {
      frame_ = *frame;
      co_return *frame;
    }
    if (auto announced = codec_.refused_length()) {
      ended_ = true;
      co_return Err(wyt_common::ErrorCode::kDataLoss,
                    fmt::format("frame of {} bytes announced, above the limit of {} bytes",
                                *announced, kMaxFrame));
    }
    if (eof_seen_) {
      ended_ = true;
      // A header already taken off the buffer counts as part of a frame too.
      if (!read_buf_.empty() ||
          codec_.state().kind == wyt_common::BytesCodec::DecodeState::Payload) {
        co_return Err(wyt_common::ErrorCode::kDataLoss, "bytes remaining on stream");
      }
      co_return Err(wyt_common::ErrorCode::kUnavailable, "reset by the peer");
    }
    codec_.reserve_read(read_buf_, kBufferCapacity);
    auto spare = read_buf_.spare();
    // While the peer is ahead of this end (the last read filled all the room
    // there was, or found bytes waiting), bytes are taken at once without a
    // turn of the event loop. A peer that waits for each reply finds the
    // socket empty here; the runtime's read, which also reads before it
    // waits, is then left to do it alone, rather than asking twice.
    if (read_at_once_) {
      if (deadline.passed()) co_return wyt_common::runtime::deadline_elapsed();
      const ssize_t got = ::recv(socket_.native_handle(), spare.data(), spare.size(), MSG_DONTWAIT);
      if (got > 0) {
        read_buf_.commit(static_cast<size_t>(got));
        continue;
      }
      if (got == 0) {
        eof_seen_ = true;
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ended_ = true;
        co_return os_error(errno);
      }
      read_at_once_ = false;
    }
    auto out = co_await timed(socket_, deadline, [this, spare](auto token) {
      return socket_.async_read_some(asio::buffer(spare.data(), spare.size()), token);
    });
    read_buf_.commit(out.bytes);
    read_at_once_ = out.bytes == spare.size();
    if (out.ec == asio::error::eof) {
      eof_seen_ = true;
      continue;
    }
    if (out.deadline_passed) co_return out.error();
    if (out.ec) {
      ended_ = true;
      co_return out.error();
    }
  }
}

void FrameStream::release_frame() {
  frame_ = {};
  if (read_buf_.capacity() > kBufferCapacity) read_buf_.shrink_to(kBufferCapacity);
}

Result<void> check_server_account(int fd) {
  const std::optional<uint32_t> uid = peer_uid(fd);
  if (uid && (*uid == 0 || *uid == ::geteuid())) return Ok();
  return Err(wyt_common::ErrorCode::kPermissionDenied,
             uid ? fmt::format("ipc server runs as another account: uid {}", *uid)
                 : std::string("ipc server's account cannot be told"));
}

std::optional<uint32_t> peer_uid(int fd) {
  uid_t uid;
  gid_t gid;
  if (macplat::getpeereid(fd, &uid, &gid) != 0) return std::nullopt;
  return static_cast<uint32_t>(uid);
}

}  // namespace libtessarel::ipc
