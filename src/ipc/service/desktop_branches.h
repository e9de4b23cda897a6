// What the request handler does for the desktop side and for the control of
// the process: the switch-sides UUIDs, the control-permission and local-option
// answers, the two command-line flags, and the close sequence that ends the
// process (with key release, privacy switch and relaunch as the command line
// says).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/wyt_common/src/base/asio.h"

namespace libtessarel::ipc {

using Uuid = std::array<uint8_t, 16>;
using MonotonicTime = std::chrono::steady_clock::time_point;

// A random version-4 UUID.
Uuid new_v4_uuid();
// Hyphenated lower-case text: groups of 8, 4, 4, 4 and 12 hexadecimal digits.
std::string uuid_text(const Uuid& uuid);
// Reads the 32-digit, hyphenated, braced ("{...}") and URN ("urn:uuid:...")
// forms, hexadecimal digits in either case; nothing for anything else.
std::optional<Uuid> parse_uuid(std::string_view text);

// Identifier -> (when stored, UUID). Each map has its own mutex.
struct SwitchSidesUuids {
  std::mutex mu;
  std::map<std::string, std::pair<MonotonicTime, Uuid>> entries;  // guarded by mu
};
// The UUIDs issued by switch-sides requests.
SwitchSidesUuids& SWITCH_SIDES_REQUEST_UUIDS();
// The UUIDs that switch-sides checks consult (the desktop side fills it).
SwitchSidesUuids& SWITCH_SIDES_UUID_RECORDS();

// Stores `uuid` under `id` in SWITCH_SIDES_REQUEST_UUIDS, replacing an earlier one.
void insert_switch_sides_uuid(std::string id, const Uuid& uuid);

// Entries of SWITCH_SIDES_UUID_RECORDS this old (in whole seconds) are dropped.
inline constexpr int64_t kSwitchSidesUuidLifetimeSecs = 10;
// Drops the entries of SWITCH_SIDES_UUID_RECORDS that are 10 whole seconds old
// or more (one stamped after `now` stays), then: true and the entry removed when
// `id` maps to `uuid`; false otherwise (a different UUID stays in place).
bool take_switch_sides_uuid(const std::string& id, const Uuid& uuid,
                            MonotonicTime now = std::chrono::steady_clock::now());

// False when any control-permission record holds 1, else true when any holds
// 2, else nothing.
std::optional<bool> control_permissions_remote_modify();

// The local option `key`; "enable-ipv6-punch" and "enable-udp-punch" without a
// value anywhere read "N" unless the rendezvous server in force is under the
// product family's public server domain.
std::string local_option_with_punch_default(std::string_view key);

struct CommandLineFlags {
  bool is_server_process = false;       // first argument exactly "--server"
  bool has_no_option_argument = false;  // no first argument, or not an option
};
// The flags of an argument list (the arguments after the program path).
CommandLineFlags command_line_flags_of(const std::vector<std::string>& args);
// The flags of this process, computed once.
const CommandLineFlags& command_line_flags();
bool is_server_process();
bool has_no_option_argument();

// Waits `secs` seconds on the runtime's timer.
asio::awaitable<void> sleep_secs(float secs);

// Sends "terminate:" to the shared application object. A platform exception
// raised by it is a fatal error.
void terminate_application();

// Starts "open" "-n" "/Applications/" APP_NAME ".app" without waiting for it;
// false when it could not be started.
bool relaunch_application();

// The close request: logs "Receive close message", releases every held key,
// turns privacy mode off in a server process, relaunches the application when
// the process was started without an option argument, and ends the process with
// exit status -1. Never returns.
asio::awaitable<void> run_close_sequence(CommandLineFlags flags);

}  // namespace libtessarel::ipc
