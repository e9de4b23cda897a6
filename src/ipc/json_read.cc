#include "src/ipc/json_read.h"

#include <array>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "src/ipc/json_value.h"
#include "src/ipc/record_fields.h"

namespace libtessarel::ipc {
namespace {

using wyt_common::config::Config;
using wyt_common::config::Config2;

// PrivacyModeState is written as a "t"/"c" enum of three unit variants; this
// variant gives it the same shape as the other nested enums.
namespace pms {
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
}  // namespace pms

template <size_t N>
size_t name_index(const std::array<std::string_view, N>& names, std::string_view s) {
  for (size_t i = 0; i < N; ++i)
    if (names[i] == s) return i;
  return N;
}

[[noreturn]] void unknown_variant(JsonReader& r, std::string_view enum_name) {
  r.fail(JsonErrorKind::UnknownVariant, "unknown variant of " + std::string(enum_name));
}

// ---- value readers by type (declared first: they call each other) ----
void rv(JsonReader& r, int32_t& v);
void rv(JsonReader& r, uint32_t& v);
void rv(JsonReader& r, int64_t& v);
void rv(JsonReader& r, uint64_t& v);
void rv(JsonReader& r, bool& v);
void rv(JsonReader& r, float& v);
void rv(JsonReader& r, std::string& v);
void rv(JsonReader& r, Bytes& v);
void rv(JsonReader& r, SharedBytes& v);
void rv(JsonReader& r, ByteResult& v);
void rv(JsonReader& r, OptionMap& v);
void rv(JsonReader& r, BoolMap& v);
void rv(JsonReader& r, Key& v);
void rv(JsonReader& r, MouseButton& v);
void rv(JsonReader& r, PrivacyModeState& v);
void rv(JsonReader& r, Cursor& v);
void rv(JsonReader& r, Socks5Server& v);
void rv(JsonReader& r, Config& v);
void rv(JsonReader& r, Config2& v);
template <class T>
void rv(JsonReader& r, std::optional<T>& v);
template <class T>
void rv(JsonReader& r, BoxedOptional<T>& v);
template <class A, class B>
void rv(JsonReader& r, std::pair<A, B>& v);
template <class... T>
void rv(JsonReader& r, std::tuple<T...>& v);
template <class T>
void rv(JsonReader& r, std::vector<T>& v);
template <class... T>
void rv(JsonReader& r, std::variant<T...>& v);

void rv(JsonReader& r, int32_t& v) { v = r.read_i32(); }
void rv(JsonReader& r, uint32_t& v) { v = r.read_u32(); }
void rv(JsonReader& r, int64_t& v) { v = r.read_i64(); }
void rv(JsonReader& r, uint64_t& v) { v = r.read_u64(); }
void rv(JsonReader& r, bool& v) { v = r.read_bool(); }
void rv(JsonReader& r, float& v) { v = r.read_f32(); }
void rv(JsonReader& r, std::string& v) { v = r.read_string(); }
void rv(JsonReader& r, Bytes& v) { v = r.read_byte_vec(); }
void rv(JsonReader& r, SharedBytes& v) { v = SharedBytes(r.read_byte_array()); }
void rv(JsonReader& r, OptionMap& v) { v = r.read_string_map(); }
void rv(JsonReader& r, BoolMap& v) { v = r.read_bool_map(); }

void rv(JsonReader& r, ByteResult& v) {
  Bytes ok;
  std::string err;
  if (r.read_bytes_result(ok, err)) v.emplace<0>(std::move(ok)); else v.emplace<1>(std::move(err));
}

template <class T>
void rv(JsonReader& r, std::optional<T>& v) {
  if (r.peek_ws() == 'n') {
    r.read_null();
    v.reset();
    return;
  }
  rv(r, v.emplace());
}

template <class T>
void rv(JsonReader& r, BoxedOptional<T>& v) {
  if (r.peek_ws() == 'n') {
    r.read_null();
    v.reset();
    return;
  }
  rv(r, v.emplace());
}

template <class A, class B>
void rv(JsonReader& r, std::pair<A, B>& v) {
  r.read_tuple(2, [&](size_t k) {
    if (k == 0) rv(r, v.first); else rv(r, v.second);
  });
}

template <class... T>
void rv(JsonReader& r, std::tuple<T...>& v) {
  r.read_tuple(sizeof...(T), [&](size_t k) {
    std::apply([&](auto&... e) {
      size_t i = 0;
      ((i++ == k ? (rv(r, e), 0) : 0), ...);
    }, v);
  });
}

template <class T>
void rv(JsonReader& r, std::vector<T>& v) {
  v.clear();
  r.read_seq([&] { rv(r, v.emplace_back()); });
}

// ---- records ----

// A strict record: an object with every field exactly once, in any order;
// other members skipped whole.
template <class T>
void read_record(JsonReader& r, T& out, std::string_view what) {
  constexpr size_t N = fields::kFieldCount<T>;
  static_assert(N <= 64);
  if (r.peek_ws() != '{') r.wrong_kind(what);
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
    if (seen & (uint64_t{1} << idx)) r.fail(JsonErrorKind::DuplicateField, "duplicate field `" + std::string(fields::field_name<T>(idx)) + "`");
    seen |= uint64_t{1} << idx;
    r.expect_colon();
    fields::with_field<T>(idx, [&](const auto& fl) { rv(r, out.*(fl.member)); });
  });
  for (size_t i = 0; i < N; ++i)
    if (!(seen & (uint64_t{1} << i))) r.fail(JsonErrorKind::MissingField, "missing field `" + std::string(fields::field_name<T>(i)) + "`");
}

// A tolerant record field: a value that cannot be read as its kind gives the
// default, and reading goes on from where the value reader stopped. `socks`
// alone is strict.
template <class M>
void read_tolerant_field(JsonReader& r, M& v) {
  if constexpr (std::is_same_v<M, std::optional<Socks5Server>>) {
    rv(r, v);
  } else {
    try {
      rv(r, v);
    } catch (JsonReadError& e) {
      if (e.fatal) throw;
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
      if (seen & (uint64_t{1} << idx)) r.fail(JsonErrorKind::DuplicateField, "duplicate field `" + std::string(fields::field_name<T>(idx)) + "`");
      seen |= uint64_t{1} << idx;
      r.expect_colon();
      fields::with_field<T>(idx, [&](const auto& fl) { read_tolerant_field(r, out.*(fl.member)); });
    });
  } else if (c == '[') {
    JsonReader::Level lv(r);
    r.advance();
    bool first = true;
    for (size_t k = 0; k < N; ++k) {
      if (!r.next_element(first)) break;
      fields::with_field<T>(k, [&](const auto& fl) { read_tolerant_field(r, out.*(fl.member)); });
    }
    r.end_seq();
  } else {
    r.wrong_kind(what);
  }
}

void rv(JsonReader& r, Socks5Server& v) { read_tolerant_record(r, v, "struct Socks5Server"); }
void rv(JsonReader& r, Config& v) { read_tolerant_record(r, v, "struct Config"); }
void rv(JsonReader& r, Config2& v) { read_tolerant_record(r, v, "struct Config2"); }

void rv(JsonReader& r, Cursor& v) {
  int c = r.peek_ws();
  if (c == '[') {
    r.read_tuple(5, [&](size_t k) { fields::with_field<Cursor>(k, [&](const auto& fl) { rv(r, v.*(fl.member)); }); });
  } else {
    read_record(r, v, "struct Cursor");
  }
}

// ---- Key and MouseButton: a name, or a one-member object ----

void rv(JsonReader& r, MouseButton& v) {
  int c = r.peek_ws();
  if (c == '"') {
    size_t i = name_index(kMouseButtonNames, r.read_string_raw(StringMode::Text));
    if (i == kMouseButtonNames.size()) unknown_variant(r, "MouseButton");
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
  size_t i = name_index(kMouseButtonNames, r.read_string_raw(StringMode::Text));
  if (i == kMouseButtonNames.size()) unknown_variant(r, "MouseButton");
  r.expect_colon();
  r.read_null();
  r.expect('}', JsonErrorKind::ExpectedValue);
  v = static_cast<MouseButton>(i);
}

void rv(JsonReader& r, Key& v) {
  int c = r.peek_ws();
  if (c == '"') {
    size_t i = name_index(tastvik::kKeyKindNames, r.read_string_raw(StringMode::Text));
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
  size_t i = name_index(tastvik::kKeyKindNames, r.read_string_raw(StringMode::Text));
  if (i == tastvik::kKeyKindCount) unknown_variant(r, "Key");
  r.expect_colon();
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

template <class V>
constexpr std::string_view enum_name() {
  if constexpr (std::is_same_v<V, Data>) return "Data";
  else if constexpr (std::is_same_v<V, FS>) return "FS";
  else if constexpr (std::is_same_v<V, DataKeyboard>) return "DataKeyboard";
  else if constexpr (std::is_same_v<V, DataKeyboardResponse>) return "DataKeyboardResponse";
  else if constexpr (std::is_same_v<V, DataMouse>) return "DataMouse";
  else if constexpr (std::is_same_v<V, DataControl>) return "DataControl";
  else if constexpr (std::is_same_v<V, DataPortableService>) return "DataPortableService";
  else if constexpr (std::is_same_v<V, CustomEvent>) return "CustomEvent";
  else return "PrivacyModeState";
}

// A variant name given as a JSON string.
template <class V>
size_t read_variant_name(JsonReader& r) {
  int c = r.peek_ws();
  if (c < 0) r.fail_fatal(JsonErrorKind::EndOfInput);
  if (c != '"') r.fail(JsonErrorKind::InvalidType, "invalid type, expected variant identifier");
  size_t i = name_index(kVariantNames<V>, r.read_string_raw(StringMode::Text));
  if (i == kVariantNames<V>.size()) unknown_variant(r, enum_name<V>());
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
    if (k != '"') r.fail(JsonErrorKind::ExpectedValue, "expected value");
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
  A& a = out.template emplace<I>();
  if constexpr (A::kPayload == PayloadKind::Unit) {
    r.read_null();
  } else if constexpr (A::kPayload == PayloadKind::Fields) {
    read_record(r, a, "struct variant");
  } else {
    rv(r, a.value);
  }
}

template <class V, size_t I>
void absent_alternative(JsonReader& r, V& out) {
  using A = std::variant_alternative_t<I, V>;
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
  static constexpr auto kTable = payload_table<V>(std::make_index_sequence<std::variant_size_v<V>>());
  kTable[index](r, out);
}
template <class V>
void set_absent(JsonReader& r, size_t index, V& out) {
  static constexpr auto kTable = absent_table<V>(std::make_index_sequence<std::variant_size_v<V>>());
  kTable[index](r, out);
}

// Content met before its tag.
template <class V>
void read_content_first(JsonReader& r, V&, bool&) {
  r.fail(JsonErrorKind::InvalidType, "content before tag");
}

// Any "t"/"c" enum, `Data` included.
template <class... T>
void rv(JsonReader& r, std::variant<T...>& out) {
  using V = std::variant<T...>;
  int c = r.peek_ws();
  if (c == '[') {
    JsonReader::Level lv(r);
    r.advance();
    bool first = true;
    if (!r.next_element(first)) r.fail(JsonErrorKind::InvalidLength, "invalid length 0");
    size_t index = read_variant_name<V>(r);
    if (!r.next_element(first)) r.fail(JsonErrorKind::InvalidLength, "invalid length 1");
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
        case TagKey::Tag: r.fail(JsonErrorKind::DuplicateField, "duplicate field `t`");
        case TagKey::End: set_absent(r, index, out); break;
        default:
          r.expect_colon();
          read_payload(r, index, out);
      }
      break;
    }
    case TagKey::Other: break;
  }
  switch (next_tag_content_key(r, first)) {
    case TagKey::Tag: r.fail(JsonErrorKind::DuplicateField, "duplicate field `t`");
    case TagKey::Content: r.fail(JsonErrorKind::DuplicateField, "duplicate field `c`");
    default: break;
  }
  r.end_map();
}

void rv(JsonReader& r, PrivacyModeState& v) {
  pms::Variant p;
  rv(r, p);
  v = static_cast<PrivacyModeState>(p.index());
}

std::string error_message(const JsonReadError& e, std::string_view text) {
  size_t line = 1, col = 1;
  for (size_t i = 0; i < e.offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  std::string msg = e.detail.empty() ? std::string(json_error_kind_text(e.kind)) : e.detail;
  return msg + " at line " + std::to_string(line) + " column " + std::to_string(col);
}

}  // namespace

wyt_common::Result<Data> json_read_data(std::string_view text, JsonReadStats* stats) {
  JsonReader r(text);
  try {
    int c = r.peek_ws();
    if (c < 0) r.fail_fatal(JsonErrorKind::EndOfInput, "EOF while parsing a value");
    if (c != '[' && c != '{') r.fail(JsonErrorKind::InvalidType, "invalid type, expected adjacently tagged enum Data");
    Data d;
    rv(r, d);
    if (r.peek_ws() >= 0) r.fail(JsonErrorKind::TrailingCharacters, "trailing characters");
    if (stats) stats->defaulted_fields = r.defaulted_fields;
    return d;
  } catch (JsonReadError& e) {
    return wyt_common::Error{error_message(e, text)};
  }
}

}  // namespace libtessarel::ipc
