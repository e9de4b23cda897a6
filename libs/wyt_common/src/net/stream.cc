/*
 * Carries messages over one connection, as length-prefixed frames on a byte stream or as WebSocket
 * messages. On the byte-stream side a send goes through optional sealing, `send_raw` and `flush`,
 * and a receive goes through `next_frame`, optional opening and envelope parsing. Both directions
 * share a `FramedState`, which holds the buffers and one slot each for the read and the write
 * under way. An operation that outlives its deadline stays in its slot, and the next call in that
 * direction must settle it before the buffer behind it may change.
 */
#include "libs/wyt_common/src/net/stream.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include "libs/wyt_common/src/base/io_error.h"

namespace wyt_common::stream {

namespace detail {

struct FramedState : PendingIo {
  using PendingIo::PendingIo;

  ByteBuffer read_buf{kBufferCapacity};
  ByteBuffer write_buf{kBufferCapacity};
  // The byte stream came to its end. That is final, and a read after it could
  // wait for a readiness that never comes.
  bool ended = false;
  // The framing layer's reader state.
  bool readable = false;
  // The latest read gave no bytes. Unlike `ended`, a later read that brings bytes clears it.
  bool eof = false;
  // A read or framing error was reported; the next receive answers with nothing and clears this.
  bool errored = false;
  // A header announced a frame above the limit: nothing past it can be read.
  bool refused = false;
};

}  // namespace detail

namespace {

using detail::FramedState;

// The handler holds the state by shared pointer, so the buffers and slots outlive a dropped
// stream. `slot` picks the read or the write half.
auto completion(const std::shared_ptr<FramedState>& state, PendingOp PendingIo::*slot) {
  return PendingIo::completion(state, slot);
}

// Writes the write buffer out and flushes the byte stream, under `deadline`.
// No write may be under way (settle_write).
asio::awaitable<Result<void>> flush(Stream::Tcp& tcp, Deadline deadline) {
  FramedState& s = *tcp.state;
  while (!s.write_buf.empty()) {
    s.write.active = true;
    const ByteView pending = s.write_buf.view();
    tcp.io.start_write_some(asio::buffer(pending.data(), pending.size()),
                            completion(tcp.state, &FramedState::write));
    // On a time-out the slot stays active and nothing is consumed: the operation still reads from
    // the write buffer, and `settle_write` accounts for it later.
    if (!co_await s.wait_for(s.write, deadline)) co_return runtime::deadline_elapsed();
    const PendingOp done = s.write.collect();
    // Consumed before the error is looked at, so that bytes already taken are not sent a second
    // time.
    s.write_buf.consume(done.bytes);
    if (done.ec) co_return io_error(done.ec);
    // Without this check a writer that takes nothing and reports no error would keep the loop
    // running for ever.
    if (done.bytes == 0)
      co_return Err(ErrorCode::kUnavailable, "failed to write frame to transport");
  }
  s.write.active = true;
  tcp.io.start_flush(completion(tcp.state, &FramedState::write));
  if (!co_await s.wait_for(s.write, deadline)) co_return runtime::deadline_elapsed();
  const PendingOp done = s.write.collect();
  if (done.ec) co_return io_error(done.ec);
  co_return Ok();
}

// Settles a write or flush that an abandoned send left under way, so that the
// write buffer may change again.
asio::awaitable<Result<void>> settle_write(Stream::Tcp& tcp, Deadline deadline) {
  FramedState& s = *tcp.state;
  if (!s.write.active) co_return Ok();
  if (!co_await s.wait_for(s.write, deadline)) co_return runtime::deadline_elapsed();
  const PendingOp done = s.write.collect();
  // The pending operation may be a flush, which starts only once the buffer is empty, so the count
  // is capped at what the buffer holds.
  s.write_buf.consume(std::min(done.bytes, s.write_buf.size()));
  if (done.ec) co_return io_error(done.ec);
  co_return Ok();
}

asio::awaitable<Result<void>> send_raw(Stream::Tcp& tcp, ByteView buffer, Deadline deadline) {
  FramedState& s = *tcp.state;
  // Must come first: encoding appends to the write buffer, which an unfinished write still reads
  // from.
  if (auto r = co_await settle_write(tcp, deadline); !r) co_return r;
  // Leftovers of a timed-out send are written out before more is added, so the backlog stays
  // bounded. Below the mark the new frame simply queues behind them, and order is kept either way.
  if (s.write_buf.size() >= kBackpressureMark) {
    if (auto r = co_await flush(tcp, deadline); !r) co_return r;
  }
  if (auto r = tcp.codec.encode(buffer, s.write_buf); !r) co_return r;
  co_return co_await flush(tcp, deadline);
}

// The framing layer's next frame, as a view into the read buffer that stays
// valid until the next receive.
asio::awaitable<Result<std::optional<ByteView>>> next_frame(Stream::Tcp& tcp, Deadline deadline) {
  FramedState& s = *tcp.state;
  for (;;) {
    if (s.refused) co_return std::optional<ByteView>();
    // Second step after an error: report nothing once, then let the following call read again.
    if (s.errored) {
      s.errored = false;
      s.readable = false;
      co_return std::optional<ByteView>();
    }
    if (s.readable) {
      if (auto frame = tcp.codec.decode_view(s.read_buf)) co_return std::optional<ByteView>(*frame);
      if (auto announced = tcp.codec.refused_length()) {
        s.refused = true;
        co_return Err(ErrorCode::kDataLoss,
                      fmt::format("frame of {} bytes announced, above the limit of {} bytes",
                                  *announced, kMaxFrameBytes));
      }
      // No whole frame is buffered and the stream has ended. An empty buffer is a clean end;
      // leftover bytes are the start of a frame that was cut off.
      if (s.eof) {
        s.readable = false;
        if (s.read_buf.empty()) co_return std::optional<ByteView>();
        s.errored = true;
        co_return Err(ErrorCode::kDataLoss, "bytes remaining on stream");
      }
      s.readable = false;
    }
    // A read left by a timed-out receive is waited for again, not started twice. The buffer is not
    // touched meanwhile, because that read writes into it.
    if (!s.read.active) {
      // Makes room before the read; a read into no room would return 0 bytes and pass for the end
      // of the stream.
      tcp.codec.reserve_read(s.read_buf, kBufferCapacity);
      s.read.active = true;
      if (s.ended) {
        // Stands in for a real read, so the code below handles a repeated end like the first one.
        asio::post(tcp.io.get_executor(),
                   [h = completion(tcp.state, &FramedState::read)] { h(asio::error::eof, 0); });
      } else {
        const std::span<uint8_t> spare = s.read_buf.spare();
        tcp.io.start_read_some(asio::buffer(spare.data(), spare.size()),
                               completion(tcp.state, &FramedState::read));
      }
    }
    if (!co_await s.wait_for(s.read, deadline)) co_return runtime::deadline_elapsed();
    const PendingOp done = s.read.collect();
    if (done.bytes == 0 && (!done.ec || done.ec == asio::error::eof)) s.ended = true;
    s.read_buf.commit(done.bytes);
    if (done.ec && done.ec != asio::error::eof) {
      s.errored = true;
      co_return io_error(done.ec);
    }
    if (done.bytes == 0) {
      // A second end in a row: the first already dealt with whatever was buffered.
      if (s.eof) co_return std::optional<ByteView>();
      s.eof = true;
    } else {
      s.eof = false;
    }
    s.readable = true;
  }
}

}  // namespace

Stream::Tcp::Tcp(std::unique_ptr<ByteStream> io_in, asio::ip::tcp::endpoint local)
    : io(std::move(io_in)),
      state(std::make_shared<FramedState>(io.get_executor())),
      local_addr(local) {}
// A move hands over the pointer to the state, not the buffers, so an operation under way keeps its
// memory.
Stream::Tcp::Tcp(Tcp&&) noexcept = default;
Stream::Tcp& Stream::Tcp::operator=(Tcp&&) noexcept = default;
Stream::Tcp::~Tcp() = default;

Stream Stream::tcp(std::unique_ptr<ByteStream> io, asio::ip::tcp::endpoint local_addr) {
  return Stream(Tcp(std::move(io), local_addr));
}

// Takes the socket by value: when the address cannot be read, the socket is destroyed here and its
// connection closes.
Result<Stream> Stream::tcp(asio::ip::tcp::socket socket) {
  boost::system::error_code ec;
  const auto local = socket.local_endpoint(ec);
  if (ec) return io_error(ec);
  return Stream::tcp(std::make_unique<TcpByteStream>(std::move(socket)), local);
}

void Stream::set_cipher(std::span<const uint8_t, FrameCipher::kKeySize> key) {
  std::visit([&](auto& c) { c.cipher.emplace(key); }, carrier);
}

void Stream::set_send_timeout_ms(uint64_t ms) {
  std::visit([&](auto& c) { c.send_timeout_ms = ms; }, carrier);
}

Stream Stream::websocket(websocket::ConnectionPtr conn, asio::ip::tcp::endpoint peer,
                         uint64_t send_timeout_ms) {
  WebSocket ws;
  ws.conn = std::move(conn);
  ws.local_addr = peer;
  ws.send_timeout_ms = send_timeout_ms;
  return Stream(std::move(ws));
}

asio::ip::tcp::endpoint local_addr(const Stream& stream) {
  return std::visit([](const auto& c) { return c.local_addr; }, stream.carrier);
}

asio::awaitable<Result<void>> framed_tcp_send_raw(Stream::Tcp& tcp, ByteView buffer) {
  // One deadline covers the whole send: settling, the early flush, and writing the frame.
  const Deadline deadline =
      tcp.send_timeout_ms == 0 ? Deadline::never() : Deadline::after_ms(tcp.send_timeout_ms);
  co_return co_await send_raw(tcp, buffer, deadline);
}

asio::awaitable<Result<void>> framed_tcp_send_bytes(Stream::Tcp& tcp, ByteView bytes) {
  if (tcp.cipher) {
    const Bytes sealed = tcp.cipher->encrypt(bytes);
    co_return co_await framed_tcp_send_raw(tcp, sealed);
  }
  co_return co_await framed_tcp_send_raw(tcp, bytes);
}

size_t read_buffer_capacity(const Stream::Tcp& tcp) { return tcp.state->read_buf.capacity(); }

asio::awaitable<Result<std::optional<Bytes>>> framed_tcp_next(Stream::Tcp& tcp, Deadline deadline) {
  auto frame = co_await next_frame(tcp, deadline);
  if (!frame) co_return frame.error();
  if (!frame->has_value()) co_return std::optional<Bytes>();
  // Copied because the view ends with the next receive and `decrypt` works in place.
  Bytes message((*frame)->begin(), (*frame)->end());
  if (tcp.cipher) {
    if (auto opened = tcp.cipher->decrypt(message); !opened) co_return opened.error();
  }
  co_return std::optional<Bytes>(std::move(message));
}

asio::awaitable<Result<void>> stream_send(Stream& stream, const RendezvousEnvelope& envelope) {
  auto bytes = rendezvous_envelope::envelope_write_to_bytes(envelope);
  if (!bytes) co_return bytes.error();
  if (auto* ws = std::get_if<Stream::WebSocket>(&stream.carrier))
    co_return co_await websocket::websocket_send_bytes(*ws, std::move(*bytes));
  co_return co_await framed_tcp_send_bytes(std::get<Stream::Tcp>(stream.carrier), *bytes);
}

std::atomic<ReceiveTimeoutObserver>& receive_timeout_observer() {
  static std::atomic<ReceiveTimeoutObserver> observer{nullptr};
  return observer;
}

void set_receive_timeout_observer(ReceiveTimeoutObserver observer) {
  receive_timeout_observer().store(observer);
}

asio::awaitable<std::optional<RendezvousEnvelope>> stream_next_timeout(
    Stream& stream, std::optional<uint64_t> timeout_ms) {
  const uint64_t ms = timeout_ms.value_or(kDefaultReceiveTimeoutMs);
  // Each pass has its own deadline, so with the default of 18000 ms a call can last up to 36000 ms
  // when the first message is a dropped one.
  for (int read = 0; read < 2; ++read) {
    if (const auto observe = receive_timeout_observer().load()) observe(ms);
    const Deadline deadline = Deadline::after_ms(ms);
    auto* ws = std::get_if<Stream::WebSocket>(&stream.carrier);
    auto* tcp = std::get_if<Stream::Tcp>(&stream.carrier);
    // No co_await inside a conditional expression: g++ 12 miscompiles it.
    Result<std::optional<Bytes>> message = std::optional<Bytes>();
    // `view` may point into `message`, so both live outside the branches until parsing is done.
    // `message` starts as a success, which lets the branch without a cipher pass the common check
    // below.
    Result<std::optional<ByteView>> view = std::optional<ByteView>();
    if (ws) {
      message = co_await websocket::websocket_next(*ws, deadline);
      if (message && message->has_value()) view = std::optional<ByteView>(**message);
    } else if (tcp->cipher) {
      message = co_await framed_tcp_next(*tcp, deadline);
      if (message && message->has_value()) view = std::optional<ByteView>(**message);
    } else {
      // Parsed where it lies in the read buffer: a large frame is not held twice.
      view = co_await next_frame(*tcp, deadline);
    }
    if (!message || !view || !view->has_value()) co_return std::nullopt;
    auto envelope = rendezvous_envelope::envelope_parse_from_bytes(**view);
    if (!envelope) co_return std::nullopt;
    if (envelope->member_field() == rendezvous_envelope::kEnvelopeMsg25Field) continue;
    co_return std::move(*envelope);
  }
  co_return std::nullopt;
}

}  // namespace wyt_common::stream
