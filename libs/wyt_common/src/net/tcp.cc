#include "libs/wyt_common/src/net/tcp.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "libs/wyt_common/src/base/asio_fd.h"
#include "libs/wyt_common/src/base/errno_text.h"
#include "libs/wyt_common/src/base/os.h"

namespace wyt_common::tcp {

Result<asio::ip::tcp::socket> new_socket(const asio::any_io_executor& ex,
                                         const asio::ip::tcp::endpoint& local) {
  const int family = local.protocol().family();
  // Close-on-exec and non-blocking from the start, so no child can inherit the
  // socket between its creation and the flag being set.
  auto opened = os::open_socket(family, SOCK_STREAM, IPPROTO_TCP);
  if (!opened) return opened.error();
  UniqueFd fd = std::move(*opened);
  const int one = 1;
  // The reuse options are wanted, not needed: a connection that cannot have
  // them still works.
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), local.data(), static_cast<socklen_t>(local.size())) != 0)
    return os_error(errno);
  asio::ip::tcp::socket socket(ex);
  if (auto held = hand_to_asio(socket, local.protocol(), std::move(fd)); !held) return held.error();
  return socket;
}

}  // namespace wyt_common::tcp
