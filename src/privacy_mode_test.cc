/*
 * Checks that privacy mode belongs to one connection at a time and that every change of owner
 * matches what the modelled platform shows: displays blacked out, event taps alive, display calls
 * counted. The earlier tests drive a private implementation held by the fixture; the later ones
 * use the process-wide one behind PRIVACY_MODE(), whose state outlives a test. That is why
 * teardown turns both off before the base fixture is torn down. Owner 0 stands for nobody, and a
 * turn-off by connection 0 works whoever the owner is.
 */
#include "src/privacy_mode.h"

#include <gtest/gtest.h>

#include "libs/wyt_common/src/config/config_options.h"
#include "src/platform/testing/privacy_fixture.h"
#include "src/stand_ins/ui_interface.h"

namespace libtessarel::privacy_mode {
namespace {

using namespace libtessarel::testing;
namespace model = macplat::model;

constexpr const char* kOccupied = "Privacy occupied by another one.";
constexpr const char* kNotOwner = "Failed to turn off privacy mode that belongs to someone else.";

class PrivacyModeTest : public PrivacyFixture {
 protected:
  void SetUp() override {
    PrivacyFixture::SetUp();
    model::add_display(display(1, "U1"));
  }
  // The owner's own turn-off at the end, whatever the test left behind.
  void TearDown() override {
    // Destroying an implementation that is still on turns privacy mode off, which calls into the
    // platform, so it has to happen before the base fixture's teardown.
    impl.reset();
    (void)global_turn_off_privacy(0, 1);
    PrivacyFixture::TearDown();
  }
  std::unique_ptr<PrivacyMode> impl = create_privacy_mode_mac(PRIVACY_MODE_IMPL_MACOS);
};

TEST_F(PrivacyModeTest, ANewImplementationIsFreeAndTouchesNothing) {
  EXPECT_EQ(impl->impl_key(), "privacy_mode_impl_macos");
  EXPECT_EQ(impl->owner_conn_id(), 0);
  EXPECT_FALSE(impl->capability_flag());
  // Preparing succeeds without a single display call or tap, so creating and preparing an
  // implementation cannot disturb a user's screen.
  EXPECT_TRUE(impl->prepare().ok());
  EXPECT_EQ(model::display_call_count(), 0);
  EXPECT_EQ(model::live_taps(), 0u);
  EXPECT_EQ(create_privacy_mode_mac("other")->impl_key(), "other");
}

TEST_F(PrivacyModeTest, OneConnectionOwnsPrivacyModeAtATime) {
  auto on5 = impl->turn_on_privacy(5);
  ASSERT_TRUE(on5.ok());
  EXPECT_TRUE(*on5);
  EXPECT_TRUE(model::is_black(1));
  EXPECT_EQ(impl->owner_conn_id(), 5);

  // A refused request must leave everything as it was: connection 5 stays the owner and the
  // display stays black after both the turn-on and the turn-off by 7.
  auto on7 = impl->turn_on_privacy(7);
  ASSERT_FALSE(on7.ok());
  EXPECT_EQ(on7.error().message, kOccupied);
  EXPECT_EQ(impl->owner_conn_id(), 5);

  auto off7 = impl->turn_off_privacy(7, 1);
  ASSERT_FALSE(off7.ok());
  EXPECT_EQ(off7.error().message, kNotOwner);
  EXPECT_TRUE(model::is_black(1));

  // The check functions give the answer a real request would get but change nothing, which the
  // unchanged owner below confirms.
  EXPECT_EQ(impl->check_turn_on(7).error().message, kOccupied);
  EXPECT_TRUE(*impl->check_turn_on(5));
  EXPECT_EQ(impl->check_turn_off(7).error().message, kNotOwner);
  EXPECT_TRUE(impl->check_turn_off(5).ok());
  EXPECT_TRUE(impl->check_turn_off(0).ok());
  EXPECT_EQ(impl->owner_conn_id(), 5);

  // In the first round connection 5 already owns the mode, so its turn-on is a repeat; that
  // round's turn-off by 0 frees it, and the second round starts from a free implementation.
  for (int32_t by : {0, 5}) {
    SCOPED_TRACE(by);
    ASSERT_TRUE(impl->turn_on_privacy(5).ok());
    EXPECT_TRUE(impl->turn_off_privacy(by, 1).ok());
    EXPECT_EQ(impl->owner_conn_id(), 0);
    EXPECT_FALSE(model::is_black(1));
  }
  // check_turn_on has three outcomes: an error when another connection owns the mode, true when
  // the asker already does, and false when it is free and still has to be turned on.
  EXPECT_FALSE(*impl->check_turn_on(7));
  EXPECT_TRUE(impl->check_turn_off(7).ok());
}

TEST_F(PrivacyModeTest, TheOwnerAskingAgainDoesNotTouchThePlatform) {
  ASSERT_TRUE(impl->turn_on_privacy(5).ok());
  // Counted after the first turn-on, so an equal count later proves that the repeat made no
  // display call at all.
  int calls = model::display_call_count();
  auto again = impl->turn_on_privacy(5);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(*again);
  EXPECT_EQ(model::display_call_count(), calls);
  EXPECT_EQ(model::live_taps(), 1u);
}

TEST_F(PrivacyModeTest, ConnectionZeroNeverTurnsPrivacyModeOn) {
  auto on0 = impl->turn_on_privacy(0);
  ASSERT_TRUE(on0.ok());
  EXPECT_TRUE(*on0);
  EXPECT_EQ(model::display_call_count(), 0);
  EXPECT_EQ(model::live_taps(), 0u);
  // A free implementation reports owner 0, the same id as this asker, so the answer is true here,
  // while connection 7 gets false from a free implementation.
  EXPECT_TRUE(*impl->check_turn_on(0));
}

TEST_F(PrivacyModeTest, PlatformFailuresLeaveTheOwnerAsItWas) {
  model::fail_tap_create(true);
  auto on = impl->turn_on_privacy(5);
  ASSERT_FALSE(on.ok());
  EXPECT_EQ(on.error().message, "Failed to turn on privacy mode");
  EXPECT_EQ(impl->owner_conn_id(), 0);

  model::fail_tap_create(false);
  ASSERT_TRUE(impl->turn_on_privacy(5).ok());
  // Armed only after the turn-on has succeeded, so that the failure hits the turn-off and the
  // owner to be kept is 5 rather than 0.
  model::fail_set(1, 1001, 1);
  auto off = impl->turn_off_privacy(5, 1);
  ASSERT_FALSE(off.ok());
  EXPECT_EQ(off.error().message, "Failed to turn off privacy mode");
  EXPECT_EQ(impl->owner_conn_id(), 5);
  // The platform layer is off all the same; the owner's next turn-off frees it.
  EXPECT_TRUE(impl->turn_off_privacy(5, 1).ok());
  EXPECT_EQ(impl->owner_conn_id(), 0);
}

TEST_F(PrivacyModeTest, ClearAndDroppingTurnPrivacyModeOff) {
  ASSERT_TRUE(impl->turn_on_privacy(5).ok());
  impl->clear();
  EXPECT_EQ(impl->owner_conn_id(), 0);
  EXPECT_FALSE(model::is_black(1));
  EXPECT_EQ(model::live_taps(), 0u);

  // The second half repeats the check with the destructor in place of clear(), since an owner may
  // drop the implementation without clearing it.
  ASSERT_TRUE(impl->turn_on_privacy(6).ok());
  impl.reset();
  EXPECT_FALSE(model::is_black(1));
  expect_all_undone();
}

TEST_F(PrivacyModeTest, AnOwnerAskingAfterTheLayerEndedPrivacyModeGetsItBack) {
  ASSERT_TRUE(impl->turn_on_privacy(5).ok());
  // The new display makes the layer end privacy mode by itself, but only once the main loop runs.
  // The recorded owner stays 5 while the screen is no longer black, so the next request by 5 must
  // reach the platform and not stop at "already the owner".
  model::add_display(display(4, "U4", 0), /*notify=*/true);
  run_main_until_idle();  // the deferred shutdown
  ASSERT_FALSE(model::is_black(1));
  EXPECT_EQ(impl->owner_conn_id(), 5);
  model::remove_display(4, false);
  auto again = impl->turn_on_privacy(5);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(*again);
  EXPECT_TRUE(model::is_black(1));
}

// ---- The process-wide implementation ---------------------------------------

TEST_F(PrivacyModeTest, TheCurrentImplementationIsTheMacOneWhateverTheOption) {
  // Only the first use in a process reads the option; with any value the
  // answer is the same, so this holds however the tests are run.
  wyt_common::config::set_option("privacy-mode-impl-key", "unknown_impl");
  auto& pm = PRIVACY_MODE();
  std::lock_guard lock(pm.mu);
  ASSERT_NE(pm.current, nullptr);
  EXPECT_EQ(pm.current->impl_key(), "privacy_mode_impl_macos");
}

TEST_F(PrivacyModeTest, TheOptionsCacheKeepsItsFirstCopy) {
  std::string first = ui_interface::get_cached_option("privacy-mode-impl-key");
  // The changed value goes into the configuration after the cache has taken its copy, so a cache
  // that read through would return the text with "-changed".
  wyt_common::config::set_option("privacy-mode-impl-key", first + "-changed");
  EXPECT_EQ(ui_interface::get_cached_option("privacy-mode-impl-key"), first);
  EXPECT_EQ(ui_interface::get_cached_option("no-such-option"), "");
}

TEST_F(PrivacyModeTest, SwitchingToTheSameOrAnUnknownKeyChangesNothing) {
  {
    // The inner block limits the lock to the turn-on; the mutex is free again before the switch
    // and global calls below.
    auto& pm = PRIVACY_MODE();
    std::lock_guard lock(pm.mu);
    ASSERT_NE(pm.current, nullptr);
    ASSERT_TRUE(pm.current->turn_on_privacy(5).ok());
  }
  // Kept only to compare addresses: an equal pointer, together with owner 5 and a black display,
  // shows that the running implementation was neither replaced nor restarted.
  PrivacyMode* before = PRIVACY_MODE().current.get();
  switch_privacy_mode_impl("privacy_mode_impl_macos");
  switch_privacy_mode_impl("privacy_mode_impl_elsewhere");
  EXPECT_EQ(PRIVACY_MODE().current.get(), before);
  EXPECT_EQ(PRIVACY_MODE().current->owner_conn_id(), 5);
  EXPECT_TRUE(model::is_black(1));

  // The result is nested: the outer optional must hold a value before the inner result can be
  // asked for success or an error.
  auto off = global_turn_off_privacy(7, 1);
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ(off->error().message, kNotOwner);
  off = global_turn_off_privacy(0, 1);
  ASSERT_TRUE(off.has_value());
  EXPECT_TRUE(off->ok());
  EXPECT_EQ(PRIVACY_MODE().current->owner_conn_id(), 0);
  EXPECT_FALSE(model::is_black(1));
}

TEST_F(PrivacyModeTest, GlobalTurnOffAfterTheDeferredShutdownFreesTheOwner) {
  {
    auto& pm = PRIVACY_MODE();
    std::lock_guard lock(pm.mu);
    ASSERT_TRUE(pm.current->turn_on_privacy(5).ok());
  }
  model::add_display(display(4, "U4", 0), true);
  run_main_until_idle();
  // Taken after the deferred shutdown has restored the displays, so the equal count below shows
  // that this turn-off only frees the owner.
  int calls = model::display_call_count();
  auto off = global_turn_off_privacy(0, 1);
  ASSERT_TRUE(off.has_value());
  EXPECT_TRUE(off->ok());
  EXPECT_EQ(PRIVACY_MODE().current->owner_conn_id(), 0);
  EXPECT_EQ(model::display_call_count(), calls);
}

TEST_F(PrivacyModeTest, AHandlerThreadCanTurnPrivacyModeOnAndOff) {
  bool on_ok = false;
  bool off_ok = false;
  // The lambda only fills flags, which are asserted back in the test body. The lock is dropped
  // before the global turn-off, and the last check shows that no tap call was made on the calling
  // thread even though the requests came from there.
  run_off_main([&] {
    {
      auto& pm = PRIVACY_MODE();
      std::lock_guard lock(pm.mu);
      on_ok = pm.current && pm.current->turn_on_privacy(9).ok();
    }
    auto off = global_turn_off_privacy(9, 1);
    off_ok = off && off->ok();
  });
  EXPECT_TRUE(on_ok);
  EXPECT_TRUE(off_ok);
  EXPECT_EQ(model::tap_calls_off_main_thread(), 0);
}

}  // namespace
}  // namespace libtessarel::privacy_mode
