/*
 * Turns one decoded message into reads or changes of the service's state and at most one reply.
 * handle_request first picks out Close, a Config with a value and Options with a value, whose
 * branches are coroutines of their own. The rest goes through std::visit to the answer_to
 * overloads, plain functions that act at once and return the reply or nothing; handle_request
 * sends what they return and then clears secret key bytes. The state itself sits in the config
 * store, the connection records and other shared objects, some read here under their own locks. A
 * failed send is logged and does not stop the branch.
 */
#include "src/ipc/service/request_handler.h"

#include <fmt/format.h>
#include <sodium.h>

#include <string_view>
#include <utility>
#include <vector>

#include "libs/vidmora/src/common/hwcodec.h"
#include "libs/vidmora/src/common/hwcodec_relay.h"
#include "libs/wyt_common/src/base/no_destructor.h"
#include "libs/wyt_common/src/base/os.h"
#include "libs/wyt_common/src/base/runtime.h"
#include "libs/wyt_common/src/base/utf8.h"
#include "libs/wyt_common/src/config/config.h"
#include "libs/wyt_common/src/config/config_options.h"
#include "libs/wyt_common/src/config/config_record.h"
#include "libs/wyt_common/src/config/local_config.h"
#include "libs/wyt_common/src/config/permanent_password.h"
#include "libs/wyt_common/src/config/proxy_settings.h"
#include "libs/wyt_common/src/config/rendezvous_choice.h"
#include "libs/wyt_common/src/config/temporary_password.h"
#include "libs/wyt_common/src/config/trusted_devices.h"
#include "libs/wyt_common/src/log/limited.h"
#include "libs/wyt_common/src/log/log.h"
#include "src/ipc/service/desktop_branches.h"
#include "src/ipc/service/handler_seams.h"
#include "src/ipc/service/options_snapshot.h"
#include "src/platform/macos.h"
#include "src/privacy_mode.h"
#include "src/stand_ins/rendezvous_mediator.h"
#include "src/stand_ins/server/audio_service.h"
#include "src/stand_ins/server/connection.h"
#include "src/stand_ins/wyts_http/sync.h"

namespace libtessarel::ipc {
namespace {

namespace cfg = wyt_common::config;
namespace conn_records = server::connection;

constexpr const char* kTarget = "libtessarel::ipc";

// The default argument is evaluated where reply is called, so the log line names the branch that
// sent the message and not this helper.
asio::awaitable<void> reply(IpcConnection& conn, const Data& message,
                            CallSite at = CallSite::current()) {
  auto sent = co_await conn.send(message);
  if (!sent) log_unsent(sent.error(), at);
}

// File paths are raw bytes and need not be UTF-8. One that is not becomes an empty string as a
// whole, so the text built from it keeps its label and loses only the path.
std::string text_or_empty(std::string path) {
  return wyt_common::is_valid_utf8(path) ? std::move(path) : std::string();
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += items[i];
  }
  return out;
}

// Names are matched exactly, case included. No value stands both for an unknown name and for a
// known one that has nothing to give, so the asker cannot tell the two apart.
std::optional<std::string> config_value(const std::string& name) {
  if (name == "id") return cfg::get_id();
  if (name == "temporary-password") return cfg::get_temporary_password();
  if (name == "permanent-password-storage-and-salt") {
    auto [storage, salt] = cfg::get_permanent_password_storage();
    return storage + "\n" + salt;
  }
  if (name == "salt") return cfg::get_salt();
  if (name == "permanent-password-set") return cfg::has_permanent_password() ? "Y" : "N";
  if (name == "permanent-password-is-preset") return cfg::uses_preset_password() ? "Y" : "N";
  if (name == "hide_cm") {
    // The asker gets no value when the application has its stock name and the sync flag is off;
    // either a custom name or the flag is enough for a real answer.
    if (!wyts_http::sync::api_sync_flag() && !is_custom_app_name()) return std::nullopt;
    return cfg::hide_cm_allowed() ? "true" : "false";
  }
  if (name == "unlock-pin") return cfg::get_unlock_pin();
  if (name == "fingerprint") {
    // The second half of the pair is the public key; its fingerprint is withheld until the key is
    // confirmed.
    if (!cfg::get_key_confirmed()) return std::nullopt;
    return format_fingerprint(cfg::get_key_pair().second);
  }
  if (name == "trusted-devices") return cfg::get_trusted_devices_json();
  if (name == "voice-call-input") return get_voice_call_input_device();
  // The chosen server comes first and the comma is always added: server "a" with list {"a", "b"}
  // gives "a,a,b", and an empty list gives "a,".
  if (name == "rendezvous_server")
    return cfg::get_rendezvous_server() + "," + joined(cfg::get_rendezvous_servers());
  if (name == "rendezvous_servers") return joined(cfg::get_rendezvous_servers());
  return std::nullopt;
}

// The strings are taken by value because the coroutine's frame must own them across a wait. Only
// "permanent-password" is answered; an unknown name ends here with neither a reply nor a log line.
asio::awaitable<void> set_config_value(std::string name, std::string value, IpcConnection& conn) {
  if (name == "id") {
    // The confirmation is withdrawn before the new id is stored, so this branch never leaves the
    // new id next to a confirmation earned by the old one.
    cfg::set_key_confirmed(false);
    cfg::set_id(value);
  } else if (name == "salt") {
    cfg::set_salt(std::move(value));
  } else if (name == "unlock-pin") {
    cfg::set_unlock_pin(std::move(value));
  } else if (name == "voice-call-input") {
    server::audio_service::set_voice_call_input_device(std::move(value), true);
  } else if (name == "temporary-password") {
    // The value sent along is not used: the request only asks the store for a new temporary
    // password.
    cfg::update_temporary_password();
  } else if (name == "permanent-password") {
    // Stays false when changes are disabled, so that refusal and a failed store both answer "N".
    bool done = false;
    if (cfg::permanent_password_change_disabled()) {
      LOG_WARN(kTarget, "Changing permanent password is disabled");
    } else {
      done = cfg::set_permanent_password(value);
    }
    // The clear password goes no further than the store.
    sodium_memzero(value.data(), value.size());
    const Data answer = data::Config{{name, std::string(done ? "Y" : "N")}};
    // The wipe comes before this wait, since the frame and its strings live on for as long as the
    // reply takes to go out.
    co_await reply(conn, answer);
    if (!done) co_return;
  } else {
    co_return;
  }
  // Logs the name but not the value, which may be a secret.
  LOG_INFO(kTarget, "{} updated", name);
}

// Runs the NAT re-test when the options change ends, also when the task is
// discarded while the acknowledgement waits; declared after the snapshot so
// that it runs before the option reactions.
struct NatRetest {
  bool was_direct;
  ~NatRetest() { probe_entry_points().test_nat_type(was_direct); }
};

asio::awaitable<void> change_options(OptionMap options, IpcConnection& conn) {
  OptionsSnapshot snapshot = OptionsSnapshot::capture();
  // Read before the options are stored, because the re-test needs to know how the service
  // connected under the old ones.
  NatRetest retest{rendezvous_mediator::uses_direct_connection()};
  // Must come before the map is moved into the store, which would leave the iterator unusable.
  if (auto it = options.find("privacy-mode-impl-key"); it != options.end())
    privacy_mode::switch_privacy_mode_impl(it->second);
  cfg::set_options(std::move(options));
  // An Options without a value serves as the acknowledgement. Being static, it outlives any
  // suspended reply that still refers to it.
  static const wyt_common::NoDestructor<Data> kAck(data::Options{});
  co_await reply(conn, *kAck);
}

void change_proxy(Socks5Server socks) {
  // Has to be read before the proxy is stored; afterwards it would describe the new route.
  const bool was_direct = rendezvous_mediator::uses_direct_connection();
  // An empty proxy text removes the whole setting, even when a user name or password came with it.
  if (socks.proxy.empty()) {
    cfg::set_socks(std::nullopt);
  } else {
    cfg::set_socks(std::move(socks));
  }
  // The restart follows the store, so the mediator starts over with the new proxy already in
  // place.
  rendezvous_mediator::restart_rendezvous_mediator();
  LOG_INFO(kTarget, "socks updated");
  probe_entry_points().test_nat_type(was_direct);
}

uint64_t video_conn_count() {
  auto& r = conn_records::CONNECTION_RECORDS();
  std::lock_guard lock(r.mu);
  uint64_t n = 0;
  // Each record with an unset flag adds 1: flags false, true, false give 2.
  for (const auto& rec : r.records) n += !rec.flag;
  return n;
}

}  // namespace

void log_unsent(const wyt_common::Error& error, CallSite at) {
  LOG_DEBUG_LIMITED(kTarget, "{}, {}:{}:{}:{}", error.message, kTarget, at.file_name(), at.line(),
                    at.column());
}

int64_t max_server_latency() {
  auto& s = cfg::SERVER_LATENCIES();
  std::lock_guard lock(s.mutex);
  int64_t best = 0;
  bool any = false;
  for (const auto& [server, latency] : s.latencies) {
    // The first latency is taken whatever its sign, so a lone -1 yields -1 and not the 0 kept for
    // an empty table.
    if (!any || latency > best) best = latency;
    any = true;
  }
  return best;
}

std::optional<std::string> get_voice_call_input_device() {
  return server::audio_service::voice_call_input_device();
}

bool is_custom_app_name() {
  return cfg::APP_NAME().read([](const std::string& name) { return name != "Tessarel"; });
}

std::string format_fingerprint(wyt_common::ByteView bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  size_t digits = 0;
  auto put = [&](char c) {
    // The blank goes in before a digit that opens a new group, so none trails at the end. Bytes 01
    // 23 45 give "0123 45"; 32 bytes give 64 digits and 15 blanks, 79 characters.
    if (digits > 0 && digits % 4 == 0) out.push_back(' ');
    out.push_back(c);
    ++digits;
  };
  for (uint8_t b : bytes) {
    put(kHex[b >> 4]);
    put(kHex[b & 0x0F]);
  }
  return out;
}

std::string system_info_text() {
  return "log_path: " + text_or_empty(cfg::log_directory()) +
         ", config: " + text_or_empty(cfg::config_file_path("")) +
         ", username: " + platform::macos::current_user_name();
}

void spawn_rendezvous_test_through_seams() {
  wyt_common::os::spawn_detached(probe_entry_points().rendezvous_test_thread);
}

namespace {

// The branches that finish before their reply, one for each kind of message:
// the reply, or nothing when they send none. Replies are built here, outside
// any co_await expression.

std::optional<Data> answer_to(data::SystemInfo&) { return data::SystemInfo{system_info_text()}; }

std::optional<Data> answer_to(data::ClickTime&) {
  return data::ClickTime{conn_records::CLICK_TIME().load()};
}

std::optional<Data> answer_to(data::MouseMoveTime&) {
  return data::MouseMoveTime{conn_records::MOUSE_MOVE_TIME().load()};
}

std::optional<Data> answer_to(data::OnlineStatus&) {
  const int64_t latency = max_server_latency();
  return data::OnlineStatus{std::pair{latency, cfg::get_key_confirmed()}};
}

// A query only: a Config carrying a value was handled before it came here.
std::optional<Data> answer_to(data::Config& c) {
  // Looked up in its own statement because the next one moves the name away.
  auto found = config_value(c.value.first);
  return data::Config{{std::move(c.value.first), std::move(found)}};
}

// A query only, as for Config.
std::optional<Data> answer_to(data::Options&) { return data::Options{cfg::get_options()}; }

std::optional<Data> answer_to(data::NatType&) { return data::NatType{cfg::get_nat_type()}; }

std::optional<Data> answer_to(data::ConfirmedKey& k) {
  if (k.value) return std::nullopt;
  data::ConfirmedKey answer;
  // An unconfirmed key still gets a reply, only without a value. The pair includes the secret key,
  // which handle_request wipes after sending.
  if (cfg::get_key_confirmed()) answer.value = cfg::get_key_pair();
  return answer;
}

std::optional<Data> answer_to(data::Socks& s) {
  if (s.value) {
    change_proxy(std::move(*s.value));
    return std::nullopt;
  }
  return data::Socks{cfg::get_socks()};
}

std::optional<Data> answer_to(data::TestRendezvousServer&) {
  spawn_rendezvous_test_through_seams();
  return std::nullopt;
}

std::optional<Data> answer_to(data::Deployed&) {
  conn_records::DEPLOY_FLAG().exchange(false);
  rendezvous_mediator::restart_rendezvous_mediator();
  return std::nullopt;
}

std::optional<Data> answer_to(data::SwitchSidesRequest& r) {
  // The fresh uuid is remembered under the given id, so that a later SwitchSidesUuid message can
  // be checked against it.
  const Uuid uuid = new_v4_uuid();
  insert_switch_sides_uuid(r.value, uuid);
  return data::SwitchSidesRequest{uuid_text(uuid)};
}

std::optional<Data> answer_to(data::SwitchSidesUuid& u) {
  auto& [text, id, result] = u.value;
  // A result already filled in marks the message as an answer, not a question.
  if (result) return std::nullopt;
  auto parsed = parse_uuid(text);
  // Text that does not parse gives false without asking the store, and the reply is sent all the
  // same.
  const bool ok = parsed && take_switch_sides_uuid(id, *parsed);
  return data::SwitchSidesUuid{{std::move(text), std::move(id), ok}};
}

std::optional<Data> answer_to(data::CheckHwcodec&) {
  probe_entry_points().launch_codec_probe();
  return std::nullopt;
}

std::optional<Data> answer_to(data::VideoConnCount& v) {
  if (v.value) return std::nullopt;
  return data::VideoConnCount{video_conn_count()};
}

std::optional<Data> answer_to(data::WaylandScreencastRestoreToken& w) {
  auto& [key, action] = w.value;
  // Actions are matched exactly; anything but "clear" and "get", "GET" included, goes unanswered.
  if (action == "clear") {
    cfg::set_local_option(key, "");
    return data::WaylandScreencastRestoreToken{{std::move(key), std::string()}};
  }
  if (action == "get") {
    std::string value = local_option_with_punch_default(key);
    return data::WaylandScreencastRestoreToken{{std::move(key), std::move(value)}};
  }
  return std::nullopt;
}

std::optional<Data> answer_to(data::HwCodecConfig& h) {
  namespace hw = vidmora::common::hwcodec;
  // A value is a report to keep and gets no reply; without one the message asks for the stored
  // report.
  if (h.value) {
    hw::store_ipc_config(std::move(*h.value));
    return std::nullopt;
  }
  data::HwCodecConfig answer;
  if (auto snapshot = hw::ipc_config_snapshot())
    answer.value = hw::json_write_hwcodec_config(*snapshot);
  return answer;
}

std::optional<Data> answer_to(data::RemoveTrustedDevices& t) {
  std::vector<wyt_common::Bytes> hwids;
  hwids.reserve(t.value.size());
  for (const auto& b : t.value) hwids.emplace_back(b.begin(), b.end());
  cfg::remove_trusted_devices(hwids);
  return std::nullopt;
}

std::optional<Data> answer_to(data::ClearTrustedDevices&) {
  cfg::set_trusted_devices({});
  return std::nullopt;
}

std::optional<Data> answer_to(data::SocksWs& sw) {
  if (sw.value) return std::nullopt;
  auto socks = cfg::get_socks();
  return data::SocksWs{std::pair{std::move(socks), cfg::get_option("allow-websocket")}};
}

std::optional<Data> answer_to(data::ControlPermissionsRemoteModify&) {
  return data::ControlPermissionsRemoteModify{control_permissions_remote_modify()};
}

// Every other variant has no branch: dropped without a word.
template <class Message>
std::optional<Data> answer_to(Message&) {
  // Overload resolution prefers an exact non-template match, so this is chosen only for types
  // without an overload of their own.
  return std::nullopt;
}

// New overloads belong above this function: one declared later can be missed here, and its message
// would fall silently to the catch-all.
std::optional<Data> answer_of(Data& data) {
  return std::visit([](auto& message) { return answer_to(message); }, data);
}

void wipe_secret_key(std::optional<Data>& answer) {
  if (!answer) return;
  if (auto* k = std::get_if<data::ConfirmedKey>(&*answer); k && k->value)
    sodium_memzero(k->value->first.data(), k->value->first.size());
}

}  // namespace

asio::awaitable<void> handle_request(Data data, IpcConnection& conn) {
  if (std::holds_alternative<data::Close>(data)) {
    co_await run_close_sequence(command_line_flags());
    co_return;
  }
  // The test for a value separates a change from a query: {"id", "123"} is handled here, {"id",
  // none} falls through to answer_to.
  if (auto* c = std::get_if<data::Config>(&data); c && c->value.second) {
    co_await set_config_value(std::move(c->value.first), std::move(*c->value.second), conn);
    co_return;
  }
  if (auto* o = std::get_if<data::Options>(&data); o && o->value) {
    co_await change_options(std::move(*o->value), conn);
    co_return;
  }
  // Kept in a named local because reply only borrows it while the send is pending.
  std::optional<Data> answer = answer_of(data);
  if (answer) co_await reply(conn, *answer);
  // Runs after a failed send too, since reply swallows the error.
  wipe_secret_key(answer);
}

}  // namespace libtessarel::ipc
