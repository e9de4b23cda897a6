/*
 * Makes one request and answer exchange with the main channel and lets the outcome choose between
 * two sources of settings. ask folds every kind of failure into an empty result, so
 * fetch_socks_ws_at has a single fallback test and touches the configuration only after a complete
 * answer.
 */
#include "src/ipc/socks_ws.h"

#include "libs/wyt_common/src/config.h"
#include "libs/wyt_common/src/config_options.h"
#include "libs/wyt_common/src/proxy_settings.h"
#include "src/ipc/connection.h"
#include "src/ipc/data.h"

namespace libtessarel::ipc {
namespace {

namespace cfg = wyt_common::config;

SocksWsSettings local_settings() {
  auto socks = cfg::get_socks();
  return {std::move(socks), cfg::get_option("allow-websocket")};
}

// The answer, or nothing for any failure; the connection is released before
// this returns.
asio::awaitable<std::optional<SocksWsSettings>> ask(std::string socket_path) {
  auto conn = co_await connect_with_timeout(std::move(socket_path), kSocksWsTimeoutMs);
  if (!conn) co_return std::nullopt;
  static const Data& kRequest = *new Data(data::SocksWs{});
  auto sent = co_await conn->send(kRequest);
  if (!sent) co_return std::nullopt;
  auto next = co_await conn->next_timeout(kSocksWsTimeoutMs);
  if (!next || !next->has_value()) co_return std::nullopt;
  auto* answer = std::get_if<data::SocksWs>(&**next);
  // The request is itself a SocksWs without a value, so a reply of that same shape carries no
  // settings.
  if (!answer || !answer->value) co_return std::nullopt;
  co_return std::move(*answer->value);
}

}  // namespace

asio::awaitable<SocksWsSettings> fetch_socks_ws_at(std::string socket_path) {
  auto answer = co_await ask(std::move(socket_path));
  if (!answer) co_return local_settings();
  cfg::set_socks(answer->first);
  cfg::set_option("allow-websocket", answer->second);
  // Moving comes last because both setters above still read from the answer.
  co_return std::move(*answer);
}

asio::awaitable<SocksWsSettings> fetch_socks_ws() {
  co_return co_await fetch_socks_ws_at(cfg::ipc_socket_path(""));
}

}  // namespace libtessarel::ipc
