// One local IPC connection, the same object on both ends: a FrameStream whose
// every frame carries the compact JSON text of exactly one message. IPC frames
// are never encrypted. IpcConnection carries `Data`.
//
// The message layer is written over a text form given as a type with
//   static Bytes write(const Message&);                     // the compact text
//   static void append(const Message&, Bytes& out);         // the same, appended
//   static std::optional<Message> read(std::string_view);  // strict, whole text
// so the connection does not depend on how the message model is built.
//
// next() has three outcomes: an error (the stream ended or failed, see
// FrameStream::next), no message (the frame was not a valid message text; it
// is consumed and nothing is logged), or the message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "libs/wyt_common/src/base/utf8.h"
#include "src/ipc/channel/frame_stream.h"
#include "src/ipc/message/data.h"
#include "src/ipc/message/json_read.h"
#include "src/ipc/message/json_write.h"

namespace libtessarel::ipc {

template <class Message, class TextForm>
class MessageConnection {
 public:
  // What next() yields when it does not fail: the message, or none when the
  // frame was not a valid message text.
  using Next = Result<std::optional<Message>>;

  explicit MessageConnection(FrameStream stream) : stream_(std::move(stream)) {}
  explicit MessageConnection(UnixSocket socket) : stream_(std::move(socket)) {}

  // Connects to the socket at `path` within `timeout_ms` milliseconds; a full
  // backlog is waited out (see FrameStream::connect, also for `backlog_full`).
  // A server that runs neither as the superuser nor under this process's
  // effective uid fails the connect, with nothing sent (see
  // check_server_account).
  static asio::awaitable<Result<MessageConnection>> connect_with_timeout(
      std::string path, uint64_t timeout_ms, bool* backlog_full = nullptr) {
    auto stream = co_await FrameStream::connect(std::move(path), Deadline::after_ms(timeout_ms),
                                                backlog_full);
    if (!stream) co_return stream.error();
    if (auto server = check_server_account(stream->native_handle()); !server)
      co_return server.error();
    co_return MessageConnection(std::move(*stream));
  }

  // Sends `message` as one frame; does not wait for an answer.
  // The text is written straight into the frame, behind room for its header.
  asio::awaitable<Result<void>> send(const Message& message) {
    TextForm::append(message, stream_.begin_frame());
    co_return co_await stream_.send_built();
  }

  asio::awaitable<Next> next() { co_return co_await next_until(Deadline::never()); }

  // next() within `timeout_ms` milliseconds; when they pass first it fails with
  // "deadline has elapsed" and a later next() goes on with the same frame.
  asio::awaitable<Next> next_timeout(uint64_t timeout_ms) {
    co_return co_await next_until(Deadline::after_ms(timeout_ms));
  }

  FrameStream& stream() { return stream_; }
  int native_handle() { return stream_.native_handle(); }
  // The peer's effective uid, or nothing when the system cannot tell.
  std::optional<uint32_t> peer_uid() { return ipc::peer_uid(native_handle()); }

 private:
  asio::awaitable<Next> next_until(Deadline deadline) {
    auto frame = co_await stream_.next(deadline);
    if (!frame) co_return frame.error();
    const std::string_view text = wyt_common::as_text(*frame);
    if (!wyt_common::is_valid_utf8(text)) co_return std::optional<Message>();
    co_return TextForm::read(text);
  }

  FrameStream stream_;
};

// The compact JSON text of `Data`; any rejection of the reader is no message,
// and the reader's error (which may quote the peer's text) is dropped.
struct DataJsonText {
  static wyt_common::Bytes write(const Data& value) { return json_write_data(value); }
  static void append(const Data& value, wyt_common::Bytes& out) { json_append_data(value, out); }
  static std::optional<Data> read(std::string_view text) {
    auto value = json_read_data(text);
    if (!value) return std::nullopt;
    return std::move(*value);
  }
};

using IpcConnection = MessageConnection<Data, DataJsonText>;

// Connects to the IPC socket at `path` within `timeout_ms` milliseconds.
inline asio::awaitable<Result<IpcConnection>> connect_with_timeout(std::string path,
                                                                   uint64_t timeout_ms) {
  co_return co_await IpcConnection::connect_with_timeout(std::move(path), timeout_ms);
}

}  // namespace libtessarel::ipc
