/*
 * Chooses the rendezvous server to contact and remembers what the choice rests on. Measured
 * latencies collect in a table kept only in memory; update_server_latency derives the fastest
 * server from it and stores that in Config2, where get_rendezvous_server finds it if no override,
 * custom option or fallback is set. The latency table has its own mutex, which is never held while
 * CONFIG2 is being entered.
 */
#include "libs/wyt_common/src/config/rendezvous_choice.h"

#include <limits>
#include <mutex>

#include "build_settings.h"
#include "libs/wyt_common/src/base/no_destructor.h"
#include "libs/wyt_common/src/base/utf8.h"
#include "libs/wyt_common/src/config/config2.h"
#include "libs/wyt_common/src/config/config_options.h"
#include "libs/wyt_common/src/log/log.h"

namespace wyt_common::config {

const std::string_view DEFAULT_RENDEZVOUS_SERVER = build_settings::kDefaultRendezvousServer;

// The static is built on the first call, so code running during static initialisation elsewhere
// can already use it.
RwLocked<std::string>& RENDEZVOUS_SERVER_OVERRIDE() {
  static NoDestructor<RwLocked<std::string>> v;
  return *v;
}

RwLocked<std::string>& RENDEZVOUS_SERVER_FALLBACK() {
  static NoDestructor<RwLocked<std::string>> v;
  return *v;
}

ServerLatencies& SERVER_LATENCIES() {
  static NoDestructor<ServerLatencies> v;
  return *v;
}

std::string with_default_rendezvous_port(std::string server) {
  // Any colon counts as a port being given, so only a text without one is extended.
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
    const std::string_view piece = list.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // The dot test also drops empty pieces: "a.example,localhost,,b.example" gives a.example and
    // b.example. Spaces are not trimmed.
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
    // Zero and negative latencies never win. The strict comparison leaves a tie with the first key
    // in map order: a = 30, b = -1, c = 30 gives a.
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
  // Only the measurements go; the server already chosen in Config2 stays until a new measurement
  // picks another.
  table.latencies = {};
}

namespace {

constexpr const char* kTarget = "wyt_common::config";

// {"a": 300, "b": -1}. The servers come from outside: each is escaped as log
// records escape such text (backslashes doubled, controls and line separators
// written out), and its quotes get a backslash so an entry cannot close its
// own quotes.
std::string latency_table_text(const std::map<std::string, int64_t>& latencies) {
  std::string out = "{";
  bool first = true;
  for (const auto& [server, latency] : latencies) {
    if (!first) out += ", ";
    first = false;
    out += '"';
    for (const char c : escape_control_chars(server)) {
      // Quotes are handled after escape_control_chars, since that call doubles backslashes: done
      // earlier, the added backslash would be doubled and the quote would end the entry.
      if (c == '"') out += '\\';
      out += c;
    }
    out += "\": ";
    out += std::to_string(latency);
  }
  out += '}';
  return out;
}

}  // namespace

std::string get_rendezvous_server() {
  std::string server = RENDEZVOUS_SERVER_OVERRIDE().copy();
  if (server.empty()) server = get_option("custom-rendezvous-server");
  if (server.empty()) server = RENDEZVOUS_SERVER_FALLBACK().copy();
  if (server.empty()) server = CONFIG2().read([](const Config2& c) { return c.rendezvous_server; });
  // front() needs a non-empty list, which each return of get_rendezvous_servers provides. The port
  // is added only on the way out below; the list's own entries come without that step.
  if (server.empty()) server = get_rendezvous_servers().front();
  return with_default_rendezvous_port(std::move(server));
}

std::vector<std::string> get_rendezvous_servers() {
  if (auto s = RENDEZVOUS_SERVER_OVERRIDE().copy(); !s.empty()) return {s};
  if (auto s = get_option("custom-rendezvous-server"); !s.empty()) return {s};
  if (auto s = RENDEZVOUS_SERVER_FALLBACK().copy(); !s.empty()) return {s};
  const int32_t serial = CONFIG2().read([](const Config2& c) { return c.serial; });
  // The listed servers count only from serial 4 on, in line with get_serial, which reports
  // anything lower as 3. A list without a usable entry falls through to the built-in default.
  if (serial > 3) {
    auto servers = split_rendezvous_servers(get_option("rendezvous-servers"));
    if (!servers.empty()) return servers;
  }
  return {std::string(DEFAULT_RENDEZVOUS_SERVER)};
}

void update_server_latency(std::string server, int64_t latency) {
  auto& table = SERVER_LATENCIES();
  {
    std::lock_guard lock(table.mutex);
    table.latencies.insert_or_assign(std::move(server), latency);
  }
  std::string best;
  {
    std::lock_guard lock(table.mutex);
    best = best_rendezvous_server(table.latencies);
  }
  // No server has a positive latency yet, so the former choice is kept rather than overwritten
  // with an empty name.
  if (best.empty()) return;
  CONFIG2().write([&](Config2& config) {
    if (config.rendezvous_server == best) return;
    if (log::enabled(log::Level::Debug, kTarget)) {
      LOG_DEBUG(kTarget, "Update rendezvous_server in config to {}", escape_control_chars(best));
      std::string text;
      {
        // CONFIG2 is held here while the table's mutex is taken. The blocks above release that
        // mutex before entering CONFIG2; holding it across the write would reverse the order and
        // could deadlock two updating threads.
        std::lock_guard lock(table.mutex);
        text = latency_table_text(table.latencies);
      }
      LOG_DEBUG(kTarget, "{}", text);
    }
    // The move empties best, so the log line that prints it has to come first.
    config.rendezvous_server = std::move(best);
    store_config2(config);
  });
}

int32_t get_nat_type() {
  return CONFIG2().read([](const Config2& c) { return c.nat_type; });
}

void set_nat_type(int32_t nat_type) {
  CONFIG2().write([&](Config2& config) {
    if (config.nat_type == nat_type) return;
    config.nat_type = nat_type;
    store_config2(config);
  });
}

int32_t get_serial() {
  const int32_t serial = CONFIG2().read([](const Config2& c) { return c.serial; });
  // Readers see at least 3: stored 0 and 3 both give 3, while 4 gives 4. The stored number itself
  // is left alone.
  return serial < 4 ? 3 : serial;
}

void set_serial(int32_t serial) {
  CONFIG2().write([&](Config2& config) {
    // The raw stored number is compared, not get_serial's result, so setting 3 over a stored 0
    // still writes the file.
    if (config.serial == serial) return;
    config.serial = serial;
    store_config2(config);
  });
}

}  // namespace wyt_common::config
