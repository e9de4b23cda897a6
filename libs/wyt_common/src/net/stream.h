// One outbound message connection to a rendezvous server. Each message is one
// encoded `RendezvousEnvelope`, optionally sealed by a `FrameCipher`. The `Tcp`
// carrier cuts a byte stream (a TCP connection, or a tunnel through a proxy)
// into `BytesCodec` frames; the `WebSocket` carrier sends each message as one
// binary WebSocket message.
//
// A stream belongs to one task at a time; its operations must not overlap.
// A receive that times out leaves the stream as it was: a read still under way
// stays under way and its bytes serve the next receive, so the carrier is never
// interrupted in the middle of an operation. A send that times out leaves its
// unwritten bytes to go out ahead of the next frame. Dropping a stream closes
// its connection and wipes its cipher key.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>

#include "libs/wyt_common/src/base/asio.h"
#include "libs/wyt_common/src/base/byte_buffer.h"
#include "libs/wyt_common/src/base/bytes.h"
#include "libs/wyt_common/src/base/result.h"
#include "libs/wyt_common/src/base/runtime.h"
#include "libs/wyt_common/src/codec/bytes_codec.h"
#include "libs/wyt_common/src/codec/rendezvous_envelope.h"
#include "libs/wyt_common/src/net/byte_stream.h"
#include "libs/wyt_common/src/net/frame_cipher.h"
#include "libs/wyt_common/src/net/outliving_io.h"
#include "libs/wyt_common/src/net/websocket.h"

namespace wyt_common::stream {

using rendezvous_envelope::RendezvousEnvelope;
using runtime::Deadline;

inline constexpr size_t kBufferCapacity = 8192;
// A send first flushes the write buffer when it already holds this much.
inline constexpr size_t kBackpressureMark = 8192;
inline constexpr uint64_t kDefaultReceiveTimeoutMs = 18000;
// The longest frame a `Tcp` stream receives, the same as a WebSocket message.
inline constexpr uint64_t kMaxFrameBytes = websocket::kMaxMessageBytes;

namespace detail {
struct FramedState;
}

class Stream {
 public:
  // The framed byte-stream carrier.
  struct Tcp {
    Tcp(std::unique_ptr<ByteStream> io, asio::ip::tcp::endpoint local_addr);
    Tcp(Tcp&&) noexcept;
    Tcp& operator=(Tcp&&) noexcept;
    ~Tcp();

    // Dropping it closes the connection, which ends the operations under way.
    SharedByteStream io;
    BytesCodec codec{kMaxFrameBytes};
    // Buffers and operations under way; shared with the completion handlers,
    // which may run after the stream is gone.
    std::shared_ptr<detail::FramedState> state;
    // The local address of the TCP connection that carries the stream (for a
    // proxy tunnel, of the connection to the proxy).
    asio::ip::tcp::endpoint local_addr;
    std::optional<FrameCipher> cipher;
    // 0: a send has no time-out of its own.
    uint64_t send_timeout_ms = 0;
  };

  // The WebSocket carrier; its `local_addr` is the server's socket address.
  using WebSocket = websocket::WebSocket;

  explicit Stream(Tcp tcp) : carrier(std::move(tcp)) {}
  explicit Stream(WebSocket ws) : carrier(std::move(ws)) {}

  // A `Tcp` stream over `io`, whose TCP connection has the local address
  // `local_addr`; no cipher, no send time-out.
  static Stream tcp(std::unique_ptr<ByteStream> io, asio::ip::tcp::endpoint local_addr);
  // A `Tcp` stream over a connected socket, its local address read from the
  // socket. Fails with the system's error (see io_error) when the address
  // cannot be read.
  static Result<Stream> tcp(asio::ip::tcp::socket socket);
  // A `WebSocket` stream over `conn`, whose server end is `peer`; no cipher,
  // sends under `send_timeout_ms` (0: none).
  static Stream websocket(websocket::ConnectionPtr conn, asio::ip::tcp::endpoint peer,
                          uint64_t send_timeout_ms);

  // From now on every message is sealed and opened with a cipher under `key`,
  // both counters starting at 0.
  void set_cipher(std::span<const uint8_t, FrameCipher::kKeySize> key);
  void set_send_timeout_ms(uint64_t ms);

  std::variant<Tcp, WebSocket> carrier;
};

// The stored address: the local one of a `Tcp` stream, the server's of a
// `WebSocket` stream. No I/O.
asio::ip::tcp::endpoint local_addr(const Stream& stream);

// Encodes `envelope` and sends it as one message. Fails with the encoder's
// error (its own code; nothing sent) or with the carrier's send error (see
// framed_tcp_send_raw and websocket_send_timeout).
asio::awaitable<Result<void>> stream_send(Stream& stream, const RendezvousEnvelope& envelope);

// The next envelope, or nothing: when no message comes within `timeout_ms`
// (18000 when not given), at the end of the stream, on a read or cipher error,
// or when the message is not a valid envelope. Envelopes whose member is
// EnvelopeMsg25 are dropped; at most two messages are read, each under the
// full time-out. Logs nothing.
asio::awaitable<std::optional<RendezvousEnvelope>> stream_next_timeout(
    Stream& stream, std::optional<uint64_t> timeout_ms);

// For tests: called with the time-out of every read stream_next_timeout starts,
// from the thread that runs it. None (the default) in the product.
using ReceiveTimeoutObserver = void (*)(uint64_t timeout_ms);
void set_receive_timeout_observer(ReceiveTimeoutObserver observer);

// Seals `bytes` when the stream has a cipher, then sends them as one frame.
asio::awaitable<Result<void>> framed_tcp_send_bytes(Stream::Tcp& tcp, ByteView bytes);

// Sends `buffer` as one frame: flushes first when the write buffer holds
// kBackpressureMark bytes or more, appends the frame, then writes until the
// buffer is empty and flushes the byte stream. Fails with "Overflow"
// (kInvalidArgument; nothing queued), the write's I/O error (see io_error),
// "failed to write frame to transport" (kUnavailable) when a write takes no
// byte, or, under a send time-out, "deadline has elapsed" (kDeadlineExceeded;
// the rest of the frame then goes out ahead of the next one).
asio::awaitable<Result<void>> framed_tcp_send_raw(Stream::Tcp& tcp, ByteView buffer);

// For tests: the room that the read buffer of a `Tcp` stream holds.
size_t read_buffer_capacity(const Stream::Tcp& tcp);

// The next message: nothing at the end of the stream; "bytes remaining on
// stream" when it ended inside a frame; the read's I/O error; the cipher's
// error when a message does not open (the message is lost). The call after a
// framing error gives nothing; the call after that reads again. A header that
// announces more than kMaxFrameBytes fails the receive at once, before any of
// its payload is read, and every receive after it gives nothing. When
// `deadline` passes first the result is "deadline has elapsed" and the stream
// is unchanged, its read still under way.
asio::awaitable<Result<std::optional<Bytes>>> framed_tcp_next(
    Stream::Tcp& tcp, Deadline deadline = Deadline::never());

}  // namespace wyt_common::stream
