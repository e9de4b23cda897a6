/*
 * Reads the JSON text of a frame into a `Data` value, or finds just its variant tag. Two parallel
 * families of overloads do the reading: read_value consumes the text in place, and read_captured
 * walks a value that was buffered first. Buffering is needed when an envelope gives its content
 * "c" before its tag "t", because the payload's type is unknown until then; everything nested in
 * that content is then read by the buffered family. A payload type therefore needs an overload in
 * both. Rejections leave by exception, except where a tolerant field turns them into a default
 * value.
 */
#include "src/ipc/json_read.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "libs/wyt_common/src/base/utf8.h"
#include "libs/wyt_common/src/codec/json_capture.h"
#include "libs/wyt_common/src/codec/json_read.h"
#include "src/ipc/record_fields.h"

namespace libtessarel::ipc {

using namespace wyt_common::codec;
namespace {

using wyt_common::config::Config;
using wyt_common::config::Config2;

// PrivacyModeState is written as a "t"/"c" enum of three unit variants; this
// variant gives it the same shape as the other nested enums.
namespace privacy_state {
// The order of the alternatives in `Variant` must match the values of PrivacyModeState, because
// both readers cast the variant's index to that enum.
struct OffSucceeded {
  static constexpr std::string_view kName = "OffSucceeded";
  static constexpr PayloadKind kPayload = PayloadKind::Unit;
};
struct OffByPeer {
  static constexpr std::string_view kName = "OffByPeer";
  static constexpr PayloadKind kPayload = PayloadKind::Unit;
};
struct OffUnknown {
  static constexpr std::string_view kName = "OffUnknown";
  static constexpr PayloadKind kPayload = PayloadKind::Unit;
};
using Variant = std::variant<OffSucceeded, OffByPeer, OffUnknown>;
}  // namespace privacy_state

// Where a name is looked for in a table of names: its length and three of its
// bytes, which tell the names of each table apart well enough.
constexpr size_t name_hash(std::string_view s) {
  // Without this, the index of the last byte would wrap below zero.
  if (s.empty()) return 0;
  const auto byte = [&](size_t i) { return static_cast<size_t>(static_cast<unsigned char>(s[i])); };
  // Example: "FS" gives 2*151 + 70*31 + 83*7 + 83 = 3136; the middle byte, at index 1, is also the
  // last one.
  return s.size() * 151 + byte(0) * 31 + byte(s.size() / 2) * 7 + byte(s.size() - 1);
}

// An open-addressed table of the names in `Names`, made when compiled:
// slot holds the name's index plus one, 0 when free. Names that come earlier
// take the earlier slots of their probe sequence.
template <const auto& Names>
struct NameTable {
  static constexpr size_t N = Names.size();
  // A power of two, so that `& (kSlots - 1)` replaces a modulo, and more than twice the number of
  // names, so free slots remain and every probe comes to an end. Example: 3 names give bit_ceil(7)
  // = 8 slots.
  static constexpr size_t kSlots = std::bit_ceil(N * 2 + 1);
  static constexpr auto kSlotOf = [] {
    // Zero-filled, which marks each slot as free; names are stored as index plus one so that index
    // 0 differs from a free slot.
    std::array<uint16_t, kSlots> slots{};
    for (size_t i = 0; i < N; ++i) {
      size_t h = name_hash(Names[i]) & (kSlots - 1);
      while (slots[h] != 0) h = (h + 1) & (kSlots - 1);
      // The slot type limits a table to 65535 names.
      slots[h] = static_cast<uint16_t>(i + 1);
    }
    return slots;
  }();
};

// Index of `s` in `Names` (the first, should a name repeat), or its size when
// it names none.
template <const auto& Names>
size_t name_index(std::string_view s) {
  using T = NameTable<Names>;
  // Follows the same probe sequence that placed the names. The loop has no bound of its own: it
  // relies on the table having a free slot, and reaching one proves that `s` is absent, since
  // insertion would have used it.
  for (size_t h = name_hash(s) & (T::kSlots - 1);; h = (h + 1) & (T::kSlots - 1)) {
    const size_t slot = T::kSlotOf[h];
    if (slot == 0) return T::N;
    // Different names can share a hash or a probe sequence, so the text itself has to be compared.
    if (fields::same_name(Names[slot - 1], s)) return slot - 1;
  }
}

// "unknown variant `{name}`, expected {list}", the list naming every variant.
template <size_t N>
std::string unknown_variant_text(std::string_view name,
                                 const std::array<std::string_view, N>& names) {
  // The wording depends on the count: two names read "`a` or `b`", three read "one of `a`, `b`,
  // `c`".
  std::string out = "unknown variant `" + std::string(name) + "`, expected ";
  if constexpr (N == 0) {
    return out + "there are no variants";
  } else if constexpr (N == 1) {
    return out + "`" + std::string(names[0]) + "`";
  } else if constexpr (N == 2) {
    return out + "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  } else {
    out += "one of ";
    for (size_t i = 0; i < N; ++i) {
      if (i) out += ", ";
      out += "`" + std::string(names[i]) + "`";
    }
    return out;
  }
}

// Used for Key and MouseButton, whose rejections name the enum but do not list its variants.
[[noreturn]] void unknown_variant(JsonReader& r, std::string_view enum_name) {
  r.fail(JsonErrorKind::UnknownVariant, "unknown variant of " + std::string(enum_name));
}

// ---- readers from the text, by type (declared first: they call each other) ----
void read_value(JsonReader& r, int32_t& v);
void read_value(JsonReader& r, uint32_t& v);
void read_value(JsonReader& r, int64_t& v);
void read_value(JsonReader& r, uint64_t& v);
void read_value(JsonReader& r, bool& v);
void read_value(JsonReader& r, float& v);
void read_value(JsonReader& r, std::string& v);
void read_value(JsonReader& r, Bytes& v);
void read_value(JsonReader& r, SharedBytes& v);
void read_value(JsonReader& r, ByteResult& v);
void read_value(JsonReader& r, OptionMap& v);
void read_value(JsonReader& r, BoolMap& v);
void read_value(JsonReader& r, Key& v);
void read_value(JsonReader& r, MouseButton& v);
void read_value(JsonReader& r, PrivacyModeState& v);
void read_value(JsonReader& r, Cursor& v);
void read_value(JsonReader& r, Socks5Server& v);
void read_value(JsonReader& r, Config& v);
void read_value(JsonReader& r, Config2& v);
// The templates below call read_value on their element types. For an element such as int32_t or
// std::string, argument-dependent lookup does not search this namespace, so an overload must be
// declared before the template that uses it.
template <class T>
void read_value(JsonReader& r, std::optional<T>& v);
template <class T>
void read_value(JsonReader& r, BoxedOptional<T>& v);
template <class A, class B>
void read_value(JsonReader& r, std::pair<A, B>& v);
template <class... T>
void read_value(JsonReader& r, std::tuple<T...>& v);
template <class T>
void read_value(JsonReader& r, std::vector<T>& v);
template <class... T>
void read_value(JsonReader& r, std::variant<T...>& v);

void read_value(JsonReader& r, int32_t& v) { v = r.read_i32(); }
void read_value(JsonReader& r, uint32_t& v) { v = r.read_u32(); }
void read_value(JsonReader& r, int64_t& v) { v = r.read_i64(); }
void read_value(JsonReader& r, uint64_t& v) { v = r.read_u64(); }
void read_value(JsonReader& r, bool& v) { v = r.read_bool(); }
void read_value(JsonReader& r, float& v) { v = r.read_f32(); }
void read_value(JsonReader& r, std::string& v) {
  // Decoded straight into the field: the string is built once.
  if (r.peek_ws() != '"') r.wrong_kind("a string");
  v.assign(r.read_string_raw(StringMode::Text));
}
void read_value(JsonReader& r, Bytes& v) { v = r.read_byte_vec(); }
void read_value(JsonReader& r, SharedBytes& v) { v = SharedBytes(r.read_byte_array()); }
void read_value(JsonReader& r, OptionMap& v) { v = r.read_string_map(); }
void read_value(JsonReader& r, BoolMap& v) { v = r.read_bool_map(); }

void read_value(JsonReader& r, ByteResult& v) {
  Bytes ok;
  std::string err;
  // Alternative 0 holds the bytes and alternative 1 the error text; the indices are spelled out,
  // so the order of ByteResult's alternatives matters.
  if (r.read_bytes_result(ok, err))
    v.emplace<0>(std::move(ok));
  else
    v.emplace<1>(std::move(err));
}

template <class T>
void read_value(JsonReader& r, std::optional<T>& v) {
  // No other JSON value starts with 'n', so one character decides; read_null then consumes the
  // word.
  if (r.peek_ws() == 'n') {
    r.read_null();
    v.reset();
    return;
  }
  // The value is created first and filled in place. If the read fails, the optional stays engaged
  // with a partial value, which is why the tolerant readers overwrite the field after a failure.
  read_value(r, v.emplace());
}

template <class T>
void read_value(JsonReader& r, BoxedOptional<T>& v) {
  if (r.peek_ws() == 'n') {
    r.read_null();
    v.reset();
    return;
  }
  read_value(r, v.emplace());
}

template <class A, class B>
void read_value(JsonReader& r, std::pair<A, B>& v) {
  r.read_tuple(2, [&](size_t k) {
    if (k == 0)
      read_value(r, v.first);
    else
      read_value(r, v.second);
  });
}

template <class... T>
void read_value(JsonReader& r, std::tuple<T...>& v) {
  r.read_tuple(sizeof...(T), [&](size_t k) {
    std::apply(
        [&](auto&... e) {
          // A run-time index cannot select a tuple element, so the fold visits all of them and
          // reads the one whose position equals `k`. Example: for k = 1 in a tuple of three, `i`
          // passes 0, 1 and 2, and just the second element is read.
          size_t i = 0;
          ((i++ == k ? (read_value(r, e), 0) : 0), ...);
        },
        v);
  });
}

template <class T>
void read_value(JsonReader& r, std::vector<T>& v) {
  // Elements are appended, so whatever the vector held before must go first.
  v.clear();
  r.read_seq([&] { read_value(r, v.emplace_back()); });
}

// ---- records ----

// A strict record: an object with every field exactly once, in any order;
// other members skipped whole.
template <class T>
void read_record(JsonReader& r, T& out, std::string_view what) {
  constexpr size_t N = fields::kFieldCount<T>;
  // `seen` has one bit per field, and a shift by 64 or more would be undefined.
  static_assert(N <= 64);
  if (r.peek_ws() != '{') r.wrong_kind(what);
  uint64_t seen = 0;
  // The index after the last one found, so members in declaration order are looked up where they
  // are expected. It becomes N after the last field and N + 1 after an unknown member, so
  // field_index has to accept hints past the end.
  size_t hint = 0;
  r.read_object([&](std::string_view key) {
    size_t idx = fields::field_index<T>(key, hint);
    hint = idx + 1;
    if (idx == N) {
      r.expect_colon();
      r.skip_value();
      return;
    }
    // Checked before the value is read, so a repeated member cannot overwrite the first one.
    if (seen & (uint64_t{1} << idx))
      r.fail(JsonErrorKind::DuplicateField,
             "duplicate field `" + std::string(fields::field_name<T>(idx)) + "`");
    seen |= uint64_t{1} << idx;
    r.expect_colon();
    // with_field turns the run-time index into the field's member pointer, and the type of that
    // member selects the read_value overload.
    fields::with_field<T>(idx, [&](const auto& fl) { read_value(r, out.*(fl.member)); });
  });
  // Optional fields must be present too, if only as null. The first gap in declaration order is
  // reported: with three fields and `seen` at binary 101, that is field 1.
  for (size_t i = 0; i < N; ++i)
    if (!(seen & (uint64_t{1} << i)))
      r.fail(JsonErrorKind::MissingField,
             "missing field `" + std::string(fields::field_name<T>(i)) + "`");
}

// A tolerant record field: a value that cannot be read as its kind gives the
// default, and reading goes on from where the value reader stopped. `socks`
// alone is strict.
template <class M>
void read_tolerant_field(JsonReader& r, M& v) {
  // A failure inside this field is not caught here; it leaves as a rejection of the record around
  // it.
  if constexpr (std::is_same_v<M, std::optional<Socks5Server>>) {
    read_value(r, v);
  } else {
    // A failed read may leave `v` partly filled, so it is replaced by a fresh value. The counter
    // lets json_read_data tell its caller how many fields were replaced.
    if (!read_tolerantly([&] { read_value(r, v); })) {
      v = M{};
      ++r.defaulted_fields;
    }
  }
}

// A tolerant record (Config, Config2, Socks5Server): an object (fields by
// name, each at most once, missing ones default, others skipped) or an array
// (fields in order, missing trailing ones default, no surplus).
template <class T>
void read_tolerant_record(JsonReader& r, T& out, std::string_view what) {
  constexpr size_t N = fields::kFieldCount<T>;
  // Everything starts at its default, so members that are missing below need no handling of their
  // own.
  out = T{};
  int c = r.peek_ws();
  if (c == '{') {
    uint64_t seen = 0;
    size_t hint = 0;
    r.read_object([&](std::string_view key) {
      size_t idx = fields::field_index<T>(key, hint);
      hint = idx + 1;
      if (idx == N) {
        r.expect_colon();
        r.skip_value();
        return;
      }
      // Tolerance covers the values alone: a repeated name still rejects the record.
      if (seen & (uint64_t{1} << idx))
        r.fail(JsonErrorKind::DuplicateField,
               "duplicate field `" + std::string(fields::field_name<T>(idx)) + "`");
      seen |= uint64_t{1} << idx;
      r.expect_colon();
      fields::with_field<T>(idx, [&](const auto& fl) { read_tolerant_field(r, out.*(fl.member)); });
    });
  } else if (c == '[') {
    JsonReader::Level lv(r);
    r.advance();
    bool first = true;
    // A shorter array ends the loop early: with three fields, `[1]` reads the first and leaves the
    // other two at their defaults. An array with more than N elements is left for end_seq to
    // refuse.
    for (size_t k = 0; k < N; ++k) {
      if (!r.next_element(first)) break;
      fields::with_field<T>(k, [&](const auto& fl) { read_tolerant_field(r, out.*(fl.member)); });
    }
    r.end_seq();
  } else {
    r.wrong_kind(what);
  }
}

void read_value(JsonReader& r, Socks5Server& v) {
  read_tolerant_record(r, v, "struct Socks5Server");
}
void read_value(JsonReader& r, Config& v) { read_tolerant_record(r, v, "struct Config"); }
void read_value(JsonReader& r, Config2& v) { read_tolerant_record(r, v, "struct Config2"); }

void read_value(JsonReader& r, Cursor& v) {
  int c = r.peek_ws();
  // Two forms are accepted: an array of exactly five values in the order of the fields, or a
  // strict object. The 5 has to stay equal to the number of fields in Cursor.
  if (c == '[') {
    r.read_tuple(5, [&](size_t k) {
      fields::with_field<Cursor>(k, [&](const auto& fl) { read_value(r, v.*(fl.member)); });
    });
  } else {
    read_record(r, v, "struct Cursor");
  }
}

// ---- Key and MouseButton: a name, or a one-member object ----

void read_value(JsonReader& r, MouseButton& v) {
  int c = r.peek_ws();
  if (c == '"') {
    // The position in kMouseButtonNames is cast to the enum, so the names must be listed in the
    // order of its values.
    size_t i = name_index<kMouseButtonNames>(r.read_string_raw(StringMode::Text));
    if (i == kMouseButtonNames.size()) unknown_variant(r, "MouseButton");
    v = static_cast<MouseButton>(i);
    return;
  }
  if (c != '{') r.wrong_kind("enum MouseButton");
  JsonReader::Level lv(r);
  r.advance();
  // Text that ends here is reported as EndOfInput, apart from text that goes on with something
  // other than a key.
  if (r.peek_ws() != '"') {
    if (r.at_end()) r.fail_fatal(JsonErrorKind::EndOfInput);
    r.fail(JsonErrorKind::ExpectedValue, "expected value");
  }
  size_t i = name_index<kMouseButtonNames>(r.read_string_raw(StringMode::Text));
  if (i == kMouseButtonNames.size()) unknown_variant(r, "MouseButton");
  r.expect_colon();
  // The object form carries no data: its one value must be null, and the closing brace must
  // follow, so a second member is refused.
  r.read_null();
  r.expect('}', JsonErrorKind::ExpectedValue);
  v = static_cast<MouseButton>(i);
}

void read_value(JsonReader& r, Key& v) {
  int c = r.peek_ws();
  if (c == '"') {
    size_t i = name_index<tastvik::kKeyKindNames>(r.read_string_raw(StringMode::Text));
    // Layout and the kinds after it carry a value, so the bare name is not enough for them.
    // name_index's "not found" result is also at least Layout, hence the inner test that tells an
    // unknown name from a known one without its value.
    if (i >= static_cast<size_t>(KeyKind::Layout)) {
      if (i == tastvik::kKeyKindCount) unknown_variant(r, "Key");
      r.fail(JsonErrorKind::InvalidType, "invalid type: unit variant, expected newtype variant");
    }
    v = Key(static_cast<KeyKind>(i));
    return;
  }
  if (c != '{') r.wrong_kind("enum Key");
  JsonReader::Level lv(r);
  r.advance();
  if (r.peek_ws() != '"') {
    if (r.at_end()) r.fail_fatal(JsonErrorKind::EndOfInput);
    r.fail(JsonErrorKind::ExpectedValue, "expected value");
  }
  size_t i = name_index<tastvik::kKeyKindNames>(r.read_string_raw(StringMode::Text));
  if (i == tastvik::kKeyKindCount) unknown_variant(r, "Key");
  r.expect_colon();
  // Layout takes a character, Raw a 16-bit number, and other kinds take null. Example: {"Raw":30}
  // becomes Key::raw(30), while "Raw" alone was refused above.
  if (i == static_cast<size_t>(KeyKind::Layout)) {
    v = Key::layout(r.read_char());
  } else if (i == static_cast<size_t>(KeyKind::Raw)) {
    v = Key::raw(r.read_u16());
  } else {
    r.read_null();
    v = Key(static_cast<KeyKind>(i));
  }
  r.expect('}', JsonErrorKind::ExpectedValue);
}

// ---- "t"/"c" enums ----

enum class TagKey { Tag, Content, Other, End };

// Next member of an envelope object; an ignored member's value is skipped
// here, so the result is never Other.
TagKey next_tag_content_key(JsonReader& r, bool& first) {
  // On Tag and Content the colon is still unread, so the caller must consume it before the value.
  // `first` carries the position in the member list from call to call and must be the same
  // variable for the whole object.
  for (;;) {
    auto key = r.next_map_key(first);
    if (!key) return TagKey::End;
    if (*key == "t") return TagKey::Tag;
    if (*key == "c") return TagKey::Content;
    r.expect_colon();
    r.skip_value();
  }
}

// The name for error texts. The last branch takes each type not listed above it, so a new enum
// needs its own branch or it would be reported as PrivacyModeState.
template <class V>
constexpr std::string_view enum_name() {
  if constexpr (std::is_same_v<V, Data>)
    return "Data";
  else if constexpr (std::is_same_v<V, FS>)
    return "FS";
  else if constexpr (std::is_same_v<V, DataKeyboard>)
    return "DataKeyboard";
  else if constexpr (std::is_same_v<V, DataKeyboardResponse>)
    return "DataKeyboardResponse";
  else if constexpr (std::is_same_v<V, DataMouse>)
    return "DataMouse";
  else if constexpr (std::is_same_v<V, DataControl>)
    return "DataControl";
  else if constexpr (std::is_same_v<V, DataPortableService>)
    return "DataPortableService";
  else if constexpr (std::is_same_v<V, CustomEvent>)
    return "CustomEvent";
  else
    return "PrivacyModeState";
}

// "struct variant {Enum}::{Variant}", what a record variant's content must be;
// put together when compiled, as it is named only in a rejection.
template <class V, size_t I>
struct StructVariantText {
  static constexpr std::string_view kParts[] = {"struct variant ", enum_name<V>(),
                                                "::", kVariantNames<V>[I]};
  // The array type needs its length before it can be filled, so the parts are measured first.
  // Example: for FS and a variant name of 8 letters the size is 15 + 2 + 2 + 8 = 27.
  static constexpr size_t kSize = [] {
    size_t n = 0;
    for (std::string_view part : kParts) n += part.size();
    return n;
  }();
  static constexpr std::array<char, kSize> kChars = [] {
    std::array<char, kSize> out{};
    size_t k = 0;
    for (std::string_view part : kParts)
      for (char c : part) out[k++] = c;
    return out;
  }();
};
// The view refers to a static array, so it stays valid for the whole run; it has no terminating
// NUL.
template <class V, size_t I>
constexpr std::string_view struct_variant_text() {
  return {StructVariantText<V, I>::kChars.data(), StructVariantText<V, I>::kSize};
}

// ---- content-first readers: the same payloads from a captured value ----

using Capture = BufferedContent;

// A captured value being read, and the count of tolerant fields that took
// their default meanwhile.
struct Captured {
  // Held by reference: the captured content has to outlive this object.
  const BufferedContent& c;
  // The reader's own counter, so defaults taken in buffered content add to the same total as those
  // taken directly from the text.
  size_t& defaulted_fields;
  // Nodes lie in text order. The children of node i start at i + 1, a map alternates key and
  // value, `end` is one past the last descendant, and c.next(k) steps over k with all it contains.
  // Example: in {"a":[1,2],"b":3} the root is 0, "a" 1, the array 2, its numbers 3 and 4, "b" 5
  // and its value 6; next(2) is 5.
  const Capture::Node& node(uint32_t i) const { return c.node(i); }
};

// Throwing ends the whole nested read at once, so the overloads need no error returns;
// read_tolerantly stops it at a tolerant field.
[[noreturn]] void captured_fail(JsonErrorKind kind, std::string detail) {
  throw JsonReadError{kind, false, 0, std::move(detail), false};
}

// The value found, as the error templates describe it.
std::string describe_captured(const Captured& x, uint32_t i) {
  const auto& n = x.node(i);
  switch (n.kind) {
    case Capture::Null:
      return "null";
    case Capture::Bool:
      return describe_bool(n.b);
    case Capture::U64:
      return describe_integer(n.u);
    case Capture::I64:
      return describe_integer(n.i);
    case Capture::F64:
      return describe_float(n.d);
    case Capture::Text:
      return describe_string(x.c.text(i));
    case Capture::Seq:
      return "sequence";
    case Capture::Map:
      return "map";
  }
  return "value";
}

[[noreturn]] void captured_wrong_kind(const Captured& x, uint32_t i, std::string_view expected) {
  captured_fail(JsonErrorKind::InvalidType, invalid_type_text(describe_captured(x, i), expected));
}

// In the buffered rules an empty map can stand for null as the value beside a variant's name.
bool is_empty_map(const Captured& x, uint32_t i) {
  return x.node(i).kind == Capture::Map && x.node(i).len == 0;
}

void read_captured(Captured& x, uint32_t i, int32_t& v);
void read_captured(Captured& x, uint32_t i, uint32_t& v);
void read_captured(Captured& x, uint32_t i, int64_t& v);
void read_captured(Captured& x, uint32_t i, uint64_t& v);
// The 16-bit and 8-bit overloads have no read_value counterpart; they serve the code of a raw key
// and the single elements of a byte sequence.
void read_captured(Captured& x, uint32_t i, uint16_t& v);
void read_captured(Captured& x, uint32_t i, uint8_t& v);
void read_captured(Captured& x, uint32_t i, bool& v);
void read_captured(Captured& x, uint32_t i, float& v);
void read_captured(Captured& x, uint32_t i, std::string& v);
void read_captured(Captured& x, uint32_t i, Bytes& v);
void read_captured(Captured& x, uint32_t i, SharedBytes& v);
void read_captured(Captured& x, uint32_t i, ByteResult& v);
void read_captured(Captured& x, uint32_t i, OptionMap& v);
void read_captured(Captured& x, uint32_t i, BoolMap& v);
void read_captured(Captured& x, uint32_t i, Key& v);
void read_captured(Captured& x, uint32_t i, MouseButton& v);
void read_captured(Captured& x, uint32_t i, PrivacyModeState& v);
void read_captured(Captured& x, uint32_t i, Cursor& v);
void read_captured(Captured& x, uint32_t i, Socks5Server& v);
void read_captured(Captured& x, uint32_t i, Config& v);
void read_captured(Captured& x, uint32_t i, Config2& v);
template <class T>
void read_captured(Captured& x, uint32_t i, std::optional<T>& v);
template <class T>
void read_captured(Captured& x, uint32_t i, BoxedOptional<T>& v);
template <class A, class B>
void read_captured(Captured& x, uint32_t i, std::pair<A, B>& v);
template <class... T>
void read_captured(Captured& x, uint32_t i, std::tuple<T...>& v);
template <class T>
void read_captured(Captured& x, uint32_t i, std::vector<T>& v);
template <class... T>
void read_captured(Captured& x, uint32_t i, std::variant<T...>& v);

// Converts with a range check for T. A number captured as F64 is refused even when it is whole,
// since it matches neither integer kind.
template <class T>
T content_int(const Captured& x, uint32_t i, std::string_view name) {
  const auto& n = x.node(i);
  if (n.kind == Capture::U64) {
    // Example: 300 read as uint8_t is above 255 and is refused; 255 passes.
    if (n.u > static_cast<uint64_t>(std::numeric_limits<T>::max()))
      captured_fail(JsonErrorKind::InvalidValue, "invalid value: integer `" + std::to_string(n.u) +
                                                     "`, expected " + std::string(name));
    return static_cast<T>(n.u);
  }
  if (n.kind == Capture::I64) {
    // Just the lower bound is tested, which relies on the capture using I64 for negative numbers.
    // For an unsigned T each I64 node is therefore refused.
    if constexpr (std::is_signed_v<T>) {
      if (n.i >= static_cast<int64_t>(std::numeric_limits<T>::min())) return static_cast<T>(n.i);
    }
    captured_fail(JsonErrorKind::InvalidValue, "invalid value: integer `" + std::to_string(n.i) +
                                                   "`, expected " + std::string(name));
  }
  captured_wrong_kind(x, i, name);
}

void read_captured(Captured& x, uint32_t i, int32_t& v) { v = content_int<int32_t>(x, i, "i32"); }
void read_captured(Captured& x, uint32_t i, uint32_t& v) { v = content_int<uint32_t>(x, i, "u32"); }
void read_captured(Captured& x, uint32_t i, int64_t& v) { v = content_int<int64_t>(x, i, "i64"); }
void read_captured(Captured& x, uint32_t i, uint64_t& v) { v = content_int<uint64_t>(x, i, "u64"); }
void read_captured(Captured& x, uint32_t i, uint16_t& v) { v = content_int<uint16_t>(x, i, "u16"); }
void read_captured(Captured& x, uint32_t i, uint8_t& v) { v = content_int<uint8_t>(x, i, "u8"); }

void read_captured(Captured& x, uint32_t i, bool& v) {
  if (x.node(i).kind != Capture::Bool) captured_wrong_kind(x, i, "a boolean");
  v = x.node(i).b;
}

void read_captured(Captured& x, uint32_t i, float& v) {
  // Integers are accepted as well and converted to the nearest representable neighbourhood of a
  // float, so large ones can lose digits.
  const auto& n = x.node(i);
  switch (n.kind) {
    case Capture::U64:
      v = static_cast<float>(n.u);
      return;
    case Capture::I64:
      v = static_cast<float>(n.i);
      return;
    case Capture::F64: {
      // Narrowed from the 64-bit value, to the nearest; beyond the 32-bit
      // range (from FLT_MAX plus half a unit up) an infinity of the same sign.
      constexpr double kOverflow = 340282356779733661637539395458142568448.0;  // 2^128 - 2^103
      // Example: 3.5e38 is above kOverflow and becomes +infinity, -3.5e38 becomes -infinity, and
      // 3.4e38 is narrowed to a finite float.
      if (std::fabs(n.d) >= kOverflow) {
        v = std::signbit(n.d) ? -std::numeric_limits<float>::infinity()
                              : std::numeric_limits<float>::infinity();
      } else {
        v = static_cast<float>(n.d);
      }
      return;
    }
    default:
      captured_wrong_kind(x, i, "f32");
  }
}

void read_captured(Captured& x, uint32_t i, std::string& v) {
  if (x.node(i).kind != Capture::Text) captured_wrong_kind(x, i, "a string");
  v.assign(x.c.text(i));
}

// The caller has already checked that the node is a sequence. `reserve_cap` bounds the memory set
// aside in advance, not the length: a longer sequence still grows the vector. Each element passes
// the uint8_t overload, so 256 or -1 rejects the whole value.
void read_content_bytes(Captured& x, uint32_t i, Bytes& v, size_t reserve_cap) {
  const auto& n = x.node(i);
  v.clear();
  v.reserve(std::min<size_t>(n.len, reserve_cap));
  for (uint32_t k = i + 1; k < n.end; k = x.c.next(k)) read_captured(x, k, v.emplace_back());
}

void read_captured(Captured& x, uint32_t i, Bytes& v) {
  if (x.node(i).kind != Capture::Seq) captured_wrong_kind(x, i, "a sequence");
  read_content_bytes(x, i, v, 1 << 20);
}

void read_captured(Captured& x, uint32_t i, SharedBytes& v) {
  const auto& n = x.node(i);
  // Unlike Bytes, this type also takes a string and uses its UTF-8 bytes as they are: "AB" gives
  // 0x41 0x42.
  if (n.kind == Capture::Text) {
    std::string_view s = x.c.text(i);
    v = SharedBytes(Bytes(s.begin(), s.end()));
    return;
  }
  if (n.kind != Capture::Seq) captured_wrong_kind(x, i, "byte array");
  Bytes b;
  read_content_bytes(x, i, b, 4096);
  v = SharedBytes(std::move(b));
}

void read_captured(Captured& x, uint32_t i, ByteResult& v) {
  const auto& n = x.node(i);
  if (n.kind == Capture::Text) {
    std::string_view s = x.c.text(i);
    // A known name without its value is reported differently from an unknown name, though both are
    // refused.
    if (s == "Ok" || s == "Err")
      captured_fail(JsonErrorKind::InvalidType,
                    "invalid type: unit variant, expected newtype variant");
    captured_fail(JsonErrorKind::UnknownVariant, "unknown variant, expected `Ok` or `Err`");
  }
  if (n.kind != Capture::Map) captured_wrong_kind(x, i, "string or map");
  // `len` counts entries, not nodes. With exactly one entry, the key is at i + 1 and its value at
  // i + 2.
  if (n.len != 1)
    captured_fail(JsonErrorKind::InvalidValue,
                  "invalid value: map, expected map with a single key");
  uint32_t key = i + 1, val = i + 2;
  std::string_view side = x.c.text(key);
  if (side == "Ok") {
    // The chosen alternative is created first and filled in place; its type then selects the
    // overload, bytes for "Ok" and text for "Err".
    read_captured(x, val, v.emplace<0>());
  } else if (side == "Err") {
    read_captured(x, val, v.emplace<1>());
  } else {
    captured_fail(JsonErrorKind::UnknownVariant, "unknown variant, expected `Ok` or `Err`");
  }
}

template <class M>
void content_map(Captured& x, uint32_t i, M& v) {
  const auto& n = x.node(i);
  if (n.kind != Capture::Map) captured_wrong_kind(x, i, "a map");
  v.clear();
  for (uint32_t k = i + 1; k < n.end;) {
    uint32_t val = k + 1;
    // The key is built once, in its node; a later entry of the same key
    // replaces the value. A rejected value drops the whole map.
    auto it = v.emplace_hint(v.end(), std::piecewise_construct, std::forward_as_tuple(x.c.text(k)),
                             std::forward_as_tuple());
    read_captured(x, val, it->second);
    // Stepping from the value rather than the key skips all its descendants and lands on the next
    // key.
    k = x.c.next(val);
  }
}
void read_captured(Captured& x, uint32_t i, OptionMap& v) { content_map(x, i, v); }
void read_captured(Captured& x, uint32_t i, BoolMap& v) { content_map(x, i, v); }

template <class T>
void read_captured(Captured& x, uint32_t i, std::optional<T>& v) {
  // The null test must come before emplace(), since the inner type's reader would refuse a null
  // node.
  if (x.node(i).kind == Capture::Null) {
    v.reset();
    return;
  }
  read_captured(x, i, v.emplace());
}
template <class T>
void read_captured(Captured& x, uint32_t i, BoxedOptional<T>& v) {
  if (x.node(i).kind == Capture::Null) {
    v.reset();
    return;
  }
  read_captured(x, i, v.emplace());
}

// A sequence of exactly `count` elements; `elem(k, node)` reads element k.
template <class F>
void content_tuple(Captured& x, uint32_t i, size_t count, F&& elem) {
  const auto& n = x.node(i);
  if (n.kind != Capture::Seq) captured_wrong_kind(x, i, "a tuple of size " + std::to_string(count));
  // A short sequence is refused before anything is read, because the loop below would otherwise
  // step onto nodes outside it. Example: [1] for a pair reports length 1, expected a tuple of size
  // 2.
  if (n.len < count)
    captured_fail(JsonErrorKind::InvalidLength, "invalid length " + std::to_string(n.len) +
                                                    ", expected a tuple of size " +
                                                    std::to_string(count));
  uint32_t k = i + 1;
  // Reads just the first `count` elements; with a longer sequence, an error in one of them is thus
  // reported before the surplus.
  for (size_t e = 0; e < count; ++e) {
    elem(e, k);
    k = x.c.next(k);
  }
  // Surplus elements are found once the tuple has been read.
  if (n.len > count)
    captured_fail(JsonErrorKind::InvalidLength, "invalid length " + std::to_string(n.len) +
                                                    ", expected " + std::to_string(count) +
                                                    " elements in sequence");
}

template <class A, class B>
void read_captured(Captured& x, uint32_t i, std::pair<A, B>& v) {
  content_tuple(x, i, 2, [&](size_t e, uint32_t k) {
    if (e == 0)
      read_captured(x, k, v.first);
    else
      read_captured(x, k, v.second);
  });
}
template <class... T>
void read_captured(Captured& x, uint32_t i, std::tuple<T...>& v) {
  content_tuple(x, i, sizeof...(T), [&](size_t e, uint32_t k) {
    std::apply(
        [&](auto&... el) {
          // As in the text reader, the fold passes over every element and reads the one at
          // position `e`, here from node `k`.
          size_t j = 0;
          ((j++ == e ? (read_captured(x, k, el), 0) : 0), ...);
        },
        v);
  });
}
template <class T>
void read_captured(Captured& x, uint32_t i, std::vector<T>& v) {
  const auto& n = x.node(i);
  if (n.kind != Capture::Seq) captured_wrong_kind(x, i, "a sequence");
  v.clear();
  // The reservation is capped, so a long captured sequence cannot claim all its memory before its
  // elements are checked; beyond 32768 the vector grows as needed.
  v.reserve(std::min<size_t>(n.len, 32768));
  for (uint32_t k = i + 1; k < n.end; k = x.c.next(k)) read_captured(x, k, v.emplace_back());
}

// A strict record from a buffered map.
template <class T>
void content_record(Captured& x, uint32_t i, T& out, std::string_view what) {
  // Follows the rules of read_record: each field exactly once, in whatever order, with unknown
  // names passed over.
  constexpr size_t N = fields::kFieldCount<T>;
  const auto& n = x.node(i);
  if (n.kind != Capture::Map) captured_wrong_kind(x, i, what);
  uint64_t seen = 0;
  size_t hint = 0;
  for (uint32_t k = i + 1; k < n.end;) {
    uint32_t val = k + 1;
    size_t idx = fields::field_index<T>(x.c.text(k), hint);
    hint = idx + 1;
    // An unknown member needs no skipping call here: its value was checked during the capture, and
    // the step at the end of the loop passes it.
    if (idx < N) {
      if (seen & (uint64_t{1} << idx))
        captured_fail(JsonErrorKind::DuplicateField,
                      "duplicate field `" + std::string(fields::field_name<T>(idx)) + "`");
      seen |= uint64_t{1} << idx;
      fields::with_field<T>(idx, [&](const auto& fl) { read_captured(x, val, out.*(fl.member)); });
    }
    k = x.c.next(val);
  }
  // Runs after all entries have been seen, because the fields may come in a different order from
  // their declaration.
  for (size_t f = 0; f < N; ++f)
    if (!(seen & (uint64_t{1} << f)))
      captured_fail(JsonErrorKind::MissingField,
                    "missing field `" + std::string(fields::field_name<T>(f)) + "`");
}

void read_captured(Captured& x, uint32_t i, Cursor& v) {
  if (x.node(i).kind == Capture::Seq) {
    // The array form takes exactly five elements, matched to the fields by position.
    content_tuple(x, i, 5, [&](size_t e, uint32_t k) {
      fields::with_field<Cursor>(e, [&](const auto& fl) { read_captured(x, k, v.*(fl.member)); });
    });
    return;
  }
  content_record(x, i, v, "struct Cursor");
}

// A tolerant record field from a buffered value: any value that cannot be
// read as the field's kind gives the default. `socks` alone is strict.
template <class M>
void content_tolerant_field(Captured& x, uint32_t i, M& v) {
  if constexpr (std::is_same_v<M, std::optional<Socks5Server>>) {
    read_captured(x, i, v);
  } else {
    // The node tree is unaffected by a failed read, so the caller steps on to the next field
    // normally, wherever inside the value the failure happened.
    if (!read_tolerantly([&] { read_captured(x, i, v); })) {
      v = M{};
      ++x.defaulted_fields;
    }
  }
}

template <class T>
void content_tolerant_record(Captured& x, uint32_t i, T& out, std::string_view what) {
  constexpr size_t N = fields::kFieldCount<T>;
  const auto& n = x.node(i);
  out = T{};
  if (n.kind == Capture::Map) {
    uint64_t seen = 0;
    for (uint32_t k = i + 1; k < n.end;) {
      uint32_t val = k + 1;
      // Looked up without a hint, unlike in the other record readers; the result is the same, as
      // the hint concerns only where the search begins.
      size_t idx = fields::field_index<T>(x.c.text(k));
      if (idx < N) {
        if (seen & (uint64_t{1} << idx))
          captured_fail(JsonErrorKind::DuplicateField,
                        "duplicate field `" + std::string(fields::field_name<T>(idx)) + "`");
        seen |= uint64_t{1} << idx;
        fields::with_field<T>(
            idx, [&](const auto& fl) { content_tolerant_field(x, val, out.*(fl.member)); });
      }
      k = x.c.next(val);
    }
    return;
  }
  if (n.kind != Capture::Seq) captured_wrong_kind(x, i, what);
  // The length is known in advance here, so surplus elements are refused before a field is read.
  // This check also keeps the index `f` below N in the loop.
  if (n.len > N)
    captured_fail(JsonErrorKind::InvalidLength,
                  "invalid length " + std::to_string(n.len) + ", expected " + std::to_string(N));
  uint32_t k = i + 1;
  // Runs over the elements present; fields beyond them keep the defaults set at the top.
  for (size_t f = 0; f < n.len; ++f) {
    fields::with_field<T>(f,
                          [&](const auto& fl) { content_tolerant_field(x, k, out.*(fl.member)); });
    k = x.c.next(k);
  }
}

void read_captured(Captured& x, uint32_t i, Socks5Server& v) {
  content_tolerant_record(x, i, v, "struct Socks5Server");
}
void read_captured(Captured& x, uint32_t i, Config& v) {
  content_tolerant_record(x, i, v, "struct Config");
}
void read_captured(Captured& x, uint32_t i, Config2& v) {
  content_tolerant_record(x, i, v, "struct Config2");
}

// Key and MouseButton: a name, or a map of one entry {name: value}.
void read_captured(Captured& x, uint32_t i, MouseButton& v) {
  const auto& n = x.node(i);
  // Points at the node that holds the name: the value itself in the plain form, the single key in
  // the map form. One lookup below then serves both.
  uint32_t name_node = i;
  if (n.kind == Capture::Map) {
    if (n.len != 1)
      captured_fail(JsonErrorKind::InvalidValue,
                    "invalid value: map, expected map with a single key");
    name_node = i + 1;
    uint32_t val = i + 2;
    // An empty map passes as well as null, whereas the text reader takes null alone. This test
    // comes before the name lookup, so a wrong value is reported ahead of an unknown name.
    if (x.node(val).kind != Capture::Null && !is_empty_map(x, val))
      captured_wrong_kind(x, val, "unit variant");
  } else if (n.kind != Capture::Text) {
    captured_wrong_kind(x, i, "enum MouseButton");
  }
  size_t idx = name_index<kMouseButtonNames>(x.c.text(name_node));
  if (idx == kMouseButtonNames.size())
    captured_fail(JsonErrorKind::UnknownVariant, "unknown variant of MouseButton");
  v = static_cast<MouseButton>(idx);
}

void read_captured(Captured& x, uint32_t i, Key& v) {
  const auto& n = x.node(i);
  constexpr size_t kLayout = static_cast<size_t>(KeyKind::Layout),
                   kRaw = static_cast<size_t>(KeyKind::Raw);
  if (n.kind == Capture::Text) {
    size_t idx = name_index<tastvik::kKeyKindNames>(x.c.text(i));
    // Must come before the next test, because the "not found" result is greater than kLayout too.
    if (idx == tastvik::kKeyKindCount)
      captured_fail(JsonErrorKind::UnknownVariant, "unknown variant of Key");
    if (idx >= kLayout)
      captured_fail(JsonErrorKind::InvalidType,
                    "invalid type: unit variant, expected newtype variant");
    v = Key(static_cast<KeyKind>(idx));
    return;
  }
  if (n.kind != Capture::Map) captured_wrong_kind(x, i, "enum Key");
  if (n.len != 1)
    captured_fail(JsonErrorKind::InvalidValue,
                  "invalid value: map, expected map with a single key");
  // The map has exactly one entry, so its key is the node right after the map and the value
  // follows it.
  size_t idx = name_index<tastvik::kKeyKindNames>(x.c.text(i + 1));
  if (idx == tastvik::kKeyKindCount)
    captured_fail(JsonErrorKind::UnknownVariant, "unknown variant of Key");
  uint32_t val = i + 2;
  if (idx == kLayout) {
    if (x.node(val).kind != Capture::Text) captured_wrong_kind(x, val, "a character");
    std::string_view t = x.c.text(val);
    // Exactly one well-formed UTF-8 sequence.
    char32_t cp = 0;
    // Decoding one sequence has to use up the whole string. Example: "é" is two bytes and the call
    // returns 2, so it passes; "ab" stops after 1 of 2 bytes and is refused.
    if (t.empty() || wyt_common::decode_utf8(t, 0, cp) != t.size())
      captured_fail(JsonErrorKind::InvalidValue, "invalid value: string, expected a character");
    v = Key::layout(cp);
  } else if (idx == kRaw) {
    // Read through a 16-bit variable so that the range check applies: 65535 passes and 65536 is
    // refused.
    uint16_t code = 0;
    read_captured(x, val, code);
    v = Key::raw(code);
  } else {
    if (x.node(val).kind != Capture::Null && !is_empty_map(x, val))
      captured_wrong_kind(x, val, "unit variant");
    v = Key(static_cast<KeyKind>(idx));
  }
}

// The variant of a buffered "t"/"c" enum: a name, or (array form) an index.
template <class V>
size_t content_variant(const Captured& x, uint32_t i, bool allow_index) {
  const auto& n = x.node(i);
  constexpr size_t N = std::variant_size_v<V>;
  if (n.kind == Capture::Text) {
    size_t idx = name_index<kVariantNames<V>>(x.c.text(i));
    if (idx == N)
      captured_fail(JsonErrorKind::UnknownVariant,
                    unknown_variant_text(x.c.text(i), kVariantNames<V>));
    return idx;
  }
  // Index numbers count only where the caller allows them, which is the array form. Example for
  // PrivacyModeState: 2 selects OffUnknown, and 3 is refused because there are three variants.
  if (allow_index && n.kind == Capture::U64) {
    if (n.u >= N)
      captured_fail(JsonErrorKind::InvalidValue, "invalid value: integer `" + std::to_string(n.u) +
                                                     "`, expected variant index 0 <= i < " +
                                                     std::to_string(N));
    return static_cast<size_t>(n.u);
  }
  captured_wrong_kind(x, i, "variant identifier");
}

// The value of a buffered "t": a name, or a map of one entry whose value is
// null or an empty map.
template <class V>
size_t content_tag(const Captured& x, uint32_t i) {
  const auto& n = x.node(i);
  // A number is not accepted as the value of "t", hence `false` here and for the key below.
  if (n.kind == Capture::Text) return content_variant<V>(x, i, false);
  if (n.kind != Capture::Map) captured_wrong_kind(x, i, "string or map");
  if (n.len != 1)
    captured_fail(JsonErrorKind::InvalidValue,
                  "invalid value: map, expected map with a single key");
  size_t idx = content_variant<V>(x, i + 1, false);
  uint32_t val = i + 2;
  // The tag's own map carries no payload; the real content stands under "c", so nothing but null
  // or an empty map is accepted here.
  if (x.node(val).kind != Capture::Null && !is_empty_map(x, val))
    captured_wrong_kind(x, val, "unit");
  return idx;
}

template <class V, size_t I>
void content_alternative(Captured& x, uint32_t node, V& out) {
  using A = std::variant_alternative_t<I, V>;
  // The alternative is put into `out` first and then filled in place, so a failure can leave `out`
  // holding a partly read payload.
  A& a = out.template emplace<I>();
  // Chosen at compile time from the payload kind: a unit takes null, a record is read field by
  // field into the alternative itself, and other kinds go into its `value` member, which the first
  // two need not have.
  if constexpr (A::kPayload == PayloadKind::Unit) {
    if (x.node(node).kind != Capture::Null) captured_wrong_kind(x, node, "unit variant");
  } else if constexpr (A::kPayload == PayloadKind::Fields) {
    content_record(x, node, a, struct_variant_text<V, I>());
  } else {
    read_captured(x, node, a.value);
  }
}

template <class V>
using ContentAltFn = void (*)(Captured&, uint32_t, V&);

// One function per alternative, in index order. The table turns a run-time index into the
// compile-time one that content_alternative needs.
template <class V, size_t... I>
constexpr std::array<ContentAltFn<V>, sizeof...(I)> content_table(std::index_sequence<I...>) {
  return {&content_alternative<V, I>...};
}

template <class V>
void content_payload(Captured& x, size_t index, uint32_t node, V& out) {
  static constexpr auto kTable =
      content_table<V>(std::make_index_sequence<std::variant_size_v<V>>());
  // `index` must be below the number of alternatives; content_variant and read_variant_name refuse
  // everything else before it gets here.
  kTable[index](x, node, out);
}

template <class V>
bool may_omit_content(size_t index) {
  // True for units and optional values, whose missing "c" means the same as null; the other kinds
  // need their content.
  static constexpr auto kOmit = []<size_t... I>(std::index_sequence<I...>) {
    return std::array<bool, sizeof...(I)>{
        (std::variant_alternative_t<I, V>::kPayload == PayloadKind::Unit ||
         std::variant_alternative_t<I, V>::kPayload == PayloadKind::OptionalValue)...};
  }
  (std::make_index_sequence<std::variant_size_v<V>>());
  return kOmit[index];
}

template <class V, size_t I>
void absent_content_alternative(V& out) {
  // Leaves a default-constructed payload in place of the missing content.
  out.template emplace<I>();
}

template <class V>
void content_absent(size_t index, V& out) {
  // Has an entry for every alternative and checks nothing, so may_omit_content must be asked
  // before this is called.
  static constexpr auto kTable = []<size_t... I>(std::index_sequence<I...>) {
    return std::array<void (*)(V&), sizeof...(I)>{&absent_content_alternative<V, I>...};
  }
  (std::make_index_sequence<std::variant_size_v<V>>());
  kTable[index](out);
}

// A "t"/"c" enum from a buffered value (every nested value inside a captured
// payload, whatever its own member order).
template <class... T>
void read_captured(Captured& x, uint32_t i, std::variant<T...>& out) {
  using V = std::variant<T...>;
  const auto& n = x.node(i);
  if (n.kind == Capture::Seq) {
    // Both elements are needed even for a unit: ["OffByPeer"] is refused with length 1, while
    // ["OffByPeer",null] is accepted.
    if (n.len < 2)
      captured_fail(JsonErrorKind::InvalidLength, "invalid length " + std::to_string(n.len) +
                                                      ", expected adjacently tagged enum " +
                                                      std::string(enum_name<V>()));
    uint32_t tag = i + 1;
    size_t index = content_variant<V>(x, tag, true);
    content_payload(x, index, x.c.next(tag), out);
    // Surplus elements are found once tag and content have been read.
    if (n.len > 2)
      captured_fail(JsonErrorKind::InvalidLength, "invalid length " + std::to_string(n.len) +
                                                      ", expected 2 elements in sequence");
    return;
  }
  if (n.kind != Capture::Map)
    captured_wrong_kind(x, i, "adjacently tagged enum " + std::string(enum_name<V>()));
  std::optional<size_t> index;
  // The node of a "c" that has been met. Whichever of "t" and "c" comes second starts the payload
  // read, so both orders work without another pass. Example: {"c":null,"t":"OffByPeer"} stores
  // node 2 here, then reads it once the tag gives index 1.
  std::optional<uint32_t> held;
  bool done = false;
  for (uint32_t k = i + 1; k < n.end;) {
    uint32_t val = k + 1;
    std::string_view key = x.c.text(k);
    if (key == "t") {
      if (index) captured_fail(JsonErrorKind::DuplicateField, "duplicate field `t`");
      index = content_tag<V>(x, val);
      if (held) {
        content_payload(x, *index, *held, out);
        done = true;
      }
    } else if (key == "c") {
      // `held` is set even when the content is read at once, so that a later second "c" is
      // noticed.
      if (held) captured_fail(JsonErrorKind::DuplicateField, "duplicate field `c`");
      held = val;
      if (index) {
        content_payload(x, *index, val, out);
        done = true;
      }
    }
    k = x.c.next(val);
  }
  if (!index) captured_fail(JsonErrorKind::MissingField, "missing field `t`");
  // Reached with a tag but no content, since having both would have set `done`.
  if (!done) {
    if (!may_omit_content<V>(*index))
      captured_fail(JsonErrorKind::MissingField, "missing field `c`");
    content_absent(*index, out);
  }
}

void read_captured(Captured& x, uint32_t i, PrivacyModeState& v) {
  privacy_state::Variant p;
  read_captured(x, i, p);
  // Assigned after the read has succeeded, so a rejected value leaves `v` as it was.
  v = static_cast<PrivacyModeState>(p.index());
}

// A variant name given as a JSON string.
template <class V>
size_t read_variant_name(JsonReader& r) {
  // Needs the name as a string: index numbers, which the buffered array form accepts, are refused
  // here.
  int c = r.peek_ws();
  if (c < 0) r.fail_fatal(JsonErrorKind::EndOfInput);
  if (c != '"') r.wrong_kind("variant identifier");
  const std::string_view name = r.read_string_raw(StringMode::Text);
  size_t i = name_index<kVariantNames<V>>(name);
  if (i == kVariantNames<V>.size())
    r.fail(JsonErrorKind::UnknownVariant, unknown_variant_text(name, kVariantNames<V>));
  return i;
}

// The value of a "t" member, colon included: a name, or {"Name":null}.
template <class V>
size_t read_variant_tag(JsonReader& r) {
  r.expect_colon();
  int c = r.peek_ws();
  if (c < 0) r.fail_fatal(JsonErrorKind::EndOfInput);
  // The plain form. The object form below must hold one known name with null, so
  // {"OffByPeer":null} equals "OffByPeer"; an empty object as the inner value is refused here,
  // though content_tag accepts it.
  if (c == '"') return read_variant_name<V>(r);
  if (c != '{') r.fail(JsonErrorKind::ExpectedValue, "expected value");
  size_t i;
  {
    JsonReader::Level lv(r);
    r.advance();
    int k = r.peek_ws();
    if (k < 0) r.fail_fatal(JsonErrorKind::EndOfInput);
    // An empty object names nothing; any other key must be a variant's name.
    if (k == '}') r.fail(JsonErrorKind::ExpectedValue, "expected value");
    i = read_variant_name<V>(r);
    r.expect_colon();
    r.read_null();
  }
  // Directly after the null, so a second member in the tag object is refused.
  r.expect('}', JsonErrorKind::ExpectedValue);
  return i;
}

template <class V, size_t I>
void read_alternative(JsonReader& r, V& out) {
  using A = std::variant_alternative_t<I, V>;
  // Created before reading, as in content_alternative, so the payload is built in its final place
  // without a temporary.
  A& a = out.template emplace<I>();
  // A unit whose "c" is present must have null there; leaving the member out is handled by
  // absent_alternative instead.
  if constexpr (A::kPayload == PayloadKind::Unit) {
    r.read_null();
  } else if constexpr (A::kPayload == PayloadKind::Fields) {
    read_record(r, a, struct_variant_text<V, I>());
  } else {
    read_value(r, a.value);
  }
}

template <class V, size_t I>
void absent_alternative(JsonReader& r, V& out) {
  using A = std::variant_alternative_t<I, V>;
  // Unlike the buffered counterpart, the test for omitted content is built into the function, so
  // set_absent can be called for every index.
  if constexpr (A::kPayload == PayloadKind::Unit || A::kPayload == PayloadKind::OptionalValue) {
    out.template emplace<I>();
  } else {
    r.fail(JsonErrorKind::MissingField, "missing field `c`");
  }
}

template <class V>
using AltFn = void (*)(JsonReader&, V&);

// These two tables are indexed by the variant's position, so their order must follow the
// alternatives of V, which the index sequence ensures.
template <class V, size_t... I>
constexpr std::array<AltFn<V>, sizeof...(I)> payload_table(std::index_sequence<I...>) {
  return {&read_alternative<V, I>...};
}
template <class V, size_t... I>
constexpr std::array<AltFn<V>, sizeof...(I)> absent_table(std::index_sequence<I...>) {
  return {&absent_alternative<V, I>...};
}

template <class V>
void read_payload(JsonReader& r, size_t index, V& out) {
  static constexpr auto kTable =
      payload_table<V>(std::make_index_sequence<std::variant_size_v<V>>());
  // `index` comes from read_variant_name, directly or through read_variant_tag, and is therefore
  // within the table.
  kTable[index](r, out);
}
template <class V>
void set_absent(JsonReader& r, size_t index, V& out) {
  static constexpr auto kTable =
      absent_table<V>(std::make_index_sequence<std::variant_size_v<V>>());
  kTable[index](r, out);
}

// Content met before its tag: captured whole, then read as the payload of the
// variant that the tag names, by the buffered rules.
template <class V>
void read_content_first(JsonReader& r, V& out, bool& first) {
  r.expect_colon();
  // Captured before the tag is known. The buffer has to live until the payload has been read, as
  // `x` below refers to it.
  BufferedContent content = BufferedContent::capture(r);
  // Skips unknown members between content and tag. The first two cases have no break because fail
  // does not return.
  switch (next_tag_content_key(r, first)) {
    case TagKey::Content:
      r.fail(JsonErrorKind::DuplicateField, "duplicate field `c`");
    case TagKey::End:
      r.fail(JsonErrorKind::MissingField, "missing field `t`");
    default:
      break;
  }
  size_t index = read_variant_tag<V>(r);
  // Passing the reader's counter keeps a single total of defaulted fields for the frame, whichever
  // family of readers ran.
  Captured x{content, r.defaulted_fields};
  // Everything below this root follows the read_captured rules, which differ in places from the
  // text rules, for example in accepting index tags in arrays.
  content_payload(x, index, BufferedContent::kRoot, out);
}

// Any "t"/"c" enum, `Data` included.
template <class... T>
void read_value(JsonReader& r, std::variant<T...>& out) {
  using V = std::variant<T...>;
  int c = r.peek_ws();
  // The array form is [name, content] with exactly two elements. Both must be there even for a
  // unit; end_seq refuses a third.
  if (c == '[') {
    JsonReader::Level lv(r);
    r.advance();
    bool first = true;
    // Does not return, because fail does not; the lines after each call rely on having found an
    // element.
    const auto short_by = [&](std::string_view length) {
      r.fail(JsonErrorKind::InvalidLength, "invalid length " + std::string(length) +
                                               ", expected adjacently tagged enum " +
                                               std::string(enum_name<V>()));
    };
    if (!r.next_element(first)) short_by("0");
    size_t index = read_variant_name<V>(r);
    if (!r.next_element(first)) short_by("1");
    read_payload(r, index, out);
    r.end_seq();
    return;
  }
  if (c != '{') r.wrong_kind("adjacently tagged enum " + std::string(enum_name<V>()));
  JsonReader::Level lv(r);
  r.advance();
  // Shared by every key lookup on this object, including those in read_content_first, so
  // separators are judged correctly across the calls.
  bool first = true;
  // Three ways lead on: no tag at all is refused, content first goes through the capture, and a
  // tag first lets the payload be read straight from the text without a buffer.
  switch (next_tag_content_key(r, first)) {
    case TagKey::End:
      r.fail(JsonErrorKind::MissingField, "missing field `t`");
    case TagKey::Content:
      read_content_first(r, out, first);
      break;
    case TagKey::Tag: {
      size_t index = read_variant_tag<V>(r);
      switch (next_tag_content_key(r, first)) {
        case TagKey::Tag:
          r.fail(JsonErrorKind::DuplicateField, "duplicate field `t`");
        case TagKey::End:
          // Example: {"t":"OffByPeer"} ends here with the unit set. The key lookup after the
          // switch then asks at the same closing brace again, so next_map_key must not consume it;
          // end_map does that.
          set_absent(r, index, out);
          break;
        default:
          // The remaining case is Content, whose colon the key lookup left unread.
          r.expect_colon();
          read_payload(r, index, out);
      }
      break;
    }
    // next_tag_content_key does not return this value; the case completes the list of enumerators.
    case TagKey::Other:
      break;
  }
  // With tag and content settled, only unknown members may follow; a second "t" or "c" is refused
  // even if it repeats the same value.
  switch (next_tag_content_key(r, first)) {
    case TagKey::Tag:
      r.fail(JsonErrorKind::DuplicateField, "duplicate field `t`");
    case TagKey::Content:
      r.fail(JsonErrorKind::DuplicateField, "duplicate field `c`");
    default:
      break;
  }
  r.end_map();
}

void read_value(JsonReader& r, PrivacyModeState& v) {
  privacy_state::Variant p;
  read_value(r, p);
  v = static_cast<PrivacyModeState>(p.index());
}

// ---- the tag of a frame, its content only checked ----

// A variant name as a string of the text; the enum's size when it names none.
template <class V>
size_t peek_variant_name(JsonReader& r) {
  if (r.peek_ws() != '"') r.fail(JsonErrorKind::InvalidType);
  // Longer than every name, so a longer text is no name.
  constexpr size_t kCap = 64;
  // A fixed buffer avoids building a string for the lookup. scan_string reports the full length
  // even if the text did not fit, so a longer name is recognised before the buffer is used; kCap
  // must stay at least as large as the longest variant name.
  char name[kCap];
  const size_t len = r.scan_string(name, kCap);
  if (len > kCap) return kVariantNames<V>.size();
  return name_index<kVariantNames<V>>(std::string_view(name, len));
}

// A content is checked as its capture would read it: strict strings, numbers
// within the 64-bit range, one unit of the budget per open array or object.
constexpr JsonSkipRules kContentCheck{
    .strict_strings = true, .finite_numbers = true, .within_budget = true};

std::optional<size_t> peek_tag(JsonReader& r) {
  // name_index gives the table size for an unknown name, which becomes an empty result below.
  constexpr size_t kNone = kVariantNames<Data>.size();
  const int c = r.peek_ws();
  if (c == '[') {
    JsonReader::Level lv(r);
    r.advance();
    bool first = true;
    if (!r.next_element(first)) return std::nullopt;
    // The array form answers from the first element; the content after it is not looked at.
    const size_t index = peek_variant_name<Data>(r);
    return index == kNone ? std::nullopt : std::optional<size_t>(index);
  }
  if (c != '{') return std::nullopt;
  JsonReader::Level lv(r);
  r.advance();
  bool first = true;
  bool content_seen = false;
  while (r.next_member(first)) {
    // Two bytes are enough, since `len` is the key's full length and just keys of length 1 are
    // compared. Example: "to" has length 2 and does not count as a tag.
    char key[2];
    const size_t len = r.scan_string(key, sizeof key);
    const bool tag = len == 1 && key[0] == 't';
    const bool content = len == 1 && key[0] == 'c';
    r.expect_colon();
    if (tag) {
      size_t index;
      if (r.peek_ws() == '{') {
        JsonReader::Level tag_level(r);
        r.advance();
        index = peek_variant_name<Data>(r);
        r.expect_colon();
        r.read_null();
        r.expect('}', JsonErrorKind::ExpectedValue);
      } else {
        index = peek_variant_name<Data>(r);
      }
      // Returns at the first tag without reading on, so errors or a second "t" later in the text
      // go unnoticed. A result here does not promise that json_read_data will accept the frame.
      return index == kNone ? std::nullopt : std::optional<size_t>(index);
    }
    if (content) {
      // A second "c" ahead of the tag would be refused by the full reader, so no tag is reported.
      if (content_seen) return std::nullopt;
      content_seen = true;
      // Content ahead of the tag gets the stricter check, because json_read_data would have to
      // capture it; unknown members are skipped by the ordinary rules.
      r.skip_value(kContentCheck);
    } else {
      r.skip_value();
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<size_t> json_peek_data_tag(std::string_view text) {
  // A reading failure and a frame without a known tag give the same empty result. Otherwise the
  // number is the index of the alternative in `Data`.
  auto tag = read_json(text, {.what = "the frame"}, [](JsonReader& r) { return peek_tag(r); });
  return tag ? *tag : std::nullopt;
}

wyt_common::Result<Data> json_read_data(std::string_view text, JsonReadStats* stats) {
  // A frame whose value cannot be held is refused like any other.
  return read_json(text, {.what = "the frame", .positioned = true}, [&](JsonReader& r) {
    int c = r.peek_ws();
    if (c < 0) r.fail_fatal(JsonErrorKind::EndOfInput, "EOF while parsing a value");
    // Tested ahead of read_value so that a bare number, string or null gets this shorter message.
    if (c != '[' && c != '{')
      r.fail(JsonErrorKind::InvalidType, "invalid type, expected adjacently tagged enum Data");
    Data d;
    read_value(r, d);
    // A frame holds exactly one value; white space may follow it, but any other character rejects
    // the frame.
    if (r.peek_ws() >= 0) r.fail(JsonErrorKind::TrailingCharacters, "trailing characters");
    // `stats` may be null. It is written after a complete read, so a rejected frame leaves it
    // unchanged.
    if (stats) stats->defaulted_fields = r.defaulted_fields;
    return d;
  });
}

}  // namespace libtessarel::ipc
