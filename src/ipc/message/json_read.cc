/*
 * Reads a JSON frame into a Data value by overload: json_read_data calls read_value for the outer
 * variant, and each overload calls read_value again for the parts it holds. For a "t"/"c" enum the
 * tag gives an index, and a table of functions turns that index into the code for one alternative.
 * Content that comes before its tag is captured first and handed to the buffered reader once the
 * tag is known. All of them share one JsonReader, which holds the position in the text and the
 * count of defaulted fields. json_peek_data_tag walks the same envelope only as far as the tag and
 * builds no Data.
 */
#include "src/ipc/message/json_read.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "libs/wyt_common/src/codec/json_capture.h"
#include "libs/wyt_common/src/codec/json_read.h"
#include "src/ipc/message/json_read_names.h"
#include "src/ipc/message/record_fields.h"

namespace libtessarel::ipc {

using namespace wyt_common::codec;
using namespace json_detail;
namespace {

using wyt_common::config::Config;
using wyt_common::config::Config2;

// Does not return, so callers can use the index after their check without an else branch.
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
// The templates below look up read_value where they are defined, and later only in the namespaces
// of the argument types. For a type such as std::optional<int32_t> those do not include this one,
// so a new overload has to be declared in this block to be found.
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
// Uses the byte array call and not read_byte_vec, which changes the error text: a wrong kind here
// says "expected byte array", while Bytes says "expected a sequence".
void read_value(JsonReader& r, SharedBytes& v) { v = SharedBytes(r.read_byte_array()); }
void read_value(JsonReader& r, OptionMap& v) { v = r.read_string_map(); }
void read_value(JsonReader& r, BoolMap& v) { v = r.read_bool_map(); }

// A result object: {"Ok":[bytes]} or {"Err":"text"}.
void read_value(JsonReader& r, ByteResult& v) {
  if (r.peek_ws() != '{') r.wrong_kind("result");
  JsonReader::Level lv(r);
  r.advance();
  // No name follows the brace. Running out of text is kept apart from a wrong character, so {}
  // gets the "single key" message and a cut-off frame gets EndOfInput.
  if (r.peek_ws() != '"') {
    if (r.at_end()) r.fail_fatal(JsonErrorKind::EndOfInput);
    r.fail(JsonErrorKind::InvalidValue, "invalid value: map, expected map with a single key");
  }
  const std::string_view side = r.read_string_raw(StringMode::Text);
  // The name is reduced to a bool before reading goes on, so the view into it is not needed once
  // the value has been read.
  bool is_ok;
  if (side == "Ok") {
    is_ok = true;
  } else if (side == "Err") {
    is_ok = false;
  } else {
    r.fail(JsonErrorKind::UnknownVariant, "unknown variant, expected `Ok` or `Err`");
  }
  r.expect_colon();
  if (is_ok)
    v.emplace<0>(r.read_byte_vec());
  else
    v.emplace<1>(r.read_string());
  const int c = r.peek_ws();
  if (c < 0) r.fail_fatal(JsonErrorKind::EndOfInput);
  // Exactly one member is allowed. In {"Ok":[1],"Err":"x"} the comma after the array is met here
  // and refused.
  if (c != '}') r.fail(JsonErrorKind::ExpectedValue, "expected value");
  r.advance();
}

template <class T>
void read_value(JsonReader& r, std::optional<T>& v) {
  // The letter n is enough to choose the branch, since null is the one JSON value that starts with
  // it; read_null then checks the whole word.
  if (r.peek_ws() == 'n') {
    r.read_null();
    v.reset();
    return;
  }
  // The value is created first and then read in place. If reading fails, v is left engaged with
  // whatever was read so far.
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
  // The callback gets the element's position, and read_tuple itself insists on two elements. An
  // empty array fails with "invalid length 0", ["a"] with "invalid length 1", and a third element
  // with "trailing characters".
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
    // Turns the run-time position k into one tuple element. The fold visits the elements from left
    // to right while i counts up; for k = 1 of three elements the tests give false, true, false,
    // so only the second is read.
    std::apply(
        [&](auto&... e) {
          size_t i = 0;
          ((i++ == k ? (read_value(r, e), 0) : 0), ...);
        },
        v);
  });
}

template <class T>
void read_value(JsonReader& r, std::vector<T>& v) {
  // Earlier elements are dropped, so the result holds just what the array lists. Each element is
  // added first and read in place, which leaves a partly read last element if reading fails.
  v.clear();
  r.read_seq([&] { read_value(r, v.emplace_back()); });
}

// ---- records ----

// A strict record: an object with every field exactly once, in any order;
// other members skipped whole.
template <class T>
void read_record(JsonReader& r, T& out, std::string_view what) {
  constexpr size_t N = fields::kFieldCount<T>;
  // `seen` has one bit per field. With more than 64 fields the shifts below would go past the
  // width of uint64_t.
  static_assert(N <= 64);
  if (r.peek_ws() != '{') r.wrong_kind(what);
  uint64_t seen = 0;
  // The index at which the next key is expected, which suits input written in field order. After
  // an unknown key idx is N and the hint becomes N + 1, so field_index has to cope with a hint
  // beyond the last field.
  size_t hint = 0;
  r.read_object([&](std::string_view key) {
    size_t idx = fields::field_index<T>(key, hint);
    hint = idx + 1;
    if (idx == N) {
      r.expect_colon();
      r.skip_value();
      return;
    }
    // Tested before the value is read. For CancelWrite with {"id":1,"id":1} the second key finds
    // bit 0 set and fails with "duplicate field `id`", even though both values are equal.
    if (seen & (uint64_t{1} << idx))
      r.fail(JsonErrorKind::DuplicateField,
             "duplicate field `" + std::string(fields::field_name<T>(idx)) + "`");
    seen |= uint64_t{1} << idx;
    r.expect_colon();
    fields::with_field<T>(idx, [&](const auto& fl) { read_value(r, out.*(fl.member)); });
  });
  // Looks for gaps in field order and stops at the first. A RemoveFile with just `path` lacks two
  // fields, and the error names `id`, not `file_num`.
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
  // The strictness covers the field's own value: null gives an empty optional, and a wrong kind
  // such as a number fails the record. Members inside the Socks5Server object come back through
  // this function and can still fall back to their defaults.
  if constexpr (std::is_same_v<M, std::optional<Socks5Server>>) {
    read_value(r, v);
  } else {
    if (!read_tolerantly([&] { read_value(r, v); })) {
      // A failed read can leave v half filled, for instance a vector with the elements before the
      // bad one, so it is replaced as a whole. The count ends up in the caller's JsonReadStats.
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
  // Resets the record first, because fields that the input leaves out are not touched again below.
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
      // Tolerance applies to field values and not to the object's shape. This failure is raised
      // outside read_tolerant_field, so a repeated name fails the whole record instead of giving a
      // default.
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
    for (size_t k = 0; k < N; ++k) {
      // An early end of the array leaves the remaining fields at the defaults set above. end_seq
      // then closes the array both after this break and after a full run of N elements.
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
  if (c == '[') {
    // The 5 has to match the number of fields listed for Cursor: the array form needs that exact
    // length, and k is used directly as a field index. Unlike the tolerant records, a short array
    // is an error here.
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
    size_t i = name_index<kMouseButtonNames>(r.read_string_raw(StringMode::Text));
    if (i == kMouseButtonNames.size()) unknown_variant(r, "MouseButton");
    // The position in the name list is cast straight to the enum, so the names have to stand in
    // the order of the enumerators. The list's size means that no name matched.
    v = static_cast<MouseButton>(i);
    return;
  }
  if (c != '{') r.wrong_kind("enum MouseButton");
  JsonReader::Level lv(r);
  r.advance();
  if (r.peek_ws() != '"') {
    if (r.at_end()) r.fail_fatal(JsonErrorKind::EndOfInput);
    r.fail(JsonErrorKind::ExpectedValue, "expected value");
  }
  size_t i = name_index<kMouseButtonNames>(r.read_string_raw(StringMode::Text));
  if (i == kMouseButtonNames.size()) unknown_variant(r, "MouseButton");
  r.expect_colon();
  // The object form carries no data: the value has to be null, and the brace has to follow at
  // once, so a second member is refused.
  r.read_null();
  r.expect('}', JsonErrorKind::ExpectedValue);
  v = static_cast<MouseButton>(i);
}

void read_value(JsonReader& r, Key& v) {
  int c = r.peek_ws();
  if (c == '"') {
    size_t i = name_index<tastvik::kKeyKindNames>(r.read_string_raw(StringMode::Text));
    // One comparison catches both the kinds that need a value and a name that was not found, whose
    // index is kKeyKindCount. It relies on Layout and the other kinds with a value coming last in
    // KeyKind; a plain kind added after them would be refused as a bare string.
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
  // The name decides what the value must be: a character for Layout, a 16-bit number for Raw, and
  // null for the rest.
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
  for (;;) {
    auto key = r.next_map_key(first);
    if (!key) return TagKey::End;
    if (*key == "t") return TagKey::Tag;
    if (*key == "c") return TagKey::Content;
    r.expect_colon();
    r.skip_value();
  }
}

// A variant name given as a JSON string.
template <class V>
size_t read_variant_name(JsonReader& r) {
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
  r.expect('}', JsonErrorKind::ExpectedValue);
  return i;
}

template <class V, size_t I>
void read_alternative(JsonReader& r, V& out) {
  using A = std::variant_alternative_t<I, V>;
  // The alternative is created inside `out` and filled there, so nothing is moved afterwards.
  // Whatever `out` held is gone from this point, even if the read fails.
  A& a = out.template emplace<I>();
  // The branch is fixed at compile time by kPayload. A unit alternative still has to have null
  // when "c" is present, and the last branch serves both Value and OptionalValue through the
  // member `value`.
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
  // An envelope without "c" is accepted where there is nothing to say: a unit alternative, or an
  // optional value, which is left at its default. {"t":"ReadDir"} needs its fields and fails.
  if constexpr (A::kPayload == PayloadKind::Unit || A::kPayload == PayloadKind::OptionalValue) {
    out.template emplace<I>();
  } else {
    r.fail(JsonErrorKind::MissingField, "missing field `c`");
  }
}

template <class V>
using AltFn = void (*)(JsonReader&, V&);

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
  // Entry i handles alternative i, which is how a run-time index reaches a template that needs it
  // as a constant. The table is built once per variant type at compile time. The variant's names
  // must follow the same order, since their position is the index used here.
  static constexpr auto kTable =
      payload_table<V>(std::make_index_sequence<std::variant_size_v<V>>());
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
  BufferedContent content = BufferedContent::capture(r);
  // The two failing cases need no break because fail does not return. A second "c" is refused
  // before any tag is read, so {"c":…,"c":…,"t":"ReadDir"} reports the duplicate.
  switch (next_tag_content_key(r, first)) {
    case TagKey::Content:
      r.fail(JsonErrorKind::DuplicateField, "duplicate field `c`");
    case TagKey::End:
      r.fail(JsonErrorKind::MissingField, "missing field `t`");
    default:
      break;
  }
  size_t index = read_variant_tag<V>(r);
  // The reader's own counter is passed along, so fields defaulted in captured content add to the
  // same total as those read from the text.
  read_captured_payload(content, index, r.defaulted_fields, out);
}

// Any "t"/"c" enum, `Data` included.
template <class... T>
void read_value(JsonReader& r, std::variant<T...>& out) {
  using V = std::variant<T...>;
  int c = r.peek_ws();
  if (c == '[') {
    JsonReader::Level lv(r);
    r.advance();
    bool first = true;
    // Reports an array that ends too early: [] gives "invalid length 0" and ["ReadDir"] gives
    // "invalid length 1".
    const auto short_by = [&](std::string_view length) {
      r.fail(JsonErrorKind::InvalidLength, "invalid length " + std::string(length) +
                                               ", expected adjacently tagged enum " +
                                               std::string(enum_name<V>()));
    };
    if (!r.next_element(first)) short_by("0");
    size_t index = read_variant_name<V>(r);
    // The array form has no way to leave the content out. Even a unit alternative needs its second
    // element here, whereas the object form may drop "c".
    if (!r.next_element(first)) short_by("1");
    read_payload(r, index, out);
    r.end_seq();
    return;
  }
  if (c != '{') r.wrong_kind("adjacently tagged enum " + std::string(enum_name<V>()));
  JsonReader::Level lv(r);
  r.advance();
  bool first = true;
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
        // The members ran out after the tag, so the alternative itself decides whether it can do
        // without content.
        case TagKey::End:
          set_absent(r, index, out);
          break;
        default:
          r.expect_colon();
          read_payload(r, index, out);
      }
      break;
    }
    case TagKey::Other:
      break;
  }
  // Tag and content are settled by now, so another "t" or "c" is a duplicate and other members are
  // skipped. When the object had already ended, this asks a second time at the closing brace, so
  // the key reader must leave that brace for end_map.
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
  // The variant serves just to read the name; its index becomes the enum value, so the
  // alternatives and the enumerators have to be in the same order.
  v = static_cast<PrivacyModeState>(p.index());
}

// ---- the tag of a frame, its content only checked ----

// A variant name as a string of the text; the enum's size when it names none.
template <class V>
size_t peek_variant_name(JsonReader& r) {
  // No message is given because json_peek_data_tag drops the error and returns an empty optional.
  if (r.peek_ws() != '"') r.fail(JsonErrorKind::InvalidType);
  // Longer than every name, so a longer text is no name.
  constexpr size_t kCap = 64;
  char name[kCap];
  const size_t len = r.scan_string(name, kCap);
  // scan_string reports the full length of the string even when it exceeds the buffer. In that
  // case `name` holds just a part of it and must not be looked up.
  if (len > kCap) return kVariantNames<V>.size();
  return name_index<kVariantNames<V>>(std::string_view(name, len));
}

// A content is checked as its capture would read it: strict strings, numbers
// within the 64-bit range, one unit of the budget per open array or object.
constexpr JsonSkipRules kContentCheck{
    .strict_strings = true, .finite_numbers = true, .within_budget = true};

std::optional<size_t> peek_tag(JsonReader& r) {
  constexpr size_t kNone = kVariantNames<Data>.size();
  const int c = r.peek_ws();
  if (c == '[') {
    JsonReader::Level lv(r);
    r.advance();
    bool first = true;
    if (!r.next_element(first)) return std::nullopt;
    // The tag is the first element, so the answer is known here and the rest of the array is left
    // unread.
    const size_t index = peek_variant_name<Data>(r);
    return index == kNone ? std::nullopt : std::optional<size_t>(index);
  }
  if (c != '{') return std::nullopt;
  JsonReader::Level lv(r);
  r.advance();
  bool first = true;
  bool content_seen = false;
  while (r.next_member(first)) {
    // Two bytes are enough because the length returned is that of the whole key. A key such as
    // "tag" also starts with t, but its length of 3 rules it out.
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
      // Stops at the tag. What follows it is not looked at, so a frame whose tag is found here can
      // still be refused by json_read_data.
      return index == kNone ? std::nullopt : std::optional<size_t>(index);
    }
    if (content) {
      // A second content before the tag is refused by the full reader as a duplicate, so no tag is
      // reported for it here either.
      if (content_seen) return std::nullopt;
      content_seen = true;
      // Checked more strictly than other members, because the full reader would capture this
      // content while it merely skips the others.
      r.skip_value(kContentCheck);
    } else {
      r.skip_value();
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<size_t> json_peek_data_tag(std::string_view text) {
  auto tag = read_json(text, {.what = "the frame"}, [](JsonReader& r) { return peek_tag(r); });
  // A failed read and a readable frame without a known tag both come out as an empty optional, so
  // the caller cannot tell them apart.
  return tag ? *tag : std::nullopt;
}

wyt_common::Result<Data> json_read_data(std::string_view text, JsonReadStats* stats) {
  // A frame whose value cannot be held is refused like any other.
  return read_json(text, {.what = "the frame", .positioned = true}, [&](JsonReader& r) {
    int c = r.peek_ws();
    if (c < 0) r.fail_fatal(JsonErrorKind::EndOfInput, "EOF while parsing a value");
    // The outermost value is tested before read_value runs, so a bare number or string gets this
    // message and not the one built from the enum's name.
    if (c != '[' && c != '{')
      r.fail(JsonErrorKind::InvalidType, "invalid type, expected adjacently tagged enum Data");
    Data d;
    read_value(r, d);
    // Whitespace may follow the frame; a second value or a stray character fails the whole read.
    if (r.peek_ws() >= 0) r.fail(JsonErrorKind::TrailingCharacters, "trailing characters");
    // Written as the last step before success, so the caller's stats keep their old content when
    // the frame is refused. A null pointer means the count is not wanted.
    if (stats) stats->defaulted_fields = r.defaulted_fields;
    return d;
  });
}

}  // namespace libtessarel::ipc
