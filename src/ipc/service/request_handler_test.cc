/*
 * Sends messages through the request handler against the actual configuration store, with the
 * probes replaced by recorders. Most tests pass one message to the fixture, then look at the reply
 * or its absence, at the store's getters and at the captured log. The log is cleared after the
 * setup wherever its exact contents matter, so setup lines do not count. The NAT recorder can also
 * run a callback, which is how the order of acknowledgement, re-test and option reactions is
 * observed. One test builds its own runtime and socket pair to destroy a request in the middle of
 * a wait.
 */
#include "src/ipc/service/request_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "libs/macplat/testing/display_model.h"
#include "libs/macplat/testing/event_tap_model.h"
#include "libs/vidmora/src/common/hwcodec_relay.h"
#include "libs/wyt_common/src/config/config.h"
#include "libs/wyt_common/src/config/config2.h"
#include "libs/wyt_common/src/config/config_options.h"
#include "libs/wyt_common/src/config/config_record.h"
#include "libs/wyt_common/src/config/permanent_password.h"
#include "libs/wyt_common/src/config/proxy_settings.h"
#include "libs/wyt_common/src/config/rendezvous_choice.h"
#include "libs/wyt_common/src/config/temporary_password.h"
#include "libs/wyt_common/src/config/trusted_devices.h"
#include "src/common/nat_type.h"
#include "src/common/rendezvous_latency.h"
#include "src/ipc/service/testing/handler_fixture.h"
#include "src/platform/macos.h"
#include "src/privacy_mode.h"
#include "src/stand_ins/rendezvous_mediator.h"
#include "src/stand_ins/server/audio_service.h"
#include "src/stand_ins/server/connection.h"
#include "src/stand_ins/wyts_http/sync.h"

namespace libtessarel::ipc {
namespace {

// Drops the bool so that the task has the void type handed to spawn. The inner task is a by-value
// parameter, so this frame owns it and destroying this frame destroys that one too.
asio::awaitable<void> without_result(asio::awaitable<bool> task) { co_await std::move(task); }

namespace cfg = wyt_common::config;
using ::testing::ElementsAre;
using testing::HandlerTest;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::probe_calls;
using wyt_common::log::Level;

using ConfigPair = std::pair<std::string, std::optional<std::string>>;

class RequestHandlerTest : public HandlerTest {
 protected:
  // Sends a Config without a value, which makes it a query, and checks that the name is echoed. An
  // empty result means either an unknown name or a known one with nothing to give.
  std::optional<std::string> query(const std::string& name) {
    auto r = reply_of<data::Config>(data::Config{{name, std::nullopt}});
    EXPECT_EQ(r.value.first, name);
    return r.value.second;
  }
  std::vector<std::string> info_lines() const { return messages_at(Level::Info); }
};

TEST_F(RequestHandlerTest, QueriesAreAnsweredFromTheStore) {
  cfg::set_nat_type(2);
  {
    auto& l = cfg::SERVER_LATENCIES();
    std::lock_guard lock(l.mutex);
    // The largest value sits between a negative one and a smaller one, so returning the first or
    // the last listed would not pass.
    l.latencies = {{"a.test", -1}, {"b.test", 250}, {"c.test", 40}};
  }
  EXPECT_EQ(reply_of<data::OnlineStatus>(data::OnlineStatus{}).value,
            (std::pair<int64_t, bool>{250, false}));
  EXPECT_EQ(reply_of<data::NatType>(data::NatType{}).value, 2);
  // The 7 in the question must be ignored: the reply carries the stored time, still 0 here.
  EXPECT_EQ(reply_of<data::ClickTime>(data::ClickTime{7}).value, 0);
  EXPECT_EQ(reply_of<data::MouseMoveTime>(data::MouseMoveTime{7}).value, 0);
  EXPECT_EQ(reply_of<data::VideoConnCount>(data::VideoConnCount{}).value, 0u);
  EXPECT_EQ(
      reply_of<data::ControlPermissionsRemoteModify>(data::ControlPermissionsRemoteModify{}).value,
      std::nullopt);
  EXPECT_EQ(reply_of<data::HwCodecConfig>(data::HwCodecConfig{}).value, std::nullopt);
  // Asked before a proxy is stored, to show that an unset proxy is answered with an empty value
  // and not with silence.
  EXPECT_EQ(reply_of<data::Socks>(data::Socks{}).value, std::nullopt);

  cfg::set_option("allow-websocket", "Y");
  cfg::Socks5Server proxy{"socks5://p.test:1080", "u", "pw"};
  cfg::set_socks(proxy);
  EXPECT_EQ(reply_of<data::Socks>(data::Socks{}).value, proxy);
  auto ws = reply_of<data::SocksWs>(data::SocksWs{});
  ASSERT_TRUE(ws.value);
  EXPECT_EQ(ws.value->first, proxy);
  EXPECT_EQ(ws.value->second, "Y");

  auto options = reply_of<data::Options>(data::Options{});
  ASSERT_TRUE(options.value);
  EXPECT_EQ(*options.value, cfg::get_options());
  EXPECT_EQ(options.value->at("allow-websocket"), "Y");

  auto info = reply_of<data::SystemInfo>(data::SystemInfo{});
  EXPECT_EQ(info.value, "log_path: " + cfg::log_directory() +
                            ", config: " + cfg::config_file_path("") +
                            ", username: " + platform::macos::current_user_name());
  // The expected text above comes from the same getters as the reply, so this ties the paths to
  // the fixture's own home directory.
  EXPECT_THAT(*info.value, HasSubstr(home()));
}

TEST_F(RequestHandlerTest, OnlineStatusWithoutLatenciesIsZero) {
  // Set to true so that the two halves of the answer differ in kind: no latency on record must not
  // be read as an unconfirmed key.
  cfg::set_key_confirmed(true);
  EXPECT_EQ(reply_of<data::OnlineStatus>(data::OnlineStatus{}).value,
            (std::pair<int64_t, bool>{0, true}));
}

TEST_F(RequestHandlerTest, ConfirmedKeyIsGivenOnlyOnceConfirmed) {
  // The reply does arrive before confirmation; it is only its value that is missing.
  EXPECT_EQ(reply_of<data::ConfirmedKey>(data::ConfirmedKey{}).value, std::nullopt);
  cfg::set_key_confirmed(true);
  auto r = reply_of<data::ConfirmedKey>(data::ConfirmedKey{});
  ASSERT_TRUE(r.value);
  EXPECT_EQ(*r.value, cfg::get_key_pair());
  // These are libsodium's signing key sizes, and they pin the order of the pair: secret first,
  // public second. The fingerprint and the wiping of the secret both depend on that order.
  EXPECT_EQ(r.value->first.size(), 64u);
  EXPECT_EQ(r.value->second.size(), 32u);
}

TEST_F(RequestHandlerTest, ConfigQueryTable) {
  cfg::set_unlock_pin("4321");
  const auto [storage, salt] = cfg::get_permanent_password_storage();
  struct Case {
    std::string name;
    std::optional<std::string> want;
  };
  // Builds the expected list without the handler's own joining code, so an error there cannot hide
  // on both sides of the comparison.
  const std::string servers = [] {
    std::string s;
    for (const auto& x : cfg::get_rendezvous_servers()) s += (s.empty() ? "" : ",") + x;
    return s;
  }();
  // The closing rows show that names are case-sensitive, that an empty name is harmless, and that
  // "permanent-password" can be set but not read back.
  const Case cases[] = {
      {"id", cfg::get_id()},
      {"temporary-password", cfg::get_temporary_password()},
      {"salt", cfg::get_salt()},
      {"permanent-password-storage-and-salt", storage + "\n" + cfg::get_salt()},
      {"permanent-password-set", "N"},
      {"permanent-password-is-preset", "N"},
      {"hide_cm", "false"},  // the default application name counts as custom
      {"unlock-pin", "4321"},
      {"fingerprint", std::nullopt},  // key not confirmed
      {"trusted-devices", cfg::get_trusted_devices_json()},
      {"voice-call-input", std::nullopt},
      {"rendezvous_server", cfg::get_rendezvous_server() + "," + servers},
      {"rendezvous_servers", servers},
      {"ID", std::nullopt},
      {"Salt", std::nullopt},
      {"", std::nullopt},
      {"permanent-password", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(query(c.name), c.want) << c.name;
  // Without this the "id" row would also pass if both sides were empty.
  EXPECT_FALSE(cfg::get_id().empty());
  EXPECT_EQ(cfg::get_salt().size(), 32u);
}

TEST_F(RequestHandlerTest, RendezvousServerWithAnEmptyListKeepsTheComma) {
  // The answer's shape with whatever list is configured: the server, one
  // comma, then the list; an empty list leaves only the comma.
  auto got = query("rendezvous_server");
  ASSERT_TRUE(got);
  // Compares only the server and the comma after it: for "s.test" that is the first 7 characters.
  // What follows depends on the configured list.
  EXPECT_EQ(got->substr(0, cfg::get_rendezvous_server().size() + 1),
            cfg::get_rendezvous_server() + ",");
}

TEST_F(RequestHandlerTest, HideCmDependsOnTheNameAndTheSyncFlag) {
  // These three options together make the store allow hiding, so the answers below can change only
  // through the application name, the sync flag and the last option.
  cfg::set_option("approve-mode", "password");
  cfg::set_option("verification-method", "use-permanent-password");
  cfg::set_option("allow-hide-cm", "Y");
  EXPECT_EQ(query("hide_cm"), "true");
  // With the stock name and the flag still off the question gets no value, though the options
  // would allow hiding.
  cfg::APP_NAME().write([](std::string& n) { n = "Tessarel"; });
  EXPECT_EQ(query("hide_cm"), std::nullopt);
  {
    auto& f = wyts_http::sync::API_SYNC_FLAG();
    std::lock_guard lock(f.mu);
    f.value = true;
  }
  EXPECT_EQ(query("hide_cm"), "true");
  // The flag decides whether there is an answer at all; the options still decide which one.
  cfg::set_option("allow-hide-cm", "N");
  EXPECT_EQ(query("hide_cm"), "false");
}

TEST_F(RequestHandlerTest, FingerprintOfTheConfirmedPublicKey) {
  cfg::set_key_confirmed(true);
  auto got = query("fingerprint");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, format_fingerprint(cfg::get_key_pair().second));
  // Shows that the 32-byte public half was used: the 64-byte secret half would give 128 digits and
  // 31 blanks, 159 characters.
  EXPECT_EQ(got->size(), 79u);
}

TEST_F(RequestHandlerTest, VoiceCallInputIsAnsweredOnceStored) {
  server::audio_service::set_voice_call_input_device(std::string("Mic 2"), true);
  EXPECT_EQ(query("voice-call-input"), "Mic 2");
}

// A device set by the user replaces the one stored before, and the audio
// service is told once.
TEST_F(RequestHandlerTest, VoiceCallInputSetReplacesTheStoredDevice) {
  server::audio_service::set_voice_call_input_device(std::string("Mic 2"), true);
  // Storing the first device logs lines of its own, which would break the exact list checked
  // below.
  log_.clear();
  EXPECT_THAT(replies(data::Config{{"voice-call-input", "Headset"}}), IsEmpty());
  EXPECT_EQ(query("voice-call-input"), "Headset");
  // The exact list proves a single restart, and its order shows that the device is handed over
  // before the handler reports the update.
  EXPECT_THAT(info_lines(), ElementsAre("restart the audio service, freezing now...",
                                        "voice-call-input updated"));
}

TEST_F(RequestHandlerTest, ConfigSetsActAndLogWithoutReply) {
  const std::string old_temporary = cfg::get_temporary_password();
  // Confirmed beforehand so that the later check can show that setting the id withdraws it.
  cfg::set_key_confirmed(true);
  struct Case {
    std::string name, value;
  };
  const Case cases[] = {
      {"id", "123456789"},
      {"salt", "abcdefgh"},
      {"unlock-pin", "9911"},
      {"voice-call-input", "Headset"},
      {"temporary-password", "ignored"},
  };
  for (const auto& c : cases) {
    log_.clear();
    EXPECT_THAT(replies(data::Config{{c.name, c.value}}), IsEmpty()) << c.name;
    // Looks for the line among others because a setter may log too, as the voice-call one does.
    EXPECT_THAT(info_lines(), ::testing::Contains(c.name + " updated")) << c.name;
  }
  EXPECT_EQ(cfg::get_id(), "123456789");
  EXPECT_FALSE(cfg::get_key_confirmed());
  EXPECT_EQ(cfg::get_salt(), "abcdefgh");
  EXPECT_EQ(cfg::get_unlock_pin(), "9911");
  EXPECT_EQ(get_voice_call_input_device(), "Headset");
  // Both checks are needed: the first shows that a new password was made, the second that the text
  // sent along was not taken as the password.
  EXPECT_NE(cfg::get_temporary_password(), old_temporary);
  EXPECT_NE(cfg::get_temporary_password(), "ignored");
}

TEST_F(RequestHandlerTest, UnknownSetNameChangesNothing) {
  const auto before = cfg::get_config2();
  log_.clear();
  // One capital letter is enough to make the name unknown; the PIN must stay as it was.
  EXPECT_THAT(replies(data::Config{{"Unlock-pin", "1"}}), IsEmpty());
  EXPECT_THAT(replies(data::Config{{"", "1"}}), IsEmpty());
  EXPECT_THAT(messages(), IsEmpty());
  EXPECT_EQ(cfg::get_config2(), before);
}

TEST_F(RequestHandlerTest, PermanentPasswordSetIsAnsweredThenLogged) {
  log_.clear();
  // Unlike the other settings this one is answered, so exactly the "Y" reply is expected and not
  // silence.
  auto r = reply_of<data::Config>(data::Config{{"permanent-password", "S3cret-pass"}});
  EXPECT_EQ(r.value, (ConfigPair{"permanent-password", "Y"}));
  EXPECT_TRUE(cfg::has_permanent_password());
  EXPECT_THAT(info_lines(), ::testing::Contains("permanent-password updated"));
  // Goes through the messages of all levels, since the clear password must not show up in any of
  // them.
  for (const auto& m : messages()) EXPECT_THAT(m, ::testing::Not(HasSubstr("S3cret-pass")));
}

TEST_F(RequestHandlerTest, PermanentPasswordSetWhileDisabledIsRefused) {
  // Written straight into the built-in settings, which is where the store looks for the switch
  // that forbids the change.
  cfg::BUILTIN_SETTINGS().write(
      [](cfg::OptionMap& m) { m["disable-change-permanent-password"] = "Y"; });
  log_.clear();
  auto r = reply_of<data::Config>(data::Config{{"permanent-password", "S3cret-pass"}});
  EXPECT_EQ(r.value, (ConfigPair{"permanent-password", "N"}));
  EXPECT_THAT(messages_at(Level::Warn), ElementsAre("Changing permanent password is disabled"));
  // A refused change must leave no "updated" line: the handler returns right after its "N" reply.
  EXPECT_THAT(info_lines(), ::testing::Not(::testing::Contains("permanent-password updated")));
  EXPECT_FALSE(cfg::has_permanent_password());
}

TEST_F(RequestHandlerTest, RefusedSaltIsStillLoggedAsUpdated) {
  // With a permanent password in place the store refuses a different salt, which sets up the case
  // under test.
  ASSERT_TRUE(cfg::set_permanent_password("S3cret-pass"));
  const std::string salt = cfg::get_salt();
  log_.clear();
  EXPECT_THAT(replies(data::Config{{"salt", "other-salt"}}), IsEmpty());
  EXPECT_EQ(cfg::get_salt(), salt);
  EXPECT_FALSE(messages_at(Level::Error).empty());
  EXPECT_THAT(info_lines(), ::testing::Contains("salt updated"));
}

TEST_F(RequestHandlerTest, OptionsChangeAcksBeforeTheNatRetestAndTheReactions) {
  std::vector<std::string> seen;
  // Runs inside the re-test and records what holds at that moment: whether the reply can already
  // be read, whether the option is stored, and whether the reactions have begun.
  probe_calls().on_nat_test = [&](bool) {
    seen.push_back(reply_waiting() ? "ack sent" : "no ack");
    seen.push_back("allow-websocket=" + cfg::get_option("allow-websocket"));
    seen.push_back(log_.contains("server restart") ? "reacted" : "not reacted");
  };
  log_.clear();
  auto r = reply_of<data::Options>(data::Options{cfg::OptionMap{{"allow-websocket", "Y"}}});
  EXPECT_EQ(r.value, std::nullopt);
  EXPECT_THAT(probe_calls().nat_tests, ElementsAre(true));  // direct before the change
  EXPECT_THAT(seen, ElementsAre("ack sent", "allow-websocket=Y", "not reacted"));
  // The reactions follow the re-test, so by the time the reply has been read back they have run,
  // and only once.
  EXPECT_EQ(count_message("server restart"), 1u);
  EXPECT_EQ(cfg::get_option("allow-websocket"), "Y");
}

TEST_F(RequestHandlerTest, OptionsChangeStillRetestsAndReactsWhenTheAckFails) {
  // With the other end closed the acknowledgement cannot be delivered, yet the later steps must
  // still run.
  close_peer();
  log_.clear();
  handle(data::Options{cfg::OptionMap{{"stop-service", "Y"}}});
  EXPECT_THAT(probe_calls().nat_tests, ElementsAre(true));
  EXPECT_EQ(count_message("server restart"), 1u);
  auto debug = messages_at(Level::Debug);
  ASSERT_EQ(debug.size(), 1u);
  // The pattern demands the handler's own source file, which shows that the call site is passed
  // down from the branch and not taken inside the logging helper.
  EXPECT_THAT(debug[0],
              ::testing::MatchesRegex(
                  ".+, libtessarel::ipc:.*src/ipc/service/request_handler\\.cc:[0-9]+:[0-9]+"));
  for (const auto& e : log_.entries()) {
    if (e.level == Level::Debug) {
      EXPECT_EQ(e.target, "libtessarel::ipc");
    }
  }
}

TEST_F(RequestHandlerTest, SwitchingThePrivacyImplementationKeepsPrivacyOnAndItsOwner) {
  namespace model = macplat::model;
  // The display model is shared by the whole process, so it is emptied before one screen is added.
  model::reset_displays();
  model::DisplaySpec screen;
  screen.id = 1;
  screen.uuid = "U1";
  model::add_display(screen);
  auto& pm = privacy_mode::PRIVACY_MODE();
  {
    std::lock_guard lock(pm.mu);
    // Connection 5 becomes the owner; the loop below checks that it still is after each switch.
    ASSERT_TRUE(pm.current->turn_on_privacy(5).ok());
  }
  // The one registered key, which is already current, and a key nobody registered.
  for (const char* key : {"privacy_mode_impl_macos", "privacy_mode_impl_other"}) {
    SCOPED_TRACE(key);
    auto r = reply_of<data::Options>(data::Options{cfg::OptionMap{{"privacy-mode-impl-key", key}}});
    EXPECT_EQ(r.value, std::nullopt);
    // The option is stored as sent, even for the key nobody registered; only the running
    // implementation ignores it.
    EXPECT_EQ(cfg::get_option("privacy-mode-impl-key"), key);
    EXPECT_TRUE(model::is_black(1));
    // A count of 1 shows that the switch neither dropped the event tap nor added a second one.
    EXPECT_EQ(model::live_taps(), 1u);
    // Taken only after the request is finished, so the handler never runs while the test holds the
    // lock. It is released at the end of each round.
    std::lock_guard lock(pm.mu);
    EXPECT_EQ(pm.current->impl_key(), "privacy_mode_impl_macos");
    EXPECT_EQ(pm.current->owner_conn_id(), 5);
  }
  ASSERT_TRUE(privacy_mode::global_turn_off_privacy(0, 1)->ok());
  // The screen comes back once privacy ends, so the blackness seen above was the privacy mode's
  // doing.
  EXPECT_FALSE(model::is_black(1));
}

TEST_F(RequestHandlerTest, ProxyChangeStoresRestartsLogsAndRetests) {
  log_.clear();
  cfg::Socks5Server proxy{"socks5://p.test:1080", "u", "pw"};
  EXPECT_THAT(replies(data::Socks{proxy}), IsEmpty());
  EXPECT_EQ(cfg::get_socks(), proxy);
  // The order is part of the check: the mediator is restarted before the handler reports the
  // update.
  EXPECT_THAT(info_lines(), ElementsAre("server restart", "socks updated"));
  EXPECT_TRUE(rendezvous_mediator::RENDEZVOUS_RESTART_FLAGS()[0].load());

  // An empty proxy text removes the stored setting.
  log_.clear();
  // The user name and password are sent along on purpose: an empty proxy text alone decides the
  // removal.
  EXPECT_THAT(replies(data::Socks{cfg::Socks5Server{"", "u", "pw"}}), IsEmpty());
  EXPECT_EQ(cfg::get_socks(), std::nullopt);
  EXPECT_THAT(info_lines(), ElementsAre("server restart", "socks updated"));
  // Each entry is the state before its change: direct before the proxy was set, not direct before
  // it was removed.
  EXPECT_THAT(probe_calls().nat_tests, ElementsAre(true, false));
  // The proxy's password must not reach the log at any level.
  for (const auto& m : messages()) EXPECT_THAT(m, ::testing::Not(HasSubstr("pw")));
}

TEST_F(RequestHandlerTest, MessagesWithoutABranchOrWithAPayloadAreNotAnswered) {
  // Three kinds are mixed here: variants without a branch, messages whose filled-in value marks
  // them as answers, and restore-token requests with an unknown action.
  const Data silent[] = {
      data::Test{},
      data::Login{},
      data::ChatMessage{"hi"},
      data::ConfirmedKey{std::pair{Bytes{1}, Bytes{2}}},
      data::SocksWs{std::pair{std::optional<cfg::Socks5Server>{}, std::string("Y")}},
      data::InstallOption{std::pair{std::string("a"), std::string("b")}},
      data::InstallOption{},
      data::SwitchSidesUuid{{"x", "y", true}},
      data::VideoConnCount{3},
      data::WaylandScreencastRestoreToken{{"k", "GET"}},
      data::WaylandScreencastRestoreToken{{"k", ""}},
      data::Whiteboard{},
      data::ControllingSessionCount{2},
  };
  const auto config2 = cfg::get_config2();
  log_.clear();
  // The index printed on failure tells which variant was answered.
  for (const auto& m : silent) EXPECT_THAT(replies(m), IsEmpty()) << m.index();
  EXPECT_THAT(messages(), IsEmpty());
  EXPECT_EQ(cfg::get_config2(), config2);
}

TEST_F(RequestHandlerTest, HwCodecConfigIsStoredAndServed) {
  const std::string report =
      R"({"signature":5,"ram_encode":[{"name":"enc","format":"H265","priority":1,)"
      R"("hwdevice":"AV_HWDEVICE_TYPE_VIDEOTOOLBOX"}],"ram_decode":[]})";
  EXPECT_THAT(replies(data::HwCodecConfig{report}), IsEmpty());
  // The reply must equal the report character for character, so its field order and number format
  // have to survive being stored and written out again.
  EXPECT_EQ(reply_of<data::HwCodecConfig>(data::HwCodecConfig{}).value, report);
  EXPECT_TRUE(vidmora::common::hwcodec::ipc_config_was_received());
}

TEST_F(RequestHandlerTest, ProbesStartFromTheirBranches) {
  EXPECT_THAT(replies(data::CheckHwcodec{}), IsEmpty());
  // Checked at once, because the codec probe is launched from within the branch itself.
  EXPECT_EQ(probe_calls().codec_probes.load(), 1);
  EXPECT_THAT(replies(data::TestRendezvousServer{}), IsEmpty());
  // The latency test runs on a detached thread that cannot be joined, so it is polled for at most
  // 200 times 10 ms, about 2 seconds.
  for (int i = 0; i < 200 && probe_calls().latency_tests.load() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(probe_calls().latency_tests.load(), 1);
  EXPECT_FALSE(probe_calls().latency_test_on_caller_thread.load());
}

TEST_F(RequestHandlerTest, TrustedDevicesAreRemovedAndCleared) {
  const int64_t now = cfg::current_time_millis();
  cfg::set_trusted_devices({{Bytes{1, 2}, now, "111", "a", "Mac OS"},
                            {Bytes{3}, now, "222", "b", "Linux"},
                            {Bytes{4}, now, "333", "c", "Windows"}});
  // Two of the three ids match stored devices and {9} matches none, which must pass unnoticed: 3
  // minus 2 leaves only "222".
  EXPECT_THAT(replies(data::RemoveTrustedDevices{
                  {SharedBytes(Bytes{1, 2}), SharedBytes(Bytes{4}), SharedBytes(Bytes{9})}}),
              IsEmpty());
  auto left = cfg::get_trusted_devices();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, "222");
  EXPECT_THAT(replies(data::ClearTrustedDevices{}), IsEmpty());
  EXPECT_THAT(cfg::get_trusted_devices(), IsEmpty());
}

TEST(FormatFingerprint, GroupsOfFourLowerCaseDigits) {
  EXPECT_EQ(format_fingerprint({}), "");
  const Bytes one{0xAB};
  EXPECT_EQ(format_fingerprint(one), "ab");
  const Bytes three{0x01, 0x23, 0x45};
  EXPECT_EQ(format_fingerprint(three), "0123 45");
  Bytes key(32);
  // The cast wraps at 256, so the bytes run F0, F7, FE, then 05, 0C, 13. That covers small values,
  // whose leading zero digit must not be lost.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 0xF0);
  const std::string f = format_fingerprint(key);
  ASSERT_EQ(f.size(), 79u);
  EXPECT_EQ(f.substr(0, 15), "f0f7 fe05 0c13 ");
  // Groups of four digits and a blank repeat every 5 characters, so blanks stand at 4, 9 and so on
  // up to 74, and nowhere else.
  for (size_t i = 0; i < f.size(); ++i) EXPECT_EQ(f[i] == ' ', i % 5 == 4) << i;
}

}  // namespace
}  // namespace libtessarel::ipc

namespace libtessarel::ipc {
namespace {

// The runtime is torn down while the acknowledgement cannot be written: the
// NAT re-test and then the option reactions still run, as the frame goes.
TEST_F(RequestHandlerTest, DiscardedWhileTheAckWaitsStillRetestsAndReacts) {
  std::vector<std::string> order;
  // At this point the reactions must not have begun, so the plain "retest" is what the order check
  // expects.
  probe_calls().on_nat_test = [&](bool) {
    order.push_back(log_.contains("server restart") ? "retest after reactions" : "retest");
  };
  // Held by pointer, like the connection, so that the test can choose when each is destroyed.
  auto rt = std::make_unique<wyt_common::runtime::Runtime>();
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  // The connection takes over fds[0], which is why only fds[1] is closed by hand.
  auto conn = std::make_unique<IpcConnection>(
      UnixSocket(rt->context(), asio::local::stream_protocol(), fds[0]));
  // Nobody reads the other end: once its buffer is full, the ack waits.
  const std::vector<char> junk(1 << 16, 'x');
  // MSG_DONTWAIT makes send fail instead of block once the buffer is full, and that failure ends
  // the loop.
  while (::send(fds[0], junk.data(), junk.size(), MSG_DONTWAIT) > 0) {
  }
  log_.clear();
  wyt_common::runtime::spawn(
      rt->executor(),
      without_result(handle_ipc_data(data::Options{cfg::OptionMap{{"stop-service", "Y"}}}, *conn)));
  // Runs whatever is ready without blocking: the options are stored, then the task stops at the
  // acknowledgement that cannot be written.
  rt->context().poll();
  // Nothing has followed yet, so the task is indeed suspended at the send and whatever comes later
  // is due to the teardown.
  EXPECT_THAT(probe_calls().nat_tests, IsEmpty());
  EXPECT_EQ(count_message("server restart"), 0u);
  // The connection's socket refers to the runtime's context and must go first. The suspended frame
  // still holds a reference to the connection, so the destructors that run when the frame is
  // destroyed must not touch it.
  conn.reset();
  rt.reset();
  ::close(fds[1]);
  // The value is still the one read before the change, because it is kept in the frame that was
  // discarded.
  EXPECT_THAT(probe_calls().nat_tests, ElementsAre(true));
  EXPECT_THAT(order, ElementsAre("retest"));
  EXPECT_EQ(count_message("server restart"), 1u);
  EXPECT_EQ(cfg::get_option("stop-service"), "Y");
}

}  // namespace
}  // namespace libtessarel::ipc

namespace libtessarel::ipc {
namespace {

TEST(ProbeEntryPoints, TheServiceStartsTheProbesOwnFunctions) {
  const ProbeEntryPoints points = default_probe_entry_points();
  // Only addresses are compared, so no probe is started. Since the handler tests use recorders,
  // this is what ties the default entry points to the actual functions.
  EXPECT_EQ(points.test_nat_type, &common::test_nat_type);
  EXPECT_EQ(points.rendezvous_test_thread, &common::rendezvous_test_thread);
  EXPECT_EQ(points.launch_codec_probe, &vidmora::common::hwcodec::launch_codec_probe);
}

}  // namespace
}  // namespace libtessarel::ipc
