/*
 * Keeps the record of pressed keys and turns stale entries into key-up events. record_key_state
 * stamps a key with the uptime; release_stuck_keys copies the record under its lock, then erases
 * each due key and queues a heap copy for post_key_up on the main queue. The job translates the
 * key and posts the event under the injector's own lock. The record's lock and the injector's lock
 * are not held at the same time, and a job does not consult the record again.
 */
#include "src/server/input_service.h"

#include <fmt/format.h>

#include <atomic>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "libs/macplat/src/cg_event.h"
#include "libs/macplat/src/darwin_time.h"
#include "libs/macplat/src/dispatch.h"
#include "libs/tastvik/src/macos/macos_impl.h"
#include "libs/wyt_common/src/base/debug_string.h"
#include "libs/wyt_common/src/base/no_destructor.h"
#include "libs/wyt_common/src/log/log.h"

namespace libtessarel::server::input_service {
namespace {

// The system's own target for these records: a fixed text.
constexpr std::string_view kTarget = "libtessarel::server::input_service";
constexpr uint64_t kFirstCharCode = 9999;

using tastvik::Key;
using tastvik::KeyKind;
namespace impl = tastvik::macos::macos_impl;

dispatch_queue_t main_queue() {
  static dispatch_queue_t const q = [] {
    dispatch_queue_t main = dispatch_get_main_queue();
    dispatch_retain(main);
    return main;
  }();
  return q;
}

// Not destroyed at exit, because the hook that reads it runs while the process is ending.
std::atomic<bool>& exit_flag() {
  static wyt_common::NoDestructor<std::atomic<bool>> f(false);
  return *f;
}

// Milliseconds from `from` to `to`, 0 when `to` is the earlier, saturating.
uint64_t elapsed_ms(const Instant& from, const Instant& to) {
  if (to.sec < from.sec || (to.sec == from.sec && to.nsec <= from.nsec)) return 0;
  uint64_t sec = to.sec - from.sec;
  uint64_t nsec;
  if (to.nsec >= from.nsec) {
    nsec = to.nsec - from.nsec;
  } else {
    // Borrow one second when the nanoseconds run backwards: from 5 s 900,000,000 ns to 7 s
    // 100,000,000 ns gives 1 s and 200,000,000 ns, or 1200 ms. The seconds cannot wrap below zero,
    // since equal seconds with fewer nanoseconds returned 0 above.
    --sec;
    nsec = uint64_t{to.nsec} + 1'000'000'000 - from.nsec;
  }
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // Tested before multiplying, as the product would wrap around and make a very old key look
  // young.
  if (sec > kMax / 1000) return kMax;
  const uint64_t ms = sec * 1000;
  const uint64_t extra = nsec / 1'000'000;
  return ms > kMax - extra ? kMax : ms + extra;
}

}  // namespace

Instant uptime_now() {
  // This clock stands still while the machine sleeps, so time asleep does not count towards a
  // key's hold time.
  const uint64_t ns = clock_gettime_nsec_np(CLOCK_UPTIME_RAW);
  return {ns / 1'000'000'000, static_cast<uint32_t>(ns % 1'000'000'000)};
}

size_t PressedKeyHash::operator()(const PressedKey& k) const {
  size_t h = std::hash<uint8_t>()(static_cast<uint8_t>(k.kind()));
  // Only the member that the kind selects is hashed. The factories give the other one a fixed
  // value, so equal keys still hash alike, as the map requires.
  const size_t v = k.kind() == PressedKey::Kind::Raw ? tastvik::RawKeyHash()(k.raw_key())
                                                     : std::hash<uint64_t>()(k.code_value());
  return h ^ (v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
}

PressedKeys& PRESSED_KEYS() {
  static wyt_common::NoDestructor<PressedKeys> keys;
  return *keys;
}

const std::unordered_map<uint32_t, Key>& CONTROL_KEY_MAP() {
  static const wyt_common::NoDestructor<std::unordered_map<uint32_t, Key>> map([] {
    // A key's code is its position counted from 1, so Alt is both 1 and 45. Inserting or moving a
    // row would shift the code of every row after it.
    constexpr KeyKind rows[] = {
        KeyKind::Alt,        KeyKind::Backspace,    KeyKind::CapsLock, KeyKind::Control,
        KeyKind::Delete,     KeyKind::DownArrow,    KeyKind::End,      KeyKind::Escape,
        KeyKind::F1,         KeyKind::F10,          KeyKind::F11,      KeyKind::F12,
        KeyKind::F2,         KeyKind::F3,           KeyKind::F4,       KeyKind::F5,
        KeyKind::F6,         KeyKind::F7,           KeyKind::F8,       KeyKind::F9,
        KeyKind::Home,       KeyKind::LeftArrow,    KeyKind::Meta,     KeyKind::Option,
        KeyKind::PageDown,   KeyKind::PageUp,       KeyKind::Return,   KeyKind::RightArrow,
        KeyKind::Shift,      KeyKind::Space,        KeyKind::Tab,      KeyKind::UpArrow,
        KeyKind::Numpad0,    KeyKind::Numpad1,      KeyKind::Numpad2,  KeyKind::Numpad3,
        KeyKind::Numpad4,    KeyKind::Numpad5,      KeyKind::Numpad6,  KeyKind::Numpad7,
        KeyKind::Numpad8,    KeyKind::Numpad9,      KeyKind::Cancel,   KeyKind::Clear,
        KeyKind::Alt,        KeyKind::Pause,        KeyKind::Kana,     KeyKind::Hangul,
        KeyKind::Junja,      KeyKind::Final,        KeyKind::Hanja,    KeyKind::Kanji,
        KeyKind::Convert,    KeyKind::Select,       KeyKind::Print,    KeyKind::Execute,
        KeyKind::Snapshot,   KeyKind::Insert,       KeyKind::Help,     KeyKind::Sleep,
        KeyKind::Separator,  KeyKind::Scroll,       KeyKind::NumLock,  KeyKind::RWin,
        KeyKind::Apps,       KeyKind::Multiply,     KeyKind::Add,      KeyKind::Subtract,
        KeyKind::Decimal,    KeyKind::Divide,       KeyKind::Equals,   KeyKind::NumpadEnter,
        KeyKind::RightShift, KeyKind::RightControl, KeyKind::RightAlt,
    };
    // Catches a lost or added row, but not two rows that changed places.
    static_assert(std::size(rows) == 75);
    std::unordered_map<uint32_t, Key> m;
    m.reserve(std::size(rows));
    uint32_t code = 1;
    for (KeyKind k : rows) m.emplace(code++, Key(k));
    return m;
  }());
  return *map;
}

void fix_key_down_timeout_at_exit() {
  // The exchange lets exactly one caller through, even when several threads arrive together.
  if (exit_flag().exchange(true)) return;
  release_stuck_keys(true);
  LOG_INFO(kTarget, "fix_key_down_timeout_at_exit");
}

void release_stuck_keys(bool force) {
  std::vector<std::pair<PressedKey, Instant>> copy;
  {
    auto& pressed = PRESSED_KEYS();
    std::lock_guard lock(pressed.mutex);
    if (pressed.keys.empty()) return;
    // The loop below works on a copy because record_key_state takes this same mutex, which is not
    // recursive; calling it with the lock held would deadlock.
    copy.assign(pressed.keys.begin(), pressed.keys.end());
  }
  for (const auto& [key, pressed_at] : copy) {
    // A key held 359,999 ms stays and one held 360,000 ms goes.
    if (!force && elapsed_ms(pressed_at, uptime_now()) < kKeyDownTimeoutMs) continue;
    record_key_state(key, false);
    // The job gets its own heap copy, since the record's entry is already gone and the local copy
    // ends with this function.
    dispatch_async_f(main_queue(), new PressedKey(key), post_key_up);
  }
}

void record_key_state(const PressedKey& key, bool down) {
  auto& pressed = PRESSED_KEYS();
  std::lock_guard lock(pressed.mutex);
  // Assigning over an existing entry restarts its hold time, so a key that keeps being pressed
  // does not time out. Erasing an absent key does nothing.
  if (down)
    pressed.keys.insert_or_assign(key, uptime_now());
  else
    pressed.keys.erase(key);
}

void post_key_up(void* job) {
  // Taking ownership first means that every return path below frees the key.
  std::unique_ptr<PressedKey> owned(static_cast<PressedKey*>(job));
  if (owned->kind() == PressedKey::Kind::Raw) {
    simulate_raw_key_up(owned->raw_key());
    return;
  }
  const uint64_t code = owned->code_value();
  Key key;
  if (code < kFirstCharCode) {
    const auto& map = CONTROL_KEY_MAP();
    auto it = map.find(static_cast<uint32_t>(code));
    if (it == map.end()) return;
    key = it->second;
  } else {
    // The difference is cut to 32 bits before it is checked, so 9999 + 2^32 + 'k' still means 'k'.
    // Values that are no Unicode scalar, such as surrogates, become the null character.
    const auto c = static_cast<char32_t>(static_cast<uint32_t>(code - kFirstCharCode));
    key = Key::layout(Key::is_scalar(c) ? c : U'\0');
  }
  {
    auto& injector = impl::INPUT_INJECTOR();
    // Held over the keycode lookup and the post, because both use the injector's state.
    std::lock_guard lock(injector.mutex);
    impl::Tastvik& t = injector.injector;
    const uint16_t keycode = impl::key_to_keycode(t, key);
    if (t.event_source != nullptr) {
      CFRetain(t.event_source);
      CGEventRef event = CGEventCreateKeyboardEvent(t.event_source, keycode, false);
      CFRelease(t.event_source);
      // The event is not released here: post_event takes it over.
      if (event != nullptr) impl::post_event(t.flags, t.ignore_flags, event, keycode);
    }
  }
  // Written even when no event could be made, so the line alone does not prove that a key-up was
  // posted.
  LOG_DEBUG(kTarget, "Fixed {} timeout", key_debug_name(key));
}

void simulate_raw_key_up(const tastvik::RawKey& key) { tastvik::simulate_raw_key_release(key); }

std::string key_debug_name(const Key& key) {
  switch (key.kind()) {
    case KeyKind::Layout:
      return "Layout(" + wyt_common::debug_quoted_char(key.chr()) + ")";
    case KeyKind::Raw:
      return fmt::format("Raw({})", key.code());
    default:
      return std::string(key.name());
  }
}

}  // namespace libtessarel::server::input_service
