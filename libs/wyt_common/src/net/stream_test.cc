/*
 * Exercises the stream against a real loopback socket whose far end the tests drive byte by byte,
 * so framing, sealing and ordering are checked on the wire rather than through the stream's own
 * code alone. The fixture connects a client stream to an accepted peer socket and runs each test
 * body as a coroutine on its runtime. Tests that need the exact error use the raw frame functions,
 * because `stream_next_timeout` turns failures into an empty result. One test replaces the socket
 * by a byte stream that takes and gives nothing.
 */
#include "libs/wyt_common/src/net/stream.h"

// g++ 12 sees Asio's recycled coroutine frames created and freed within one
// inlined test body and takes the frame's own operator delete for a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <new>
#include <string>

#include "libs/wyt_common/src/base/sodium_init.h"
#include "libs/wyt_common/src/net/tcp.h"

namespace wyt_common::stream {
namespace {

namespace re = rendezvous_envelope;
namespace ip = asio::ip;
using asio::use_awaitable;

Bytes frame_of(const Bytes& payload) {
  // The peer's own framing, written out by hand for short payloads.
  Bytes out;
  // The low two bits of the header tell its size and the rest is the length. A payload of 10 bytes
  // gives the single byte 40; one of 64 bytes gives 257, sent low byte first as 0x01 0x01. Two
  // header bytes reach no further than 16383 bytes of payload.
  if (payload.size() < 64) {
    out.push_back(static_cast<uint8_t>(payload.size() << 2));
  } else {
    const uint32_t h = static_cast<uint32_t>(payload.size() << 2) | 1;
    out.push_back(static_cast<uint8_t>(h));
    out.push_back(static_cast<uint8_t>(h >> 8));
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// The result is dereferenced unchecked, so `e` must be an envelope that encodes.
Bytes encoded(const re::RendezvousEnvelope& e) { return *re::envelope_write_to_bytes(e); }

// The port serves as a label by which a test tells one envelope from another.
re::RendezvousEnvelope nat_response(int32_t port) {
  re::RendezvousEnvelope e;
  e.set<re::kNatResponseField>({}).port = port;
  return e;
}

// An envelope that `stream_next_timeout` drops instead of returning.
re::RendezvousEnvelope msg25() {
  re::RendezvousEnvelope e;
  e.set<re::kEnvelopeMsg25Field>({}).f1 = {Bytes{1, 2}};
  return e;
}

// Sent behind a large or refused frame, to show whether the reader is still at a frame boundary.
const Bytes kAfterLarge = {1, 2, 3};

class StreamTest : public ::testing::Test {
 protected:
  // `body` is a named parameter so that the lambda outlives the coroutine it makes: captures live
  // in the lambda object, not in the coroutine frame. `block_on` returns only after the body is
  // done.
  template <class Body>
  void run(Body body) {
    rt_.block_on(body());
  }

  // A client stream connected to a loopback peer socket accepted here.
  struct Pair {
    Stream stream;
    ip::tcp::socket peer;
  };
  asio::awaitable<Pair> connect(int buffer_size = 0) {
    auto ex = rt_.executor();
    // Port 0 lets the system choose a free port; the client then asks the acceptor for it.
    ip::tcp::acceptor acceptor(ex, ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    // Set on the listening socket, from which the accepted one takes it over. Both sizes are set
    // before the connection is made.
    if (buffer_size) acceptor.set_option(asio::socket_base::receive_buffer_size(buffer_size));
    auto socket = wyt_common::tcp::new_socket(
        ex, ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    EXPECT_TRUE(socket.ok());
    if (buffer_size) socket->set_option(asio::socket_base::send_buffer_size(buffer_size));
    // Connecting can finish before the accept starts, because the system completes the handshake
    // for a listening socket.
    co_await socket->async_connect(acceptor.local_endpoint(), use_awaitable);
    ip::tcp::socket peer = co_await acceptor.async_accept(use_awaitable);
    auto stream = Stream::tcp(std::move(*socket));
    EXPECT_TRUE(stream.ok());
    co_return Pair{std::move(*stream), std::move(peer)};
  }

  static asio::awaitable<void> peer_write(ip::tcp::socket& peer, const Bytes& bytes) {
    co_await asio::async_write(peer, asio::buffer(bytes), use_awaitable);
  }
  static asio::awaitable<Bytes> peer_read(ip::tcp::socket& peer, size_t n) {
    Bytes b(n);
    co_await asio::async_read(peer, asio::buffer(b), use_awaitable);
    co_return b;
  }

  static Stream::Tcp& tcp_of(Stream& s) { return std::get<Stream::Tcp>(s.carrier); }

  // One frame of `size` bytes written `chunk` bytes at a time, then a frame
  // holding kAfterLarge.
  static asio::awaitable<void> write_large_frame(ip::tcp::socket& peer, size_t size, size_t chunk) {
    // `encode_header` is used here because the sizes in question are beyond what `frame_of` can
    // write.
    ByteBuffer header(4);
    EXPECT_TRUE(BytesCodec::encode_header(size, header).ok());
    co_await peer_write(peer, Bytes(header.data(), header.data() + header.size()));
    const Bytes part(chunk, 7);
    // `size` must be a multiple of `chunk`, or the last write would run past the announced length.
    // The caller's 16777216 bytes in chunks of 1048576 make 16 writes.
    for (size_t sent = 0; sent < size; sent += chunk) co_await peer_write(peer, part);
    const Bytes after = frame_of(kAfterLarge);
    co_await peer_write(peer, after);
  }

  runtime::Runtime rt_;
};

// Checks the exact bytes of a request on the wire, then a reply, then an empty payload.
// Expectations are non-fatal throughout, since the fatal macros use a plain `return`, which a
// coroutine does not allow; that is why values are guarded by an `if`.
TEST_F(StreamTest, SendWritesOneFrameAndReceiveReadsOne) {
  run([&]() -> asio::awaitable<void> {
    Pair pair = co_await connect();
    Stream& stream = pair.stream;
    ip::tcp::socket& peer = pair.peer;
    re::RendezvousEnvelope request;
    request.set_nat_request({});
    request.get<re::kNatRequestField>()->serial = 5;
    auto sent = co_await stream_send(stream, request);
    EXPECT_TRUE(sent.ok());
    // 0x14 is the frame header, 5 << 2 for five bytes of payload. In the Protocol Buffers encoding
    // 0xa2 0x01 is field 20 with a length, 0x02 that length, and 0x08 0x05 is field 1 with the
    // value 5.
    const Bytes expected = {0x14, 0xa2, 0x01, 0x02, 0x08, 0x05};
    EXPECT_EQ(co_await peer_read(peer, 6), expected);

    co_await peer_write(peer, frame_of(encoded(nat_response(40000))));
    auto got = co_await stream_next_timeout(stream, 2000);
    EXPECT_TRUE(got.has_value());
    if (got) {
      EXPECT_EQ(*got, nat_response(40000));
    }

    // An envelope without member is a result like any other.
    const Bytes no_member(1, 0x00);
    // A lone zero byte is a whole frame of length 0. The reader must return it as an empty view,
    // which is not the same as no frame.
    co_await peer_write(peer, no_member);
    auto empty = co_await stream_next_timeout(stream, 2000);
    EXPECT_TRUE(empty.has_value());
    if (empty) {
      EXPECT_EQ(empty->member_field(), 0u);
    }

    // The local address is the client end of the connection.
    EXPECT_EQ(local_addr(stream), peer.remote_endpoint());
  });
}

TEST_F(StreamTest, Field25EnvelopesAreDroppedAtMostTwice) {
  run([&]() -> asio::awaitable<void> {
    Pair pair = co_await connect();
    Stream& stream = pair.stream;
    ip::tcp::socket& peer = pair.peer;
    Bytes burst = frame_of(encoded(msg25()));
    Bytes resp = frame_of(encoded(nat_response(1)));
    burst.insert(burst.end(), resp.begin(), resp.end());
    // Both frames go out together, and one receive call must pass over the first and return the
    // second.
    co_await peer_write(peer, burst);
    auto got = co_await stream_next_timeout(stream, 2000);
    EXPECT_TRUE(got.has_value() && got->nat_response() && got->nat_response()->port == 1);

    // Two in a row give nothing, though a third message is already waiting;
    // that one is the next receive's.
    Bytes two = frame_of(encoded(msg25()));
    two.insert(two.end(), two.begin(), two.end());
    Bytes third = frame_of(encoded(nat_response(2)));
    two.insert(two.end(), third.begin(), third.end());
    co_await peer_write(peer, two);
    // Both passes of the receive loop are used up by dropped envelopes, so the call ends without
    // reading the third.
    EXPECT_FALSE((co_await stream_next_timeout(stream, 2000)).has_value());
    auto later = co_await stream_next_timeout(stream, 2000);
    EXPECT_TRUE(later.has_value() && later->nat_response() && later->nat_response()->port == 2);
  });
}

// A frame is taken out of the buffer before its payload is parsed, so a payload that does not
// parse leaves the reader at the start of the next frame.
TEST_F(StreamTest, AnUndecodableMessageGivesNothingAndTheStreamGoesOn) {
  run([&]() -> asio::awaitable<void> {
    Pair pair = co_await connect();
    Stream& stream = pair.stream;
    ip::tcp::socket& peer = pair.peer;
    Bytes bytes = frame_of(Bytes{0x0f});  // wire type 7: no envelope
    Bytes good = frame_of(encoded(nat_response(3)));
    bytes.insert(bytes.end(), good.begin(), good.end());
    co_await peer_write(peer, bytes);
    EXPECT_FALSE((co_await stream_next_timeout(stream, 2000)).has_value());
    auto next = co_await stream_next_timeout(stream, 2000);
    EXPECT_TRUE(next.has_value() && next->nat_response() && next->nat_response()->port == 3);
  });
}

TEST_F(StreamTest, ATimedOutReceiveKeepsTheStream) {
  run([&]() -> asio::awaitable<void> {
    Pair pair = co_await connect();
    Stream& stream = pair.stream;
    ip::tcp::socket& peer = pair.peer;
    // Nothing was sent, so this leaves a read under way; the next receive must pick that read up
    // rather than start another.
    EXPECT_FALSE((co_await stream_next_timeout(stream, 30)).has_value());

    // Half a frame, a time-out, then the rest: the bytes already read count.
    const Bytes whole = frame_of(encoded(nat_response(4)));
    co_await peer_write(peer, Bytes(whole.begin(), whole.begin() + 3));
    // The three bytes are read and kept, no frame comes of them, and the following read runs into
    // the deadline.
    EXPECT_FALSE((co_await stream_next_timeout(stream, 30)).has_value());
    co_await peer_write(peer, Bytes(whole.begin() + 3, whole.end()));
    auto got = co_await stream_next_timeout(stream, 2000);
    EXPECT_TRUE(got.has_value() && got->nat_response() && got->nat_response()->port == 4);

    // A time-out on the raw reader is not a framing error.
    auto timed_out = co_await framed_tcp_next(tcp_of(stream), Deadline::after_ms(20));
    EXPECT_FALSE(timed_out.ok());
    if (!timed_out.ok()) {
      EXPECT_EQ(timed_out.error().message, "deadline has elapsed");
    }
    const Bytes seven(1, 7);
    co_await peer_write(peer, frame_of(seven));
    auto raw = co_await framed_tcp_next(tcp_of(stream), Deadline::after_ms(2000));
    EXPECT_TRUE(raw.ok() && raw->has_value() && **raw == seven);
  });
}

// A read left under way by a receive that timed out holds on to the byte
// stream; dropping or replacing the stream must still close its connection.
TEST_F(StreamTest, DroppingOrReplacingAStreamWithAReadUnderWayClosesItsConnection) {
  for (const bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "replaced" : "dropped");
    run([&]() -> asio::awaitable<void> {
      Pair pair = co_await connect();
      // Timing out is the point here: it leaves the read that could keep the connection open.
      EXPECT_FALSE((co_await stream_next_timeout(pair.stream, 30)).has_value());
      if (replace) {
        Pair other = co_await connect();
        // Move assignment has to let go of the old connection while `pair.peer` stays open to
        // watch it close.
        pair.stream = std::move(other.stream);
      } else {
        // `gone` is destroyed at the end of this block, and the stream with it.
        Stream gone = std::move(pair.stream);
      }
      Bytes b(1);
      // The peer sees the end of its stream only if the client side closed. The deadline turns a
      // connection left open into a failed test instead of a hang.
      const auto read = co_await runtime::timed(pair.peer, Deadline::after_ms(10000), [&](auto t) {
        return pair.peer.async_read_some(asio::buffer(b), t);
      });
      EXPECT_EQ(read.ec, asio::error::eof) << read.error().message;
    });
  }
}

TEST_F(StreamTest, EndInsideAFrameIsAnErrorThenTheEnd) {
  run([&]() -> asio::awaitable<void> {
    Pair pair = co_await connect();
    Stream& stream = pair.stream;
    ip::tcp::socket& peer = pair.peer;
    // A header announcing 10 bytes, 3 of them, and the peer closes.
    const Bytes partial = {10 << 2, 1, 2, 3};
    co_await peer_write(peer, partial);
    peer.close();
    // The end is met with three bytes of a ten-byte payload buffered, hence an error and not a
    // plain end.
    auto first = co_await framed_tcp_next(tcp_of(stream));
    EXPECT_FALSE(first.ok());
    if (!first.ok()) {
      EXPECT_EQ(first.error().message, "bytes remaining on stream");
      EXPECT_EQ(first.error().code, ErrorCode::kDataLoss);
    }
    // This call only clears the error state. The third one goes through the read path again, where
    // the recorded end answers in place of the socket.
    auto second = co_await framed_tcp_next(tcp_of(stream));
    EXPECT_TRUE(second.ok() && !second->has_value());
    auto third = co_await framed_tcp_next(tcp_of(stream));
    EXPECT_TRUE(third.ok() && !third->has_value());
    EXPECT_FALSE((co_await stream_next_timeout(stream, 2000)).has_value());
  });
}

TEST_F(StreamTest, EndBetweenFramesIsTheEndForEveryReceive) {
  run([&]() -> asio::awaitable<void> {
    Pair pair = co_await connect();
    Stream& stream = pair.stream;
    ip::tcp::socket& peer = pair.peer;
    const Bytes one(1, 1);
    co_await peer_write(peer, frame_of(one));
    peer.close();
    auto first = co_await framed_tcp_next(tcp_of(stream));
    EXPECT_TRUE(first.ok() && first->has_value() && **first == one);
    // The first pass meets the real end with an empty buffer; the later ones get the repeated end,
    // and none may wait for the socket.
    for (int i = 0; i < 3; ++i) {
      auto end = co_await framed_tcp_next(tcp_of(stream));
      EXPECT_TRUE(end.ok() && !end->has_value());
    }
  });
}

// A frame of many megabytes from the server, as long as a frame may be: the
// read buffer grows only as its bytes come, never past the announced length,
// and what it grew to is given back once the frame has been read.
TEST_F(StreamTest, ALargeFrameIsHeldInNoMoreRoomThanItsBytesNeed) {
  run([&]() -> asio::awaitable<void> {
    Pair pair = co_await connect();
    Stream& stream = pair.stream;
    ip::tcp::socket& peer = pair.peer;
    constexpr size_t kFrame = kMaxFrameBytes;
    constexpr size_t kChunk = size_t{1} << 20;
    // The writer runs beside the reader: the frame is far larger than socket buffers usually hold,
    // so waiting for the writer first could block for ever.
    asio::co_spawn(rt_.executor(), write_large_frame(peer, kFrame, kChunk), asio::detached);
    size_t peak = 0;
    size_t frame_size = 0;
    for (;;) {
      // The short deadline is a sampling interval. Each time-out hands control back so that the
      // buffer's capacity can be measured while the frame is still growing, and the read goes on
      // unharmed.
      auto frame = co_await framed_tcp_next(tcp_of(stream), Deadline::after_ms(20));
      peak = std::max(peak, read_buffer_capacity(tcp_of(stream)));
      if (frame.ok()) {
        EXPECT_TRUE(frame->has_value());
        if (frame->has_value()) frame_size = (*frame)->size();
        break;
      }
      EXPECT_EQ(frame.error().message, "deadline has elapsed");
      // Any error other than a time-out ends the loop, which would otherwise have no reason to
      // stop.
      if (frame.error().code != ErrorCode::kDeadlineExceeded) break;
    }
    EXPECT_EQ(frame_size, kFrame);
    // One spare read's worth above the frame is allowed: 16777216 + 8192 = 16785408 bytes. A
    // buffer that doubled its size as it grew could go past this.
    EXPECT_LE(peak, kFrame + kBufferCapacity);
    auto after = co_await framed_tcp_next(tcp_of(stream), Deadline::after_ms(5000));
    EXPECT_TRUE(after.ok() && after->has_value() && **after == kAfterLarge);
    // The room is given back by the receive that follows the large frame, so it is measured after
    // that one.
    EXPECT_LE(read_buffer_capacity(tcp_of(stream)), kBufferCapacity);
  });
}

// A header announcing more than a frame may hold fails the receive as soon as
// it has come, though its peer goes on sending; nothing after it is read.
TEST_F(StreamTest, AnOverlongFrameFailsFromItsHeader) {
  // The first length is a single byte over the limit, 16777217; the second is the codec's own
  // maximum payload.
  for (const uint64_t announced : {uint64_t{kMaxFrameBytes} + 1, BytesCodec::kMaxPayload}) {
    SCOPED_TRACE(announced);
    run([&]() -> asio::awaitable<void> {
      Pair pair = co_await connect();
      Stream& stream = pair.stream;
      ip::tcp::socket& peer = pair.peer;
      ByteBuffer header(4);
      EXPECT_TRUE(BytesCodec::encode_header(announced, header).ok());
      co_await peer_write(peer, Bytes(header.data(), header.data() + header.size()));
      co_await peer_write(peer, Bytes(4096, 7));
      // The announced payload never arrives in full, so a receive that waited for it would run
      // into the deadline and report a different message.
      auto first = co_await framed_tcp_next(tcp_of(stream), Deadline::after_ms(30000));
      EXPECT_FALSE(first.ok());
      if (!first.ok()) {
        EXPECT_EQ(first.error().message,
                  fmt::format("frame of {} bytes announced, above the limit of 16777216 bytes",
                              announced));
      }
      // A well-formed frame does not revive the stream: its place lies inside the payload that was
      // refused, so no frame boundary can be found there.
      co_await peer_write(peer, frame_of(kAfterLarge));
      for (int i = 0; i < 3; ++i) {
        auto later = co_await framed_tcp_next(tcp_of(stream), Deadline::after_ms(30000));
        EXPECT_TRUE(later.ok() && !later->has_value());
      }
      // The buffer may hold what the peer sent, but must not have grown towards the announced
      // length: at most 8192 + 4096 = 12288 bytes.
      EXPECT_LE(read_buffer_capacity(tcp_of(stream)), kBufferCapacity + 4096);
      EXPECT_FALSE((co_await stream_next_timeout(stream, 30000)).has_value());
    });
  }
}

// Plays the peer with libsodium directly, so sealing and opening are each checked against an
// independent implementation.
TEST_F(StreamTest, CipherSealsAndOpensEveryMessage) {
  // libsodium must be initialised before the test calls it directly.
  ensure_sodium();
  std::array<uint8_t, 32> key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
  // The peer's nonce: the frame number as 8 little-endian bytes, then zeros.
  auto nonce = [](uint64_t n) {
    std::array<uint8_t, crypto_secretbox_NONCEBYTES> out{};
    for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(n >> (8 * i));
    return out;
  };
  run([&]() -> asio::awaitable<void> {
    Pair pair = co_await connect();
    Stream& stream = pair.stream;
    ip::tcp::socket& peer = pair.peer;
    stream.set_cipher(key);
    // Starts at 1 because the first message goes out under nonce 1, although the counter itself
    // begins at 0.
    for (uint64_t n = 1; n <= 2; ++n) {
      auto sent = co_await stream_send(stream, nat_response(static_cast<int32_t>(n)));
      EXPECT_TRUE(sent.ok());
      const Bytes plain = encoded(nat_response(static_cast<int32_t>(n)));
      // One byte is the whole header as long as the sealed message stays below 64 bytes; the
      // 16-byte authentication tag counts towards that.
      Bytes header = co_await peer_read(peer, 1);
      EXPECT_EQ(header[0] >> 2, plain.size() + crypto_secretbox_MACBYTES);
      Bytes sealed = co_await peer_read(peer, header[0] >> 2);
      Bytes opened(plain.size());
      EXPECT_EQ(crypto_secretbox_open_easy(opened.data(), sealed.data(), sealed.size(),
                                           nonce(n).data(), key.data()),
                0);
      EXPECT_EQ(opened, plain);
    }

    const Bytes reply = encoded(nat_response(9));
    Bytes sealed(reply.size() + crypto_secretbox_MACBYTES);
    // Nonce 1 again, after two messages were sent: received messages have a count of their own.
    crypto_secretbox_easy(sealed.data(), reply.data(), reply.size(), nonce(1).data(), key.data());
    co_await peer_write(peer, frame_of(sealed));
    auto got = co_await stream_next_timeout(stream, 2000);
    EXPECT_TRUE(got.has_value() && got->nat_response() && got->nat_response()->port == 9);

    // A frame sealed under the wrong number does not open; the message is lost.
    crypto_secretbox_easy(sealed.data(), reply.data(), reply.size(), nonce(5).data(), key.data());
    co_await peer_write(peer, frame_of(sealed));
    auto bad = co_await framed_tcp_next(tcp_of(stream));
    EXPECT_FALSE(bad.ok());
    if (!bad.ok()) {
      EXPECT_EQ(bad.error().message, "decryption error");
    }
  });
}

// The stream is built in a local array so that its bytes can still be looked at after its
// destructor has run.
TEST_F(StreamTest, DroppingTheStreamWipesTheKey) {
  std::array<uint8_t, 32> key;
  key.fill(0xa5);
  alignas(Stream) unsigned char storage[sizeof(Stream)];
  run([&]() -> asio::awaitable<void> {
    Pair pair = co_await connect();
    Stream* s = new (storage) Stream(std::move(pair.stream));
    s->set_cipher(key);
    // The variant and the optional hold their values inline, so the cipher lies within `storage`
    // and its offset can be computed.
    const unsigned char* cipher = reinterpret_cast<const unsigned char*>(&*tcp_of(*s).cipher);
    const size_t offset = cipher - storage;
    // The key lies inside the stream's own storage.
    auto key_at = [&]() -> long {
      // Slides a 32-byte window over the cipher object and returns the key's index in `storage`,
      // or -1 when it is not there.
      for (size_t i = offset; i + 32 <= offset + sizeof(FrameCipher); ++i)
        if (std::memcmp(storage + i, key.data(), 32) == 0) return static_cast<long>(i);
      return -1;
    };
    const long at = key_at();
    // Without finding the key first, the check for zeros below would prove nothing.
    EXPECT_GE(at, 0);
    // Called by hand because the object was made by placement new; the array itself needs no
    // freeing.
    s->~Stream();
    if (at >= 0) {
      for (int i = 0; i < 32; ++i) EXPECT_EQ(storage[at + i], 0) << i;
    }
    co_return;
  });
}

TEST_F(StreamTest, ASendThatTimesOutGoesOutAheadOfTheNextFrame) {
  run([&]() -> asio::awaitable<void> {
    // Small socket buffers let the unread data block the sender after few frames.
    Pair pair = co_await connect(4096);
    Stream& stream = pair.stream;
    ip::tcp::socket& peer = pair.peer;
    stream.set_send_timeout_ms(50);
    // A peer that does not read: sends pile up until one runs out of time.
    const Bytes payload(200000, 0x5c);
    int sent = 0;
    std::string failure;
    // The bound of 200 frames, 40000000 bytes in all, only keeps the loop finite. On leaving it,
    // `sent` is the index of the frame that timed out.
    for (; sent < 200; ++sent) {
      auto r = co_await framed_tcp_send_raw(tcp_of(stream), payload);
      if (!r.ok()) {
        failure = r.error().message;
        break;
      }
    }
    EXPECT_EQ(failure, "deadline has elapsed");
    // The last send has to wait as long as the peer needs to read the backlog, so it gets no
    // deadline.
    stream.set_send_timeout_ms(0);

    // The peer now reads everything: every frame arrives whole and in order,
    // the timed-out one included, before the last one.
    asio::co_spawn(
        rt_.executor(),
        [&]() -> asio::awaitable<void> {
          const Bytes small = {1, 2, 3};
          auto last = co_await framed_tcp_send_raw(tcp_of(stream), small);
          EXPECT_TRUE(last.ok());
        },
        asio::detached);
    // Runs up to and including `sent`: if the frame with index 2 timed out, frames 0, 1 and 2 must
    // all arrive.
    for (int i = 0; i <= sent; ++i) {
      // A payload of 200000 bytes needs a three-byte header, marked by 2 in the low bits: 200000
      // << 2 | 2 = 800002, sent as 0x02 0x35 0x0c.
      Bytes header = co_await peer_read(peer, 3);
      const uint32_t h = header[0] | header[1] << 8 | header[2] << 16;
      EXPECT_EQ(h & 3, 2u);
      EXPECT_EQ(h >> 2, payload.size());
      EXPECT_EQ(co_await peer_read(peer, payload.size()), payload);
    }
    const Bytes last_frame = {3 << 2, 1, 2, 3};
    EXPECT_EQ(co_await peer_read(peer, 4), last_frame);
  });
}

TEST_F(StreamTest, SendToAClosedPeerFailsWithTheSystemError) {
  run([&]() -> asio::awaitable<void> {
    Pair pair = co_await connect();
    Stream& stream = pair.stream;
    ip::tcp::socket& peer = pair.peer;
    peer.set_option(asio::socket_base::linger(true, 0));  // the close resets
    peer.close();
    std::string failure;
    // The first sends may still succeed, since the system can accept bytes before it has noticed
    // the reset.
    for (int i = 0; i < 50 && failure.empty(); ++i) {
      auto r = co_await stream_send(stream, nat_response(1));
      if (!r.ok()) failure = r.error().message;
    }
    // Only the common marker is checked, because a reset connection can show up as more than one
    // system error.
    EXPECT_NE(failure.find("(os error "), std::string::npos) << failure;
  });
}

// A byte stream whose writes take nothing.
class StuckWriter final : public ByteStream {
 public:
  explicit StuckWriter(asio::any_io_executor ex) : socket_(std::move(ex)) {}
  // Zero bytes without an error: the stream takes this for the end when reading and for a failure
  // when writing.
  asio::awaitable<IoResult> read_some(asio::mutable_buffer) override { co_return IoResult{}; }
  asio::awaitable<IoResult> write_some(asio::const_buffer) override { co_return IoResult{}; }
  ip::tcp::socket& socket() override { return socket_; }

 private:
  ip::tcp::socket socket_;
};

TEST_F(StreamTest, AWriteThatTakesNothingFails) {
  run([&]() -> asio::awaitable<void> {
    // There is no connection behind this stream, so the address is left empty.
    Stream stream = Stream::tcp(std::make_unique<StuckWriter>(rt_.executor()), ip::tcp::endpoint());
    auto r = co_await stream_send(stream, nat_response(1));
    EXPECT_FALSE(r.ok());
    if (!r.ok()) {
      EXPECT_EQ(r.error().message, "failed to write frame to transport");
      EXPECT_EQ(r.error().code, ErrorCode::kUnavailable);
    }
    // The failed write does not affect receiving: the empty read meets an empty buffer, which is a
    // clean end.
    auto end = co_await framed_tcp_next(tcp_of(stream));
    EXPECT_TRUE(end.ok() && !end->has_value());
  });
}

}  // namespace
}  // namespace wyt_common::stream
