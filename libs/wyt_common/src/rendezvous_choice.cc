/*
 * Keeps the process-wide rendezvous server choices and measured latencies, and has the helpers
 * that split a server list, add a default port and pick the fastest server.
 */
#include "libs/wyt_common/src/rendezvous_choice.h"

#include <limits>

#include "build_settings.h"

namespace wyt_common::config {

const std::string_view DEFAULT_RENDEZVOUS_SERVER = build_settings::kDefaultRendezvousServer;

// Allocated once and not destroyed, so the reference stays usable while other statics are torn
// down at exit.
RwLocked<std::string>& RENDEZVOUS_SERVER_OVERRIDE() {
  static RwLocked<std::string>& v = *new RwLocked<std::string>();
  return v;
}

RwLocked<std::string>& RENDEZVOUS_SERVER_FALLBACK() {
  static RwLocked<std::string>& v = *new RwLocked<std::string>();
  return v;
}

ServerLatencies& SERVER_LATENCIES() {
  static ServerLatencies& v = *new ServerLatencies();
  return v;
}

// A colon anywhere counts as a port already given, and the text is then returned unchanged.
std::string with_default_rendezvous_port(std::string server) {
  if (server.find(':') == std::string::npos) {
    server += ':';
    server += std::to_string(kRendezvousPort);
  }
  return server;
}

std::vector<std::string> split_rendezvous_servers(std::string_view list) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t comma = list.find(',', start);
    const std::string_view piece =
        list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // Requiring a dot also drops empty pieces: "a.b,,local,c.d" gives "a.b" and "c.d".
    if (piece.find('.') != std::string_view::npos) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::string best_rendezvous_server(const std::map<std::string, int64_t>& latencies) {
  int64_t best = std::numeric_limits<int64_t>::max();
  const std::string* server = nullptr;
  for (const auto& [s, latency] : latencies) {
    // Zero and negative latencies are passed over. With a=0, b=30 and c=30 the answer is b, since
    // a tie keeps the earlier key; with no positive latency it is empty.
    if (latency > 0 && latency < best) {
      best = latency;
      server = &s;
    }
  }
  return server ? *server : std::string();
}

void clear_server_latencies() {
  auto& table = SERVER_LATENCIES();
  std::lock_guard lock(table.mutex);
  table.latencies = {};
}

}  // namespace wyt_common::config
