// Asks the user's main IPC channel which proxy and which "allow-websocket"
// value are in force there, adopts both into this process's configuration and
// returns them. When the channel is missing, silent (1000 ms to connect, 1000
// ms for the answer), served from another account, or answers anything else,
// this process's own values are returned and nothing is stored. Never fails,
// never logs.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "libs/wyt_common/src/base/asio.h"
#include "libs/wyt_common/src/config/records.h"

namespace libtessarel::ipc {

using SocksWsSettings = std::pair<std::optional<wyt_common::config::Socks5Server>, std::string>;

inline constexpr uint64_t kProxyQueryTimeoutMs = 1000;

asio::awaitable<SocksWsSettings> fetch_socks_ws();

// The same query to the channel whose socket is at `socket_path`.
asio::awaitable<SocksWsSettings> fetch_socks_ws_at(std::string socket_path);

}  // namespace libtessarel::ipc
