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

// The query's answer on `conn`, or nothing for every outcome that leaves the
// local settings in force. What this answer says becomes the service's own
// proxy: the connect refused a server of another account before anything was
// sent.
asio::awaitable<std::optional<SocksWsSettings>> ask(Result<IpcConnection> conn) {
  if (!conn) co_return std::nullopt;
  auto sent = co_await conn->send(Data{data::SocksWs{}});
  if (!sent) co_return std::nullopt;
  auto next = co_await conn->next_timeout(kProxyQueryTimeoutMs);
  if (!next || !next->has_value()) co_return std::nullopt;
  auto* answer = std::get_if<data::SocksWs>(&**next);
  if (answer == nullptr || !answer->value.has_value()) co_return std::nullopt;
  co_return *answer->value;
}

SocksWsSettings adopt(std::optional<SocksWsSettings> answer) {
  if (!answer) return local_settings();
  config::set_socks(answer->first);
  config::set_option("allow-websocket", answer->second);
  return std::move(*answer);
}

}  // namespace

asio::awaitable<SocksWsSettings> fetch_socks_ws() {
  auto conn = co_await ipc_connect("", kProxyQueryTimeoutMs);
  co_return adopt(co_await ask(std::move(conn)));
}

asio::awaitable<SocksWsSettings> fetch_socks_ws_at(std::string socket_path) {
  auto conn = co_await connect_with_timeout(std::move(socket_path), kProxyQueryTimeoutMs);
  co_return adopt(co_await ask(std::move(conn)));
}

}  // namespace libtessarel::ipc
