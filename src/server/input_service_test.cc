/*
 * Follows keys from the record to the posted event against a modelled clock, dispatch queue,
 * keyboard layout and event tap. A typical test records keys, releases them, pumps the main queue
 * by hand and then compares the posted events and the log lines. The record, the queue and the
 * model are shared by the whole process, so the fixture drains and resets them around each test.
 * The exit hook works once per process and is therefore tried in child processes.
 */
#include "src/server/input_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "libs/macplat/src/dispatch.h"
#include "libs/macplat/testing/cf_model.h"
#include "libs/macplat/testing/input_model.h"
#include "libs/tastvik/src/macos/macos_impl.h"
#include "libs/wyt_common/src/log/log.h"

namespace libtessarel::server::input_service {
namespace {

namespace model = macplat::model;
using tastvik::Key;
using tastvik::KeyKind;
using tastvik::RawKey;
using tastvik::RawKeyKind;
using ::testing::ElementsAre;
using wyt_common::log::CaptureLogger;
using wyt_common::log::Level;

constexpr std::string_view kTarget = "libtessarel::server::input_service";
constexpr const char* kUsId = "com.model.keylayout.US";

// Also notes how many key-up jobs were waiting when each record was written.
class QueueAwareLogger : public CaptureLogger {
 public:
  // Adds one count per record in writing order, so the counts line up with the captured records as
  // long as both are cleared together.
  void log(const wyt_common::log::Record& r) override {
    pending_at_log.push_back(model::main_queue_pending());
    CaptureLogger::log(r);
  }
  std::vector<size_t> pending_at_log;
};

class InputServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array and not a pointer to a literal, because mkdtemp replaces the X characters
    // in place.
    char dir[] = "/tmp/input_service_test_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    home_ = dir;
    setenv("HOME", dir, 1);
    // Whatever an earlier test in this process left behind.
    release_stuck_keys(true);
    // Jobs left in the queue must run before the model is reset; the events they post are then
    // wiped with the rest and cannot show up in this test.
    model::pump_main_queue();
    model::reset_input_model();
    model::use_layout(kUsId, model::us_layout());
    // Created last, so that lines written by leftover jobs are not among this test's entries.
    log_.emplace();
  }
  void TearDown() override {
    // The logger goes first, so the cleanup below is not captured.
    log_.reset();
    release_stuck_keys(true);
    model::pump_main_queue();
    model::reset_input_model();
    std::filesystem::remove_all(home_);
  }

  static size_t recorded() {
    auto& p = PRESSED_KEYS();
    std::lock_guard lock(p.mutex);
    return p.keys.size();
  }
  static bool is_recorded(const PressedKey& k) {
    auto& p = PRESSED_KEYS();
    std::lock_guard lock(p.mutex);
    return p.keys.count(k) != 0;
  }
  // The messages of this module's records at `level`.
  std::vector<std::string> lines(Level level) const {
    std::vector<std::string> out;
    for (const auto& e : log_->entries())
      if (e.target == kTarget && e.level == level) out.push_back(e.message);
    return out;
  }
  std::vector<CGKeyCode> posted_keycodes() const {
    std::vector<CGKeyCode> out;
    for (const auto& e : model::posted_events()) out.push_back(e.keycode);
    return out;
  }
  // Presses `key` and releases it at once, pumping the main queue.
  void release_one(const PressedKey& key) {
    // The forced release ignores the hold time, so no clock step is needed between press and
    // release.
    record_key_state(key, true);
    release_stuck_keys(true);
    model::pump_main_queue();
  }

  std::optional<QueueAwareLogger> log_;
  std::string home_;
};

TEST_F(InputServiceTest, ForcedReleasePostsOnlyWhenTheMainQueueIsPumped) {
  record_key_state(PressedKey::code(1), true);
  // 10096 is 9999 + 97, the character 'a'; code 1 is Alt. The two cover both ranges of key codes.
  record_key_state(PressedKey::code(10096), true);
  release_stuck_keys(true);
  // The record is emptied at once, while the event and the debug line appear only when the job
  // runs.
  EXPECT_EQ(recorded(), 0u);
  EXPECT_TRUE(model::posted_events().empty());
  EXPECT_EQ(model::main_queue_pending(), 2u);
  EXPECT_TRUE(lines(Level::Debug).empty());

  EXPECT_EQ(model::pump_main_queue(), 2u);
  auto posted = model::posted_events();
  ASSERT_EQ(posted.size(), 2u);
  for (const auto& e : posted) {
    EXPECT_EQ(e.type, kCGEventKeyUp);
    EXPECT_EQ(e.flags, 0u);
    EXPECT_EQ(e.user_data, 100);
    EXPECT_EQ(e.location, kCGHIDEventTap);
    EXPECT_EQ(e.source_state, 0);
  }
  // The record is a hash map, so the order in which the two keys are released is not fixed and
  // must not be tested.
  EXPECT_THAT(posted_keycodes(), ::testing::UnorderedElementsAre(58, 0));
  EXPECT_THAT(lines(Level::Debug),
              ::testing::UnorderedElementsAre("Fixed Alt timeout", "Fixed Layout('a') timeout"));
  EXPECT_EQ(model::main_queue_pending(), 0u);
}

TEST_F(InputServiceTest, UnforcedReleaseWaitsSixMinutesOnTheUptimeClock) {
  const PressedKey key = PressedKey::code(2);
  record_key_state(key, true);
  // One millisecond short of the limit, so the key stays; the single millisecond added below
  // brings it to exactly 360,000, where it is released.
  model::advance_clock_ms(359999);
  release_stuck_keys(false);
  EXPECT_TRUE(is_recorded(key));
  EXPECT_EQ(model::main_queue_pending(), 0u);

  model::advance_clock_ms(1);
  release_stuck_keys(false);
  EXPECT_FALSE(is_recorded(key));
  model::pump_main_queue();
  EXPECT_THAT(posted_keycodes(), ElementsAre(51));
  EXPECT_THAT(lines(Level::Debug), ElementsAre("Fixed Backspace timeout"));
}

TEST_F(InputServiceTest, UnforcedReleaseTakesOnlyTheOldKeys) {
  const PressedKey old_key = PressedKey::code(3), young = PressedKey::code(4),
                   pressed_again = PressedKey::code(5);
  record_key_state(old_key, true);
  record_key_state(pressed_again, true);
  model::advance_clock_ms(200000);
  record_key_state(young, true);
  record_key_state(pressed_again, true);  // a later press replaces the instant
  // Now old_key has been held 200,000 + 160,000 = 360,000 ms and is just due, while young and
  // pressed_again have 160,000 ms. Without the second press, pressed_again would be due too.
  model::advance_clock_ms(160000);
  // A press instant in the future counts as held for no time at all.
  const PressedKey future = PressedKey::code(6);
  {
    auto& p = PRESSED_KEYS();
    std::lock_guard lock(p.mutex);
    // Written into the map directly, because record_key_state can only stamp the current time.
    // Plain unsigned subtraction would turn this instant into an enormous age and release the key.
    p.keys[future] = Instant{uptime_now().sec + 1000, 0};
  }
  release_stuck_keys(false);
  EXPECT_FALSE(is_recorded(old_key));
  EXPECT_TRUE(is_recorded(young));
  EXPECT_TRUE(is_recorded(pressed_again));
  EXPECT_TRUE(is_recorded(future));
  model::pump_main_queue();
  EXPECT_THAT(posted_keycodes(), ElementsAre(57));
}

TEST_F(InputServiceTest, ControlCodesReleaseTheirKeys) {
  struct Case {
    uint64_t code;
    CGKeyCode keycode;
    const char* name;
  };
  // Some rows share a keycode: codes 1 and 45 are both Alt, and Clear and NumLock both post 71.
  // The last two can be told apart only by the name in the log line, so each case checks both.
  const Case cases[] =
      {
          {1, 58, "Alt"},        {45, 58, "Alt"},        {4, 59, "Control"},
          {23, 55, "Meta"},      {31, 48, "Tab"},        {44, 71, "Clear"},
          {57, 105, "Snapshot"}, {63, 71, "NumLock"},    {72, 76, "NumpadEnter"},
          {75, 61, "RightAlt"},  {43, 0xFFFF, "Cancel"},  // no virtual key code: posted all the
                                                          // same
      };
  for (const Case& c : cases) {
    // Cleared for every case, since ElementsAre expects exactly one event and one line.
    model::clear_posted_events();
    log_->clear();
    release_one(PressedKey::code(c.code));
    EXPECT_THAT(posted_keycodes(), ElementsAre(c.keycode)) << c.code;
    EXPECT_THAT(lines(Level::Debug), ElementsAre(std::string("Fixed ") + c.name + " timeout"))
        << c.code;
  }
}

TEST_F(InputServiceTest, F11KeepsTheFlagsItWasCreatedWith) {
  release_one(PressedKey::code(11));
  auto posted = model::posted_events();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].keycode, 103);
  // The ordinary keys in the forced-release test are posted with flags 0; for this key the value
  // set at creation must survive the post.
  EXPECT_EQ(posted[0].flags, 0x100u);  // the model's initial flags
  EXPECT_EQ(posted[0].user_data, 100);
}

TEST_F(InputServiceTest, CodesWithoutAControlKeyLeaveTheRecordSilently) {
  // These sit at the edges of the gaps: 0 lies before the map, 76 just after its last code, and
  // 9998 just below the first character code. The key leaves the record all the same, because it
  // is erased before the job looks it up.
  for (uint64_t code : {0ull, 76ull, 500ull, 9998ull}) {
    release_one(PressedKey::code(code));
    EXPECT_FALSE(is_recorded(PressedKey::code(code))) << code;
  }
  EXPECT_TRUE(model::posted_events().empty());
  EXPECT_TRUE(lines(Level::Debug).empty());
}

TEST_F(InputServiceTest, CharacterCodesReleaseTheirLayoutKey) {
  struct Case {
    uint64_t code;
    CGKeyCode keycode;
    const char* line;
  };
  // The codes probe the edges of the character range. 0xD800 and 0xDFFF are the first and last
  // surrogates and 0x110000 is one past the last scalar value, so all three fall back to the null
  // character. 0x10FFFF is still valid and keeps its name in the log, though the layout has no key
  // for it and the keycode is 0xFFFF.
  const Case cases[] = {
      {9999, 0xFFFF, "Fixed Layout('\\0') timeout"},
      {9999 + 'a', 0, "Fixed Layout('a') timeout"},
      {9999 + '*', 67, "Fixed Layout('*') timeout"},  // from the layout: the keypad's
      {9999 + '5', 23, "Fixed Layout('5') timeout"},
      {9999 + 0xE9, 0xFFFF, "Fixed Layout('é') timeout"},
      {9999 + 0xD800, 0xFFFF, "Fixed Layout('\\0') timeout"},
      {9999 + 0xDFFF, 0xFFFF, "Fixed Layout('\\0') timeout"},
      {9999 + 0x110000, 0xFFFF, "Fixed Layout('\\0') timeout"},
      {9999 + 0x10FFFF, 0xFFFF, "Fixed Layout('\\u{10ffff}') timeout"},
      // Only the low 32 bits of the difference name the character.
      {9999 + (1ull << 32) + 'k', 40, "Fixed Layout('k') timeout"},
  };
  for (const Case& c : cases) {
    model::clear_posted_events();
    log_->clear();
    release_one(PressedKey::code(c.code));
    EXPECT_THAT(posted_keycodes(), ElementsAre(c.keycode)) << c.code;
    EXPECT_THAT(lines(Level::Debug), ElementsAre(c.line)) << c.code;
  }
}

TEST_F(InputServiceTest, JobPostsAKeyThatAnotherCallerRemovedMeanwhile) {
  const PressedKey key = PressedKey::code(8);
  record_key_state(key, true);
  release_stuck_keys(true);
  // The queued job carries its own copy of the key, so a removal at this point does not cancel the
  // key-up.
  record_key_state(key, false);  // absent already: nothing changes
  record_key_state(PressedKey::code(9), false);
  EXPECT_EQ(recorded(), 0u);
  model::pump_main_queue();
  EXPECT_THAT(posted_keycodes(), ElementsAre(53));
}

TEST_F(InputServiceTest, RawKeysLeaveTheRecordWithoutAnEvent) {
  const PressedKey raw = PressedKey::raw(RawKey{RawKeyKind::MacVirtualKeycode, 12});
  const PressedKey code = PressedKey::code(12);
  record_key_state(raw, true);
  record_key_state(code, true);
  EXPECT_EQ(recorded(), 2u);  // same number, different kinds
  // Removing the raw key must not take the code with it, which it would if the kind were left out
  // of the comparison.
  record_key_state(raw, false);
  EXPECT_TRUE(is_recorded(code));
  record_key_state(code, false);

  release_one(raw);
  EXPECT_FALSE(is_recorded(raw));
  // With no tap location set, the raw-key poster has nowhere to post. The debug line is missing
  // for another reason: the raw branch of the job returns before reaching it.
  EXPECT_TRUE(model::posted_events().empty());
  EXPECT_TRUE(lines(Level::Debug).empty());

  // The poster posts once it has somewhere to post; nothing here configures that.
  tastvik::set_raw_key_event_tap_location(kCGHIDEventTap);
  release_one(raw);
  release_one(PressedKey::raw(RawKey{RawKeyKind::ScanCode, 12}));
  // The location is process-wide, so it is cleared again before the checks; left set, it would
  // make raw keys post in later tests.
  tastvik::set_raw_key_event_tap_location(std::nullopt);
  auto posted = model::posted_events();
  // Two releases, one event: the keys share the number 12 but differ in kind, and only one kind
  // leads to a post.
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].keycode, 12);
  EXPECT_EQ(posted[0].type, kCGEventKeyUp);
}

TEST_F(InputServiceTest, WithoutAnEventNothingIsPostedButTheLineIsWritten) {
  auto& inj = tastvik::macos::macos_impl::INPUT_INJECTOR();
  CGEventSourceRef source;
  {
    std::lock_guard lock(inj.mutex);
    // The source is moved out without being released and put back below. If it stayed null,
    // control and character keys would post nothing in every later test.
    source = std::exchange(inj.injector.event_source, nullptr);
  }
  release_one(PressedKey::code(1));
  {
    std::lock_guard lock(inj.mutex);
    inj.injector.event_source = source;
  }
  // The second way to end up without an event: the source is there, but creating the event fails.
  model::fail_keyboard_event_create(true);
  release_one(PressedKey::code(2));
  model::fail_keyboard_event_create(false);
  EXPECT_TRUE(model::posted_events().empty());
  EXPECT_THAT(lines(Level::Debug), ElementsAre("Fixed Alt timeout", "Fixed Backspace timeout"));
}

TEST_F(InputServiceTest, ReleaseLeavesNoPlatformObjectsBehind) {
  tastvik::macos::macos_impl::INPUT_INJECTOR();  // its event source lives on
  // Counted after the injector exists; otherwise its lasting event source would look like a leak.
  const long live = model::live_cf_objects();
  // One control key, one character and F11, whose flags are handled differently, so that each of
  // these posting routes is checked for objects left behind.
  for (uint64_t code : {1ull, 9999ull + 'q', 11ull}) record_key_state(PressedKey::code(code), true);
  release_stuck_keys(true);
  model::pump_main_queue();
  EXPECT_EQ(model::posted_events().size(), 3u);
  EXPECT_EQ(model::live_cf_objects(), live);
}

TEST_F(InputServiceTest, ControlKeyMapHasItsSeventyFiveRows) {
  const auto& map = CONTROL_KEY_MAP();
  EXPECT_EQ(map.size(), 75u);
  // A size of 75 together with each code from 1 to 75 being present leaves no room for another
  // code.
  for (uint32_t code = 1; code <= 75; ++code) EXPECT_EQ(map.count(code), 1u) << code;
  EXPECT_EQ(map.count(0), 0u);
  EXPECT_EQ(map.count(76), 0u);
  // Spot checks along the table: a row lost or added in the middle would shift the later ones. 45
  // and 46 pin the place where Alt appears a second time.
  EXPECT_EQ(map.at(1), Key(KeyKind::Alt));
  EXPECT_EQ(map.at(45), Key(KeyKind::Alt));
  EXPECT_EQ(map.at(30), Key(KeyKind::Space));
  EXPECT_EQ(map.at(31), Key(KeyKind::Tab));
  EXPECT_EQ(map.at(46), Key(KeyKind::Pause));
  EXPECT_EQ(map.at(66), Key(KeyKind::Multiply));
  EXPECT_EQ(map.at(73), Key(KeyKind::RightShift));
  for (const auto& [code, key] : map) {
    // These kinds exist in the key type but have no control-key code; the Command key, for
    // example, is reached through Meta.
    for (KeyKind never : {KeyKind::Command, KeyKind::Super, KeyKind::Windows, KeyKind::VolumeUp,
                          KeyKind::VolumeDown, KeyKind::Mute, KeyKind::Layout, KeyKind::Raw})
      EXPECT_NE(key.kind(), never) << code;
  }
}

TEST(KeyDebugName, NamesKindsAndQuotesCharacters) {
  const std::pair<Key, const char*> cases[] = {
      {Key(KeyKind::Alt), "Alt"},
      {Key(KeyKind::PageDown), "PageDown"},
      {Key(KeyKind::NumpadEnter), "NumpadEnter"},
      {Key::layout(U'a'), "Layout('a')"},
      {Key::layout(U'"'), "Layout('\"')"},
      {Key::layout(U'\''), "Layout('\\'')"},
      {Key::layout(U'\\'), "Layout('\\\\')"},
      {Key::layout(U'\0'), "Layout('\\0')"},
      {Key::layout(U'\n'), "Layout('\\n')"},
      {Key::layout(U'\t'), "Layout('\\t')"},
      {Key::layout(U'\r'), "Layout('\\r')"},
      {Key::layout(U'\x7f'), "Layout('\\u{7f}')"},
      {Key::layout(U'\x1b'), "Layout('\\u{1b}')"},
      {Key::layout(U' '), "Layout(' ')"},
      {Key::layout(U'é'), "Layout('é')"},
      {Key::layout(U'€'), "Layout('€')"},
      {Key::layout(U'\U0001F600'), "Layout('\U0001F600')"},
      {Key::raw(300), "Raw(300)"},
      {Key::raw(0), "Raw(0)"},
      {Key::raw(65535), "Raw(65535)"},
  };
  for (const auto& [key, text] : cases) EXPECT_EQ(key_debug_name(key), text);
}

TEST(PressedKeyTest, EqualityAndHashCoverKindAndValue) {
  const PressedKey raw5 = PressedKey::raw(RawKey{RawKeyKind::MacVirtualKeycode, 5});
  const PressedKey scan5 = PressedKey::raw(RawKey{RawKeyKind::ScanCode, 5});
  const PressedKey code5 = PressedKey::code(5);
  EXPECT_EQ(raw5, PressedKey::raw(RawKey{RawKeyKind::MacVirtualKeycode, 5}));
  // The number is the same but the raw kind differs, so the comparison has to look inside the raw
  // key as well.
  EXPECT_NE(raw5, scan5);
  EXPECT_NE(raw5, code5);
  EXPECT_NE(code5, PressedKey::code(6));
  PressedKeyHash h;
  EXPECT_EQ(h(code5), h(PressedKey::code(5)));
  // All three keys carry the value 5. They must stay separate entries even if their hashes should
  // fall into the same bucket, which only equality can ensure.
  std::unordered_map<PressedKey, int, PressedKeyHash> m{{raw5, 1}, {scan5, 2}, {code5, 3}};
  EXPECT_EQ(m.size(), 3u);
}

TEST_F(InputServiceTest, ConcurrentRecordingAndReleaseKeepTheRecordConsistent) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (uint64_t i = 0; i < 200; ++i) {
        // The codes of the four threads start at 1000, 2000, 3000 and 4000 and span 200 each, so
        // no thread touches another's keys and the final count is exact.
        record_key_state(PressedKey::code(1000 + t * 1000 + i), true);
        if (i % 3 == 0) record_key_state(PressedKey::code(1000 + t * 1000 + i), false);
        // Nothing is old enough to be released here; the call is made so that copying the record
        // runs against concurrent inserts and erases.
        if (i % 50 == 0) release_stuck_keys(false);
      }
    });
  for (auto& th : threads) th.join();
  // Of the indices 0 to 199, 67 are divisible by 3 and were removed again, leaving 133 per thread
  // and 532 in all.
  EXPECT_EQ(recorded(), 4u * 133u);
  release_stuck_keys(true);
  EXPECT_EQ(recorded(), 0u);
  // These codes lie between the control keys and the characters, so the jobs post no event, but
  // each still runs and is counted.
  EXPECT_EQ(model::pump_main_queue(), 4u * 133u);
}

// The exit hook acts once per process, so each of these tests calls it in a
// fresh process (a re-executed child), where the call is its first: in the
// test process it would leave the hook spent for every later test and for the
// children they fork.
TEST_F(InputServiceTest, ExitHookOnAnEmptyRecordLogsOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child folds its checks into one flag and reports it by exit code and a line on stderr,
  // because a failed expectation inside the child would not count in the parent. The second call
  // must add neither a job nor a log line.
  EXPECT_EXIT(
      {
        fix_key_down_timeout_at_exit();
        bool ok = model::main_queue_pending() == 0 &&
                  lines(Level::Info) == std::vector<std::string>{"fix_key_down_timeout_at_exit"};
        fix_key_down_timeout_at_exit();
        ok = ok && model::main_queue_pending() == 0 &&
             lines(Level::Info) == std::vector<std::string>{"fix_key_down_timeout_at_exit"};
        std::fprintf(stderr, ok ? "hook ok\n" : "hook wrong\n");
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "hook ok");
}

TEST_F(InputServiceTest, ExitHookReleasesEveryKeyAndLogsAfterQueueing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The counts are cleared with the log, so the expected {2} means that one record was written, at
  // a moment when both key-up jobs were already queued. No event may exist until the pump runs the
  // two jobs, which shows that the hook does not wait for them.
  EXPECT_EXIT(
      {
        record_key_state(PressedKey::code(1), true);
        record_key_state(PressedKey::code(9999 + 'z'), true);
        log_->clear();
        log_->pending_at_log.clear();
        fix_key_down_timeout_at_exit();
        fix_key_down_timeout_at_exit();
        bool ok = recorded() == 0 && model::posted_events().empty() &&
                  lines(Level::Info) == std::vector<std::string>{"fix_key_down_timeout_at_exit"} &&
                  log_->pending_at_log == std::vector<size_t>{2};
        ok = ok && model::pump_main_queue() == 2 && model::posted_events().size() == 2;
        std::fprintf(stderr, ok ? "hook ok\n" : "hook wrong\n");
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "hook ok");
}

}  // namespace
}  // namespace libtessarel::server::input_service
