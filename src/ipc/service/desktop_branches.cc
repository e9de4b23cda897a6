/*
 * Gives the IPC handlers their desktop-side helpers: UUID creation and parsing, the two
 * switch-sides tables, a permission vote, an option default, and the closing of the application.
 * The tables are process-wide, and each is guarded by its own mutex, which the functions here hold
 * while they touch the entries. The close sequence is driven by flags taken from the first
 * command-line argument; it cleans up, may relaunch the application, and ends the process.
 */
#include "src/ipc/service/desktop_branches.h"

#include <signal.h>
#include <sodium.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "build_settings.h"
#include "libs/macplat/src/invocation.h"
#include "libs/macplat/src/objc_runtime.h"
#include "libs/wyt_common/src/base/no_destructor.h"
#include "libs/wyt_common/src/base/os.h"
#include "libs/wyt_common/src/base/runtime.h"
#include "libs/wyt_common/src/base/sodium_init.h"
#include "libs/wyt_common/src/config/config.h"
#include "libs/wyt_common/src/config/local_config.h"
#include "libs/wyt_common/src/config/rendezvous_choice.h"
#include "libs/wyt_common/src/log/log.h"
#include "src/ipc/message/data.h"
#include "src/ipc/service/handler_seams.h"
#include "src/privacy_mode.h"
#include "src/server/input_service.h"
#include "src/stand_ins/server/connection.h"

namespace libtessarel::ipc {
namespace {

constexpr const char* kTarget = "libtessarel::ipc";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Exactly 32 hexadecimal digits, hyphens allowed only at the four standard
// group boundaries and then all four of them.
std::optional<Uuid> parse_plain_or_hyphenated(std::string_view s) {
  const bool hyphenated = s.size() == 36;
  if (s.size() != 32 && !hyphenated) return std::nullopt;
  Uuid out{};
  size_t digit = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (s[i] != '-') return std::nullopt;
      continue;
    }
    int v = hex_value(s[i]);
    if (v < 0) return std::nullopt;
    // Even digits fill the high half of a byte and odd ones the low half: "a7" stores 0xa0, then
    // ORs in 7 to give 0xa7. This needs the bytes to start at zero.
    out[digit / 2] = static_cast<uint8_t>(out[digit / 2] | (digit % 2 ? v : v << 4));
    ++digit;
  }
  return out;
}

// Only `s` is folded to lower case, so `prefix` must already be lower case.
bool ascii_iequal_prefix(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

Uuid new_v4_uuid() {
  wyt_common::ensure_sodium();
  Uuid u;
  randombytes_buf(u.data(), u.size());
  // Sets the version and variant bits of a random UUID: the high half of byte 6 becomes 4, and the
  // top two bits of byte 8 become 10. A drawn 0xff turns into 0x4f and 0xbf respectively.
  u[6] = static_cast<uint8_t>((u[6] & 0x0F) | 0x40);
  u[8] = static_cast<uint8_t>((u[8] & 0x3F) | 0x80);
  return u;
}

std::string uuid_text(const Uuid& uuid) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < uuid.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 land at text positions 8, 13, 18 and 23, the ones the
    // parser expects.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[uuid[i] >> 4]);
    out.push_back(kHex[uuid[i] & 0x0F]);
  }
  return out;
}

// Accepts 32 plain digits, the 36-character hyphenated form, that form in braces, or that form
// after the URN prefix in any letter case.
std::optional<Uuid> parse_uuid(std::string_view text) {
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
    if (text.size() != 36) return std::nullopt;
    return parse_plain_or_hyphenated(text);
  }
  constexpr std::string_view kUrn = "urn:uuid:";
  if (ascii_iequal_prefix(text, kUrn)) {
    text.remove_prefix(kUrn.size());
    // Without this check the prefix followed by 32 plain digits would pass, as the parser below
    // takes both lengths.
    if (text.size() != 36) return std::nullopt;
  }
  return parse_plain_or_hyphenated(text);
}

// Returns the table unlocked: a caller must hold its `mu` for as long as it uses `entries`.
SwitchSidesUuids& SWITCH_SIDES_REQUEST_UUIDS() {
  static wyt_common::NoDestructor<SwitchSidesUuids> m;
  return *m;
}

SwitchSidesUuids& SWITCH_SIDES_UUID_RECORDS() {
  static wyt_common::NoDestructor<SwitchSidesUuids> m;
  return *m;
}

// A second call for the same id replaces both the UUID and the time stamp. This writes the request
// table, whereas take_switch_sides_uuid() reads the other one.
void insert_switch_sides_uuid(std::string id, const Uuid& uuid) {
  auto& m = SWITCH_SIDES_REQUEST_UUIDS();
  std::lock_guard lock(m.mu);
  m.entries.insert_or_assign(std::move(id), std::pair{std::chrono::steady_clock::now(), uuid});
}

// Succeeds at most once per stored entry, since a match is removed. A wrong UUID leaves the entry
// in place for a later try.
bool take_switch_sides_uuid(const std::string& id, const Uuid& uuid, MonotonicTime now) {
  auto& m = SWITCH_SIDES_UUID_RECORDS();
  std::lock_guard lock(m.mu);
  for (auto it = m.entries.begin(); it != m.entries.end();) {
    const MonotonicTime stamp = it->second.first;
    // Age is cut to whole seconds, so an entry expires on reaching the full lifetime and not a
    // fraction before. A stamp later than `now` counts as fresh.
    const bool expired =
        stamp <= now && std::chrono::duration_cast<std::chrono::seconds>(now - stamp).count() >=
                            kSwitchSidesUuidLifetimeSecs;
    it = expired ? m.entries.erase(it) : std::next(it);
  }
  auto it = m.entries.find(id);
  if (it == m.entries.end() || it->second.second != uuid) return false;
  m.entries.erase(it);
  return true;
}

std::optional<bool> control_permissions_remote_modify() {
  auto& r = server::connection::CONTROL_PERMISSION_RECORDS();
  std::lock_guard lock(r.mu);
  bool allowed = false;
  for (const auto& rec : r.records) {
    // A single 1 overrides any number of 2s, whatever their order: {2, 1} gives false, {2, 0}
    // gives true, and {0} or no records gives no answer.
    if (rec.value == 1) return false;
    allowed = allowed || rec.value == 2;
  }
  if (allowed) return true;
  return std::nullopt;
}

std::string local_option_with_punch_default(std::string_view key) {
  std::string value = wyt_common::config::get_local_option(key);
  if ((key != "enable-ipv6-punch" && key != "enable-udp-punch") || !value.empty()) return value;
  const std::string server = ascii_lower(wyt_common::config::get_rendezvous_server());
  if (server.empty()) return "N";
  const std::string domain = wyt_common::build_settings::kPublicServerDomain;
  // An empty domain has to be ruled out first, because every server name ends with the empty
  // string. On a match the option is returned still empty, not as "N".
  if (!domain.empty() &&
      (server.find(domain + "/") != std::string::npos || ends_with(server, domain)))
    return value;
  return "N";
}

CommandLineFlags command_line_flags_of(const std::vector<std::string>& args) {
  CommandLineFlags f;
  if (args.empty()) {
    f.has_no_option_argument = true;
    return f;
  }
  const std::string& first = args.front();
  f.is_server_process = first == "--server";
  // Only a leading double hyphen counts as an option: "--server" gives false here, while "-x" or a
  // file name gives true.
  f.has_no_option_argument = first.size() < 2 || first.compare(0, 2, "--") != 0;
  return f;
}

const CommandLineFlags& command_line_flags() {
  static const wyt_common::NoDestructor<CommandLineFlags> flags(
      command_line_flags_of(macplat::process_arguments()));
  return *flags;
}

bool is_server_process() { return command_line_flags().is_server_process; }
bool has_no_option_argument() { return command_line_flags().has_no_option_argument; }

asio::awaitable<void> sleep_secs(float secs) {
  // Adding 0.5 rounds to the nearest millisecond instead of cutting off. `secs` must not be
  // negative, as the target type is unsigned.
  co_await wyt_common::runtime::sleep_ms(static_cast<uint64_t>(secs * 1000.0f + 0.5f));
}

void terminate_application() {
  static SEL terminate = sel_registerName("terminate:");
  static SEL shared = sel_registerName("sharedApplication");
  std::string what;
  auto send = [](void*) {
    Class app_class = objc_getClass("NSApplication");
    // Messages to a missing class or object go nowhere, as on the platform.
    if (app_class == nullptr) return;
    id app = macplat::msg_send_id(app_class, shared);
    if (app != nullptr) macplat::msg_send_void_id(app, terminate, nullptr);
  };
  // An exception raised by the platform call is caught and reported as fatal. When the class or
  // the object is missing, this function simply returns.
  if (!macplat::call_catching(send, nullptr, &what)) wyt_common::runtime::fatal(what.c_str());
}

bool relaunch_application() {
  std::string bundle = "/Applications/" + wyt_common::config::APP_NAME().copy() + ".app";
  // The service ignores SIGPIPE; the child starts with the default action.
  return wyt_common::os::spawn_process({"open", true, {"open", "-n", bundle}}).ok();
}

asio::awaitable<void> run_close_sequence(CommandLineFlags flags) {
  LOG_INFO(kTarget, "Receive close message");
  server::input_service::fix_key_down_timeout_at_exit();
  if (flags.is_server_process) {
    (void)privacy_mode::global_turn_off_privacy(0,
                                                static_cast<uint8_t>(PrivacyModeState::OffByPeer));
  }
  if (flags.has_no_option_argument) {
    const std::string socket = wyt_common::config::ipc_socket_path("");
    // The socket file is removed before the relaunch, so the old path is gone when the new
    // instance starts. A failed unlink is ignored.
    if (!socket.empty()) (void)::unlink(socket.c_str());
    co_await sleep_secs(1.5f);
    (void)close_entry_points().relaunch_application();
    co_await sleep_secs(0.3f);
    terminate_application();
  }
  // Reached whenever the steps above return, including when terminate_application() found nothing
  // to terminate. The coroutine therefore never resumes its awaiter, and the parent sees exit
  // status 255.
  std::exit(-1);
}

}  // namespace libtessarel::ipc
