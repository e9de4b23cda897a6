// The proxy and WebSocket settings of the user's main IPC channel, adopted
// into this process's configuration before it opens network connections.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "libs/wyt_common/src/asio.h"
#include "libs/wyt_common/src/config_records.h"

namespace libtessarel::ipc {

// (proxy in force or none, value of "allow-websocket").
using SocksWsSettings = std::pair<std::optional<wyt_common::config::Socks5Server>, std::string>;

// Time allowed for the connect and, separately, for the answer.
inline constexpr uint64_t kSocksWsTimeoutMs = 1000;

// Asks the main channel (empty postfix) for its settings; when it answers,
// stores both locally and returns them as answered. Otherwise returns the
// local values and stores nothing. Never fails and never logs.
asio::awaitable<SocksWsSettings> fetch_socks_ws();
// The same with the main channel's socket at `socket_path`.
asio::awaitable<SocksWsSettings> fetch_socks_ws_at(std::string socket_path);

}  // namespace libtessarel::ipc
