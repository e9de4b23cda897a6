/*
 * Turns keys into macOS virtual key codes and sends finished keyboard events. A key without a
 * value is read from a fixed table and a raw key returns its own code. A layout character goes
 * through the current input source: the layout data is translated into a character map, which the
 * injector keeps under the source's identifier, and a character the map lacks ends in the US ANSI
 * table. A lookup can therefore write to the injector it is given. Posting is separate: it
 * consumes one event and touches no injector.
 */
#include "libs/tastvik/src/macos/macos_impl.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "libs/macplat/src/objc_runtime.h"
#include "libs/wyt_common/src/base/no_destructor.h"
#include "libs/wyt_common/src/base/utf8.h"
#include "libs/wyt_common/src/log/log.h"

namespace tastvik::macos::macos_impl {
namespace {

constexpr std::string_view kTarget = "tastvik::macos::macos_impl";
constexpr uint16_t N = kNoKeycode;

// By Key kind, for the 80 kinds without a value.
constexpr std::array<uint16_t, 80> kUnitKeycodes = {
    58,  51,  57,  55,  59, 117, 125, 119, 53,  122,  // Alt .. F1
    109, 103, 111, 120, 99, 118, 96,  97,  98,  100,  // F10 .. F8
    101, 115, 123, 55,  58, 121, 116, 36,  124, 56,   // F9 .. Shift
    49,  55,  48,  126, 55, 82,  83,  84,  85,  86,   // Space .. Numpad4
    87,  88,  89,  91,  92, N,   71,  N,   N,   N,    // Numpad5 .. Hangul
    N,   N,   N,   N,   N,  N,   N,   N,   105, N,    // Junja .. Insert
    114, N,   N,   72,  73, 74,  N,   71,  54,  N,    // Help .. Apps
    67,  69,  78,  65,  75, 81,  76,  60,  62,  61,   // Multiply .. RightAlt
};
// Layout and Raw have no row because key_to_keycode handles both before indexing. Adding a kind
// ahead of Layout without adding its code here stops the build.
static_assert(kUnitKeycodes.size() == static_cast<size_t>(KeyKind::Layout));

constexpr CGKeyCode kF11 = 103;
constexpr CGEventSourceStateID kCombinedSessionState = 0;
constexpr uint16_t kDisplayAction = 3;
constexpr OptionBits kTranslateOptions = 0x80000000;
constexpr UniCharCount kMaxUnits = 4;
// Includes the terminating zero, so the longest identifier that can be read is 254 bytes of UTF-8.
constexpr CFIndex kSourceIdBufferSize = 255;

uint16_t fallback_keycode(char32_t c) {
  // The range check must precede the subtraction, which would wrap for smaller characters. 'a' is
  // 97, so it reads entry 58 and gives code 0; 'A' is in range but its entry is kNoKeycode.
  if (c < 39 || c > 122) return kNoKeycode;
  return us_ansi_fallback_keycodes[c - 39];
}

// The whole of `units` as UTF-16, or nothing when ill-formed.
std::optional<std::u32string> decode_utf16(const UniChar* units, size_t n) {
  std::u32string out;
  for (size_t i = 0; i < n; ++i) {
    const char32_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= n || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return std::nullopt;
      // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      out.push_back(0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;
    } else {
      out.push_back(u);
    }
  }
  return out;
}

// The first current input source that has key-layout data; owned.
TISInputSourceRef copy_source_with_layout() {
  // Order matters: an input method can be the current source and have no layout data, in which
  // case the layout source behind it is asked next.
  TISInputSourceRef (*const lookups[])() = {
      TISCopyCurrentKeyboardInputSource,
      TISCopyCurrentKeyboardLayoutInputSource,
      TISCopyCurrentASCIICapableKeyboardLayoutInputSource,
  };
  for (auto lookup : lookups) {
    TISInputSourceRef source = lookup();
    if (source == nullptr) continue;
    // Each lookup returns an owned reference. The accepted one passes to the caller, who must
    // release it; a rejected one is released before the next lookup.
    if (TISGetInputSourceProperty(source, kTISPropertyUnicodeKeyLayoutData) != nullptr)
      return source;
    CFRelease(source);
  }
  return nullptr;
}

// The character of `c` in the current layout's map, nothing when the layout
// cannot be read or does not type it.
std::optional<uint16_t> layout_lookup(Tastvik& injector, char32_t c) {
  TISInputSourceRef source = copy_source_with_layout();
  if (source == nullptr) return std::nullopt;
  auto data =
      static_cast<CFDataRef>(TISGetInputSourceProperty(source, kTISPropertyUnicodeKeyLayoutData));
  // The bytes and the identifier are borrowed from the source, so it stays retained until the map
  // has been built from them.
  const uint8_t* bytes = CFDataGetBytePtr(data);
  auto id_ref =
      static_cast<CFStringRef>(TISGetInputSourceProperty(source, kTISPropertyInputSourceID));
  char buffer[kSourceIdBufferSize] = {};
  if (bytes == nullptr || id_ref == nullptr ||
      !CFStringGetCString(id_ref, buffer, kSourceIdBufferSize, kCFStringEncodingUTF8)) {
    CFRelease(source);
    return std::nullopt;
  }
  const std::string id(buffer, strnlen(buffer, sizeof buffer));
  if (!wyt_common::is_valid_utf8(id)) {
    CFRelease(source);
    return std::nullopt;
  }
  std::optional<uint16_t> found;
  auto cached = injector.keyboard_map_cache.find(id);
  if (cached != injector.keyboard_map_cache.end()) {
    // A cached map without `c` settles the matter for this layout; nothing is translated again.
    if (auto it = cached->second.find(c); it != cached->second.end()) found = it->second;
  } else {
    KeyboardMap map = create_keyboard_map(id, reinterpret_cast<const UCKeyboardLayout*>(bytes));
    // Has to be read before the map is moved into the cache. The map is stored even when it lacks
    // `c`.
    if (auto it = map.find(c); it != map.end()) found = it->second;
    injector.keyboard_map_cache.emplace(id, std::move(map));
  }
  CFRelease(source);
  return found;
}

struct IntervalQuery {
  Class cls;
  SEL sel;
  double seconds = 0;
};

// Runs inside call_catching, which passes a single context pointer: the query carries the class
// and selector in and the seconds out.
void ask_double_click_interval(void* context) {
  auto* q = static_cast<IntervalQuery*>(context);
  q->seconds = macplat::msg_send_double(q->cls, q->sel);
}

}  // namespace

const std::array<uint16_t, 84> us_ansi_fallback_keycodes = [] {
  std::array<uint16_t, 84> t;
  // Filled first so that characters without an unshifted key, such as '(' or 'A', keep kNoKeycode.
  t.fill(kNoKeycode);
  auto set = [&](char32_t c, uint16_t code) { t[c - 39] = code; };
  set('\'', 39);
  set(',', 43);
  set('-', 27);
  set('.', 47);
  set('/', 44);
  const uint16_t digits[] = {29, 18, 19, 20, 21, 23, 22, 26, 28, 25};
  for (int i = 0; i < 10; ++i) set(U'0' + i, digits[i]);
  set(';', 41);
  set('=', 24);
  set('[', 33);
  set('\\', 42);
  set(']', 30);
  set('`', 50);
  const uint16_t letters[] = {0,  11, 8,  2,  14, 3, 5,  4,  34, 38, 40, 37, 46,
                              45, 31, 35, 12, 15, 1, 17, 32, 9,  13, 7,  16, 6};
  for (int i = 0; i < 26; ++i) set(U'a' + i, letters[i]);
  return t;
}();

Tastvik::Tastvik(Tastvik&& other) noexcept
    : event_source(other.event_source),
      keyboard_map_cache(std::move(other.keyboard_map_cache)),
      flags(other.flags),
      double_click_interval_ms(other.double_click_interval_ms),
      ignore_flags(other.ignore_flags) {
  // Leaves one owner, so the two destructors do not release the same source twice.
  other.event_source = nullptr;
}

Tastvik::~Tastvik() {
  if (event_source) CFRelease(event_source);
}

Tastvik Tastvik::create() {
  Tastvik t;
  if (Class cls = objc_getClass("NSEvent")) {
    static SEL const sel = sel_registerName("doubleClickInterval");
    IntervalQuery q{cls, sel};
    std::string what;
    if (!macplat::call_catching(ask_double_click_interval, &q, &what)) {
      std::fprintf(stderr, "fatal: uncaught platform exception in doubleClickInterval: %s\n",
                   what.c_str());
      std::abort();
    }
    // Zero, a negative value and NaN all fail this test and leave the default of 500 ms.
    if (q.seconds > 0) {
      // Clamped because converting a double beyond the uint32_t range is undefined. Fractions are
      // cut off: 1.2345 s becomes 1234 ms.
      const double ms = std::min(q.seconds * 1000.0, 4294967295.0);
      t.double_click_interval_ms = static_cast<uint32_t>(ms);
      LOG_INFO(kTarget, "double click interval: {}ms", t.double_click_interval_ms);
    }
  }
  t.event_source = CGEventSourceCreate(kCombinedSessionState);
  return t;
}

uint16_t key_to_keycode(Tastvik& injector, const Key& key) {
  switch (key.kind()) {
    case KeyKind::Layout:
      return get_layout_keycode(injector, key.chr());
    case KeyKind::Raw:
      return key.code();
    default:
      return kUnitKeycodes[key.index()];
  }
}

uint16_t get_layout_keycode(Tastvik& injector, char32_t c) {
  // Where the main row and the keypad both type a digit, the map would keep the higher code: '5'
  // would give 87, the keypad's key, instead of 23.
  const bool fixed = c == '-' || c == '.' || c == '/' || c == '=' || (c >= '0' && c <= '9');
  if (!fixed) {
    if (auto code = layout_lookup(injector, c)) return *code;
  }
  return fallback_keycode(c);
}

KeyboardMap create_keyboard_map(const std::string& source_id, const UCKeyboardLayout* layout) {
  LOG_INFO(kTarget, "Create keyboard map for {}", source_id);
  KeyboardMap map;
  uint32_t dead_key_state = 0;
  for (uint16_t k = 0; k < 128; ++k) {
    // Buffer and length start fresh for each key code, so a translation that writes nothing counts
    // as empty text.
    UniChar buffer[kMaxUnits] = {};
    UniCharCount length = 0;
    const uint32_t kbd_type = LMGetKbdType();
    UCKeyTranslate(layout, k, kDisplayAction, 0, kbd_type, kTranslateOptions, &dead_key_state,
                   kMaxUnits, &length, buffer);
    // A dead key leaves its accent pending; composed into the next key code it
    // would map the accent to that key and lose the key's own character.
    dead_key_state = 0;
    if (length == 0) continue;
    auto text = decode_utf16(buffer, std::min<UniCharCount>(length, kMaxUnits));
    if (!text || text->empty()) continue;
    // Only the first character counts, and a later key code replaces an earlier one: if 36 and 76
    // both type '\r', the map ends with 76.
    map[(*text)[0]] = k;
  }
  return map;
}

void post_event(CGEventFlags flags, bool ignore_flags, CGEventRef event, CGKeyCode keycode) {
  if (event == nullptr) return;
  if (keycode == kF11) {
    // With `flags` 0, an F11 event created with 0x100 keeps 0x100, while the branch below would
    // set any other key's event to 0.
    if (!ignore_flags && flags != 0) CGEventSetFlags(event, flags);
  } else if (!ignore_flags) {
    CGEventSetFlags(event, flags);
  }
  // The flags and the mark must be on the event before it is posted.
  CGEventSetIntegerValueField(event, kCGEventSourceUserData, kInjectedEventUserData);
  CGEventPost(kCGHIDEventTap, event);
  CFRelease(event);
}

InputInjector& INPUT_INJECTOR() {
  // Initialising a function-local static is thread-safe, so racing first callers share one
  // creation. The mutex is not taken here; callers lock it themselves.
  static wyt_common::NoDestructor<InputInjector> injector(Tastvik::create());
  return *injector;
}

}  // namespace tastvik::macos::macos_impl
