#include "src/ipc/channel/frame_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "libs/wyt_common/src/base/io_error.h"
#include "src/ipc/channel/testing/socket_dir.h"

namespace libtessarel::ipc {
namespace {

using testing::read_exactly;
using testing::SocketDir;
using testing::write_all;
using wyt_common::as_bytes;
using wyt_common::Bytes;
using wyt_common::BytesCodec;
using wyt_common::ByteView;
using wyt_common::ErrorCode;
using wyt_common::os_error_text;
using wyt_common::to_bytes;
using wyt_common::runtime::Runtime;
using wyt_common::runtime::sleep_ms;
using wyt_common::runtime::spawn;

Bytes wire_frame(std::string_view payload) {
  wyt_common::ByteBuffer out(16);
  BytesCodec codec;
  EXPECT_TRUE(codec.encode(as_bytes(payload), out).ok());
  return Bytes(out.data(), out.data() + out.size());
}

// What one next() gave: the payload, or the error's text prefixed by "error: ".
asio::awaitable<std::string> next_text(FrameStream& s, Deadline d = Deadline::never()) {
  auto frame = co_await s.next(d);
  if (!frame) co_return "error: " + frame.error().message;
  co_return std::string(wyt_common::as_text(*frame));
}

// The three ways a frame is sent: a payload given whole, a frame made ahead
// (as a reply kept between requests is), and a payload written in place into
// the stream's own frame buffer.
enum class SendPath { Payload, MadeFrame, InPlace };
const SendPath kSendPaths[] = {SendPath::Payload, SendPath::MadeFrame, SendPath::InPlace};
const char* name_of(SendPath p) {
  switch (p) {
    case SendPath::Payload:
      return "payload";
    case SendPath::MadeFrame:
      return "made frame";
    default:
      return "in place";
  }
}

asio::awaitable<Result<void>> send_via(FrameStream& s, SendPath path, ByteView payload) {
  if (path == SendPath::Payload) co_return co_await s.send(payload);
  if (path == SendPath::InPlace) {
    Bytes& f = s.begin_frame();
    f.insert(f.end(), payload.begin(), payload.end());
    co_return co_await s.send_built();
  }
  Bytes buf(FrameStream::kHeaderRoom + payload.size());
  std::copy(payload.begin(), payload.end(), buf.begin() + FrameStream::kHeaderRoom);
  auto start = FrameStream::seal_frame(buf);
  if (!start) co_return start.error();
  co_return co_await s.send_frame(ByteView(buf.data() + *start, buf.size() - *start));
}

class FrameStreamTest : public ::testing::Test {
 protected:
  // A connected client stream; the raw server end is peer_.
  FrameStream connect() {
    auto s = rt_.block_on(FrameStream::connect(dir_.path(), Deadline::after_ms(1000)));
    if (!s) {
      ADD_FAILURE() << s.error().message;
      std::abort();
    }
    peer_ = dir_.accept();
    EXPECT_GE(peer_, 0);
    return std::move(*s);
  }
  void close_peer() {
    ::close(peer_);
    peer_ = -1;
  }
  void TearDown() override {
    if (peer_ >= 0) ::close(peer_);
  }

  void carry_frames_both_ways(SendPath path);
  void abandon_a_send_then_send_again(SendPath path);

  SocketDir dir_;
  Runtime rt_;
  int peer_ = -1;
};

TEST_F(FrameStreamTest, CarriesFramesBothWaysWhateverTheirSize) {
  for (SendPath path : kSendPaths) {
    SCOPED_TRACE(name_of(path));
    carry_frames_both_ways(path);
  }
}

void FrameStreamTest::carry_frames_both_ways(SendPath path) {
  FrameStream client = connect();
  UnixSocket server_socket(rt_.executor());
  server_socket.assign(asio::local::stream_protocol(), peer_);
  peer_ = -1;
  FrameStream server(std::move(server_socket));

  // Larger than the socket's buffers, so sending and reading interleave.
  std::vector<Bytes> sent;
  for (size_t len : {0u, 1u, 63u, 64u, 16384u, 3u << 20}) {
    Bytes b(len);
    for (size_t i = 0; i < len; ++i) b[i] = static_cast<uint8_t>(i * 31 + len);
    sent.push_back(std::move(b));
  }
  bool sender_ok = false;
  spawn(rt_.executor(),
        [](FrameStream& c, const std::vector<Bytes>& frames, bool& ok,
           SendPath path) -> asio::awaitable<void> {
          for (const auto& f : frames) {
            auto r = co_await send_via(c, path, f);
            if (!r) co_return;
          }
          ok = true;
        }(client, sent, sender_ok, path));
  auto got = rt_.block_on([](FrameStream& s, size_t count) -> asio::awaitable<std::vector<Bytes>> {
    std::vector<Bytes> out;
    for (size_t i = 0; i < count; ++i) {
      auto f = co_await s.next();
      if (!f) break;
      out.emplace_back(f->begin(), f->end());
    }
    co_return out;
  }(server, sent.size()));
  EXPECT_TRUE(sender_ok);
  EXPECT_EQ(got, sent);

  // And back the other way.
  EXPECT_TRUE(rt_.block_on(send_via(server, path, as_bytes("reply"))).ok());
  EXPECT_EQ(rt_.block_on(next_text(client)), "reply");
}

// A frame sealed in place carries the shortest header, right ahead of its
// payload, which stays where it was written.
TEST(SealFrame, WritesTheShortestHeaderRightAheadOfThePayload) {
  for (size_t len : {0u, 1u, 63u, 64u, 300u, 16383u, 16384u, 4194303u, 4194304u}) {
    SCOPED_TRACE(len);
    const std::string payload(len, 'p');
    Bytes buf(FrameStream::kHeaderRoom + len);
    std::copy(payload.begin(), payload.end(), buf.begin() + FrameStream::kHeaderRoom);
    auto start = FrameStream::seal_frame(buf);
    ASSERT_TRUE(start.ok());
    const Bytes want = wire_frame(payload);
    EXPECT_EQ(FrameStream::kHeaderRoom - *start, want.size() - len);
    EXPECT_TRUE(Bytes(buf.begin() + static_cast<ptrdiff_t>(*start), buf.end()) == want);
  }
}

TEST_F(FrameStreamTest, PeerClosingBetweenFramesEndsTheStream) {
  FrameStream s = connect();
  Bytes wire = wire_frame("one");
  Bytes two = wire_frame("two");
  wire.insert(wire.end(), two.begin(), two.end());
  write_all(peer_, wire);
  close_peer();
  EXPECT_EQ(rt_.block_on(next_text(s)), "one");
  EXPECT_EQ(rt_.block_on(next_text(s)), "two");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rt_.block_on(next_text(s)), "error: reset by the peer");
}

TEST_F(FrameStreamTest, PeerClosingInsideAFrameIsAnError) {
  const struct {
    const char* what;
    Bytes wire;
  } cases[] = {
      {"partial header", {0x01}},
      {"header only", {0x10}},
      {"partial payload", {0x10, 'a', 'b'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FrameStream s = connect();
    Bytes wire = wire_frame("whole");
    wire.insert(wire.end(), c.wire.begin(), c.wire.end());
    write_all(peer_, wire);
    close_peer();
    EXPECT_EQ(rt_.block_on(next_text(s)), "whole");
    const auto inside = rt_.block_on(s.next());
    ASSERT_FALSE(inside.ok());
    EXPECT_EQ(inside.error().message, "bytes remaining on stream");
    EXPECT_EQ(inside.error().code, ErrorCode::kDataLoss);
    for (int i = 0; i < 2; ++i) {
      const auto after = rt_.block_on(s.next());
      ASSERT_FALSE(after.ok());
      EXPECT_EQ(after.error().message, "reset by the peer");
      EXPECT_EQ(after.error().code, ErrorCode::kUnavailable);
    }
  }
}

TEST_F(FrameStreamTest, ReadErrorIsReportedOnceThenTheStreamHasEnded) {
  FrameStream s = connect();
  // A peer that closes with our bytes unread resets the connection.
  ASSERT_TRUE(rt_.block_on(s.send(as_bytes("unread"))).ok());
  close_peer();
  EXPECT_EQ(rt_.block_on(next_text(s)), "error: " + os_error_text(ECONNRESET));
  EXPECT_EQ(rt_.block_on(next_text(s)), "error: reset by the peer");
}

TEST_F(FrameStreamTest, TimeOutOnASilentPeerLeavesTheStreamUsable) {
  FrameStream s = connect();
  EXPECT_EQ(rt_.block_on(next_text(s, Deadline::after_ms(50))), "error: deadline has elapsed");
  write_all(peer_, wire_frame("late"));
  EXPECT_EQ(rt_.block_on(next_text(s)), "late");
}

TEST_F(FrameStreamTest, TimeOutKeepsEveryByteAlreadyRead) {
  FrameStream s = connect();
  const std::string payload(1000, 'p');
  const Bytes wire = wire_frame(payload);
  const size_t half = wire.size() / 2;
  write_all(peer_, {wire.data(), half});
  EXPECT_EQ(rt_.block_on(next_text(s, Deadline::after_ms(50))), "error: deadline has elapsed");
  // The header has been taken and the payload bytes wait in the buffer.
  EXPECT_EQ(s.codec().state(), (BytesCodec::DecodeState{BytesCodec::DecodeState::Payload, 1000}));
  EXPECT_EQ(s.buffered(), half - 2);
  write_all(peer_, {wire.data() + half, wire.size() - half});
  EXPECT_EQ(rt_.block_on(next_text(s, Deadline::after_ms(1000))), payload);
}

TEST_F(FrameStreamTest, TimeOutWhileAFrameTricklesIn) {
  // The peer sends a frame in three parts, the last after the deadline.
  FrameStream s = connect();
  const std::string payload(300, 'q');
  const Bytes wire = wire_frame(payload);
  int fd = peer_;
  spawn(rt_.executor(), [](int fd, Bytes wire) -> asio::awaitable<void> {
    write_all(fd, {wire.data(), 1});
    co_await sleep_ms(5);
    write_all(fd, {wire.data() + 1, 100});
    co_await sleep_ms(150);
    write_all(fd, {wire.data() + 101, wire.size() - 101});
  }(fd, wire));
  EXPECT_EQ(rt_.block_on(next_text(s, Deadline::after_ms(60))), "error: deadline has elapsed");
  EXPECT_EQ(rt_.block_on(next_text(s)), payload);
}

// A frame of many megabytes: the read buffer grows only as its bytes come,
// never past the announced length, and what it grew to is given back once
// the frame has been read.
TEST_F(FrameStreamTest, ALargeFrameIsHeldInNoMoreRoomThanItsBytesNeed) {
  FrameStream s = connect();
  constexpr size_t kFrame = FrameStream::kMaxFrame;
  constexpr size_t kChunk = size_t{1} << 20;
  const size_t base = FrameStream::kBufferCapacity;
  std::thread peer([fd = peer_] {
    wyt_common::ByteBuffer header(4);
    ASSERT_TRUE(BytesCodec::encode_header(kFrame, header).ok());
    write_all(fd, header.view());
    const Bytes chunk(kChunk, 'x');
    for (size_t sent = 0; sent < kFrame; sent += kChunk) write_all(fd, chunk);
    write_all(fd, wire_frame("after"));
  });
  size_t peak = 0;
  size_t frame_size = 0;
  bool whole = true;
  for (;;) {
    auto frame = rt_.block_on(s.next(Deadline::after_ms(20)));
    peak = std::max(peak, s.read_capacity());
    if (frame) {
      frame_size = frame->size();
      for (uint8_t b : *frame) whole = whole && b == 'x';
      break;
    }
    ASSERT_EQ(frame.error().message, "deadline has elapsed");
    // Room beyond the bytes that came is a small share of them at most.
    const size_t held = s.buffered();
    EXPECT_LE(s.read_capacity(), std::max(base, held + held / 4 + BytesCodec::kMaxReadAhead * 2))
        << "with " << held << " bytes held";
  }
  EXPECT_EQ(frame_size, kFrame);
  EXPECT_TRUE(whole);
  EXPECT_LE(peak, kFrame + base);
  // Given back before the next read, the room goes and the bytes that came
  // after the frame stay.
  const size_t after = s.buffered();
  s.release_frame();
  EXPECT_LE(s.read_capacity(), std::max(base, after));
  EXPECT_EQ(s.buffered(), after);
  EXPECT_EQ(rt_.block_on(next_text(s, Deadline::after_ms(5000))), "after");
  EXPECT_LE(s.read_capacity(), base);
  peer.join();
}

// An announcement alone costs no more than the read-ahead; one above the
// longest frame is refused as soon as its header has come, while its payload
// is still on the way, and the stream has ended.
TEST_F(FrameStreamTest, AnAnnouncementCostsTheReadAheadAtMostAndAnOverlongOneIsRefused) {
  {
    FrameStream s = connect();
    wyt_common::ByteBuffer announce(16);
    ASSERT_TRUE(BytesCodec::encode_header(FrameStream::kMaxFrame, announce).ok());
    announce.append(Bytes(10, 1));
    write_all(peer_, announce.view());
    EXPECT_EQ(rt_.block_on(next_text(s, Deadline::after_ms(50))), "error: deadline has elapsed");
    ASSERT_EQ(s.buffered(), 10u);
    EXPECT_LE(s.read_capacity(), FrameStream::kBufferCapacity + BytesCodec::kMaxReadAhead);
    EXPECT_EQ(s.refused_length(), std::nullopt);
    close_peer();
  }
  for (const uint64_t announced : {FrameStream::kMaxFrame + 1, BytesCodec::kMaxPayload}) {
    SCOPED_TRACE(announced);
    FrameStream s = connect();
    wyt_common::ByteBuffer announce(16);
    ASSERT_TRUE(BytesCodec::encode_header(announced, announce).ok());
    announce.append(Bytes(10, 1));
    write_all(peer_, announce.view());
    EXPECT_EQ(rt_.block_on(next_text(s, Deadline::after_ms(30000))),
              "error: frame of " + std::to_string(announced) +
                  " bytes announced, above the limit of 16777216 bytes");
    EXPECT_EQ(s.refused_length(), announced);
    EXPECT_LE(s.read_capacity(), FrameStream::kBufferCapacity);
    write_all(peer_, wire_frame("after"));
    EXPECT_EQ(rt_.block_on(next_text(s, Deadline::after_ms(1000))), "error: reset by the peer");
    close_peer();
  }
}

TEST_F(FrameStreamTest, ConnectFailsAtOnceWhenNothingCanBeReached) {
  const std::string too_long = dir_.dir() + "/" + std::string(120, 'x');
  const struct {
    std::string path;
    std::string error;
    ErrorCode code;
  } cases[] = {
      {dir_.dir() + "/absent", os_error_text(ENOENT), ErrorCode::kNotFound},
      // a directory, not a socket
      {dir_.dir(), os_error_text(ECONNREFUSED), ErrorCode::kUnavailable},
      {too_long, "path must be shorter than SUN_LEN", ErrorCode::kInvalidArgument},
      {std::string("a\0b", 3), "paths must not contain interior null bytes",
       ErrorCode::kInvalidArgument},
  };
  for (const auto& c : cases) {
    // A failure that waited for the deadline would show as its text instead.
    auto r = rt_.block_on(FrameStream::connect(c.path, Deadline::after_ms(60000)));
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error().message, c.error) << c.path;
    EXPECT_EQ(r.error().code, c.code) << c.path;
  }
  dir_.stop_listening();
  auto refused = rt_.block_on(FrameStream::connect(dir_.path(), Deadline::after_ms(60000)));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, os_error_text(ECONNREFUSED));
}

TEST_F(FrameStreamTest, SocketIsCloseOnExecAndNonBlocking) {
  FrameStream s = connect();
  EXPECT_TRUE(::fcntl(s.native_handle(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(s.native_handle(), F_GETFL) & O_NONBLOCK);
}

TEST_F(FrameStreamTest, SendToAGonePeerFailsWithTheSystemError) {
  for (SendPath path : kSendPaths) {
    SCOPED_TRACE(name_of(path));
    FrameStream s = connect();
    close_peer();
    auto r = rt_.block_on(send_via(s, path, as_bytes("hello")));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, os_error_text(EPIPE));
  }
}

TEST_F(FrameStreamTest, AnAbandonedSendGoesOutWholeBeforeTheNextFrame) {
  for (SendPath path : kSendPaths) {
    SCOPED_TRACE(name_of(path));
    abandon_a_send_then_send_again(path);
    if (peer_ >= 0) close_peer();
  }
}

void FrameStreamTest::abandon_a_send_then_send_again(SendPath path) {
  FrameStream s = connect();
  const std::string big(4u << 20, 'b');
  // The peer reads nothing yet, so the big frame cannot all be written; the
  // send is abandoned by cancelling what waits on the socket.
  auto first = rt_.block_on(
      [](FrameStream& s, const std::string& big, SendPath path) -> asio::awaitable<Result<void>> {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
        t.async_wait([&s](boost::system::error_code ec) {
          if (!ec) s.socket().cancel();
        });
        co_return co_await send_via(s, path, as_bytes(big));
      }(s, big, path));
  ASSERT_FALSE(first.ok());

  // The peer now reads while the next frame is sent: it sees both frames whole.
  int fd = peer_;
  std::vector<std::string> seen;
  std::thread reader([fd, &seen] {
    wyt_common::ByteBuffer in(8192);
    BytesCodec codec;
    while (seen.size() < 2) {
      in.reserve_spare(65536);
      auto spare = in.spare();
      const ssize_t n = ::read(fd, spare.data(), spare.size());
      if (n <= 0) return;
      in.commit(static_cast<size_t>(n));
      while (auto f = codec.decode(in)) seen.emplace_back(f->begin(), f->end());
    }
  });
  auto second = rt_.block_on(send_via(s, path, as_bytes("small")));
  reader.join();
  EXPECT_TRUE(second.ok());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0] == big);
  EXPECT_EQ(seen[1], "small");
}

TEST_F(FrameStreamTest, PeerUidIsTheConnectingProcessUid) {
  FrameStream s = connect();
  EXPECT_EQ(peer_uid(s.native_handle()), std::optional<uint32_t>(::geteuid()));
  EXPECT_EQ(peer_uid(peer_), std::optional<uint32_t>(::geteuid()));
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  EXPECT_EQ(peer_uid(pipe_fds[0]), std::nullopt);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

}  // namespace
}  // namespace libtessarel::ipc
