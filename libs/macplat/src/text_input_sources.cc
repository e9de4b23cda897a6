/*
 * Serves keyboard layouts that tests install, through the platform's text input calls. Installing
 * a source stores its layout in a shared list and remembers the index; copying the source wraps
 * that index in a small data object, and UCKeyTranslate reads it back to find the layout. The same
 * shared state, guarded by one mutex, records the arguments of translation calls for tests to
 * inspect. Pending dead keys are not kept there: they live in the caller's variable between calls.
 */
#include "libs/macplat/src/text_input_sources.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "libs/macplat/src/cf_object.h"
#include "libs/macplat/src/input_model_internal.h"
#include "libs/macplat/testing/input_model.h"

struct __CFData : macplat::model::CfObject {
  std::vector<uint8_t> bytes;
};

// Owns one reference to each property it holds and gives them up when destroyed, so a property
// value borrowed from a source must not be used after the source is gone unless it was retained.
struct __TISInputSource : macplat::model::CfObject {
  ~__TISInputSource() override {
    if (layout_data) CFRelease(layout_data);
    if (id) CFRelease(id);
  }
  CFDataRef layout_data = nullptr;
  CFStringRef id = nullptr;
};

const CFStringRef kTISPropertyUnicodeKeyLayoutData = CFSTR("TISPropertyUnicodeKeyLayoutData");
const CFStringRef kTISPropertyInputSourceID = CFSTR("TISPropertyInputSourceID");

namespace macplat::model {
namespace {

// Layout data bytes: this magic, then the layout's index in the world's list.
constexpr char kMagic[4] = {'M', 'K', 'L', '1'};

// State shared by the test controls and the platform calls; hold `mu` for every access. `slots`
// and `slot_layout` are both indexed by the SourceSlot value, and a `slot_layout` entry has
// meaning only while its slot has a layout.
struct TextInputWorld {
  std::mutex mu;
  std::vector<ModelLayout> layouts;  // only grows: data may outlive a reset
  std::optional<ModelInputSource> slots[3];
  uint32_t slot_layout[3] = {0, 0, 0};  // index in `layouts` of the slot's layout
  uint8_t kbd_type = 40;
  int kbd_type_calls = 0;
  int translate_calls = 0;
  std::vector<uint32_t> kbd_types_seen;
  std::vector<uint32_t> dead_states_seen;
  std::vector<uint16_t> key_actions_seen;
};

TextInputWorld& tworld() {
  // Never destroyed, so calls made during static destruction still find it.
  static auto& w = *new TextInputWorld;
  return w;
}

// Builds a new source for the caller to release, or gives null for an empty slot. Later changes to
// the slot do not alter a source already handed out.
TISInputSourceRef copy_slot(SourceSlot slot) {
  auto& w = tworld();
  std::lock_guard lock(w.mu);
  const auto& spec = w.slots[static_cast<int>(slot)];
  if (!spec) return nullptr;
  auto* src = new __TISInputSource;
  if (spec->layout) {
    auto* data = new __CFData;
    // With empty bytes requested, the data object still exists: the property is then not null, but
    // its length is 0 and its byte pointer is null.
    if (!spec->empty_layout_bytes) {
      const uint32_t index = w.slot_layout[static_cast<int>(slot)];
      data->bytes.assign(kMagic, kMagic + 4);
      data->bytes.resize(8);
      // The index is stored in native byte order right after the magic, so the data is 8 bytes
      // long; UCKeyTranslate must read it the same way.
      std::memcpy(data->bytes.data() + 4, &index, 4);
    }
    src->layout_data = data;
  }
  if (spec->id) src->id = make_string(*spec->id);
  return src;
}

std::u16string text_of(const std::map<uint16_t, std::u16string>& m, uint16_t k) {
  // A key code the layout does not list, such as 10 in the main block, gives empty text and not an
  // error.
  auto it = m.find(k);
  return it == m.end() ? std::u16string() : it->second;
}

std::map<uint16_t, std::u16string> ansi_main_block() {
  return {
      {0, u"a"},   {1, u"s"},   {2, u"d"},     {3, u"f"},  {4, u"h"},  {5, u"g"},   {6, u"z"},
      {7, u"x"},   {8, u"c"},   {9, u"v"},     {11, u"b"}, {12, u"q"}, {13, u"w"},  {14, u"e"},
      {15, u"r"},  {16, u"y"},  {17, u"t"},    {18, u"1"}, {19, u"2"}, {20, u"3"},  {21, u"4"},
      {22, u"6"},  {23, u"5"},  {24, u"="},    {25, u"9"}, {26, u"7"}, {27, u"-"},  {28, u"8"},
      {29, u"0"},  {30, u"]"},  {31, u"o"},    {32, u"u"}, {33, u"["}, {34, u"i"},  {35, u"p"},
      {36, u"\r"}, {37, u"l"},  {38, u"j"},    {39, u"'"}, {40, u"k"}, {41, u";"},  {42, u"\\"},
      {43, u","},  {44, u"/"},  {45, u"n"},    {46, u"m"}, {47, u"."}, {48, u"\t"}, {49, u" "},
      {50, u"`"},  {51, u"\b"}, {53, u"\x1b"},
  };
}

void add_keypad(std::map<uint16_t, std::u16string>& m) {
  const std::pair<uint16_t, const char16_t*> pad[] = {
      {65, u"."}, {67, u"*"}, {69, u"+"}, {75, u"/"}, {76, u"\r"}, {78, u"-"},
      {81, u"="}, {82, u"0"}, {83, u"1"}, {84, u"2"}, {85, u"3"},  {86, u"4"},
      {87, u"5"}, {88, u"6"}, {89, u"7"}, {91, u"8"}, {92, u"9"},
  };
  // The pad repeats characters of the main block on other keys: "." is on 47 and 65, "\r" on 36
  // and 76. A search from text to key can therefore find two answers.
  for (const auto& [k, t] : pad) m[k] = t;
}

}  // namespace

void reset_text_input() {
  auto& w = tworld();
  std::lock_guard lock(w.mu);
  // Empties the slots but leaves `layouts` alone, because layout data copied earlier holds an
  // index into it and must still translate.
  for (auto& s : w.slots) s.reset();
  w.kbd_type = 40;
  w.kbd_type_calls = 0;
  w.translate_calls = 0;
  w.kbd_types_seen.clear();
  w.dead_states_seen.clear();
  w.key_actions_seen.clear();
}

ModelLayout us_layout() {
  ModelLayout l;
  l.plain = ansi_main_block();
  add_keypad(l.plain);
  return l;
}

ModelLayout azerty_layout() {
  ModelLayout l;
  l.plain = ansi_main_block();
  const std::pair<uint16_t, const char16_t*> changed[] = {
      {0, u"q"},   {12, u"a"}, {6, u"w"},  {13, u"z"}, {18, u"&"}, {19, u"é"},
      {20, u"\""}, {21, u"'"}, {23, u"("}, {22, u"-"}, {26, u"è"}, {28, u"_"},
      {25, u"ç"},  {29, u"à"}, {24, u")"}, {27, u"^"}, {41, u"m"}, {46, u","},
      {43, u";"},  {47, u":"}, {44, u"="}, {39, u"ù"},
  };
  // Overwrites only the keys that differ from the US block. Key 18 now gives "&", which leaves "1"
  // to keypad key 83 alone.
  for (const auto& [k, t] : changed) l.plain[k] = t;
  add_keypad(l.plain);
  return l;
}

ModelLayout dead_acute_layout() {
  ModelLayout l = us_layout();
  // Key 39 moves from plain to dead, so the apostrophe can no longer be typed on this layout.
  l.plain.erase(39);
  l.dead[39] = u"´";
  l.compose[{39, 14}] = u"é";
  l.compose[{39, 0}] = u"á";
  l.compose[{39, 39}] = u"´";
  return l;
}

void set_input_source(SourceSlot slot, std::optional<ModelInputSource> source) {
  auto& w = tworld();
  std::lock_guard lock(w.mu);
  if (source && source->layout) {
    // The size before the push is the index the new layout will get. The layout is appended even
    // if an equal one is already there, so indexes handed out before stay valid.
    w.slot_layout[static_cast<int>(slot)] = static_cast<uint32_t>(w.layouts.size());
    w.layouts.push_back(*source->layout);
  }
  w.slots[static_cast<int>(slot)] = std::move(source);
}

void use_layout(const std::string& id, const ModelLayout& layout) {
  for (SourceSlot s :
       {SourceSlot::Current, SourceSlot::CurrentLayout, SourceSlot::CurrentAsciiCapable})
    set_input_source(s, ModelInputSource{layout, id, false});
}

int translate_calls() {
  auto& w = tworld();
  std::lock_guard lock(w.mu);
  return w.translate_calls;
}

void set_keyboard_type(uint8_t type) {
  auto& w = tworld();
  std::lock_guard lock(w.mu);
  w.kbd_type = type;
}

int kbd_type_calls() {
  auto& w = tworld();
  std::lock_guard lock(w.mu);
  return w.kbd_type_calls;
}

std::vector<uint32_t> translate_keyboard_types() {
  auto& w = tworld();
  std::lock_guard lock(w.mu);
  return w.kbd_types_seen;
}

std::vector<uint16_t> translate_key_actions() {
  auto& w = tworld();
  std::lock_guard lock(w.mu);
  return w.key_actions_seen;
}

std::vector<uint32_t> translate_dead_states_in() {
  auto& w = tworld();
  std::lock_guard lock(w.mu);
  return w.dead_states_seen;
}

}  // namespace macplat::model

using namespace macplat::model;

const uint8_t* CFDataGetBytePtr(CFDataRef data) {
  if (data == nullptr || data->bytes.empty()) return nullptr;
  return data->bytes.data();
}

CFIndex CFDataGetLength(CFDataRef data) {
  return data ? static_cast<CFIndex>(data->bytes.size()) : 0;
}

TISInputSourceRef TISCopyCurrentKeyboardInputSource(void) { return copy_slot(SourceSlot::Current); }
TISInputSourceRef TISCopyCurrentKeyboardLayoutInputSource(void) {
  return copy_slot(SourceSlot::CurrentLayout);
}
TISInputSourceRef TISCopyCurrentASCIICapableKeyboardLayoutInputSource(void) {
  return copy_slot(SourceSlot::CurrentAsciiCapable);
}

void* TISGetInputSourceProperty(TISInputSourceRef source, CFStringRef property_key) {
  if (source == nullptr) return nullptr;
  // Keys are compared by address, so a caller must pass the constants themselves; another string
  // with the same text gets null.
  if (property_key == kTISPropertyUnicodeKeyLayoutData)
    return const_cast<__CFData*>(source->layout_data);
  if (property_key == kTISPropertyInputSourceID) return const_cast<__CFString*>(source->id);
  return nullptr;
}

OSStatus UCKeyTranslate(const UCKeyboardLayout* key_layout, uint16_t virtual_key_code,
                        uint16_t key_action, uint32_t modifier_key_state, uint32_t keyboard_type,
                        OptionBits key_translate_options, uint32_t* dead_key_state,
                        UniCharCount max_string_length, UniCharCount* actual_string_length,
                        UniChar unicode_string[]) {
  auto& w = tworld();
  std::unique_lock lock(w.mu);
  // Recorded before the arguments are checked, so refused calls count too; a null dead-key pointer
  // is recorded as state 0.
  ++w.translate_calls;
  w.kbd_types_seen.push_back(keyboard_type);
  w.dead_states_seen.push_back(dead_key_state ? *dead_key_state : 0);
  w.key_actions_seen.push_back(key_action);
  if (actual_string_length) *actual_string_length = 0;
  if (key_layout == nullptr || dead_key_state == nullptr || actual_string_length == nullptr)
    return paramErr;
  if (key_action > kUCKeyActionDisplay) return paramErr;
  const auto* bytes = reinterpret_cast<const uint8_t*>(key_layout);
  uint32_t index = 0;
  // The layout pointer must lead to at least 8 readable bytes. Foreign data fails the magic test,
  // and an index beyond the list is refused before it is used.
  if (std::memcmp(bytes, kMagic, 4) != 0) return paramErr;
  std::memcpy(&index, bytes + 4, 4);
  if (index >= w.layouts.size()) return paramErr;
  const ModelLayout& l = w.layouts[index];
  // Succeeds with length 0 and leaves a pending dead key as it was.
  if (modifier_key_state != 0) return 0;  // the model types without modifiers only

  const uint16_t k = virtual_key_code;
  std::u16string text;
  // The state is the dead key's code plus one, so that key code 0 can be told from no state. On
  // the acute layout key 39 stores 40; key 14 then looks up {39, 14} and gives "é".
  if (*dead_key_state != 0) {
    const uint16_t pending = static_cast<uint16_t>(*dead_key_state - 1);
    *dead_key_state = 0;
    auto c = l.compose.find({pending, k});
    if (c != l.compose.end()) {
      text = c->second;
    } else {
      // Without a composition both texts come out: acute, then key 1, gives "´s", two units. A
      // second dead key adds its own text here and does not become pending.
      text = text_of(l.dead, pending);
      text += l.dead.count(k) ? text_of(l.dead, k) : text_of(l.plain, k);
    }
  } else if (l.dead.count(k)) {
    // With the no-dead-keys bit the key types its own accent at once and no state is stored.
    if ((key_translate_options & kUCKeyTranslateNoDeadKeysMask) == 0) {
      *dead_key_state = static_cast<uint32_t>(k) + 1;
      return 0;
    }
    text = text_of(l.dead, k);
  } else {
    text = text_of(l.plain, k);
  }
  // Lengths are in UTF-16 units, with no terminator added. With room for one unit, "´s" is
  // refused, nothing is written and the reported length stays 0.
  if (text.size() > max_string_length) return kUCOutputBufferTooSmall;
  std::memcpy(unicode_string, text.data(), text.size() * sizeof(UniChar));
  *actual_string_length = text.size();
  return 0;
}

uint8_t LMGetKbdType(void) {
  auto& w = tworld();
  std::lock_guard lock(w.mu);
  // Counted so that tests can tell how often the caller asks for the type.
  ++w.kbd_type_calls;
  return w.kbd_type;
}
