/*
 * Drives MacSetPrivacyMode against a model of the platform whose displays, gamma tables, event
 * taps, main queue and clock are under the tests' control. A test typically adds displays, turns
 * privacy mode on, injects a fault or a display change, and then compares gamma tables, call
 * counts and the exact system log. Callbacks, monitor ticks and the deferred shutdown wait on the
 * main queue until a test pumps it or advances the clock, so the state between a callback and the
 * work it queued can be inspected. The layer keeps one state for the whole process, so looped
 * cases must end with privacy mode off before the next one begins.
 */
#include "src/platform/privacy_mode_mac.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "libs/macplat/src/cg_event.h"
#include "libs/tastvik/src/macos/macos_impl.h"
#include "src/platform/testing/privacy_fixture.h"

namespace libtessarel::platform::privacy_mode_mac {
namespace {

using namespace libtessarel::testing;
namespace model = macplat::model;

class PrivacyModeMacTest : public PrivacyFixture {
 protected:
  // Distinct UUIDs matter: saved tables are keyed by UUID, so two displays sharing one would share
  // a single entry.
  void two_displays() {
    model::add_display(display(1, "U1"));
    model::add_display(display(2, "U2"));
  }
};

TEST_F(PrivacyModeMacTest, OnAndOffWhileAlreadyThereTouchNothing) {
  two_displays();
  EXPECT_TRUE(MacSetPrivacyMode(false));
  // Both early returns test `privacy_on` before anything else, so a turn-off while off makes no
  // platform call at all.
  EXPECT_EQ(model::display_call_count(), 0);
  EXPECT_EQ(model::live_taps(), 0u);

  ASSERT_TRUE(MacSetPrivacyMode(true));
  // The baseline is taken after the first turn-on. A second one must return before the tap and the
  // display loop; reading the tables again at that point would save black ones as the originals.
  int calls = model::display_call_count();
  EXPECT_TRUE(MacSetPrivacyMode(true));
  EXPECT_EQ(model::display_call_count(), calls);
  EXPECT_EQ(model::live_taps(), 1u);
  EXPECT_TRUE(log().empty());
}

TEST_F(PrivacyModeMacTest, TurningOnBlacksOutEveryDisplayAndInstallsTheTap) {
  two_displays();
  ASSERT_TRUE(MacSetPrivacyMode(true));
  EXPECT_TRUE(model::is_black(1));
  EXPECT_TRUE(model::is_black(2));
  EXPECT_EQ(model::callbacks_registered(), 1);
  auto tap = model::last_tap();
  ASSERT_TRUE(tap.has_value());
  // The three zeros are kCGHIDEventTap, kCGHeadInsertEventTap and kCGEventTapOptionDefault. The
  // last makes the tap an active one; a listen-only tap could not swallow events.
  EXPECT_EQ(tap->location, 0u);
  EXPECT_EQ(tap->place, 0u);
  EXPECT_EQ(tap->options, 0u);
  // One bit per event type: 0xFE covers types 1 to 7, 0xC00 covers 10 and 11, 0x400000 is 22 and
  // 0x0E000000 covers 25 to 27.
  EXPECT_EQ(tap->mask, 0x0E400CFEu);
  EXPECT_EQ(tap->user_info, nullptr);
  EXPECT_TRUE(tap->enabled);
  EXPECT_TRUE(tap->source_on_main_run_loop);
  EXPECT_TRUE(tap->created_on_main_thread);

  ASSERT_TRUE(MacSetPrivacyMode(false));
  EXPECT_EQ(model::current_tables(1), model::profile_tables(1));
  EXPECT_EQ(model::current_tables(2), model::profile_tables(2));
  EXPECT_EQ(model::colorsync_restores(), 1);
  // The saved tables go back first; the ColorSync restore follows in every case.
  auto calls = model::display_call_log();
  EXPECT_EQ(calls.back(), "CGDisplayRestoreColorSyncSettings");
  expect_all_undone();
  EXPECT_TRUE(log().empty());
}

TEST_F(PrivacyModeMacTest, SavedTablesAreWrittenBackExactly) {
  auto d = display(1, "U1", 4);
  // All twelve values differ, so a swapped channel or a wrong offset would show. They are saved as
  // one vector of 12 floats; the restore takes 12 / 3 = 4 samples per channel and reads red at 0,
  // green at 4 and blue at 8.
  d.red = {0.0f, 0.1f, 0.2f, 0.3f};
  d.green = {0.4f, 0.5f, 0.6f, 0.7f};
  d.blue = {0.8f, 0.9f, 1.0f, 0.25f};
  model::add_display(d);
  ASSERT_TRUE(MacSetPrivacyMode(true));
  // A ColorSync restore that differs from the saved tables shows which was last.
  model::system_restores_gamma(1);
  model::set_current_sample(1, 0, 0.0f);
  ASSERT_TRUE(MacSetPrivacyMode(false));
  auto t = model::current_tables(1);
  EXPECT_EQ(t.red, d.red);
  EXPECT_EQ(t.green, d.green);
  EXPECT_EQ(t.blue, d.blue);
}

TEST_F(PrivacyModeMacTest, NoOnlineDisplayOnlyInstallsTheTap) {
  // An empty display list is a success, unlike a list that cannot be read: turn_on sets
  // `privacy_on` and returns before its loop. Nothing is saved, so the turn-off has no table to
  // write back.
  ASSERT_TRUE(MacSetPrivacyMode(true));
  EXPECT_EQ(model::live_taps(), 1u);
  EXPECT_EQ(count_calls("CGGetDisplayTransferByTable"), 0);
  EXPECT_EQ(count_calls("CGSetDisplayTransferByTable"), 0);
  ASSERT_TRUE(MacSetPrivacyMode(false));
  expect_all_undone();
}

TEST_F(PrivacyModeMacTest, ADisplayThatCannotBeBlackedOutFailsTheTurnOn) {
  struct Case {
    const char* name;
    // Added after a healthy display 1, which is therefore already black when this one fails; the
    // undo has something real to restore.
    model::DisplaySpec second;
    void (*fault)();
    const char* line;
  };
  // The first two cases fail while the tables are being saved. The third skips that step, because
  // "U1" is already a key of the saved tables, and so reaches the separate capacity check made
  // just before the blackout.
  const Case cases[] = {
      {"zero capacity", display(2, "U2", 0), nullptr,
       "MacSetPrivacyMode: Display 2 (UUID: U2) has zero gamma table capacity, not supported"},
      {"unreadable", display(2, "U2"), [] { model::fail_get(2, 1001); },
       "MacSetPrivacyMode: Failed to get gamma table for display 2 (UUID: U2)"},
      // Its UUID is already saved from the first display; it has no capacity.
      {"no capacity under a saved uuid", display(2, "U1", 0), nullptr,
       "MacSetPrivacyMode: Display 2 (UUID: U1) has zero gamma table capacity for blackout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::reset_displays();
    model::clear_system_log();
    model::add_display(display(1, "U1"));
    model::add_display(c.second);
    if (c.fault) c.fault();
    EXPECT_FALSE(MacSetPrivacyMode(true));
    // A failing display is counted as attempted and the loop goes on, so the summary comes last,
    // with one success out of two attempts.
    EXPECT_EQ(log(),
              (std::vector<std::string>{
                  c.line, "MacSetPrivacyMode: Failed to blackout all displays (1/2 succeeded)"}));
    EXPECT_EQ(model::current_tables(1), model::profile_tables(1));
    // The undo does not write to display 2 either. In the first two cases nothing was saved for
    // it; in the third the restore stops at the first online display with UUID "U1", which is
    // display 1.
    EXPECT_EQ(model::set_calls(2), 0);
    expect_all_undone();
  }
  // Alone, such a display is still a failure; only no display at all is not.
  model::reset_displays();
  model::clear_system_log();
  // Here one display is attempted and none succeeds, so 0 < 1 fails the turn-on. The shortcut for
  // an empty list does not apply.
  model::add_display(display(2, "U2", 0));
  EXPECT_FALSE(MacSetPrivacyMode(true));
  EXPECT_EQ(log().back(), "MacSetPrivacyMode: Failed to blackout all displays (0/1 succeeded)");
  expect_all_undone();
}

TEST_F(PrivacyModeMacTest, OneFailedBlackoutUndoesEverything) {
  two_displays();
  // The fault hits a single write, the blackout of display 2. Its write-back during the undo then
  // works, which is why no ColorSync fallback is expected below.
  model::fail_set(2, 1001, 1);
  EXPECT_FALSE(MacSetPrivacyMode(true));
  EXPECT_EQ(log(),
            (std::vector<std::string>{
                "MacSetPrivacyMode: Failed to blackout display (ID: 2, UUID: U2, error: 1001)",
                "MacSetPrivacyMode: Failed to blackout all displays (1/2 succeeded)"}));
  EXPECT_EQ(model::current_tables(1), model::profile_tables(1));
  EXPECT_EQ(model::current_tables(2), model::profile_tables(2));
  EXPECT_EQ(model::colorsync_restores(), 0);
  expect_all_undone();
  // Nothing was kept: the next turn-on starts over and works.
  EXPECT_TRUE(MacSetPrivacyMode(true));
}

TEST_F(PrivacyModeMacTest, UndoFallsBackToColorSyncWhenTheSavedTablesCannotBeWritten) {
  two_displays();
  // Without a count the fault also outlasts the blackout and hits the write-back. The order is:
  // display 1 black, display 2 refused, display 1 restored, display 2 refused again, and only then
  // the ColorSync fallback.
  model::fail_set(2, 1001);
  EXPECT_FALSE(MacSetPrivacyMode(true));
  EXPECT_EQ(log(),
            (std::vector<std::string>{
                "MacSetPrivacyMode: Failed to blackout display (ID: 2, UUID: U2, error: 1001)",
                "MacSetPrivacyMode: Failed to blackout all displays (1/2 succeeded)",
                "Failed to restore gamma for display (ID: 2, UUID: U2, error: 1001)",
                "Some displays failed to restore gamma during cleanup, using "
                "CGDisplayRestoreColorSyncSettings as fallback"}));
  EXPECT_EQ(model::colorsync_restores(), 1);
  EXPECT_FALSE(model::is_black(1));
  expect_all_undone();
}

TEST_F(PrivacyModeMacTest, ADisplayWithoutUuidFailsTheTurnOn) {
  // No UUID at all, or one whose text does not fit the 128-byte buffer.
  for (const std::string& uuid : {std::string(), std::string(128, 'A')}) {
    SCOPED_TRACE(uuid.size());
    model::reset_displays();
    model::clear_system_log();
    model::add_display(display(1, "U1"));
    model::add_display(display(2, uuid));
    EXPECT_FALSE(MacSetPrivacyMode(true));
    // A missing UUID ends the turn-on at once instead of counting as a failed attempt, so no
    // summary line with a success count follows.
    EXPECT_EQ(log(), std::vector<std::string>{
                         "MacSetPrivacyMode: Failed to get UUID for display 2, privacy mode "
                         "requires all displays"});
    // Display 1 was already black when display 2 failed. Writing its saved tables back succeeds,
    // so ColorSync is not needed.
    EXPECT_EQ(model::current_tables(1), model::profile_tables(1));
    EXPECT_EQ(model::colorsync_restores(), 0);
    expect_all_undone();
  }
}

TEST_F(PrivacyModeMacTest, ATapThatCannotBeCreatedFailsBeforeAnyDisplayWork) {
  model::add_display(display(1, "U1"));
  model::fail_tap_create(true);
  EXPECT_FALSE(MacSetPrivacyMode(true));
  EXPECT_EQ(log(),
            std::vector<std::string>{
                "MacSetPrivacyMode: Failed to create CGEventTap; input blocking not enabled."});
  // The tap is created first, ahead of the reconfiguration callback and the display list, so this
  // failure leaves nothing to undo.
  EXPECT_EQ(model::display_call_count(), 0);
  EXPECT_FALSE(model::is_black(1));
  expect_all_undone();
}

TEST_F(PrivacyModeMacTest, AnUnreadableDisplayListFailsTheTurnOn) {
  model::add_display(display(1, "U1"));
  // The error must stay distinct from an empty list. Taken as empty, it would turn privacy mode on
  // with display 1 still visible. The tap and the callback are already in place by now and have to
  // be removed again.
  model::fail_online_list(1000);
  EXPECT_FALSE(MacSetPrivacyMode(true));
  EXPECT_FALSE(model::is_black(1));
  expect_all_undone();
}

TEST_F(PrivacyModeMacTest, AReportedSampleCountAboveTheCapacityIsCutToIt) {
  model::add_display(display(1, "U1", 16));
  // The reported 100000 is cut to the capacity of 16, so 3 * 16 = 48 floats are saved and 48 / 3 =
  // 16 samples per channel go back. Unclamped, the copy would run past the end of the 16-element
  // buffers.
  model::report_samples(1, 100000);
  ASSERT_TRUE(MacSetPrivacyMode(true));
  EXPECT_TRUE(model::is_black(1));
  ASSERT_TRUE(MacSetPrivacyMode(false));
  EXPECT_EQ(model::current_tables(1), model::profile_tables(1));
}

TEST_F(PrivacyModeMacTest, TurningOffReportsAFailedWriteBackButEndsPrivacyMode) {
  two_displays();
  ASSERT_TRUE(MacSetPrivacyMode(true));
  // Armed after the turn-on, so the first write it meets is the write-back of display 1 rather
  // than the blackout.
  model::fail_set(1, 1004, 1);
  EXPECT_FALSE(MacSetPrivacyMode(false));
  EXPECT_EQ(log(), std::vector<std::string>{
                       "Failed to restore gamma for display (ID: 1, UUID: U1, error: 1004)"});
  EXPECT_EQ(model::colorsync_restores(), 1);
  // The profile is back despite the failed write, because the ColorSync restore runs after the
  // saved tables whatever their outcome. Only the return value reports the failure.
  EXPECT_EQ(model::current_tables(1), model::profile_tables(1));
  expect_all_undone();
  EXPECT_TRUE(MacSetPrivacyMode(false));
}

// ---- Display changes while on ----------------------------------------------

TEST_F(PrivacyModeMacTest, ChangesWhileOffOrBeginningAreIgnored) {
  model::add_display(display(1, "U1"));
  // Privacy mode is off, so neither a blackout nor a monitor may result from this change.
  model::deliver_reconfiguration(1, kCGDisplaySetModeFlag);
  model::pump_main_queue();
  ASSERT_TRUE(MacSetPrivacyMode(true));
  model::clear_system_log();
  // The begin flag is tested first and wins over the add flag. Otherwise display 1 would be
  // handled as newly added before its configuration is complete.
  model::deliver_reconfiguration(1, kCGDisplayBeginConfigurationFlag | kCGDisplayAddFlag);
  model::pump_main_queue();
  // A move matches none of the add, remove and mode branches, so it neither logs nor starts the
  // monitor.
  model::deliver_reconfiguration(1, kCGDisplayMovedFlag);
  model::pump_main_queue();
  EXPECT_TRUE(log().empty());
  EXPECT_EQ(main_queue_pending(), 0u);
}

TEST_F(PrivacyModeMacTest, ModeChangeIsBlackedOutByTheNextMonitorTick) {
  model::add_display(display(1, "U1"));
  ASSERT_TRUE(MacSetPrivacyMode(true));
  model::change_mode(1);  // the platform resets gamma with the mode
  model::pump_main_queue();
  EXPECT_EQ(log(), (std::vector<std::string>{
                       "Display 1 mode changed during privacy mode, reapplying blackout",
                       "Starting blackout monitor: after display mode change"}));
  // The callback only starts the monitor for a mode change. The display therefore stays visible
  // until the first tick, 200 ms later: still visible at 199 ms, black at 200 ms.
  EXPECT_FALSE(model::is_black(1));
  advance_main_clock_ms(199);
  EXPECT_FALSE(model::is_black(1));
  advance_main_clock_ms(1);
  EXPECT_TRUE(model::is_black(1));
  EXPECT_TRUE(logged("Gamma was restored by system, reapplying blackout"));
}

TEST_F(PrivacyModeMacTest, OnlySamplesAboveTheThresholdCountAsRestored) {
  model::add_display(display(1, "U1"));
  ASSERT_TRUE(MacSetPrivacyMode(true));
  model::change_mode(1, /*resets_gamma=*/false);
  model::pump_main_queue();
  // The comparison is a strict "greater than", so a sample exactly at the 0.01f threshold still
  // counts as black, while 0.0101f below does not. The sample lies in the green table, so looking
  // at red alone would miss it.
  model::set_current_sample(1, 7, 0.01f);
  advance_main_clock_ms(200);
  EXPECT_FALSE(logged("Gamma was restored by system, reapplying blackout"));
  // The sample is still there, which shows that the tick wrote nothing; a reapplied blackout would
  // have zeroed it.
  EXPECT_EQ(model::current_tables(1).green[7], 0.01f);
  model::set_current_sample(1, 7, 0.0101f);
  advance_main_clock_ms(200);
  EXPECT_TRUE(logged("Gamma was restored by system, reapplying blackout"));
  EXPECT_TRUE(model::is_black(1));
}

TEST_F(PrivacyModeMacTest, TheMonitorsReapplyReachesDisplaysWithoutCapacityToo) {
  two_displays();
  ASSERT_TRUE(MacSetPrivacyMode(true));
  // Without capacity, display 2 can no longer count as restored, so it cannot trigger a reapply
  // itself. Display 1 triggers it, and the reapply then goes over every online display, 2
  // included. The failure there is only logged: the monitor does not request a shutdown.
  model::set_capacity(2, 0);  // lost after turning on
  model::change_mode(1);
  model::pump_main_queue();
  model::clear_system_log();
  advance_main_clock_ms(200);
  EXPECT_EQ(log(), (std::vector<std::string>{
                       "Gamma was restored by system, reapplying blackout",
                       "ApplyBlackoutToDisplay: Display 2 has zero gamma table capacity, blackout "
                       "not supported"}));
  EXPECT_TRUE(model::is_black(1));
}

TEST_F(PrivacyModeMacTest, MonitorRunsFiveSecondsFromTheLatestStartInOneChain) {
  model::add_display(display(1, "U1"));
  ASSERT_TRUE(MacSetPrivacyMode(true));
  uint64_t t0 = model::now_ms();
  int reads_before = count_calls("CGGetDisplayTransferByTable");
  model::change_mode(1, false);
  model::pump_main_queue();
  advance_main_clock_ms(1000);
  model::change_mode(1, false);  // restarts the period, no second chain
  model::pump_main_queue();
  // A start while a chain is running only moves the start time and queues nothing, so exactly one
  // tick is pending.
  EXPECT_EQ(main_queue_pending(), 1u);
  uint64_t ended_at = 0;
  while (main_queue_pending() > 0) {
    EXPECT_EQ(main_queue_pending(), 1u);
    EXPECT_FALSE(logged("Blackout monitoring period ended"));
    // One tick period per step, so that each pass runs a single tick and the checks above see the
    // queue between ticks.
    advance_main_clock_ms(200);
    ended_at = model::now_ms();
  }
  EXPECT_EQ(count_logged("Blackout monitoring period ended"), 1);
  // The second start came at 1000 ms and moved the deadline from 5000 to 6000 ms. The tick at 6000
  // is no longer before the deadline, so it ends the chain.
  EXPECT_EQ(ended_at - t0, 6000u);
  // One read per tick: ticks at 200, 400, ... 6000 ms.
  EXPECT_EQ(count_calls("CGGetDisplayTransferByTable") - reads_before, 30);
}

TEST_F(PrivacyModeMacTest, MonitorStopsAtTheFirstTickAfterTurningOff) {
  model::add_display(display(1, "U1"));
  ASSERT_TRUE(MacSetPrivacyMode(true));
  model::change_mode(1);
  model::pump_main_queue();
  // A queued tick cannot be withdrawn. The turn-off advances the generation instead, and the tick
  // returns at its first check, without logging, touching gamma or queueing another.
  ASSERT_TRUE(MacSetPrivacyMode(false));
  model::clear_system_log();
  advance_main_clock_ms(200);
  EXPECT_EQ(main_queue_pending(), 0u);
  EXPECT_TRUE(log().empty());
  EXPECT_FALSE(model::is_black(1));
}

TEST_F(PrivacyModeMacTest, ATickLeftFromBeforeATurnOffStartsNoSecondChain) {
  model::add_display(display(1, "U1"));
  ASSERT_TRUE(MacSetPrivacyMode(true));
  model::change_mode(1, false);
  model::pump_main_queue();
  ASSERT_TRUE(MacSetPrivacyMode(false));
  ASSERT_TRUE(MacSetPrivacyMode(true));
  model::change_mode(1, false);
  model::pump_main_queue();
  ASSERT_EQ(main_queue_pending(), 2u);  // the old tick and the new chain's first
  int reads_before = count_calls("CGGetDisplayTransferByTable");
  advance_main_clock_ms(200);
  // If the first chain had generation g, the turn-off made it g + 1 and the new start g + 2. The
  // old tick still carries g and drops out. Checking `privacy_on` alone would not stop it, since
  // privacy mode is on again, and two chains would run side by side.
  EXPECT_EQ(main_queue_pending(), 1u);
  run_main_until_idle();
  EXPECT_EQ(count_logged("Blackout monitoring period ended"), 1);
  // One read per tick of the one chain: 200, 400, ... 5000 ms.
  EXPECT_EQ(count_calls("CGGetDisplayTransferByTable") - reads_before, 25);
}

TEST_F(PrivacyModeMacTest, AnAddedDisplayIsBlackedOutAtOnceAndRestoredAtTheEnd) {
  model::add_display(display(1, "U1"));
  ASSERT_TRUE(MacSetPrivacyMode(true));
  model::add_display(display(3, "U3"), /*notify=*/true);
  model::pump_main_queue();
  EXPECT_EQ(log(),
            (std::vector<std::string>{"Display 3 added during privacy mode, applying blackout",
                                      "Starting blackout monitor: after new display added"}));
  // No clock advance is needed here, unlike after a mode change: the callback itself saves the new
  // display's tables and then blacks it out. That order is what lets the turn-off below bring back
  // the real profile.
  EXPECT_TRUE(model::is_black(3));
  ASSERT_TRUE(MacSetPrivacyMode(false));
  EXPECT_EQ(model::current_tables(3), model::profile_tables(3));
}

TEST_F(PrivacyModeMacTest, ADisplayAddedElsewhereIsHandledWhenTheMainRunLoopGetsToIt) {
  model::add_display(display(1, "U1"));
  ASSERT_TRUE(MacSetPrivacyMode(true));
  // The join ensures that the display has been added before the checks below. It is still visible
  // then because the callback waits for the main queue, not because the thread is late.
  std::thread([] { model::add_display(display(3, "U3"), /*notify=*/true); }).join();
  EXPECT_FALSE(model::is_black(3));
  EXPECT_TRUE(log().empty());
  model::pump_main_queue();
  EXPECT_TRUE(model::is_black(3));
  EXPECT_TRUE(logged("Display 3 added during privacy mode, applying blackout"));
}

TEST_F(PrivacyModeMacTest, ARemovedDisplayKeepsItsTablesAndIsSkippedAtTheEnd) {
  two_displays();
  ASSERT_TRUE(MacSetPrivacyMode(true));
  model::remove_display(2);
  model::pump_main_queue();
  EXPECT_EQ(log(), (std::vector<std::string>{"Display 2 removed during privacy mode",
                                             "Starting blackout monitor: after display removal"}));
  // Back again under its UUID: the tables saved before are kept, not re-read.
  model::add_display(display(2, "U2"), true);
  model::pump_main_queue();
  EXPECT_TRUE(model::is_black(2));
  // Gone a second time, so the turn-off meets a saved entry with no online display behind it.
  model::remove_display(2);
  model::pump_main_queue();
  model::clear_system_log();
  // A display that is no longer online is skipped and does not count as a failed restore, so the
  // turn-off still returns true.
  EXPECT_TRUE(MacSetPrivacyMode(false));
  EXPECT_EQ(log(), std::vector<std::string>{
                       "Display with UUID U2 no longer online, skipping gamma restore"});
  EXPECT_EQ(model::current_tables(1), model::profile_tables(1));
}

TEST_F(PrivacyModeMacTest, TroubleWithAnAddedDisplayEndsPrivacyModeLater) {
  struct Case {
    const char* name;
    model::DisplaySpec spec;
    void (*fault)();
    std::vector<std::string> lines;
    // The default fits the cases in which nothing was saved for display 4, so the shutdown
    // restores only display 1. In the "unwritable" case the tables were read and saved before the
    // blackout failed, so the shutdown tries display 4 too and logs one more line.
    std::vector<std::string> shutdown_lines = {"Executing deferred privacy mode shutdown"};
  };
  const Case cases[] = {
      {"no uuid",
       display(4, ""),
       nullptr,
       {"Display 4 added during privacy mode, applying blackout",
        "Failed to get UUID for newly added display 4, exiting privacy mode",
        "Privacy mode shutdown requested: Failed to get UUID for newly added display"}},
      {"zero capacity",
       display(4, "U4", 0),
       nullptr,
       {"Display 4 added during privacy mode, applying blackout",
        "DisplayReconfigurationCallback: Display 4 (UUID: U4) has zero gamma table capacity, "
        "exiting privacy mode",
        "Privacy mode shutdown requested: Newly added display has zero gamma table capacity"}},
      {"unreadable",
       display(4, "U4"),
       [] { model::fail_get(4, 1001); },
       {"Display 4 added during privacy mode, applying blackout",
        "DisplayReconfigurationCallback: Failed to get gamma table for display 4 (UUID: U4), "
        "exiting privacy mode",
        "Privacy mode shutdown requested: Failed to get gamma table for newly added display"}},
      {"unwritable",
       display(4, "U4"),
       [] { model::fail_set(4, 1001); },
       {"Display 4 added during privacy mode, applying blackout",
        "ApplyBlackoutToDisplay: Failed to set gamma for display 4 (error 1001)",
        "DisplayReconfigurationCallback: Failed to blackout display 4 (UUID: U4), exiting privacy "
        "mode",
        "Privacy mode shutdown requested: Failed to blackout newly added display"},
       {"Executing deferred privacy mode shutdown",
        "Failed to restore gamma for display (ID: 4, UUID: U4, error: 1001)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::reset_displays();
    model::add_display(display(1, "U1"));
    ASSERT_TRUE(MacSetPrivacyMode(true));
    model::clear_system_log();
    // The fault is armed between the display going online and the callback.
    model::add_display(c.spec, false);
    if (c.fault) c.fault();
    // The begin callback returns early, but it takes one place in the queue, hence the count of
    // two in the pump below.
    model::deliver_reconfiguration(4, kCGDisplayBeginConfigurationFlag);
    model::deliver_reconfiguration(4, kCGDisplayAddFlag);
    // The two callbacks, and not yet the shutdown they queue.
    model::pump_main_queue(2);
    EXPECT_EQ(log(), c.lines);
    // Nothing is undone inside the callback.
    EXPECT_TRUE(model::is_black(1));
    // The callback only sets the request flag and queues the shutdown. Input therefore stays
    // blocked and display 1 black until that queued work takes the lock itself.
    EXPECT_EQ(model::live_taps(), 1u);
    model::clear_system_log();
    run_main_until_idle();
    EXPECT_EQ(log(), c.shutdown_lines);
    EXPECT_EQ(model::current_tables(1), model::profile_tables(1));
    expect_all_undone();
    // Already off: a turn-off succeeds without touching the platform.
    int calls = model::display_call_count();
    EXPECT_TRUE(MacSetPrivacyMode(false));
    EXPECT_EQ(model::display_call_count(), calls);
  }
}

TEST_F(PrivacyModeMacTest, TwoFailingAdditionsQueueOneShutdown) {
  model::add_display(display(1, "U1"));
  ASSERT_TRUE(MacSetPrivacyMode(true));
  // Both additions reach the callback before the shutdown runs.
  model::add_display(display(4, "U4", 0), true);
  model::add_display(display(5, "U5", 0), true);
  // Each addition brings a begin and an add callback, so four pieces of work run and the shutdown
  // queued by the first failure is left behind them.
  model::pump_main_queue(4);
  // The second failure finds the request flag already set and returns before logging or queueing
  // anything.
  EXPECT_EQ(
      count_logged("Privacy mode shutdown requested: Newly added display has zero gamma table "
                   "capacity"),
      1);
  EXPECT_EQ(main_queue_pending(), 1u);
  run_main_until_idle();
  EXPECT_EQ(count_logged("Executing deferred privacy mode shutdown"), 1);
  EXPECT_EQ(model::colorsync_restores(), 1);
}

TEST_F(PrivacyModeMacTest, ATurnOffBeforeTheDeferredShutdownLeavesItNothingToDo) {
  model::add_display(display(1, "U1"));
  ASSERT_TRUE(MacSetPrivacyMode(true));
  model::add_display(display(4, "U4", 0), true);
  model::pump_main_queue(2);  // the callbacks, and not yet the shutdown they queue
  ASSERT_EQ(main_queue_pending(), 1u);
  // The turn-off clears the request flag along with `privacy_on`. The shutdown already queued
  // still runs, finds neither set, and makes no platform call.
  ASSERT_TRUE(MacSetPrivacyMode(false));
  int calls = model::display_call_count();
  run_main_until_idle();
  EXPECT_FALSE(logged("Executing deferred privacy mode shutdown"));
  EXPECT_EQ(model::display_call_count(), calls);
  // The request was cleared: a later failure asks again.
  model::remove_display(4, false);
  ASSERT_TRUE(MacSetPrivacyMode(true));
  model::add_display(display(5, "U5", 0), true);
  model::pump_main_queue();
  EXPECT_TRUE(
      logged("Privacy mode shutdown requested: Newly added display has zero gamma table "
             "capacity"));
}

// ---- Event tap ------------------------------------------------------------

// A key event as the given source would make it.
struct Event {
  // The tap callback decides by two fields only: the state ID, which comes from the source the
  // event is made with, and the user data set here.
  Event(CGEventSourceStateID state, int64_t user_data) {
    CGEventSourceRef source = CGEventSourceCreate(state);
    event = CGEventCreateKeyboardEvent(source, 0, true);
    CFRelease(source);
    CGEventSetIntegerValueField(event, kCGEventSourceUserData, user_data);
  }
  // The cases below hold the bare `event` pointer, so an Event has to outlive them.
  ~Event() { CFRelease(event); }
  CGEventRef event;
};

TEST_F(PrivacyModeMacTest, TapSwallowsHardwareInputAndPassesInjectedEvents) {
  ASSERT_TRUE(MacSetPrivacyMode(true));
  Event hardware(kCGEventSourceStateHIDSystemState, 0);
  Event injected(kCGEventSourceStateHIDSystemState, 100);
  Event other_user_data(kCGEventSourceStateHIDSystemState, 99);
  Event session(kCGEventSourceStateCombinedSessionState, 0);
  struct Case {
    const char* name;
    CGEventType type;
    CGEventRef event;
    model::Delivery expected;
  };
  // Two filters are at work. Types 12 and 23 are outside the tap's mask, so they pass without
  // reaching the callback. For the others the callback lets an event through when its user data is
  // 100 or its state is not the HID one. The key event can stand in for mouse types because the
  // callback does not look at the event's own type.
  const Case cases[] = {
      {"key down", 10, hardware.event, model::Delivery::Swallowed},
      {"key up", 11, hardware.event, model::Delivery::Swallowed},
      {"mouse moved", 5, hardware.event, model::Delivery::Swallowed},
      {"left mouse down", 1, hardware.event, model::Delivery::Swallowed},
      {"scroll", 22, hardware.event, model::Delivery::Swallowed},
      {"other mouse dragged", 27, hardware.event, model::Delivery::Swallowed},
      {"injected key", 10, injected.event, model::Delivery::Delivered},
      {"other user data", 10, other_user_data.event, model::Delivery::Swallowed},
      {"not the HID state", 10, session.event, model::Delivery::Delivered},
      {"modifier change", 12, hardware.event, model::Delivery::Delivered},
      {"tablet pointer", 23, hardware.event, model::Delivery::Delivered},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(model::deliver_hid_event(c.type, c.event), c.expected);
  }
  ASSERT_TRUE(MacSetPrivacyMode(false));
  EXPECT_EQ(model::deliver_hid_event(10, hardware.event), model::Delivery::Delivered);
}

TEST_F(PrivacyModeMacTest, ADisabledTapIsEnabledAgainAndLetsTheEventThrough) {
  ASSERT_TRUE(MacSetPrivacyMode(true));
  Event hardware(kCGEventSourceStateHIDSystemState, 0);
  struct Case {
    CGEventType reason;
    const char* line;
  };
  const Case cases[] = {
      {kCGEventTapDisabledByTimeout, "EventTap was disabled by timeout, re-enabling"},
      {kCGEventTapDisabledByUserInput, "EventTap was disabled by user input, re-enabling"},
  };
  for (const auto& c : cases) {
    model::clear_system_log();
    // The notice of a disabled tap is answered before the user data and state checks. The event
    // handed over with it is returned unchanged, although the same hardware event is swallowed
    // once the tap is enabled again.
    EXPECT_EQ(model::disable_taps(c.reason, hardware.event), hardware.event);
    EXPECT_EQ(log(), std::vector<std::string>{c.line});
    EXPECT_TRUE(model::last_tap()->enabled);
    EXPECT_EQ(model::deliver_hid_event(10, hardware.event), model::Delivery::Swallowed);
  }
}

TEST_F(PrivacyModeMacTest, KeyUpsOfTheKeyInjectionPassTheTapWhileHardwareKeysDoNot) {
  ASSERT_TRUE(MacSetPrivacyMode(true));
  CGEventSourceRef hid = CGEventSourceCreate(kCGEventSourceStateHIDSystemState);
  // Both events are key-ups of key 58 from the same HID source, so the state ID cannot tell them
  // apart. Only the user data of 100 that the injection sets, checked below, gets this one past
  // the tap.
  tastvik::macos::macos_impl::post_event(0, false, CGEventCreateKeyboardEvent(hid, 58, false), 58);
  CGEventRef hardware = CGEventCreateKeyboardEvent(hid, 58, false);
  CGEventPost(kCGHIDEventTap, hardware);
  CFRelease(hardware);
  CFRelease(hid);
  auto posted = model::posted_events();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].user_data, 100);
  EXPECT_TRUE(posted[0].passed_taps);
  EXPECT_FALSE(posted[1].passed_taps);
}

// ---- Callers off the main thread ------------------------------------------

TEST_F(PrivacyModeMacTest, ACallerOffTheMainThreadIsServedByTheMainQueue) {
  model::add_display(display(1, "U1"));
  ASSERT_TRUE(MacSetPrivacyMode(true));
  model::change_mode(1);
  model::pump_main_queue();
  // The monitor tick is due but has not run: it is served before the caller's
  // own work and takes the layer's lock.
  model::advance_clock_ms(200);
  ASSERT_EQ(main_queue_pending(), 1u);

  bool turned_off = false;
  // Were privacy_mutex taken before waiting for the main queue, the tick queued ahead would block
  // on it while the caller waited for the queue, and neither could go on.
  run_off_main([&] { turned_off = MacSetPrivacyMode(false); }, /*queued_first=*/2);
  EXPECT_TRUE(turned_off);
  EXPECT_EQ(model::current_tables(1), model::profile_tables(1));

  bool turned_on = false;
  run_off_main([&] { turned_on = MacSetPrivacyMode(true); });
  EXPECT_TRUE(turned_on);
  EXPECT_TRUE(model::last_tap()->created_on_main_thread);
  EXPECT_EQ(model::tap_calls_off_main_thread(), 0);
  // The tick served earlier queued a successor before the turn-off. It belongs to the ended
  // generation and does nothing, but it has to run so that the queue is left empty.
  run_main_until_idle();
}

}  // namespace
}  // namespace libtessarel::platform::privacy_mode_mac
