// One local IPC connection, the same object on both ends: a FrameStream whose
// every frame carries the compact JSON text of exactly one `Data` message.
// IPC frames are never encrypted.
//
// next() has three outcomes: an error (the stream ended or failed, see
// FrameStream::next), no message (the frame was not a valid message text; it
// is consumed and nothing is logged), or the message.
//
// A reader that looks at a frame before it reads it, or instead (the service
// channel refuses most messages by their tag alone), takes the same steps one
// at a time: next_frame(), then frame_text() or peek_tag(), then read_frame().
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "libs/wyt_common/src/base/utf8.h"
#include "libs/wyt_common/src/config/config.h"
#include "src/ipc/channel/frame_stream.h"
#include "src/ipc/message/data.h"
#include "src/ipc/message/json_read.h"
#include "src/ipc/message/json_write.h"

namespace libtessarel::ipc {

class IpcConnection {
 public:
  // What next() yields when it does not fail: the message, or none when the
  // frame was not a valid message text.
  using Next = Result<std::optional<Data>>;

  // What read_frame() makes of the frame held.
  struct Read {
    // None when the frame is not valid UTF-8 or not a valid message text, the
    // reader's error (which may quote the peer's text) dropped.
    std::optional<Data> message;
    // The reader's figures for the message (see JsonReadStats).
    JsonReadStats stats;
    // The message could not be held in memory while it was read; no message.
    bool out_of_memory = false;
  };

  explicit IpcConnection(FrameStream stream) : stream_(std::move(stream)) {}
  explicit IpcConnection(UnixSocket socket) : stream_(std::move(socket)) {}

  // Connects to the socket at `path` within `timeout_ms` milliseconds; a full
  // backlog is waited out (see FrameStream::connect, also for `backlog_full`).
  // A server that runs neither as the superuser nor under this process's
  // effective uid fails the connect, with nothing sent (see
  // check_server_account).
  static asio::awaitable<Result<IpcConnection>> connect_with_timeout(std::string path,
                                                                     uint64_t timeout_ms,
                                                                     bool* backlog_full = nullptr) {
    auto stream = co_await FrameStream::connect(std::move(path), Deadline::after_ms(timeout_ms),
                                                backlog_full);
    if (!stream) co_return stream.error();
    if (auto server = check_server_account(stream->native_handle()); !server)
      co_return server.error();
    co_return IpcConnection(std::move(*stream));
  }

  // Sends `message` as one frame; does not wait for an answer.
  // The text is written straight into the frame, behind room for its header.
  asio::awaitable<Result<void>> send(const Data& message) {
    json_append_data(message, stream_.begin_frame());
    co_return co_await stream_.send_built();
  }

  asio::awaitable<Next> next() { co_return co_await next_until(Deadline::never()); }

  // next() within `timeout_ms` milliseconds; when they pass first it fails with
  // "deadline has elapsed" and a later next() goes on with the same frame.
  asio::awaitable<Next> next_timeout(uint64_t timeout_ms) {
    co_return co_await next_until(Deadline::after_ms(timeout_ms));
  }

  // Waits for the next frame and holds it, unread, until the next call or
  // read_frame(). Fails as next() does (FrameStream::next), holding nothing;
  // after a refused header, refused_length() tells its announced length.
  // The frame's bytes are the stream's own (FrameStream::frame): no coroutine
  // of its own stands between the caller and the read.
  asio::awaitable<Result<ByteView>> next_frame(Deadline deadline = Deadline::never()) {
    held_is_text_.reset();
    return stream_.next(deadline);
  }

  // The frame held, byte for byte as it came; empty when none is.
  std::string_view frame_text() const { return wyt_common::as_text(stream_.frame()); }

  // The variant index that the held frame's tag names, found without reading
  // its content (json_peek_data_tag); nothing when no frame is held, or it is
  // not valid UTF-8 or not a message up to its tag.
  std::optional<size_t> peek_tag() {
    if (!held_is_text()) return std::nullopt;
    return json_peek_data_tag(frame_text());
  }

  // Reads the held frame as one message, with the strict reader of next(),
  // and lets the frame go (FrameStream::release_frame): a large frame's bytes
  // are not kept while its message is handled.
  Read read_frame() {
    Read read;
    if (held_is_text()) {
      auto value = json_read_data(frame_text(), &read.stats);
      if (value) {
        read.message = std::move(*value);
      } else {
        read.out_of_memory = value.error().code == wyt_common::ErrorCode::kResourceExhausted;
      }
    }
    held_is_text_.reset();
    stream_.release_frame();
    return read;
  }

  // The length a header announced above the longest frame, once next() or
  // next_frame() has refused it.
  std::optional<uint64_t> refused_length() const { return stream_.refused_length(); }

  FrameStream& stream() { return stream_; }
  int native_handle() { return stream_.native_handle(); }
  // The peer's effective uid, or nothing when the system cannot tell.
  std::optional<uint32_t> peer_uid() { return ipc::peer_uid(native_handle()); }

 private:
  asio::awaitable<Next> next_until(Deadline deadline) {
    held_is_text_.reset();
    auto frame = co_await stream_.next(deadline);
    if (!frame) co_return frame.error();
    co_return read_frame().message;
  }

  // Checked once a frame, however many steps look at it.
  bool held_is_text() {
    if (!held_is_text_) held_is_text_ = wyt_common::is_valid_utf8(frame_text());
    return *held_is_text_;
  }

  FrameStream stream_;
  std::optional<bool> held_is_text_;  // of the frame held, once checked
};

// Connects to the IPC socket at `path` within `timeout_ms` milliseconds.
inline asio::awaitable<Result<IpcConnection>> connect_with_timeout(std::string path,
                                                                   uint64_t timeout_ms) {
  co_return co_await IpcConnection::connect_with_timeout(std::move(path), timeout_ms);
}

// Connects to the IPC socket of the channel named by `postfix` (the empty
// postfix is the main channel), found at ipc_socket_path of the postfix alone,
// as connect_with_timeout does.
inline asio::awaitable<Result<IpcConnection>> ipc_connect(std::string_view postfix,
                                                          uint64_t timeout_ms) {
  co_return co_await connect_with_timeout(wyt_common::config::ipc_socket_path(postfix), timeout_ms);
}

}  // namespace libtessarel::ipc
