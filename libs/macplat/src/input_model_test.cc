// The input side of the platform model keeps the platform's contracts, so
// that code driving it sees what it would see on the platform.
#include "libs/macplat/testing/input_model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "libs/macplat/src/cg_event.h"
#include "libs/macplat/src/darwin_time.h"
#include "libs/macplat/src/dispatch.h"
#include "libs/macplat/src/displays.h"
#include "libs/macplat/src/objc_runtime.h"
#include "libs/macplat/src/text_input_sources.h"
#include "libs/macplat/testing/cf_model.h"
#include "libs/macplat/testing/display_model.h"

namespace macplat::model {
namespace {

// Gives each test a freshly reset model and a baseline count of live CF objects to compare with
// for leaks.
class InputModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_input_model();
    // Taken after the reset, so objects the model itself still holds are part of the baseline.
    live_ = live_cf_objects();
  }
  void TearDown() override {
    // Runs jobs a test left queued before the model state they may use is reset.
    pump_main_queue();
    reset_input_model();
  }
  long live_ = 0;
};

// Shared by all tests in the process, so a test that reads it clears it first. Jobs append their
// tag here, which makes the order of execution visible.
std::vector<int>& trace() {
  static auto& t = *new std::vector<int>;
  return t;
}
void note(void* ctx) { trace().push_back(static_cast<int>(reinterpret_cast<intptr_t>(ctx))); }
// Queues a further job from inside a running one, to show where such a job lands in the order.
void note_and_queue(void* ctx) {
  note(ctx);
  dispatch_async_f(dispatch_get_main_queue(), reinterpret_cast<void*>(99), note);
}
// Packs a small number into the context pointer; note unpacks it, so jobs need no allocated
// context.
void* tag(int n) { return reinterpret_cast<void*>(static_cast<intptr_t>(n)); }

TEST_F(InputModelTest, MainQueueRunsJobsInOrderOnlyWhenPumped) {
  trace().clear();
  dispatch_queue_t q = dispatch_get_main_queue();
  EXPECT_EQ(q, dispatch_get_main_queue());
  dispatch_async_f(q, tag(1), note);
  dispatch_async_f(q, tag(2), note_and_queue);
  dispatch_async_f(q, tag(3), note);
  EXPECT_TRUE(trace().empty());
  EXPECT_EQ(main_queue_pending(), 3u);
  // Four, not three: job 2 queues 99 while the pump is running, and the same pump picks it up. It
  // goes to the back, hence 1, 2, 3, 99.
  EXPECT_EQ(pump_main_queue(), 4u);
  EXPECT_THAT(trace(), ::testing::ElementsAre(1, 2, 3, 99));
  EXPECT_EQ(pump_main_queue(), 0u);
}

// The delay is 200,000,000 ns, that is 200 ms. At 199 ms nothing is due; one more millisecond
// makes the job runnable, and the pump, not the clock, runs it.
TEST_F(InputModelTest, DelayedJobsFollowTheVirtualClock) {
  trace().clear();
  dispatch_after_f(dispatch_time(DISPATCH_TIME_NOW, 200'000'000), dispatch_get_main_queue(), tag(7),
                   note);
  EXPECT_EQ(pump_main_queue(), 0u);
  advance_clock_ms(199);
  EXPECT_EQ(pump_main_queue(), 0u);
  advance_clock_ms(1);
  EXPECT_EQ(pump_main_queue(), 1u);
  EXPECT_THAT(trace(), ::testing::ElementsAre(7));
}

// The worker blocks in dispatch_sync_f until the main thread pumps, so joining it before pumping
// would hang. The flag is set after the call returns, so seeing it true means the job has already
// run.
TEST_F(InputModelTest, SyncFromAWorkerWaitsForTheMainThread) {
  trace().clear();
  std::atomic<bool> done{false};
  std::thread worker([&] {
    dispatch_sync_f(dispatch_get_main_queue(), tag(5), note);
    done = true;
  });
  // The five-second limit turns a lost wakeup into a failed expectation.
  EXPECT_TRUE(pump_main_queue_until([&] { return done.load(); }, std::chrono::seconds(5)));
  worker.join();
  EXPECT_THAT(trace(), ::testing::ElementsAre(5));
}

TEST_F(InputModelTest, SyncOntoTheMainQueueFromTheMainThreadAborts) {
  // The threadsafe style re-executes the test binary for the child instead of only forking, which
  // matters because other tests here start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(dispatch_sync_f(dispatch_get_main_queue(), tag(1), note), "deadlock");
}

// The difference must be exact: 1500 ms is 1,500,000,000 ns. Any real time leaking into the uptime
// clock would break the equality.
TEST_F(InputModelTest, UptimeMovesWithTheVirtualClock) {
  const uint64_t before = clock_gettime_nsec_np(CLOCK_UPTIME_RAW);
  advance_clock_ms(1500);
  EXPECT_EQ(clock_gettime_nsec_np(CLOCK_UPTIME_RAW) - before, 1'500'000'000u);
  EXPECT_GT(clock_gettime_nsec_np(CLOCK_MONOTONIC), 0u);
}

// One translation's outcome, with the dead-key state copied as it stood after the call.
struct Translation {
  OSStatus status;
  std::u16string text;
  uint32_t dead_after;
};

// The caller owns the dead-key state and passes it by reference, so consecutive calls behave like
// consecutive key presses. The text is cut to the reported length, which starts at 0, and holds at
// most 4 UTF-16 units.
Translation translate(const UCKeyboardLayout* layout, uint16_t key, uint32_t& dead,
                      OptionBits options = 0) {
  UniChar buf[4] = {};
  UniCharCount len = 0;
  OSStatus st = UCKeyTranslate(layout, key, kUCKeyActionDisplay, 0, LMGetKbdType(), options, &dead,
                               4, &len, buf);
  return {st, std::u16string(reinterpret_cast<char16_t*>(buf), len), dead};
}

// Walks the dead-key state through its cases. Key 39 gives no text and leaves a non-zero state;
// key 14 then gives the composed letter and clears it. Key 40 has no composition, so accent and
// letter both come out, and a second 39 gives the accent once.
TEST_F(InputModelTest, DeadKeysComposeWithTheNextTranslation) {
  use_layout("com.model.dead", dead_acute_layout());
  TISInputSourceRef src = TISCopyCurrentKeyboardLayoutInputSource();
  ASSERT_NE(src, nullptr);
  auto data =
      static_cast<CFDataRef>(TISGetInputSourceProperty(src, kTISPropertyUnicodeKeyLayoutData));
  // Points into data that belongs to the input source, so the source is released only after the
  // last translation.
  auto layout = reinterpret_cast<const UCKeyboardLayout*>(CFDataGetBytePtr(data));
  uint32_t dead = 0;
  Translation t = translate(layout, 39, dead);
  EXPECT_EQ(t.text, u"");
  EXPECT_NE(t.dead_after, 0u);
  EXPECT_EQ(translate(layout, 14, dead).text, u"é");
  EXPECT_EQ(dead, 0u);
  // The result is ignored; the call is made only to arm the dead-key state for the next one.
  translate(layout, 39, dead);
  EXPECT_EQ(translate(layout, 40, dead).text, u"´k");  // no composition: both
  translate(layout, 39, dead);
  EXPECT_EQ(translate(layout, 39, dead).text, u"´");
  // With this option the accent comes out at once and no state is left behind for a later key.
  EXPECT_EQ(translate(layout, 39, dead, kUCKeyTranslateNoDeadKeysMask).text, u"´");
  EXPECT_EQ(dead, 0u);
  EXPECT_EQ(translate(layout, 127, dead).text, u"");

  // Bytes that are no layout must be refused with an error status.
  const uint8_t junk[8] = {'X', 'X', 'X', 'X', 0, 0, 0, 0};
  EXPECT_EQ(translate(reinterpret_cast<const UCKeyboardLayout*>(junk), 0, dead).status, paramErr);
  CFRelease(src);
  EXPECT_EQ(live_cf_objects(), live_);
}

TEST_F(InputModelTest, KeyTranslationShowsTheActionAskedForAndRefusesUnknownOnes) {
  use_layout("com.model.us", us_layout());
  TISInputSourceRef src = TISCopyCurrentKeyboardLayoutInputSource();
  ASSERT_NE(src, nullptr);
  auto data =
      static_cast<CFDataRef>(TISGetInputSourceProperty(src, kTISPropertyUnicodeKeyLayoutData));
  auto layout = reinterpret_cast<const UCKeyboardLayout*>(CFDataGetBytePtr(data));
  // Two supported actions and one, 4, that the model refuses.
  for (uint16_t action : {kUCKeyActionDown, kUCKeyActionDisplay, uint16_t{4}}) {
    UniChar buf[4] = {};
    // Starts at 9 so that the zero expected for the refused action can only have been written by
    // the call.
    UniCharCount len = 9;
    uint32_t dead = 0;
    OSStatus st = UCKeyTranslate(layout, 0, action, 0, LMGetKbdType(), 0, &dead, 4, &len, buf);
    if (action == 4) {
      EXPECT_EQ(st, paramErr);
      EXPECT_EQ(len, 0u);
    } else {
      EXPECT_EQ(st, 0);
      EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(buf), len), u"a");
    }
  }
  // Refused actions are recorded too, so a test can see what its code asked for.
  EXPECT_THAT(translate_key_actions(),
              ::testing::ElementsAre(kUCKeyActionDown, kUCKeyActionDisplay, 4));
  CFRelease(src);
}

// A source without layout data, as an input method may be: the layout property is null and there
// is no current layout source to copy. The ID string is never released here, yet the object count
// returns to the baseline once the source is released, which shows that the property getter hands
// out no reference.
TEST_F(InputModelTest, InputSourcePropertiesAreBorrowed) {
  set_input_source(SourceSlot::Current, ModelInputSource{std::nullopt, "com.model.im"});
  TISInputSourceRef src = TISCopyCurrentKeyboardInputSource();
  ASSERT_NE(src, nullptr);
  EXPECT_EQ(TISGetInputSourceProperty(src, kTISPropertyUnicodeKeyLayoutData), nullptr);
  auto id = static_cast<CFStringRef>(TISGetInputSourceProperty(src, kTISPropertyInputSourceID));
  char buf[255];
  ASSERT_TRUE(CFStringGetCString(id, buf, sizeof buf, kCFStringEncodingUTF8));
  EXPECT_STREQ(buf, "com.model.im");
  EXPECT_EQ(TISCopyCurrentKeyboardLayoutInputSource(), nullptr);
  CFRelease(src);
  EXPECT_EQ(live_cf_objects(), live_);
}

// Covers class lookup, selector identity, a thread-dependent answer and exceptions for unknown
// selectors.
TEST_F(InputModelTest, ObjectRuntimeAnswersAndRaises) {
  EXPECT_EQ(objc_getClass("NoSuchClass"), nullptr);
  Class thread = objc_getClass("NSThread");
  ASSERT_NE(thread, nullptr);
  SEL is_main = sel_registerName("isMainThread");
  // The same name must give the same pointer, because selectors are compared by address.
  EXPECT_EQ(is_main, sel_registerName("isMainThread"));
  EXPECT_TRUE(msg_send_bool(thread, is_main));
  // Starts true so that the false expected below has to come from the call on the other thread.
  bool off_main = true;
  std::thread([&] { off_main = msg_send_bool(thread, is_main); }).join();
  EXPECT_FALSE(off_main);

  // The lambdas capture nothing and reach their data through this struct, passed as a void
  // pointer; results come back in the same way.
  struct Ctx {
    Class cls;
    double out = 0;
  } ctx{objc_getClass("NSEvent")};
  auto unknown = [](void* p) {
    auto* c = static_cast<Ctx*>(p);
    c->out = msg_send_double(c->cls, sel_registerName("pressedMouseButtons"));
  };
  std::string what;
  EXPECT_FALSE(call_catching(unknown, &ctx, &what));
  // The plus sign and the word class mark a message sent to a class; the next test checks the
  // instance form.
  EXPECT_EQ(what,
            "NSInvalidArgumentException: +[NSEvent pressedMouseButtons]: unrecognized selector "
            "sent to class");
  auto interval = [](void* p) {
    auto* c = static_cast<Ctx*>(p);
    c->out = msg_send_double(c->cls, sel_registerName("doubleClickInterval"));
  };
  set_double_click_interval(0.75);
  EXPECT_TRUE(call_catching(interval, &ctx, &what));
  EXPECT_EQ(ctx.out, 0.75);
}

// Terminating is recorded and the process goes on, so the test can count requests.
TEST_F(InputModelTest, SharedApplicationRecordsTerminateRequests) {
  Class app_class = objc_getClass("NSApplication");
  ASSERT_NE(app_class, nullptr);
  SEL shared = sel_registerName("sharedApplication");
  id app = msg_send_id(app_class, shared);
  ASSERT_NE(app, nullptr);
  // Asking again must give the same object, since the application is a singleton.
  EXPECT_EQ(msg_send_id(app_class, shared), app);
  msg_send_void_id(app, sel_registerName("terminate:"), nullptr);
  EXPECT_EQ(terminate_requests(), 1);

  struct Ctx {
    id app;
  } ctx{app};
  auto terminate = [](void* p) {
    msg_send_void_id(static_cast<Ctx*>(p)->app, sel_registerName("terminate:"), nullptr);
  };
  auto unknown = [](void* p) {
    msg_send_void_id(static_cast<Ctx*>(p)->app, sel_registerName("hide:"), nullptr);
  };
  std::string what;
  EXPECT_FALSE(call_catching(unknown, &ctx, &what));
  EXPECT_EQ(what,
            "NSInvalidArgumentException: -[NSApplication hide:]: unrecognized selector sent to "
            "instance");
  // Makes terminate raise. The request still counts, so the total goes from 1 to 2 although the
  // call fails.
  raise_in_terminate("NSInternalInconsistencyException", "busy");
  EXPECT_FALSE(call_catching(terminate, &ctx, &what));
  EXPECT_EQ(what, "NSInternalInconsistencyException: busy");
  EXPECT_EQ(terminate_requests(), 2);
  // The reset clears both the count and the planned exception, and the application object obtained
  // earlier stays usable: the last call succeeds.
  reset_input_model();
  EXPECT_EQ(terminate_requests(), 0);
  EXPECT_TRUE(call_catching(terminate, &ctx, &what));
}

// Lets an event through only when its user data is 100, so a test chooses each event's fate by
// marking it or not.
CGEventRef drop_unmarked(CGEventTapProxy, CGEventType, CGEventRef event, void*) {
  return CGEventGetIntegerValueField(event, kCGEventSourceUserData) == 100 ? event : nullptr;
}

// The tap's mask covers key-up only, and both events are created with key-down false, so both
// reach the callback. The unmarked one is swallowed, the marked one passes, and both are recorded
// with the outcome.
TEST_F(InputModelTest, EventsPostedAtTheHidTapPassTheLiveTaps) {
  CFMachPortRef tap =
      CGEventTapCreate(kCGHIDEventTap, kCGHeadInsertEventTap, kCGEventTapOptionDefault,
                       CGEventMask{1} << kCGEventKeyUp, drop_unmarked, nullptr);
  ASSERT_NE(tap, nullptr);
  CFRunLoopSourceRef rls = CFMachPortCreateRunLoopSource(kCFAllocatorDefault, tap, 0);
  // Without its source on the main run loop the tap would not be asked, and the unmarked event
  // would pass.
  CFRunLoopAddSource(CFRunLoopGetMain(), rls, kCFRunLoopCommonModes);

  CGEventSourceRef source = CGEventSourceCreate(kCGEventSourceStateCombinedSessionState);
  CGEventRef plain = CGEventCreateKeyboardEvent(source, 4, false);
  CGEventRef marked = CGEventCreateKeyboardEvent(source, 5, false);
  CGEventSetIntegerValueField(marked, kCGEventSourceUserData, 100);
  CGEventPost(kCGHIDEventTap, plain);
  CGEventPost(kCGHIDEventTap, marked);
  auto posted = posted_events();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_FALSE(posted[0].passed_taps);
  EXPECT_TRUE(posted[1].passed_taps);
  EXPECT_EQ(posted[1].user_data, 100);
  // No flags were set by the test; the model supplies this value at creation.
  EXPECT_EQ(posted[1].flags, 0x100u);

  // Detached before the releases, so the run loop keeps no hold on the source and the object count
  // can return to the baseline.
  CFRunLoopRemoveSource(CFRunLoopGetMain(), rls, kCFRunLoopCommonModes);
  for (CFTypeRef o :
       {CFTypeRef(rls), CFTypeRef(tap), CFTypeRef(plain), CFTypeRef(marked), CFTypeRef(source)})
    CFRelease(o);
  EXPECT_EQ(live_cf_objects(), live_);
}

// Posting from another thread only queues the events: nothing is recorded until the main thread
// pumps, and the two jobs then run in posting order. The tap is therefore still consulted on the
// main thread.
TEST_F(InputModelTest, EventsPostedOffTheMainThreadReachTheTapsFromTheMainRunLoop) {
  CFMachPortRef tap =
      CGEventTapCreate(kCGHIDEventTap, kCGHeadInsertEventTap, kCGEventTapOptionDefault,
                       CGEventMask{1} << kCGEventKeyUp, drop_unmarked, nullptr);
  ASSERT_NE(tap, nullptr);
  CFRunLoopSourceRef rls = CFMachPortCreateRunLoopSource(kCFAllocatorDefault, tap, 0);
  CFRunLoopAddSource(CFRunLoopGetMain(), rls, kCFRunLoopCommonModes);

  std::thread poster([] {
    CGEventSourceRef source = CGEventSourceCreate(kCGEventSourceStateHIDSystemState);
    CGEventRef plain = CGEventCreateKeyboardEvent(source, 4, false);
    CGEventRef marked = CGEventCreateKeyboardEvent(source, 5, false);
    CGEventSetIntegerValueField(marked, kCGEventSourceUserData, 100);
    CGEventPost(kCGHIDEventTap, plain);
    CGEventPost(kCGHIDEventTap, marked);
    // The platform took its own copy: changing or freeing ours changes nothing.
    CGEventSetIntegerValueField(plain, kCGEventSourceUserData, 100);
    for (CFTypeRef o : {CFTypeRef(plain), CFTypeRef(marked), CFTypeRef(source)}) CFRelease(o);
  });
  // Joining first proves that posting does not wait for the main thread.
  poster.join();
  EXPECT_TRUE(posted_events().empty());
  EXPECT_EQ(pump_main_queue(), 2u);
  auto posted = posted_events();
  ASSERT_EQ(posted.size(), 2u);
  // Key codes tell the two records apart and show that their order was kept.
  EXPECT_EQ(posted[0].keycode, 4);
  EXPECT_FALSE(posted[0].passed_taps);
  EXPECT_EQ(posted[1].keycode, 5);
  EXPECT_TRUE(posted[1].passed_taps);

  CFRunLoopRemoveSource(CFRunLoopGetMain(), rls, kCFRunLoopCommonModes);
  CFRelease(rls);
  CFRelease(tap);
  EXPECT_EQ(live_cf_objects(), live_);
}

// Flags of each callback, paired with whether it ran on the main thread.
std::vector<std::pair<uint32_t, bool>>& reconfigurations() {
  static auto& r = *new std::vector<std::pair<uint32_t, bool>>;
  return r;
}
void note_reconfiguration(CGDirectDisplayID, CGDisplayChangeSummaryFlags flags, void*) {
  reconfigurations().push_back({flags, pthread_main_np() != 0});
}

// Makes one change from a worker and one from the main thread; both are held back until the pump.
// Each change calls back twice, first with the begin flag and then with what changed, so two
// changes make four jobs.
TEST_F(InputModelTest, ReconfigurationCallbacksRunFromTheMainRunLoop) {
  reset_displays();
  reconfigurations().clear();
  ASSERT_EQ(CGDisplayRegisterReconfigurationCallback(note_reconfiguration, nullptr),
            kCGErrorSuccess);
  std::thread other([] {
    DisplaySpec spec;
    spec.id = 7;
    spec.uuid = "U7";
    add_display(spec, /*notify=*/true);
  });
  other.join();
  change_mode(7);
  EXPECT_TRUE(reconfigurations().empty());
  EXPECT_EQ(pump_main_queue(), 4u);
  EXPECT_EQ(reconfigurations(),
            (std::vector<std::pair<uint32_t, bool>>{{kCGDisplayBeginConfigurationFlag, true},
                                                    {kCGDisplayAddFlag, true},
                                                    {kCGDisplayBeginConfigurationFlag, true},
                                                    {kCGDisplaySetModeFlag, true}}));
  // A callback removed before the run loop gets to the change does not see it.
  remove_display(7);
  ASSERT_EQ(CGDisplayRemoveReconfigurationCallback(note_reconfiguration, nullptr), kCGErrorSuccess);
  // The two jobs for the removal still run and are counted, but find no callback registered, so
  // the record stays at four entries.
  EXPECT_EQ(pump_main_queue(), 2u);
  EXPECT_EQ(reconfigurations().size(), 4u);
  // The fixture calls only the input reset, so this test resets the displays itself at both ends.
  reset_displays();
}

// The control headers under testing/ belong to tests and to the model itself.
TEST(ModelHeaders, ProductCodeNeverIncludesTheTestOnlyHeaders) {
  // The test needs the source tree at run time and fails at once when the variable is unset.
  const char* root = std::getenv("WYT_SOURCE_DIR");
  ASSERT_NE(root, nullptr);
  namespace fs = std::filesystem;
  std::vector<std::string> offenders;
  // Each of these directories must exist under the root, because the iterator throws on a missing
  // one.
  for (const char* dir : {"libs", "src", "service"}) {
    for (const auto& entry : fs::recursive_directory_iterator(fs::path(root) / dir)) {
      if (!entry.is_regular_file()) continue;
      const std::string path = entry.path().string();
      // Relative to the root, so the prefix test below does not depend on where the tree lies.
      const std::string rel = fs::relative(entry.path(), root).string();
      if (rel.rfind("libs/macplat/src/", 0) == 0) continue;  // the model's own sources
      if (rel.find("/testing/") != std::string::npos) continue;
      // The length test guards the subtraction, which would wrap round for a path shorter than 8
      // characters.
      if (path.size() >= 8 && path.compare(path.size() - 8, 8, "_test.cc") == 0) continue;
      if (entry.path().extension() != ".cc" && entry.path().extension() != ".h") continue;
      std::ifstream in(path);
      std::string line;
      // A plain text search by line: an include that is commented out counts as well, and a file
      // with two such lines is listed twice.
      while (std::getline(in, line))
        if (line.find("#include") != std::string::npos &&
            line.find("libs/macplat/testing/") != std::string::npos)
          offenders.push_back(rel);
    }
  }
  EXPECT_THAT(offenders, ::testing::IsEmpty());
}

}  // namespace
}  // namespace macplat::model
