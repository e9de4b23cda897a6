/*
 * Sends and receives whole messages over a byte stream or a WebSocket, sealing them once a cipher
 * is set. On TCP a send encodes a frame into the write buffer and flushes it, and a receive reads
 * into the read buffer until the codec finds a frame. An operation can outlast the call that
 * started it when a deadline passes, so its outcome and its buffers live in a shared FramedState.
 * The next send or receive first takes up what is still under way there.
 */
#include "libs/wyt_common/src/stream.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "libs/wyt_common/src/io_error.h"

namespace wyt_common::stream {

using runtime::Clock;

// For streams that hold nothing back: success is posted, not called directly, so the handler does
// not run inside this call.
void ByteStream::async_flush(Handler handler) {
  asio::post(get_executor(), [h = std::move(handler)] { h({}, 0); });
}

namespace {

class TcpByteStream final : public ByteStream {
 public:
  explicit TcpByteStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}
  asio::any_io_executor get_executor() override { return socket_.get_executor(); }
  void async_read_some(std::span<uint8_t> buffer, Handler handler) override {
    // The end of a TCP stream is final, but the reactor waits for readiness
    // again after a read that came back empty, and no new readiness arrives.
    if (*ended_) {
      asio::post(socket_.get_executor(), [h = std::move(handler)] { h(asio::error::eof, 0); });
      return;
    }
    socket_.async_read_some(
        asio::buffer(buffer.data(), buffer.size()),
        [ended = ended_, h = std::move(handler)](const boost::system::error_code& ec, size_t n) {
          if (ec == asio::error::eof) *ended = true;
          h(ec, n);
        });
  }
  void async_write_some(ByteView buffer, Handler handler) override {
    socket_.async_write_some(asio::buffer(buffer.data(), buffer.size()), std::move(handler));
  }

 private:
  asio::ip::tcp::socket socket_;
  // Shared with the read handlers, which may run after the object is gone.
  std::shared_ptr<bool> ended_ = std::make_shared<bool>(false);
};

}  // namespace

std::unique_ptr<ByteStream> tcp_byte_stream(asio::ip::tcp::socket socket) {
  return std::make_unique<TcpByteStream>(std::move(socket));
}

namespace detail {

// One operation on the byte stream that may outlive the receive or send that
// started it.
struct Pending {
  bool active = false;
  bool done = false;
  boost::system::error_code ec;
  size_t bytes = 0;
};

// Shared between the Tcp object and the handlers under way, so the buffers that an operation reads
// or fills outlive the Tcp itself.
struct FramedState {
  explicit FramedState(const asio::any_io_executor& ex) : wake(ex) {}

  // Completion handlers cancel this timer to wake the task that waits.
  asio::steady_timer wake;
  ByteBuffer read_buf{kBufferCapacity};
  ByteBuffer write_buf{kBufferCapacity};
  Pending read;
  Pending write;  // a write or a flush
  // The framing layer's reader state.
  bool readable = false;
  // Set by a read of zero bytes and cleared by a read that brings data.
  bool eof = false;
  // Set when a receive fails; the next receive then reports the end of the stream and clears it.
  bool errored = false;
};

}  // namespace detail

namespace {

using detail::FramedState;
using detail::Pending;

// The handler owns a reference to the state, which keeps the buffers alive until the operation
// ends. It fills the slot before it cancels the timer, so the woken task finds the outcome there.
ByteStream::Handler completion(const std::shared_ptr<FramedState>& state,
                               Pending FramedState::*slot) {
  return [state, slot](const boost::system::error_code& ec, size_t n) {
    Pending& p = (*state).*slot;
    p.done = true;
    p.ec = ec;
    p.bytes = n;
    boost::system::error_code ignored;
    state->wake.cancel(ignored);
  };
}

// Waits until `p` has completed or `deadline` has passed; true when completed.
asio::awaitable<bool> wait_for(FramedState& s, Pending& p, Deadline deadline) {
  // The slot is checked before the deadline, so a completed operation wins even when time has run
  // out. Expiry and cancellation both end the wait, and its error code is ignored because the loop
  // tests the slot and the deadline again.
  while (!p.done) {
    if (deadline.passed()) co_return false;
    s.wake.expires_at(deadline.is_never() ? Clock::time_point::max() : deadline.when());
    boost::system::error_code ec;
    co_await s.wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return true;
}

// Takes the outcome of a completed operation and frees its slot.
Pending collect(Pending& p) {
  // Clearing the slot also clears `active`, which permits the next operation to start.
  Pending out = p;
  p = Pending{};
  return out;
}

// Writes the write buffer out and flushes the byte stream, under `deadline`.
// No write may be under way (settle_write).
asio::awaitable<Result<void>> flush(Stream::Tcp& tcp, Deadline deadline) {
  FramedState& s = *tcp.state;
  while (!s.write_buf.empty()) {
    s.write.active = true;
    tcp.io->async_write_some(s.write_buf.view(), completion(tcp.state, &FramedState::write));
    // On a timeout the slot stays active and the buffer untouched, since the write may still be
    // reading from it; settle_write picks it up later.
    if (!co_await wait_for(s, s.write, deadline)) co_return runtime::deadline_elapsed();
    const Pending done = collect(s.write);
    // Bytes that did go out are dropped before the error is looked at, so they are not sent twice.
    s.write_buf.consume(done.bytes);
    if (done.ec) co_return io_error(done.ec);
    if (done.bytes == 0) co_return Err("failed to write frame to transport");
  }
  s.write.active = true;
  tcp.io->async_flush(completion(tcp.state, &FramedState::write));
  if (!co_await wait_for(s, s.write, deadline)) co_return runtime::deadline_elapsed();
  const Pending done = collect(s.write);
  if (done.ec) co_return io_error(done.ec);
  co_return Ok();
}

// Settles a write or flush that an abandoned send left under way, so that the
// write buffer may change again.
asio::awaitable<Result<void>> settle_write(Stream::Tcp& tcp, Deadline deadline) {
  FramedState& s = *tcp.state;
  if (!s.write.active) co_return Ok();
  if (!co_await wait_for(s, s.write, deadline)) co_return runtime::deadline_elapsed();
  const Pending done = collect(s.write);
  // A flush reports 0 bytes and removes nothing. After a write that took 60 of 100 bytes, the
  // other 40 stay in front and go out before the next frame, which keeps the framing whole.
  s.write_buf.consume(std::min(done.bytes, s.write_buf.size()));
  if (done.ec) co_return io_error(done.ec);
  co_return Ok();
}

asio::awaitable<Result<void>> send_raw(Stream::Tcp& tcp, ByteView buffer, Deadline deadline) {
  FramedState& s = *tcp.state;
  // Must come first: encoding may move the write buffer while an unfinished write still points
  // into it. The one deadline covers this step and both flushes.
  if (auto r = co_await settle_write(tcp, deadline); !r) co_return r;
  if (s.write_buf.size() >= kBackpressureMark) {
    if (auto r = co_await flush(tcp, deadline); !r) co_return r;
  }
  if (auto r = tcp.codec.encode(buffer, s.write_buf); !r) co_return r;
  co_return co_await flush(tcp, deadline);
}

// The framing layer's next frame, as a view into the read buffer that stays
// valid until the next receive.
asio::awaitable<Result<std::optional<ByteView>>> next_frame(Stream::Tcp& tcp, Deadline deadline) {
  // `readable` means the buffer may hold a complete frame. Each pass first decodes until nothing
  // more comes out, and only then reads, so several frames that arrive in one read are handed out
  // one per call without further reading.
  FramedState& s = *tcp.state;
  for (;;) {
    if (s.errored) {
      s.errored = false;
      s.readable = false;
      co_return std::optional<ByteView>();
    }
    if (s.readable) {
      if (auto frame = tcp.codec.decode_view(s.read_buf)) co_return std::optional<ByteView>(*frame);
      if (s.eof) {
        // At the end of the stream an empty buffer is a clean close, while leftover bytes mean a
        // frame was cut short and give an error.
        s.readable = false;
        if (s.read_buf.empty()) co_return std::optional<ByteView>();
        s.errored = true;
        co_return Err("bytes remaining on stream");
      }
      s.readable = false;
    }
    // A read left over from a timed-out receive is waited for again instead of starting a second
    // one. The buffer is therefore made ready only here, when no read points into it, and this is
    // also where an earlier frame's view stops being valid.
    if (!s.read.active) {
      tcp.codec.reserve_read(s.read_buf, kBufferCapacity);
      s.read.active = true;
      tcp.io->async_read_some(s.read_buf.spare(), completion(tcp.state, &FramedState::read));
    }
    if (!co_await wait_for(s, s.read, deadline)) co_return runtime::deadline_elapsed();
    const Pending done = collect(s.read);
    s.read_buf.commit(done.bytes);
    if (done.ec && done.ec != asio::error::eof) {
      s.errored = true;
      co_return io_error(done.ec);
    }
    if (done.bytes == 0) {
      // A second empty read in a row ends the stream at once; the first one goes round again so
      // that buffered bytes are decoded or reported.
      if (s.eof) co_return std::optional<ByteView>();
      s.eof = true;
    } else {
      s.eof = false;
    }
    s.readable = true;
  }
}

}  // namespace

// The executor comes from the member `io`, because `io_in` has been moved from by then; `io` must
// stay declared before `state`.
Stream::Tcp::Tcp(std::unique_ptr<ByteStream> io_in, asio::ip::tcp::endpoint local)
    : io(std::move(io_in)),
      state(std::make_shared<FramedState>(io->get_executor())),
      local_addr(local) {}
// Moving is possible with an operation under way, since the byte stream and the state are held by
// pointer and keep their addresses.
Stream::Tcp::Tcp(Tcp&&) noexcept = default;
Stream::Tcp& Stream::Tcp::operator=(Tcp&&) noexcept = default;
Stream::Tcp::~Tcp() = default;

Stream Stream::tcp(std::unique_ptr<ByteStream> io, asio::ip::tcp::endpoint local_addr) {
  return Stream(Tcp(std::move(io), local_addr));
}

Result<Stream> Stream::tcp(asio::ip::tcp::socket socket) {
  boost::system::error_code ec;
  // Asked before the socket is moved into the byte stream; a failure here returns the error and
  // closes the socket.
  const auto local = socket.local_endpoint(ec);
  if (ec) return io_error(ec);
  return Stream::tcp(tcp_byte_stream(std::move(socket)), local);
}

// Replaces any earlier cipher. On TCP, framed_tcp_send_bytes and framed_tcp_next use it from the
// next message on, while framed_tcp_send_raw still sends its bytes as given.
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
  // A timeout of 0 means no limit.
  const Deadline deadline =
      tcp.send_timeout_ms == 0 ? Deadline::never() : Deadline::after_ms(tcp.send_timeout_ms);
  co_return co_await send_raw(tcp, buffer, deadline);
}

asio::awaitable<Result<void>> framed_tcp_send_bytes(Stream::Tcp& tcp, ByteView bytes) {
  if (tcp.cipher) {
    // The sealed bytes must live in this coroutine until the send ends, as only a view of them is
    // passed on.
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
  // Copied out of the read buffer because decryption changes the message in place and the caller
  // keeps it past the next receive.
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

// A timeout, a closed stream, a failed read and an unparsable message all give nullopt. One
// envelope of the kEnvelopeMsg25Field kind is skipped, and a second in a row also gives nullopt.
// Each read gets a fresh deadline, so with 3000 ms a call can take nearly 6000 ms.
asio::awaitable<std::optional<RendezvousEnvelope>> stream_next_timeout(
    Stream& stream, std::optional<uint64_t> timeout_ms) {
  const uint64_t ms = timeout_ms.value_or(kDefaultReceiveTimeoutMs);
  for (int read = 0; read < 2; ++read) {
    if (const auto observe = receive_timeout_observer().load()) observe(ms);
    const Deadline deadline = Deadline::after_ms(ms);
    auto* ws = std::get_if<Stream::WebSocket>(&stream.carrier);
    auto* tcp = std::get_if<Stream::Tcp>(&stream.carrier);
    // No co_await inside a conditional expression: g++ 12 miscompiles it.
    Result<std::optional<Bytes>> message = std::optional<Bytes>();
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
    // Parsed before another receive can begin, as the view may point into the read buffer.
    auto envelope = rendezvous_envelope::envelope_parse_from_bytes(**view);
    if (!envelope) co_return std::nullopt;
    if (envelope->member_field() == rendezvous_envelope::kEnvelopeMsg25Field) continue;
    co_return std::move(*envelope);
  }
  co_return std::nullopt;
}

}  // namespace wyt_common::stream
