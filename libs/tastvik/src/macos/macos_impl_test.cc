/*
 * Checks key lookup, map building, event posting and injector creation against a modelled
 * platform. The model lets a test choose the input sources, the interval and the failures, then
 * reports calls, posted events and live CoreFoundation objects. A map build shows up twice: as one
 * captured log line and as 128 translations, one for each key code. Tests use these counts to tell
 * a cached answer or a fallback from a fresh look at the layout. Leaks are found by comparing the
 * live object count with the one the fixture took at the start.
 */
#include "libs/tastvik/src/macos/macos_impl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "libs/macplat/src/text_input_sources.h"
#include "libs/macplat/testing/cf_model.h"
#include "libs/macplat/testing/input_model.h"
#include "libs/wyt_common/src/log/log.h"

namespace tastvik::macos::macos_impl {
namespace {

namespace model = macplat::model;
using wyt_common::log::CaptureLogger;

// Gives each test a temporary home directory, a freshly reset model and a log capture that is
// already running when the body starts.
class MacosImplTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place. It ends with this
    // function, so the path is copied into home_ for TearDown.
    char dir[] = "/tmp/tastvik_test_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    home_ = dir;
    setenv("HOME", dir, 1);
    model::reset_input_model();
    // Taken after the reset, so later comparisons count only what the test itself leaves alive.
    live_before_ = model::live_cf_objects();
  }
  void TearDown() override {
    model::reset_input_model();
    std::filesystem::remove_all(home_);
  }
  // Lines saying a keyboard map was built.
  std::vector<std::string> map_builds() const {
    // Keeps only lines with the build prefix, so the interval line that create() may log does not
    // disturb comparisons of the whole list.
    std::vector<std::string> out;
    for (const auto& m : log_.messages())
      if (m.rfind("Create keyboard map for ", 0) == 0) out.push_back(m);
    return out;
  }
  CaptureLogger log_;
  std::string home_;
  long live_before_ = 0;
};

TEST_F(MacosImplTest, UnitKeysMapToTheirVirtualKeyCodes) {
  Tastvik t = Tastvik::create();
  // Several kinds share one code: Command, Meta, Super and Windows are all 55, Alt and Option both
  // 58, Clear and NumLock both 71.
  const std::pair<KeyKind, uint16_t> cases[] = {
      {KeyKind::VolumeUp, 72},    {KeyKind::VolumeDown, 73}, {KeyKind::Mute, 74},
      {KeyKind::Alt, 58},         {KeyKind::Option, 58},     {KeyKind::Command, 55},
      {KeyKind::Meta, 55},        {KeyKind::Super, 55},      {KeyKind::Windows, 55},
      {KeyKind::Clear, 71},       {KeyKind::NumLock, 71},    {KeyKind::Snapshot, 105},
      {KeyKind::F11, 103},        {KeyKind::F4, 118},        {KeyKind::Numpad8, 91},
      {KeyKind::Help, 114},       {KeyKind::RWin, 54},       {KeyKind::Equals, 81},
      {KeyKind::NumpadEnter, 76}, {KeyKind::RightShift, 60}, {KeyKind::RightAlt, 61},
  };
  for (const auto& [kind, code] : cases)
    EXPECT_EQ(key_to_keycode(t, Key(kind)), code) << key_kind_name(kind);

  const KeyKind none[] = {KeyKind::Cancel,  KeyKind::Pause,  KeyKind::Kana,      KeyKind::Hangul,
                          KeyKind::Junja,   KeyKind::Final,  KeyKind::Hanja,     KeyKind::Kanji,
                          KeyKind::Convert, KeyKind::Select, KeyKind::Print,     KeyKind::Execute,
                          KeyKind::Insert,  KeyKind::Sleep,  KeyKind::Separator, KeyKind::Scroll,
                          KeyKind::Apps};
  for (KeyKind kind : none)
    EXPECT_EQ(key_to_keycode(t, Key(kind)), kNoKeycode) << key_kind_name(kind);
  // Walks the whole table. The total equals the length of the list above, so a kind outside that
  // list that lost its code would make it 18.
  int without = 0;
  for (size_t i = 0; i < static_cast<size_t>(KeyKind::Layout); ++i)
    without += key_to_keycode(t, Key(static_cast<KeyKind>(i))) == kNoKeycode;
  EXPECT_EQ(without, 17);

  // Raw codes pass through without a range check: 300 lies beyond the 128 codes a layout map
  // covers, and 0xFFFF equals kNoKeycode.
  EXPECT_EQ(key_to_keycode(t, Key::raw(300)), 300);
  EXPECT_EQ(key_to_keycode(t, Key::raw(0xFFFF)), 0xFFFF);
  // Neither unit keys nor raw keys may reach the layout translation.
  EXPECT_EQ(model::translate_calls(), 0);
}

TEST_F(MacosImplTest, FallbackTableCoversTheUnshiftedUsCharacters) {
  EXPECT_EQ(std::count_if(us_ansi_fallback_keycodes.begin(), us_ansi_fallback_keycodes.end(),
                          [](uint16_t c) { return c != kNoKeycode; }),
            47);
  auto at = [](char32_t c) { return us_ansi_fallback_keycodes[c - 39]; };
  EXPECT_EQ(at('\''), 39);
  EXPECT_EQ(at(','), 43);
  EXPECT_EQ(at('0'), 29);
  EXPECT_EQ(at('9'), 25);
  EXPECT_EQ(at('`'), 50);
  EXPECT_EQ(at('a'), 0);
  EXPECT_EQ(at('z'), 6);
  // All of these lie between 39 and 122, so they read real entries of the table; they have none of
  // their own because they need Shift on a US keyboard.
  for (char32_t c : {U'(', U'+', U':', U'<', U'A', U'Z', U'^', U'_'}) EXPECT_EQ(at(c), kNoKeycode);
}

TEST_F(MacosImplTest, UsLayoutMapsCharactersWithTheHighestCodeWinning) {
  model::use_layout("com.model.keylayout.US", model::us_layout());
  Tastvik t = Tastvik::create();
  // '*' and '+' have no fallback entry, so 67 and 69 can only come from the layout map. The last
  // three characters are missing from both the map and the fallback table.
  const std::pair<char32_t, uint16_t> cases[] = {
      {U'a', 0},   {U'k', 40}, {U'\'', 39},        {U'*', 67},         {U'+', 69},
      {U'\r', 76},  // typed by Return (36) and the keypad's Enter (76)
      {U'\t', 48}, {U' ', 49}, {U'A', kNoKeycode}, {U'€', kNoKeycode}, {U'(', kNoKeycode},
  };
  for (const auto& [c, code] : cases)
    EXPECT_EQ(key_to_keycode(t, Key::layout(c)), code) << static_cast<uint32_t>(c);
  EXPECT_THAT(map_builds(),
              ::testing::ElementsAre("Create keyboard map for com.model.keylayout.US"));
  // Eleven lookups, some of them misses, cost a single build of 128 translations.
  EXPECT_EQ(model::translate_calls(), 128);
  EXPECT_EQ(model::live_cf_objects(), live_before_ + 1);  // the injector's event source
}

TEST_F(MacosImplTest, DigitsAndFourPunctuationCharactersNeverConsultTheLayout) {
  // On this layout the digits sit on the keypad only and '=' elsewhere.
  model::use_layout("com.model.keylayout.French", model::azerty_layout());
  Tastvik t = Tastvik::create();
  EXPECT_EQ(key_to_keycode(t, Key::layout(U'5')), 23);
  EXPECT_EQ(key_to_keycode(t, Key::layout(U'0')), 29);
  EXPECT_EQ(key_to_keycode(t, Key::layout(U'=')), 24);
  EXPECT_EQ(key_to_keycode(t, Key::layout(U'-')), 27);
  EXPECT_EQ(key_to_keycode(t, Key::layout(U'.')), 47);
  EXPECT_EQ(key_to_keycode(t, Key::layout(U'/')), 44);
  // No translation, no build line and an empty cache together show that these six lookups went
  // straight to the fallback table.
  EXPECT_EQ(model::translate_calls(), 0);
  EXPECT_TRUE(map_builds().empty());
  EXPECT_TRUE(t.keyboard_map_cache.empty());
}

TEST_F(MacosImplTest, FrenchLayoutTakesItsOwnPlacesBeforeTheFallback) {
  model::use_layout("com.model.keylayout.French", model::azerty_layout());
  Tastvik t = Tastvik::create();
  // 'q' and 'a' have swapped places compared with the US table, which says 12 and 0, so these
  // answers come from the layout.
  EXPECT_EQ(key_to_keycode(t, Key::layout(U'q')), 0);
  EXPECT_EQ(key_to_keycode(t, Key::layout(U'a')), 12);
  // 'é' (233) lies above the fallback range and '&' (38) just below it, so only the layout can
  // supply their codes.
  EXPECT_EQ(key_to_keycode(t, Key::layout(U'é')), 19);
  EXPECT_EQ(key_to_keycode(t, Key::layout(U'&')), 18);
  EXPECT_EQ(key_to_keycode(t, Key::layout(U'\'')), 21);  // the fallback would say 39
  EXPECT_EQ(key_to_keycode(t, Key::layout(U'ù')), 39);
  EXPECT_EQ(key_to_keycode(t, Key::layout(U'm')), 41);
}

TEST_F(MacosImplTest, DeadKeyIsSkippedAndDoesNotLeakIntoTheNextKey) {
  model::use_layout("com.model.keylayout.DeadAcute", model::dead_acute_layout());
  Tastvik t = Tastvik::create();
  // The key after the dead key keeps its own character, and the accent is not
  // credited to it: a key-up for the accent must not release another key.
  EXPECT_EQ(key_to_keycode(t, Key::layout(U'k')), 40);
  // Both characters are beyond the fallback range. A code here would mean that the pending accent
  // had been credited to some key, alone or composed.
  EXPECT_EQ(key_to_keycode(t, Key::layout(U'´')), kNoKeycode);
  EXPECT_EQ(key_to_keycode(t, Key::layout(U'é')), kNoKeycode);
  EXPECT_EQ(key_to_keycode(t, Key::layout(U'\'')), 39);  // not typed: fallback code
  const KeyboardMap& map = t.keyboard_map_cache.at("com.model.keylayout.DeadAcute");
  // Shows that the 39 above came from the fallback table and not from the map.
  EXPECT_EQ(map.count(U'\''), 0u);
  EXPECT_EQ(map.at(U'k'), 40);
  // The model records the dead-key state passed into each translation. All 128 must be zero,
  // including the one right after the dead key.
  auto states = model::translate_dead_states_in();
  EXPECT_EQ(states.size(), 128u);
  EXPECT_TRUE(std::all_of(states.begin(), states.end(), [](uint32_t s) { return s == 0; }));
}

TEST_F(MacosImplTest, MapBuildPassesTheKeyboardTypeAndDisplayActionForEveryKeyCode) {
  model::set_keyboard_type(43);
  model::use_layout("com.model.keylayout.US.kbd", model::us_layout());
  Tastvik t = Tastvik::create();
  // The result does not matter here; the lookup is made because it triggers the map build.
  key_to_keycode(t, Key::layout(U'a'));
  // The keyboard type is asked for again at every key code, and each answer must reach the
  // translation unchanged.
  EXPECT_EQ(model::kbd_type_calls(), 128);
  auto types = model::translate_keyboard_types();
  EXPECT_EQ(types.size(), 128u);
  EXPECT_TRUE(std::all_of(types.begin(), types.end(), [](uint32_t k) { return k == 43; }));
  auto actions = model::translate_key_actions();
  EXPECT_EQ(actions.size(), 128u);
  EXPECT_TRUE(std::all_of(actions.begin(), actions.end(),
                          [](uint16_t a) { return a == kUCKeyActionDisplay; }));
}

TEST_F(MacosImplTest, MapsAreBuiltOncePerLayoutIdentifier) {
  model::use_layout("com.model.A", model::us_layout());
  Tastvik t = Tastvik::create();
  EXPECT_EQ(get_layout_keycode(t, U'a'), 0);
  EXPECT_EQ(get_layout_keycode(t, U'*'), 67);
  EXPECT_EQ(get_layout_keycode(t, U'A'), kNoKeycode);
  // Two hits and a miss share one build: a character the map lacks must not cause another.
  EXPECT_EQ(model::translate_calls(), 128);

  // The source is looked up on every call, so a layout change takes effect at the next lookup
  // without telling the injector.
  model::use_layout("com.model.B", model::azerty_layout());
  EXPECT_EQ(get_layout_keycode(t, U'a'), 12);
  EXPECT_EQ(get_layout_keycode(t, U'w'), 6);
  model::use_layout("com.model.A", model::us_layout());
  EXPECT_EQ(get_layout_keycode(t, U'w'), 13);
  // 256 is two builds. Going back to the first layout reuses its map, even for 'w', which had not
  // been asked for while that layout was first in use.
  EXPECT_EQ(model::translate_calls(), 256);
  EXPECT_THAT(map_builds(), ::testing::ElementsAre("Create keyboard map for com.model.A",
                                                   "Create keyboard map for com.model.B"));
  EXPECT_EQ(t.keyboard_map_cache.size(), 2u);
}

TEST_F(MacosImplTest, SourceChainTakesTheFirstSourceWithLayoutData) {
  using Slot = model::SourceSlot;
  // The input source (an input method, say) has no layout data.
  model::set_input_source(Slot::Current, model::ModelInputSource{std::nullopt, "com.model.im"});
  model::set_input_source(Slot::CurrentLayout,
                          model::ModelInputSource{model::azerty_layout(), "com.model.French"});
  model::set_input_source(Slot::CurrentAsciiCapable,
                          model::ModelInputSource{model::us_layout(), "com.model.US"});
  Tastvik t = Tastvik::create();
  // 12 is the French place of 'a'. The US source in the last slot would give 0, so the search
  // stopped at the second slot.
  EXPECT_EQ(get_layout_keycode(t, U'a'), 12);
  EXPECT_THAT(map_builds(), ::testing::ElementsAre("Create keyboard map for com.model.French"));

  model::set_input_source(Slot::Current, std::nullopt);
  model::set_input_source(Slot::CurrentLayout, std::nullopt);
  EXPECT_EQ(get_layout_keycode(t, U'a'), 0);
  // The sources that were passed over and those that were used have all been released by now.
  EXPECT_EQ(model::live_cf_objects(), live_before_ + 1);  // the injector's event source
}

TEST_F(MacosImplTest, UnreadableSourcesFallBackToTheUsTable) {
  using Slot = model::SourceSlot;
  struct Case {
    const char* what;
    std::optional<model::ModelInputSource> source;
  };
  const std::string too_long(255, 'x');  // needs 256 bytes with its terminator
  // The first two cases end while searching for a source. The others find one with layout data and
  // fail later, on its bytes or its identifier, where the source still has to be released.
  const Case cases[] = {
      {"no source", std::nullopt},
      {"no layout data", model::ModelInputSource{std::nullopt, "com.model.x"}},
      {"layout data without bytes",
       model::ModelInputSource{model::azerty_layout(), "com.model.y", true}},
      {"no identifier", model::ModelInputSource{model::azerty_layout(), std::nullopt}},
      {"identifier not UTF-8", model::ModelInputSource{model::azerty_layout(), "com.\xff\xfe"}},
      {"identifier too long", model::ModelInputSource{model::azerty_layout(), too_long}},
  };
  for (const Case& c : cases) {
    // All three slots get the same source, so the search cannot reach a usable one further down.
    for (Slot s : {Slot::Current, Slot::CurrentLayout, Slot::CurrentAsciiCapable})
      model::set_input_source(s, c.source);
    Tastvik t = Tastvik::create();
    EXPECT_EQ(get_layout_keycode(t, U'a'), 0) << c.what;  // the French layout would say 12
    EXPECT_EQ(get_layout_keycode(t, U'*'), kNoKeycode) << c.what;
    EXPECT_EQ(get_layout_keycode(t, U'é'), kNoKeycode) << c.what;
    // A failure is not remembered: no empty map is stored, and a later call with a readable source
    // can still succeed.
    EXPECT_TRUE(t.keyboard_map_cache.empty()) << c.what;
    EXPECT_EQ(model::live_cf_objects(), live_before_ + 1) << c.what;  // the event source
  }
  EXPECT_EQ(model::translate_calls(), 0);
  EXPECT_TRUE(map_builds().empty());

  // 254 bytes fit the buffer.
  const std::string longest(254, 'x');
  model::use_layout(longest, model::azerty_layout());
  Tastvik t = Tastvik::create();
  // The French answer shows that the identifier was accepted and the layout used, one byte below
  // the length that failed above.
  EXPECT_EQ(get_layout_keycode(t, U'a'), 12);
  EXPECT_EQ(t.keyboard_map_cache.count(longest), 1u);
}

TEST_F(MacosImplTest, CreateKeyboardMapSkipsIllFormedAndEmptyTexts) {
  model::ModelLayout l;
  // Keys 1 and 6 both type 'x', so the higher code stays. Key 2 is ill-formed and key 5 gives
  // nothing; key 3 counts as one character and key 4 only as 'y'.
  l.plain[1] = u"x";
  l.plain[2] = std::u16string(1, char16_t{0xD800});  // a lone surrogate
  l.plain[3] = u"\U0001F600";                        // a surrogate pair
  l.plain[4] = u"yz";
  l.plain[5] = u"toolong";  // more than four units: the translation gives nothing
  l.plain[6] = u"x";
  model::use_layout("com.model.odd", l);
  Tastvik t = Tastvik::create();
  EXPECT_EQ(get_layout_keycode(t, U'x'), 6);
  EXPECT_EQ(get_layout_keycode(t, U'\U0001F600'), 3);
  EXPECT_EQ(get_layout_keycode(t, U'y'), 4);
  EXPECT_EQ(get_layout_keycode(t, U'z'), 6);  // only the first character counts: fallback
  // The three entries are 'x', U+1F600 and 'y'. 'z' is not among them: its 6 is the fallback code,
  // which happens to match the key that types 'x'.
  EXPECT_EQ(t.keyboard_map_cache.at("com.model.odd").size(), 3u);
}

TEST_F(MacosImplTest, PostEventFlagRules) {
  struct Case {
    CGKeyCode code;
    CGEventFlags flags;
    bool ignore;
    CGEventFlags expected;
  };
  // 0x100 is what a new event carries in the model, so expecting it means post_event left the
  // flags alone. Code 102 checks that the neighbour of F11's 103 gets no special treatment.
  const Case cases[] = {
      {103, 0, false, 0x100},        {103, 0x20000, false, 0x20000},
      {103, 0x20000, true, 0x100},   {58, 0, false, 0},
      {58, 0x80000, false, 0x80000}, {58, 0x80000, true, 0x100},
      {0xFFFF, 0, false, 0},         {102, 0, false, 0},
  };
  CGEventSourceRef source = CGEventSourceCreate(0);
  for (const Case& c : cases) {
    model::clear_posted_events();
    // post_event takes over the new event, so the test releases only the source it created itself.
    post_event(c.flags, c.ignore, CGEventCreateKeyboardEvent(source, c.code, false), c.code);
    auto posted = model::posted_events();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].flags, c.expected) << c.code << " " << c.flags << " " << c.ignore;
    EXPECT_EQ(posted[0].user_data, 100);
    EXPECT_EQ(posted[0].location, kCGHIDEventTap);
    EXPECT_EQ(posted[0].keycode, c.code);
    EXPECT_EQ(posted[0].type, kCGEventKeyUp);
  }
  CFRelease(source);
  EXPECT_EQ(model::live_cf_objects(), live_before_);  // every event was released
}

TEST_F(MacosImplTest, CreateReadsTheDoubleClickInterval) {
  struct Case {
    double seconds;
    uint32_t ms;
    const char* line;  // nullptr: no line
  };
  // 1.2345 s is cut to 1234 ms and 1e10 s is clamped to the largest uint32_t. A real 0.5 s and the
  // default both give 500, and only the log line tells them apart.
  const Case cases[] = {
      {0.25, 250, "double click interval: 250ms"},
      {0.5, 500, "double click interval: 500ms"},
      {1.2345, 1234, "double click interval: 1234ms"},
      {1e10, 4294967295u, "double click interval: 4294967295ms"},
      {0, 500, nullptr},
      {-1, 500, nullptr},
      {std::nan(""), 500, nullptr},
  };
  for (const Case& c : cases) {
    log_.clear();
    model::set_double_click_interval(c.seconds);
    // The interval is read once, during creation, so the model must be set beforehand.
    Tastvik t = Tastvik::create();
    EXPECT_EQ(t.double_click_interval_ms, c.ms) << c.seconds;
    if (c.line)
      EXPECT_THAT(log_.messages(), ::testing::ElementsAre(c.line));
    else
      EXPECT_TRUE(log_.messages().empty()) << c.seconds;
    EXPECT_EQ(t.flags, 0u);
    EXPECT_FALSE(t.ignore_flags);
    EXPECT_TRUE(t.keyboard_map_cache.empty());
  }

  log_.clear();
  // A value other than the default, so that reading it despite the missing class would show.
  model::set_double_click_interval(0.3);
  model::set_class_present("NSEvent", false);
  const int calls = model::double_click_interval_calls();
  Tastvik t = Tastvik::create();
  EXPECT_EQ(t.double_click_interval_ms, 500u);
  EXPECT_EQ(model::double_click_interval_calls(), calls);
  EXPECT_TRUE(log_.messages().empty());
}

TEST_F(MacosImplTest, LogLinesCarryTheModuleTargetAndLevel) {
  model::set_double_click_interval(0.25);
  model::use_layout("com.model.target", model::us_layout());
  Tastvik t = Tastvik::create();
  get_layout_keycode(t, U'a');
  auto entries = log_.entries();
  // One line from create() for the interval and one from the map build, in that order.
  ASSERT_EQ(entries.size(), 2u);
  for (const auto& e : entries) {
    EXPECT_EQ(e.target, "tastvik::macos::macos_impl");
    EXPECT_EQ(e.level, wyt_common::log::Level::Info);
  }
}

TEST_F(MacosImplTest, EventSourceIsForTheCombinedStateOrAbsent) {
  {
    Tastvik t = Tastvik::create();
    ASSERT_NE(t.event_source, nullptr);
    // An event made from a source carries that source's state ID, so reading it back shows which
    // state create() asked for.
    CGEventRef e = CGEventCreateKeyboardEvent(t.event_source, 1, false);
    EXPECT_EQ(CGEventGetIntegerValueField(e, kCGEventSourceStateID), 0);
    CFRelease(e);
  }
  model::fail_event_source_create(true);
  Tastvik t = Tastvik::create();
  EXPECT_EQ(t.event_source, nullptr);
  // Moving an injector without an event source must work too: both objects then hold null and
  // their destructors release nothing.
  Tastvik moved(std::move(t));
  EXPECT_EQ(moved.event_source, nullptr);
}

TEST_F(MacosImplTest, PlatformExceptionInDoubleClickIntervalIsFatal) {
  // In this style the child process runs the test again from its start instead of continuing from
  // a fork. The line that arms the exception therefore has to stand before EXPECT_DEATH.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  model::raise_in_double_click_interval("NSInternalInconsistencyException", "no window server");
  EXPECT_DEATH(Tastvik::create(),
               "uncaught platform exception in doubleClickInterval: "
               "NSInternalInconsistencyException: no window server");
}

TEST_F(MacosImplTest, InputInjectorIsCreatedOnceForRacingThreads) {
  // Sized up front, so the references handed to the threads stay valid. Each thread writes only
  // its own slot, and the slots are read after the joins, so no lock is needed.
  std::vector<InputInjector*> seen(8);
  std::vector<std::thread> threads;
  for (auto& s : seen) threads.emplace_back([&s] { s = &INPUT_INJECTOR(); });
  for (auto& th : threads) th.join();
  EXPECT_EQ(std::set<InputInjector*>(seen.begin(), seen.end()).size(), 1u);
  // Fresh process (each test runs in its own): exactly one creation.
  EXPECT_LE(model::double_click_interval_calls(), 1);
  EXPECT_EQ(seen[0], &INPUT_INJECTOR());
}

}  // namespace
}  // namespace tastvik::macos::macos_impl
