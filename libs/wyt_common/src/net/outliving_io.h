// Operations on a connection that may outlive the receive or send that started
// them. A receive that times out gives up its wait, not its read: the read
// stays under way and serves the next receive, so a carrier is never cut off
// in the middle of an operation; a send that times out likewise leaves its
// write going out. The state such operations complete into is shared with
// their completion handlers, which may run after the connection is gone.
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <utility>

#include "libs/wyt_common/src/base/asio.h"
#include "libs/wyt_common/src/base/runtime.h"
#include "libs/wyt_common/src/net/byte_stream.h"

namespace wyt_common {

// One operation: under way (`active`) until its outcome is collected, its
// outcome valid once `done`.
struct PendingOp {
  bool active = false;
  bool done = false;
  boost::system::error_code ec;
  size_t bytes = 0;

  // The outcome of the completed operation; frees the slot for the next one.
  PendingOp collect() {
    PendingOp out = *this;
    *this = PendingOp{};
    return out;
  }
};

// The read and the write a connection may have under way, one of each, and
// what wakes the task that waits for them. Lives in shared state (alone or as
// the base of the connection's buffers) that the handlers keep alive.
class PendingIo {
 public:
  explicit PendingIo(const asio::any_io_executor& ex) : wake_(ex) {}

  PendingOp read;
  PendingOp write;

  // A completion handler for `op`, one of the operations of `*io`: it stores
  // the outcome and wakes the waiter. It holds `io`, and with it the state
  // that `io` belongs to, until it has run.
  static auto completion(std::shared_ptr<PendingIo> io, PendingOp PendingIo::*op) {
    return [io = std::move(io), op](const boost::system::error_code& ec, size_t n) {
      io->complete((*io).*op, ec, n);
    };
  }

  // Waits until `op` has completed or `deadline` has passed; true when it has
  // completed. Giving up leaves the operation under way.
  asio::awaitable<bool> wait_for(PendingOp& op, runtime::Deadline deadline);

 private:
  void complete(PendingOp& op, const boost::system::error_code& ec, size_t n);

  asio::steady_timer wake_;
};

// Owns a byte stream whose operations run as tasks of their own, each holding
// the stream, so that they outlive whoever started them. Dropping or replacing
// the owner closes the stream's TCP connection, which ends the operations still
// under way; they then let go of the stream.
class SharedByteStream {
 public:
  explicit SharedByteStream(std::unique_ptr<ByteStream> stream) : stream_(std::move(stream)) {}
  SharedByteStream(SharedByteStream&&) noexcept = default;
  SharedByteStream& operator=(SharedByteStream&& other) noexcept {
    if (this != &other) {
      close();
      stream_ = std::move(other.stream_);
    }
    return *this;
  }
  ~SharedByteStream() { close(); }

  ByteStream& operator*() const { return *stream_; }
  ByteStream* operator->() const { return stream_.get(); }
  asio::any_io_executor get_executor() const { return stream_->socket().get_executor(); }
  void close();

  // Reads at least one byte into `buffer`; the end of the stream comes as
  // asio::error::eof with 0 bytes. `buffer` must stay valid until `handler`
  // has run.
  template <class Handler>
  void start_read_some(asio::mutable_buffer buffer, Handler&& handler) const {
    start(read_task(stream_, buffer), std::forward<Handler>(handler));
  }
  // Writes some of `buffer`; `keep` is held until the write ends (the memory
  // of `buffer`, when nothing else holds it).
  template <class Handler>
  void start_write_some(asio::const_buffer buffer, Handler&& handler,
                        std::shared_ptr<const void> keep = nullptr) const {
    start(write_task(stream_, buffer, std::move(keep)), std::forward<Handler>(handler));
  }
  // Pushes out what the stream itself holds back.
  template <class Handler>
  void start_flush(Handler&& handler) const {
    start(flush_task(stream_), std::forward<Handler>(handler));
  }

 private:
  using IoResult = ByteStream::IoResult;

  static asio::awaitable<IoResult> read_task(std::shared_ptr<ByteStream> stream,
                                             asio::mutable_buffer buffer);
  static asio::awaitable<IoResult> write_task(std::shared_ptr<ByteStream> stream,
                                              asio::const_buffer buffer,
                                              std::shared_ptr<const void> keep);
  static asio::awaitable<IoResult> flush_task(std::shared_ptr<ByteStream> stream);

  // The handler runs on its own executor when it has one, else on the stream's.
  template <class Handler>
  void start(asio::awaitable<IoResult> task, Handler&& handler) const {
    const asio::any_io_executor ex = get_executor();
    auto hex = asio::get_associated_executor(handler, ex);
    asio::co_spawn(ex, std::move(task),
                   asio::bind_executor(hex, [h = std::forward<Handler>(handler)](
                                                std::exception_ptr e, IoResult r) mutable {
                     if (e) runtime::fatal_escaped(e);
                     std::move(h)(r.first, r.second);
                   }));
  }

  std::shared_ptr<ByteStream> stream_;
};

}  // namespace wyt_common
