/*
 * Checks which option changes trigger a restart, a TLS cache reset or an audio reaction, and how
 * often. Most tests go through change(), which captures a snapshot, sets options and lets the
 * snapshot's release apply the reactions. The results are read from captured log lines, restart
 * flags, the TLS cache and the stored voice-call device.
 */
#include "src/ipc/service/options_snapshot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "libs/wyt_common/src/config/config.h"
#include "libs/wyt_common/src/config/config_options.h"
#include "libs/wyt_common/src/config/rendezvous_choice.h"
#include "libs/wyt_common/src/log/log.h"
#include "libs/wyt_common/src/net/tls_choice.h"
#include "libs/wyt_common/src/testing/config_store_fixture.h"
#include "src/ipc/service/testing/handler_fixture.h"
#include "src/stand_ins/rendezvous_mediator.h"
#include "src/stand_ins/server/audio_service.h"

namespace libtessarel::ipc {
namespace {

using wyt_common::config::set_option;
namespace audio = server::audio_service;
namespace rm = rendezvous_mediator;

size_t count(const wyt_common::log::CaptureLogger& cap, const std::string& text) {
  size_t n = 0;
  for (const auto& m : cap.messages()) n += m == text;
  return n;
}

class OptionReactionsTest : public wyt_common::config::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    testing::reset_service_state();
    // Cleared last, so that nothing logged during the set-up is counted.
    cap.clear();
  }
  void TearDown() override {
    testing::reset_service_state();
    StoreTest::TearDown();
  }
  // Applies `changes` between capture and release of one snapshot.
  void change(const std::map<std::string, std::string>& changes) {
    // Must be a named local: it is destroyed at the closing brace, after every option has been
    // set, and that is when the reactions run.
    auto snap = OptionsSnapshot::capture();
    for (const auto& [k, v] : changes) set_option(k, v);
  }
  size_t restarts() const { return count(cap, "server restart"); }
  size_t audio_lines() const { return count(cap, "restart the audio service, freezing now..."); }
  wyt_common::log::CaptureLogger cap;
};

TEST_F(OptionReactionsTest, RestartDecisionFirstDifferenceWinsAndLogsOnce) {
  struct Case {
    std::map<std::string, std::string> changes;
    size_t restarts;
  };
  // The options carry over from case to case, so each row is judged against what the earlier rows
  // left. The second row changes two options yet restarts once, and the last server list repeats
  // the one before it and restarts nothing.
  const Case cases[] = {
      {{{"api-server", "http://a.test"}}, 1},
      {{{"disable-udp", "Y"}, {"api-server", "http://b.test"}}, 1},
      {{{"allow-websocket", "Y"}}, 1},
      {{{"stop-service", "Y"}}, 1},
      {{{"rendezvous-servers", "a.test,b.test"}}, 1},
      {{{"rendezvous-servers", "b.test,a.test"}}, 1},  // same servers, other order
      {{{"rendezvous-servers", "b.test,a.test"}}, 0},  // equal element by element
      {{{"some-other-option", "x"}}, 0},
  };
  wyt_common::config::set_serial(4);  // the server list option counts only from serial 4 on
  for (const auto& c : cases) {
    cap.clear();
    change(c.changes);
    EXPECT_EQ(restarts(), c.restarts) << c.changes.begin()->first;
    EXPECT_EQ(audio_lines(), 0u);
  }
}

TEST_F(OptionReactionsTest, TlsFallbackChangeEmptiesTheCachesAndRestarts) {
  wyt_common::tls::store_tls_choice("wss://h:443/ws/id", wyt_common::tls::TlsType::NativeTls,
                                    false);
  // Both options differ, but the first difference settles the matter, so the restart is requested
  // once.
  change({{"allow-insecure-tls-fallback", "Y"}, {"stop-service", "Y"}});
  EXPECT_EQ(wyt_common::tls::get_cached_tls_type("wss://h:443/ws/id"), std::nullopt);
  EXPECT_EQ(restarts(), 1u);
  EXPECT_TRUE(rm::RENDEZVOUS_RESTART_FLAGS()[0].load());
  EXPECT_TRUE(rm::RENDEZVOUS_RESTART_FLAGS()[1].load());
  EXPECT_FALSE(audio::AUDIO_RESTART_FLAG().load());
}

// Only a change of the fallback option itself empties the TLS choice caches;
// the options compared after it, restarting or not, leave both caches alone.
TEST_F(OptionReactionsTest, OtherChangesKeepTheTlsChoices) {
  namespace tls = wyt_common::tls;
  const std::string url = "wss://h:443/ws/id";
  // Set outside any snapshot, so it causes no reaction, and the last case can set the same value
  // again without a change.
  set_option("allow-insecure-tls-fallback", "Y");
  tls::store_tls_choice(url, tls::TlsType::NativeTls, true);
  wyt_common::config::set_serial(4);
  struct Case {
    std::map<std::string, std::string> changes;
    size_t restarts;
  };
  const Case cases[] = {
      {{{"stop-service", "Y"}}, 1},
      {{{"rendezvous-servers", "a.test,b.test"}}, 1},
      {{{"allow-websocket", "Y"}}, 1},
      {{{"disable-udp", "Y"}}, 1},
      {{{"api-server", "http://a.test"}}, 1},
      {{{"audio-input", "Mic"}, {"voice-call-input", "A"}}, 0},
      {{{"allow-insecure-tls-fallback", "Y"}}, 0},  // set again to the same value
  };
  for (const auto& c : cases) {
    cap.clear();
    change(c.changes);
    EXPECT_EQ(restarts(), c.restarts) << c.changes.begin()->first;
    EXPECT_EQ(tls::get_cached_tls_type(url), tls::TlsType::NativeTls) << c.changes.begin()->first;
    EXPECT_EQ(tls::insecure_tls_fallback_allowed(url), true) << c.changes.begin()->first;
  }
}

TEST_F(OptionReactionsTest, AudioInputChangeRequestsAnAudioRestartOnly) {
  change({{"audio-input", "Mic"}});
  EXPECT_EQ(audio_lines(), 1u);
  EXPECT_EQ(restarts(), 0u);
  EXPECT_TRUE(audio::AUDIO_RESTART_FLAG().load());
  EXPECT_FALSE(rm::RENDEZVOUS_RESTART_FLAGS()[0].load());
}

TEST_F(OptionReactionsTest, VoiceCallDeviceIsStoredAndReportedOnlyWhenItChanges) {
  change({{"voice-call-input", "A"}});
  EXPECT_EQ(audio::voice_call_input_device(), "A");
  change({{"voice-call-input", "B"}});
  EXPECT_EQ(audio::voice_call_input_device(), "B");
  change({{"voice-call-input", "A"}});
  // A, B and A again are three real changes with one log line each; the capture is not cleared in
  // between.
  EXPECT_EQ(audio_lines(), 3u);
  // The device stored directly is recognised when the option later agrees.
  audio::set_voice_call_input_device(std::string("C"), true);
  audio::set_voice_call_input_device(std::string("C"), true);
  // Storing "C" twice adds one line, from 3 to 4, because the second call changes nothing.
  EXPECT_EQ(audio_lines(), 4u);
  // The option does change here, from "A" to "C", but the device already is "C", so no line is
  // added.
  change({{"voice-call-input", "C"}});
  EXPECT_EQ(audio_lines(), 4u);
  // Without force, a stored device is kept.
  audio::set_voice_call_input_device(std::string("D"), false);
  EXPECT_EQ(audio::voice_call_input_device(), "C");
}

TEST_F(OptionReactionsTest, AnOptionFixedByAnOverrideReportsNoChange) {
  // In place before the capture, so both readings give the fixed address and the value set below
  // never shows.
  wyt_common::config::OVERRIDE_SETTINGS().write(
      [](auto& m) { m["api-server"] = "http://fixed.test"; });
  change({{"api-server", "http://other.test"}});
  EXPECT_EQ(restarts(), 0u);
}

TEST_F(OptionReactionsTest, AMovedSnapshotReactsOnce) {
  {
    auto snap = OptionsSnapshot::capture();
    // `moved` is destroyed first and reacts; `snap` was disarmed by the move and stays silent,
    // which leaves one line.
    OptionsSnapshot moved = std::move(snap);
    set_option("audio-input", "Mic");
  }
  EXPECT_EQ(audio_lines(), 1u);
}

TEST_F(OptionReactionsTest, DirectConnectionUnlessProxyOrWebsocket) {
  EXPECT_TRUE(rm::uses_direct_connection());
  // Only the capital "Y" switches websocket on; the lower-case letter leaves the connection
  // direct.
  set_option("allow-websocket", "y");
  EXPECT_TRUE(rm::uses_direct_connection());
  set_option("allow-websocket", "Y");
  EXPECT_FALSE(rm::uses_direct_connection());
  // Switched off again so that the proxy alone decides the last check.
  set_option("allow-websocket", "");
  wyt_common::config::DEFAULT_SETTINGS().write(
      [](auto& m) { m["proxy-url"] = "socks5://p.test:1080"; });
  EXPECT_FALSE(rm::uses_direct_connection());
}

}  // namespace
}  // namespace libtessarel::ipc
