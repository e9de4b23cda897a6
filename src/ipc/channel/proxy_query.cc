#include "src/ipc/channel/proxy_query.h"

#include "libs/wyt_common/src/config/config.h"
#include "libs/wyt_common/src/config/config_options.h"
#include "libs/wyt_common/src/config/proxy_settings.h"
#include "src/ipc/channel/connection.h"

namespace libtessarel::ipc {
namespace {

namespace config = wyt_common::config;

SocksWsSettings local_settings() {
  return {config::get_socks(), config::get_option("allow-websocket")};
}

// The query's answer, or nothing for every outcome that leaves the local
// settings in force.
asio::awaitable<std::optional<SocksWsSettings>> ask(std::string socket_path) {
  // What this answer says becomes the service's own proxy: the connect
  // refuses a server of another account before anything is sent.
  auto conn = co_await connect_with_timeout(std::move(socket_path), kProxyQueryTimeoutMs);
  if (!conn) co_return std::nullopt;
  auto sent = co_await conn->send(Data{data::SocksWs{}});
  if (!sent) co_return std::nullopt;
  auto next = co_await conn->next_timeout(kProxyQueryTimeoutMs);
  if (!next || !next->has_value()) co_return std::nullopt;
  auto* answer = std::get_if<data::SocksWs>(&**next);
  if (answer == nullptr || !answer->value.has_value()) co_return std::nullopt;
  co_return *answer->value;
}

}  // namespace

asio::awaitable<SocksWsSettings> fetch_socks_ws() {
  co_return co_await fetch_socks_ws_at(config::ipc_socket_path(""));
}

asio::awaitable<SocksWsSettings> fetch_socks_ws_at(std::string socket_path) {
  auto answer = co_await ask(std::move(socket_path));
  if (!answer) co_return local_settings();
  config::set_socks(answer->first);
  config::set_option("allow-websocket", answer->second);
  co_return std::move(*answer);
}

}  // namespace libtessarel::ipc
