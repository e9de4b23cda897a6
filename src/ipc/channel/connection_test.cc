/*
 * Exercises IpcConnection over real Unix sockets, with the far end mostly held as a bare
 * descriptor. The fixture connects and accepts; a test then writes raw bytes, whole frames or
 * pieces, and runs the reading coroutine to its end with block_on. Many results are reduced to a
 * message's name, "none" or an error text, which the cases compare. The remaining tests connect by
 * path and by postfix, the latter under a private /tmp so that the configured socket path can be
 * used freely.
 */
#include "src/ipc/channel/connection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>

#include "libs/wyt_common/src/base/io_error.h"
#include "libs/wyt_common/src/config/config.h"
#include "src/ipc/channel/testing/private_tmp.h"
#include "src/ipc/channel/testing/socket_dir.h"

namespace libtessarel::ipc {
namespace {

using testing::read_exactly;
using testing::SocketDir;
using testing::write_all;
using wyt_common::Bytes;
using wyt_common::runtime::Runtime;

std::string_view name_of(const Data& d) {
  return std::visit(
      [](const auto& v) -> std::string_view { return std::decay_t<decltype(v)>::kName; }, d);
}

Bytes frame_of(std::string_view payload) {
  // Framed by the library's codec, so the cases need no headers written by hand. The bytes are
  // copied out because the buffer ends with the call.
  wyt_common::ByteBuffer out(16);
  wyt_common::BytesCodec codec;
  EXPECT_TRUE(codec.encode(wyt_common::as_bytes(payload), out).ok());
  return Bytes(out.data(), out.data() + out.size());
}

// One outcome as text: the message's name, "none", or "error: " and its text.
asio::awaitable<std::string> outcome(IpcConnection& c, std::optional<uint64_t> timeout_ms = {}) {
  // GCC 12 miscompiles co_await inside a conditional expression.
  IpcConnection::Next next = wyt_common::Err("unset");
  if (timeout_ms) {
    next = co_await c.next_timeout(*timeout_ms);
  } else {
    next = co_await c.next();
  }
  // The order matters: a failed result holds no optional to look into, and an empty optional holds
  // no message to name.
  if (!next) co_return "error: " + next.error().message;
  if (!next->has_value()) co_return "none";
  co_return std::string(name_of(**next));
}

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The connect finishes before anything accepts, because the kernel queues the connection on
    // the listening socket. The check of the server's account passes, as both ends run under this
    // process's uid.
    auto c = rt_.block_on(IpcConnection::connect_with_timeout(dir_.path(), 1000));
    ASSERT_TRUE(c.ok()) << c.error().message;
    conn_.emplace(std::move(*c));
    peer_ = dir_.accept();
    ASSERT_GE(peer_, 0);
  }
  void TearDown() override {
    // A peer_ of -1 means that the test has closed the descriptor or handed it on; closing the old
    // number again could hit an unrelated file.
    if (peer_ >= 0) ::close(peer_);
  }
  std::string next(std::optional<uint64_t> timeout_ms = {}) {
    return rt_.block_on(outcome(*conn_, timeout_ms));
  }

  SocketDir dir_;
  Runtime rt_;
  // Declared after rt_ so that it is destroyed first, while the runtime that drives it still
  // exists.
  std::optional<IpcConnection> conn_;
  int peer_ = -1;
};

TEST_F(ConnectionTest, EachFrameIsOneMessageOrNone) {
  // Blanks may follow the value but nothing else may, and an empty payload is a frame without a
  // message, not the end of the stream. Object keys may come in either order.
  const struct {
    std::string payload;
    std::string outcome;
  } cases[] = {
      {"{\"t\":\"Close\"}", "Close"},
      {"{\"t\":\"Close\"}  \n", "Close"},
      {"{\"t\":\"Close\"}x", "none"},
      {"", "none"},
      {"\xFF\xFE", "none"},
      {"{\"t\":\"Clo\xC3\"}", "none"},  // cut inside a character
      {"{\"t\":\"Nope\"}", "none"},
      {"[\"Close\",null]", "Close"},
      {"{\"t\":\"SyncConfig\"}", "SyncConfig"},
      {"{\"c\":null,\"t\":\"SyncConfig\"}", "SyncConfig"},
  };
  for (const auto& c : cases) write_all(peer_, frame_of(c.payload));
  // Every rejected frame is consumed and the connection reads on.
  for (const auto& c : cases) EXPECT_EQ(next(), c.outcome) << c.payload;
}

// The steps of next() one at a time: the frame as it came, its tag, and what
// reading it gives, with the count of record fields that took their default.
TEST_F(ConnectionTest, AHeldFrameIsPeekedThenRead) {
  // Tag and reading can disagree: with a stray x after the object, Close is still found, as
  // peeking stops at the tag, while reading the whole text fails. An invalid byte in front defeats
  // both, because the UTF-8 check covers the entire frame.
  const struct {
    std::string payload;
    std::optional<size_t> tag;
    std::string read;  // the message's name or "none"
    size_t defaulted;
  } cases[] = {
      {"{\"t\":\"Close\"}", Data(data::Close{}).index(), "Close", 0},
      {"\xFF{\"t\":\"Close\"}", std::nullopt, "none", 0},
      {"{\"t\":\"Close\"}x", Data(data::Close{}).index(), "none", 0},
      {"{\"t\":\"Nope\"}", std::nullopt, "none", 0},
      {"{\"c\":null,\"t\":\"SyncConfig\"}", Data(data::SyncConfig{}).index(), "SyncConfig", 0},
      {R"({"t":"SyncConfig","c":[{"id":5,"enc_id":"e"},{"nat_type":"1","serial":-5}]})",
       Data(data::SyncConfig{}).index(), "SyncConfig", 2},
  };
  for (const auto& c : cases) write_all(peer_, frame_of(c.payload));
  for (const auto& c : cases) {
    ASSERT_TRUE(rt_.block_on(conn_->next_frame()).ok()) << c.payload;
    EXPECT_EQ(conn_->frame_text(), c.payload);
    EXPECT_EQ(conn_->peek_tag(), c.tag) << c.payload;
    IpcConnection::Read read = conn_->read_frame();
    EXPECT_FALSE(read.out_of_memory) << c.payload;
    EXPECT_EQ(read.message ? std::string(name_of(*read.message)) : "none", c.read) << c.payload;
    EXPECT_EQ(read.stats.defaulted_fields, c.defaulted) << c.payload;
    EXPECT_EQ(conn_->frame_text(), "") << c.payload;
  }
  // The next frame after the held ones is read by next() as ever.
  write_all(peer_, frame_of("{\"t\":\"Close\"}"));
  EXPECT_EQ(next(), "Close");
}

TEST_F(ConnectionTest, SendWritesTheTextAsOneFrame) {
  ASSERT_TRUE(rt_.block_on(conn_->send(data::SocksWs{})).ok());
  const std::string text = "{\"t\":\"SocksWs\",\"c\":null}";
  const Bytes wire = read_exactly(peer_, text.size() + 1);
  EXPECT_EQ(wire, frame_of(text));
  // Pins the header by value, independently of the codec in frame_of(): the text is 24 bytes long,
  // and 24 shifted left by two bits is 96, or 0x60.
  EXPECT_EQ(wire[0], 0x60);
}

TEST_F(ConnectionTest, EndOfStreamIsReportedOnEveryLaterCall) {
  write_all(peer_, frame_of("{\"t\":\"Close\"}"));
  ::close(peer_);
  peer_ = -1;
  EXPECT_EQ(next(), "Close");
  EXPECT_EQ(next(), "error: reset by the peer");
  EXPECT_EQ(next(), "error: reset by the peer");
}

TEST_F(ConnectionTest, PeerClosingInsideAFrame) {
  const Bytes wire = frame_of("{\"t\":\"Close\"}");
  // Five of the frame's 14 bytes, which are one of header and 13 of text. The cut is reported
  // once; later calls see an ended stream.
  write_all(peer_, {wire.data(), 5});
  ::close(peer_);
  peer_ = -1;
  EXPECT_EQ(next(), "error: bytes remaining on stream");
  EXPECT_EQ(next(), "error: reset by the peer");
}

TEST_F(ConnectionTest, TimeOutThenTheSameFrameContinues) {
  EXPECT_EQ(next(50), "error: deadline has elapsed");
  const Bytes wire = frame_of("{\"t\":\"Close\"}");
  // Six of the 14 bytes arrive. The time-out must not drop them, or the eight sent next would be
  // taken for the start of a new frame.
  write_all(peer_, {wire.data(), 6});
  EXPECT_EQ(next(50), "error: deadline has elapsed");
  write_all(peer_, {wire.data() + 6, wire.size() - 6});
  EXPECT_EQ(next(), "Close");
  // A message already waiting comes back well inside the time-out.
  write_all(peer_, wire);
  EXPECT_EQ(next(1000), "Close");
}

TEST_F(ConnectionTest, ServerEndIsBuiltOverAnAcceptedSocket) {
  UnixSocket socket(rt_.executor());
  // The socket now owns the descriptor, so peer_ is cleared to keep TearDown() from closing it
  // too.
  socket.assign(asio::local::stream_protocol(), peer_);
  peer_ = -1;
  IpcConnection server(std::move(socket));
  wyt_common::config::Config config;
  config.password = "00secret";
  wyt_common::config::Config2 config2;
  config2.options["allow-websocket"] = "Y";
  data::SyncConfig sync;
  sync.value.emplace(config, config2);
  const Data sent = sync;
  // Nothing reads during this call, so the message has to fit into the socket's buffer.
  ASSERT_TRUE(rt_.block_on(conn_->send(sent)).ok());
  auto got = rt_.block_on(server.next());
  ASSERT_TRUE(got.ok()) << got.error().message;
  ASSERT_TRUE(got->has_value());
  EXPECT_TRUE(**got == sent);
  ASSERT_TRUE(rt_.block_on(server.send(data::SyncConfig{})).ok());
  EXPECT_EQ(next(), "SyncConfig");
  EXPECT_EQ(server.peer_uid(), std::optional<uint32_t>(::geteuid()));
}

TEST(ConnectionConnectTest, MissingSocketFailsAtOnce) {
  SocketDir dir;
  Runtime rt;
  // The long time-out tells the failures apart: the system's error must come back, not the
  // deadline's.
  auto c = rt.block_on(connect_with_timeout(dir.dir() + "/ipc_none", 60000));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message, wyt_common::os_error_text(ENOENT));
}

// In a private mount namespace with a /tmp of its own: a channel is found by
// its postfix at the configuration's socket path, and a postfix with no socket
// there fails at once with the I/O error. Returns 0, or 1 with a reason on
// standard error.
int connect_by_postfix() {
  // Failures are printed and returned, not asserted, because the caller gets just an exit status.
  auto fail = [](const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  };
  const std::string postfix = "_connect_test";
  const std::string path = wyt_common::config::ipc_socket_path(postfix);
  if (path.empty()) return fail("no socket path");
  Runtime rt;
  auto missing = rt.block_on(ipc_connect(postfix, 60000));
  if (missing.ok()) return fail("connected with no socket there");
  if (missing.error().message != wyt_common::os_error_text(ENOENT))
    return fail("missing socket: " + missing.error().message);

  // bind() creates the socket file but not the directories above it.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 4) != 0)
    return fail("cannot listen at " + path);
  auto conn = rt.block_on(ipc_connect(postfix, 60000));
  if (!conn) return fail("connect: " + conn.error().message);
  const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (peer < 0) return fail("nothing to accept");
  write_all(peer, frame_of("{\"t\":\"Close\"}"));
  const std::string got = rt.block_on(outcome(*conn));
  ::close(peer);
  ::close(listener);
  return got == "Close" ? 0 : fail("read " + got);
}

TEST(ConnectionConnectTest, AChannelIsFoundByItsPostfix) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  // kNoPrivateTmp is told apart from the function's own 0 and 1, so a system that refuses the
  // namespace skips the test instead of failing it.
  const int status = testing::exit_status_in_private_tmp(connect_by_postfix);
  if (status == testing::kNoPrivateTmp) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace libtessarel::ipc
