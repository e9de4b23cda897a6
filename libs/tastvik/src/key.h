// The key type of the whole system: what the keyboard messages carry and what
// the injector turns into platform key events. 82 kinds in a fixed order (the
// kind's numeric value is its index); every text form of a key uses the kind's
// name. Plain value; copied freely.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tastvik {

enum class KeyKind : uint8_t {
  Alt,
  Backspace,
  CapsLock,
  Command,
  Control,
  Delete,
  DownArrow,
  End,
  Escape,
  F1,
  F10,
  F11,
  F12,
  F2,
  F3,
  F4,
  F5,
  F6,
  F7,
  F8,
  F9,
  Home,
  LeftArrow,
  Meta,
  Option,
  PageDown,
  PageUp,
  Return,
  RightArrow,
  Shift,
  Space,
  Super,
  Tab,
  UpArrow,
  Windows,
  Numpad0,
  Numpad1,
  Numpad2,
  Numpad3,
  Numpad4,
  Numpad5,
  Numpad6,
  Numpad7,
  Numpad8,
  Numpad9,
  Cancel,
  Clear,
  Pause,
  Kana,
  Hangul,
  Junja,
  Final,
  Hanja,
  Kanji,
  Convert,
  Select,
  Print,
  Execute,
  Snapshot,
  Insert,
  Help,
  Sleep,
  Separator,
  VolumeUp,
  VolumeDown,
  Mute,
  Scroll,
  NumLock,
  RWin,
  Apps,
  Multiply,
  Add,
  Subtract,
  Decimal,
  Divide,
  Equals,
  NumpadEnter,
  RightShift,
  RightControl,
  RightAlt,
  Layout,  // carries a character, typed through the current keyboard layout
  Raw,     // carries a platform virtual key code
};

inline constexpr size_t kKeyKindCount = 82;

// Names indexed by kind.
inline constexpr std::array<std::string_view, kKeyKindCount> kKeyKindNames = {
    "Alt",        "Backspace",    "CapsLock", "Command", "Control",  "Delete",  "DownArrow",
    "End",        "Escape",       "F1",       "F10",     "F11",      "F12",     "F2",
    "F3",         "F4",           "F5",       "F6",      "F7",       "F8",      "F9",
    "Home",       "LeftArrow",    "Meta",     "Option",  "PageDown", "PageUp",  "Return",
    "RightArrow", "Shift",        "Space",    "Super",   "Tab",      "UpArrow", "Windows",
    "Numpad0",    "Numpad1",      "Numpad2",  "Numpad3", "Numpad4",  "Numpad5", "Numpad6",
    "Numpad7",    "Numpad8",      "Numpad9",  "Cancel",  "Clear",    "Pause",   "Kana",
    "Hangul",     "Junja",        "Final",    "Hanja",   "Kanji",    "Convert", "Select",
    "Print",      "Execute",      "Snapshot", "Insert",  "Help",     "Sleep",   "Separator",
    "VolumeUp",   "VolumeDown",   "Mute",     "Scroll",  "NumLock",  "RWin",    "Apps",
    "Multiply",   "Add",          "Subtract", "Decimal", "Divide",   "Equals",  "NumpadEnter",
    "RightShift", "RightControl", "RightAlt", "Layout",  "Raw",
};
static_assert(static_cast<size_t>(KeyKind::Raw) + 1 == kKeyKindCount);

constexpr std::string_view key_kind_name(KeyKind k) {
  return kKeyKindNames[static_cast<size_t>(k)];
}

// A key: one of the 80 kinds without a value, a layout character or a raw code.
// A layout character is always a Unicode scalar value; the value fields of the
// other kinds are zero, so equality is plain field equality.
class Key {
 public:
  // Precondition: `k` is neither Layout nor Raw (those take their value); a
  // Layout or Raw kind given here carries U+0000 or code 0.
  constexpr Key(KeyKind k = KeyKind::Alt) : kind_(k) {}  // NOLINT: keys read like their kind

  // The key typing `c`. A value that is not a Unicode scalar value (a
  // surrogate, or beyond U+10FFFF) is stored as U+FFFD, so every Key has a text form.
  static constexpr Key layout(char32_t c) {
    Key k(KeyKind::Layout);
    k.chr_ = is_scalar(c) ? c : U'\uFFFD';
    return k;
  }
  static constexpr Key raw(uint16_t code) {
    Key k(KeyKind::Raw);
    k.code_ = code;
    return k;
  }

  constexpr KeyKind kind() const { return kind_; }
  constexpr size_t index() const { return static_cast<size_t>(kind_); }
  constexpr std::string_view name() const { return key_kind_name(kind_); }
  // The character of a Layout key; U+0000 for every other kind.
  constexpr char32_t chr() const { return chr_; }
  // The code of a Raw key; 0 for every other kind.
  constexpr uint16_t code() const { return code_; }

  static constexpr bool is_scalar(char32_t c) {
    return c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
  }

  constexpr bool operator==(const Key&) const = default;

 private:
  KeyKind kind_;
  char32_t chr_ = 0;
  uint16_t code_ = 0;
};

}  // namespace tastvik
