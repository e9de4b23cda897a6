/*
 * Checks the outbound socket maker against the real kernel: each test asks new_socket for a socket
 * bound to a local endpoint, then inspects the descriptor or the addresses the system reports. The
 * tests look at the flags set at creation, at sharing one port, at connecting from the bound
 * address and at the failure path. Loopback addresses with port 0 let the kernel pick a free port,
 * so the tests do not depend on a fixed one.
 */
#include "libs/wyt_common/src/net/tcp.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "libs/wyt_common/src/base/io_error.h"

namespace wyt_common::tcp {
namespace {

using asio::ip::tcp;

// The directory stream's own descriptor is counted too. It is there in each count, so comparing
// two results still shows a leak.
size_t open_fd_count() {
  size_t n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

// The result stays 0 when getsockopt fails, so a check for 1 fails as well.
int option(int fd, int name) {
  int v = 0;
  socklen_t len = sizeof v;
  ::getsockopt(fd, SOL_SOCKET, name, &v, &len);
  return v;
}

TEST(NewSocketTest, BoundWithItsOptionsAndNotConnected) {
  asio::io_context ctx;
  auto s = new_socket(ctx.get_executor(), tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  ASSERT_TRUE(s.ok()) << s.error().message;
  const int fd = s->native_handle();
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
  EXPECT_EQ(option(fd, SO_REUSEPORT), 1);
  EXPECT_EQ(option(fd, SO_REUSEADDR), 1);
  EXPECT_EQ(option(fd, SO_TYPE), SOCK_STREAM);
  boost::system::error_code ec;
  const auto local = s->local_endpoint(ec);
  EXPECT_FALSE(ec);
  EXPECT_EQ(local.address().to_string(), "127.0.0.1");
  EXPECT_NE(local.port(), 0);
  s->remote_endpoint(ec);
  EXPECT_EQ(ec, asio::error::not_connected);
}

TEST(NewSocketTest, TwoSocketsShareOneLocalAddressAndPort) {
  asio::io_context ctx;
  auto first =
      new_socket(ctx.get_executor(), tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  ASSERT_TRUE(first.ok()) << first.error().message;
  // Holds the port the kernel chose, not 0. Binding to it again relies on the reuse options that
  // both sockets carry.
  const auto at = first->local_endpoint();
  auto second = new_socket(ctx.get_executor(), at);
  ASSERT_TRUE(second.ok()) << second.error().message;
  EXPECT_EQ(second->local_endpoint(), at);
}

TEST(NewSocketTest, ConnectsFromTheBoundAddress) {
  asio::io_context ctx;
  tcp::acceptor acceptor(ctx, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  auto s = new_socket(ctx.get_executor(), tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  ASSERT_TRUE(s.ok());
  const auto from = s->local_endpoint();
  boost::system::error_code ec;
  s->async_connect(acceptor.local_endpoint(), [&ec](boost::system::error_code e) { ec = e; });
  tcp::socket server(ctx);
  acceptor.async_accept(server, [](boost::system::error_code) {});
  // Drives both the connect and the accept on this thread and returns once their handlers have
  // run.
  ctx.run();
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(server.remote_endpoint(), from);
}

TEST(NewSocketTest, FailedBindLeavesNoSocketOpen) {
  asio::io_context ctx;
  const size_t before = open_fd_count();
  // An address of the documentation range is on no interface of any machine.
  auto s =
      new_socket(ctx.get_executor(), tcp::endpoint(asio::ip::make_address_v4("192.0.2.1"), 4242));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, os_error_text(EADDRNOTAVAIL));
  // The bind fails before any asio socket is built, so closing the descriptor is left to UniqueFd
  // alone.
  EXPECT_EQ(open_fd_count(), before);
}

TEST(NewSocketTest, Ipv6KeepsItsScope) {
  asio::io_context ctx;
  auto s = new_socket(ctx.get_executor(), tcp::endpoint(asio::ip::make_address_v6("::1"), 0));
  if (!s.ok()) GTEST_SKIP() << "no IPv6 loopback here: " << s.error().message;
  EXPECT_TRUE(s->local_endpoint().address().is_v6());
  EXPECT_TRUE(::fcntl(s->native_handle(), F_GETFD) & FD_CLOEXEC);
}

}  // namespace
}  // namespace wyt_common::tcp
