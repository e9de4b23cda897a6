// The framed byte layer of a local IPC connection: a Unix-domain stream socket
// cut into frames by BytesCodec, with its read and write buffers. It knows
// nothing of what a frame holds; IpcConnection puts one message in each.
//
// One task at a time may use a stream; its operations are not to run
// concurrently. An operation abandoned while it waits leaves the stream
// consistent: a read keeps every byte it buffered and the codec its state, a
// send leaves its unwritten bytes to go out first on the next send.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "libs/wyt_common/src/base/asio.h"
#include "libs/wyt_common/src/base/byte_buffer.h"
#include "libs/wyt_common/src/base/bytes.h"
#include "libs/wyt_common/src/base/result.h"
#include "libs/wyt_common/src/base/runtime.h"
#include "libs/wyt_common/src/codec/bytes_codec.h"

namespace libtessarel::ipc {

using UnixSocket = asio::local::stream_protocol::socket;
using wyt_common::Bytes;
using wyt_common::ByteView;
using wyt_common::Result;
using wyt_common::runtime::Deadline;

class FrameStream {
 public:
  // Both ends, client and server, are built with these buffers.
  static constexpr size_t kBufferCapacity = 8192;
  // The longest frame either end receives: far above any record (a few KB)
  // and any replacement of records (a few MiB), far below what reading one
  // costs in memory at the header's own limit.
  static constexpr uint64_t kMaxFrame = uint64_t{16} << 20;

  // Takes over a connected socket; it is made non-blocking here if it is not.
  explicit FrameStream(UnixSocket socket);
  FrameStream(FrameStream&&) = default;
  FrameStream& operator=(FrameStream&&) = default;

  // Connects to the socket at `path` under `deadline`. A listener whose
  // backlog is full is tried again after short pauses until the deadline: a
  // flood of connections delays a client but does not fail it. Fails with
  // "paths must not contain interior null bytes" or "path must be shorter
  // than SUN_LEN" (kInvalidArgument), with the system's error (see os_error;
  // at once when nothing can be connected to: kNotFound when nothing is at
  // the path, kUnavailable when nothing listens there, kPermissionDenied when
  // the path may not be reached), or with "deadline has elapsed"
  // (kDeadlineExceeded); `backlog_full`, when given, tells whether the
  // deadline passed while the listener's backlog was still full.
  static asio::awaitable<Result<FrameStream>> connect(std::string path, Deadline deadline,
                                                      bool* backlog_full = nullptr);

  // Writes `payload` as one frame; done when all of it, and whatever an
  // abandoned send left behind before it, is written. Fails with "Overflow"
  // (kInvalidArgument; nothing is queued), the write's I/O error (see
  // io_error; kUnavailable for a peer gone), or "failed to write frame to
  // transport" (kUnavailable). There is no time-out.
  asio::awaitable<Result<void>> send(ByteView payload);

  // Room kept ahead of a payload written in place, for its header: the payload
  // starts at this offset, aligned as the buffer's storage is.
  static constexpr size_t kHeaderRoom = 16;

  // Writes the header of the payload that follows the first kHeaderRoom bytes
  // of `buf` right ahead of it; returns where the frame starts in `buf`. Fails
  // with "Overflow" (kInvalidArgument) when the payload is too long for a
  // frame.
  static Result<size_t> seal_frame(Bytes& buf);

  // The buffer the next frame's payload is written into, behind kHeaderRoom
  // bytes of room, and then sent by send_built(). One frame at a time.
  Bytes& begin_frame();
  // Sends the payload written into begin_frame()'s buffer as one frame, as
  // send() does; the buffer is free again before this waits for the socket.
  asio::awaitable<Result<void>> send_built();

  // Sends a frame already made (header and payload, as seal_frame() leaves
  // it), as send() does. Only bytes the socket does not take at once are
  // copied, and only until this returns is `frame` read.
  asio::awaitable<Result<void>> send_frame(ByteView frame);

  // The next frame's payload, valid until the next call of next(). Fails with
  // "reset by the peer" (kUnavailable) when the stream ended between frames,
  // and on every call after an end, a read error or a refused frame; with
  // "bytes remaining on stream" (kDataLoss) when it ended inside a frame; with
  // the read's I/O error (see io_error); or with "deadline has elapsed"
  // (kDeadlineExceeded), keeping the bytes read so far for the next call. A
  // header that announces more than kMaxFrame bytes is refused (kDataLoss) as
  // soon as it has come, before its payload is read (see refused_length).
  asio::awaitable<Result<ByteView>> next(Deadline deadline = Deadline::never());

  // Gives back the room a frame longer than the buffer took, keeping the bytes
  // that came after it: a large frame's bytes need not stay alive while what
  // was read from them is handled. The view next() gave is not to be read
  // after this.
  void release_frame();

  // The payload the last call of next() gave, until the next call of next()
  // or release_frame(); empty after a call that failed.
  ByteView frame() const { return frame_; }

  // The length the refused header announced, once next() has refused one.
  std::optional<uint64_t> refused_length() const { return codec_.refused_length(); }

  int native_handle() { return socket_.native_handle(); }
  UnixSocket& socket() { return socket_; }

  // For tests: the decoder's position, the bytes held unread and the room
  // the read buffer holds.
  const wyt_common::BytesCodec& codec() const { return codec_; }
  size_t buffered() const { return read_buf_.size(); }
  size_t read_capacity() const { return read_buf_.capacity(); }

 private:
  asio::awaitable<Result<void>> flush();
  // Writes from the write buffer what the socket takes without waiting.
  Result<void> drain_now();
  // Writes what the socket takes of `frame` without waiting and queues the
  // rest; the write buffer is empty when this starts.
  Result<void> write_now(ByteView frame);

  UnixSocket socket_;
  wyt_common::BytesCodec codec_{kMaxFrame};
  wyt_common::ByteBuffer read_buf_{kBufferCapacity};
  wyt_common::ByteBuffer write_buf_{kBufferCapacity};
  Bytes frame_buf_;
  bool eof_seen_ = false;
  // Whether the next read tries the socket before it waits (see next()).
  bool read_at_once_ = true;
  bool ended_ = false;
  ByteView frame_;
};

// The peer's effective uid, or nothing when the system cannot tell.
std::optional<uint32_t> peer_uid(int fd);

// Whether the server end of the connected socket `fd` may be told anything:
// its effective uid, as the system recorded it at the connect, is 0 or this
// process's own. Whoever else listens at a path of ours put a socket where one
// of ours belongs, and what a client sends there (records, secrets) must not
// reach it. Fails with an error that names the server's uid
// (kPermissionDenied).
Result<void> check_server_account(int fd);

}  // namespace libtessarel::ipc
