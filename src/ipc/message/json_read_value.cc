/*
 * Reads message payloads out of JSON that was first captured as indexed nodes, for the case where
 * the content arrives ahead of the tag that gives it meaning. read_captured_payload is the way in:
 * it picks the reader of one variant alternative from a table, and that reader descends through
 * the read_captured overloads, chosen by the type of the destination. A container's children start
 * at the node after it and run up to its `end`; `next` steps over a whole subtree. Errors are
 * thrown as JsonReadError, but inside tolerant records an unreadable field usually falls back to
 * its default and is counted through the shared Captured.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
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
#include "src/ipc/message/json_read_names.h"
#include "src/ipc/message/record_fields.h"

namespace libtessarel::ipc {

using namespace wyt_common::codec;
using namespace json_detail;
namespace {

using wyt_common::config::Config;
using wyt_common::config::Config2;

// ---- content-first readers: the same payloads from a captured value ----

using Capture = BufferedContent;

// A captured value being read, and the count of tolerant fields that took
// their default meanwhile.
struct Captured {
  // Both members are references, so the content and the counter must outlive the read. Increments
  // go straight to the caller's counter and stay there even if the read later throws.
  const BufferedContent& c;
  size_t& defaulted_fields;
  const Capture::Node& node(uint32_t i) const { return c.node(i); }
};

// Being noreturn, this lets a value-returning function such as content_int end in a failure call
// without a return after it.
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

bool is_empty_map(const Captured& x, uint32_t i) {
  return x.node(i).kind == Capture::Map && x.node(i).len == 0;
}

// The overload is chosen by the type of `v`, so nested types resolve themselves: a vector of pairs
// calls the pair overload, which calls those of its two members. A reader that throws may leave
// `v` partly filled.
void read_captured(Captured& x, uint32_t i, int32_t& v);
void read_captured(Captured& x, uint32_t i, uint32_t& v);
void read_captured(Captured& x, uint32_t i, int64_t& v);
void read_captured(Captured& x, uint32_t i, uint64_t& v);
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

// Range-checks an integer node against T. A U64 node holding 300 read as uint8_t exceeds 255 and
// fails with "invalid value: integer `300`, expected u8". F64 nodes are refused as the wrong kind,
// even when the number is whole.
template <class T>
T content_int(const Captured& x, uint32_t i, std::string_view name) {
  const auto& n = x.node(i);
  if (n.kind == Capture::U64) {
    if (n.u > static_cast<uint64_t>(std::numeric_limits<T>::max()))
      captured_fail(JsonErrorKind::InvalidValue, "invalid value: integer `" + std::to_string(n.u) +
                                                     "`, expected " + std::string(name));
    return static_cast<T>(n.u);
  }
  // Only the lower bound is tested here, which relies on I64 nodes holding negative numbers, with
  // the others arriving as U64. For an unsigned T the `if constexpr` drops out and the value is
  // refused, so -1 never wraps round to a large number.
  if (n.kind == Capture::I64) {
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
      // The infinity is chosen by hand because C++ does not define the cast of a double outside
      // float's range. 1e39 is past the limit and gives infinity, -1e39 gives negative infinity; a
      // NaN fails the comparison and takes the plain cast.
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

// The caller must have checked that node i is a sequence. The reservation is capped so that a very
// long sequence does not claim all its memory up front; the vector still grows past the cap.
// Elements go through the uint8_t overload, so a 256 in the list throws.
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

// Unlike plain Bytes, this also takes a string, whose raw bytes become the value: "abc" gives the
// three bytes 97, 98, 99.
void read_captured(Captured& x, uint32_t i, SharedBytes& v) {
  const auto& n = x.node(i);
  if (n.kind == Capture::Text) {
    std::string_view s = x.c.text(i);
    v = SharedBytes(Bytes(s.begin(), s.end()));
    return;
  }
  if (n.kind != Capture::Seq) captured_wrong_kind(x, i, "byte array");
  // The bytes are gathered in a local first, so `v` is replaced only once the whole sequence has
  // been read.
  Bytes b;
  read_content_bytes(x, i, b, 4096);
  v = SharedBytes(std::move(b));
}

void read_captured(Captured& x, uint32_t i, ByteResult& v) {
  const auto& n = x.node(i);
  if (n.kind == Capture::Text) {
    std::string_view s = x.c.text(i);
    // Both variants carry a payload, so a bare name cannot be complete. A known name is reported
    // as the wrong form, another one as an unknown variant.
    if (s == "Ok" || s == "Err")
      captured_fail(JsonErrorKind::InvalidType,
                    "invalid type: unit variant, expected newtype variant");
    captured_fail(JsonErrorKind::UnknownVariant, "unknown variant, expected `Ok` or `Err`");
  }
  if (n.kind != Capture::Map) captured_wrong_kind(x, i, "string or map");
  if (n.len != 1)
    captured_fail(JsonErrorKind::InvalidValue,
                  "invalid value: map, expected map with a single key");
  // A map key takes exactly one node, so in a map with one entry the key is at i + 1 and its value
  // at i + 2.
  uint32_t key = i + 1, val = i + 2;
  std::string_view side = x.c.text(key);
  if (side == "Ok") {
    // emplace switches the alternative before the payload is read, so after a throw `v` already
    // holds the new side.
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
    // The value follows its one-node key. `next(val)` then skips everything nested in the value
    // and lands on the following key, or on `n.end`.
    uint32_t val = k + 1;
    // The key is built once, in its node; a later entry of the same key
    // replaces the value. A rejected value drops the whole map.
    auto it = v.emplace_hint(v.end(), std::piecewise_construct, std::forward_as_tuple(x.c.text(k)),
                             std::forward_as_tuple());
    read_captured(x, val, it->second);
    k = x.c.next(val);
  }
}
void read_captured(Captured& x, uint32_t i, OptionMap& v) { content_map(x, i, v); }
void read_captured(Captured& x, uint32_t i, BoolMap& v) { content_map(x, i, v); }

template <class T>
void read_captured(Captured& x, uint32_t i, std::optional<T>& v) {
  if (x.node(i).kind == Capture::Null) {
    v.reset();
    return;
  }
  // The inner value is created before it is read, so a failure leaves the optional engaged with a
  // default or partial T. content_tolerant_field relies on its own reset to clear that.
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
  // Too few elements are caught before anything is read, so `elem` is never handed a node past the
  // end. Too many are reported later, so a bad element among the first `count` is the error that
  // surfaces.
  if (n.len < count)
    captured_fail(JsonErrorKind::InvalidLength, "invalid length " + std::to_string(n.len) +
                                                    ", expected a tuple of size " +
                                                    std::to_string(count));
  uint32_t k = i + 1;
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
          // This turns the run-time index `e` into a compile-time element. The fold visits the
          // elements from left to right while `j` counts them, and reads only where the two agree:
          // with e = 1 in a tuple of three, element 0 is skipped, 1 is read and 2 is skipped.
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
  // The reservation is capped at 32768 elements whatever the captured length; longer lists grow as
  // they are read.
  v.reserve(std::min<size_t>(n.len, 32768));
  for (uint32_t k = i + 1; k < n.end; k = x.c.next(k)) read_captured(x, k, v.emplace_back());
}

// A strict record from a buffered map.
template <class T>
void content_record(Captured& x, uint32_t i, T& out, std::string_view what) {
  constexpr size_t N = fields::kFieldCount<T>;
  const auto& n = x.node(i);
  if (n.kind != Capture::Map) captured_wrong_kind(x, i, what);
  // One bit per field, set when its key is met. T can therefore have at most 64 fields, as a
  // larger shift would be undefined.
  uint64_t seen = 0;
  size_t hint = 0;
  for (uint32_t k = i + 1; k < n.end;) {
    uint32_t val = k + 1;
    size_t idx = fields::field_index<T>(x.c.text(k), hint);
    // The hint is the index after the last match, where the next key belongs if the map follows
    // field order. After an unknown key it can lie beyond N, so field_index has to accept such a
    // hint.
    hint = idx + 1;
    // Keys that match no field are passed over with their values unread.
    if (idx < N) {
      if (seen & (uint64_t{1} << idx))
        captured_fail(JsonErrorKind::DuplicateField,
                      "duplicate field `" + std::string(fields::field_name<T>(idx)) + "`");
      seen |= uint64_t{1} << idx;
      // with_field hands the lambda the descriptor of field `idx`; its member pointer gives the
      // destination and, through that type, the overload to call.
      fields::with_field<T>(idx, [&](const auto& fl) { read_captured(x, val, out.*(fl.member)); });
    }
    k = x.c.next(val);
  }
  // There is no exemption for optional members: they have to be present, if only as null. When
  // several fields are missing, the first in field order is the one reported.
  for (size_t f = 0; f < N; ++f)
    if (!(seen & (uint64_t{1} << f)))
      captured_fail(JsonErrorKind::MissingField,
                    "missing field `" + std::string(fields::field_name<T>(f)) + "`");
}

void read_captured(Captured& x, uint32_t i, Cursor& v) {
  // A cursor may be a sequence of exactly five values in field order, or a map. In the map form,
  // the extra "t" member that the JSON writer puts first is passed over like other keys that match
  // no field.
  if (x.node(i).kind == Capture::Seq) {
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
  // Errors from this member go up to the enclosing record's reader and fail it. The fields inside
  // Socks5Server are still tolerant, so what fails here is a value of the wrong kind, a repeated
  // field or too many elements.
  if constexpr (std::is_same_v<M, std::optional<Socks5Server>>) {
    read_captured(x, i, v);
  } else {
    if (!read_tolerantly([&] { read_captured(x, i, v); })) {
      // The failed read may have left something behind, for example a vector whose third element
      // was bad still holds the elements before it. Resetting makes the result the plain default.
      v = M{};
      ++x.defaulted_fields;
    }
  }
}

template <class T>
void content_tolerant_record(Captured& x, uint32_t i, T& out, std::string_view what) {
  constexpr size_t N = fields::kFieldCount<T>;
  const auto& n = x.node(i);
  // Starting from defaults is what lets fields be absent: one that never appears keeps its
  // default, raises no error and is not added to `defaulted_fields`.
  out = T{};
  if (n.kind == Capture::Map) {
    uint64_t seen = 0;
    for (uint32_t k = i + 1; k < n.end;) {
      uint32_t val = k + 1;
      size_t idx = fields::field_index<T>(x.c.text(k));
      if (idx < N) {
        // Tolerance covers values, not structure: a repeated field still throws. The bit is set
        // before the value is read, so a repeat is caught even when the first occurrence fell back
        // to its default.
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
  // A shorter sequence is accepted: two elements fill the first two fields and the rest keep their
  // defaults. A longer one is refused before anything is read, which also keeps `f` below N in the
  // loop.
  if (n.len > N)
    captured_fail(JsonErrorKind::InvalidLength,
                  "invalid length " + std::to_string(n.len) + ", expected " + std::to_string(N));
  uint32_t k = i + 1;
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
  uint32_t name_node = i;
  if (n.kind == Capture::Map) {
    if (n.len != 1)
      captured_fail(JsonErrorKind::InvalidValue,
                    "invalid value: map, expected map with a single key");
    name_node = i + 1;
    uint32_t val = i + 2;
    // A button carries no payload, so in map form its value may only be null or an empty map.
    if (x.node(val).kind != Capture::Null && !is_empty_map(x, val))
      captured_wrong_kind(x, val, "unit variant");
  } else if (n.kind != Capture::Text) {
    captured_wrong_kind(x, i, "enum MouseButton");
  }
  size_t idx = name_index<kMouseButtonNames>(x.c.text(name_node));
  // name_index gives the table's size when the name is not found. The cast below relies on
  // kMouseButtonNames listing the names in the order of the enumerators' values.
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
    if (idx == tastvik::kKeyKindCount)
      captured_fail(JsonErrorKind::UnknownVariant, "unknown variant of Key");
    // The kinds are numbered so that those from Layout upwards need a payload and those below it
    // do not. A new kind without a payload must be numbered before Layout, or its bare name would
    // be refused here.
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
  size_t idx = name_index<tastvik::kKeyKindNames>(x.c.text(i + 1));
  if (idx == tastvik::kKeyKindCount)
    captured_fail(JsonErrorKind::UnknownVariant, "unknown variant of Key");
  uint32_t val = i + 2;
  if (idx == kLayout) {
    if (x.node(val).kind != Capture::Text) captured_wrong_kind(x, val, "a character");
    std::string_view t = x.c.text(val);
    // Exactly one well-formed UTF-8 sequence.
    char32_t cp = 0;
    // The decoded length must cover the whole string: "é" is two bytes and one character, so it
    // passes, while "ab" decodes one byte out of two and fails. The empty test comes first so that
    // nothing is decoded from an empty string.
    if (t.empty() || wyt_common::decode_utf8(t, 0, cp) != t.size())
      captured_fail(JsonErrorKind::InvalidValue, "invalid value: string, expected a character");
    v = Key::layout(cp);
  } else if (idx == kRaw) {
    uint16_t code = 0;
    // Going through the uint16_t overload bounds the code: 65535 is accepted, 65536 throws.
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
    // The index found becomes the variant's alternative index, so kVariantNames<V> must list
    // exactly N names in the order of V's alternatives.
    size_t idx = name_index<kVariantNames<V>>(x.c.text(i));
    if (idx == N)
      captured_fail(JsonErrorKind::UnknownVariant,
                    unknown_variant_text(x.c.text(i), kVariantNames<V>));
    return idx;
  }
  // Only the array form passes allow_index as true. A negative number is an I64 node, so it falls
  // through to the wrong-kind error and not to the range error.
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
  // An integer is not accepted as the value of "t", hence the false here and for the map key
  // below.
  if (n.kind == Capture::Text) return content_variant<V>(x, i, false);
  if (n.kind != Capture::Map) captured_wrong_kind(x, i, "string or map");
  if (n.len != 1)
    captured_fail(JsonErrorKind::InvalidValue,
                  "invalid value: map, expected map with a single key");
  size_t idx = content_variant<V>(x, i + 1, false);
  uint32_t val = i + 2;
  if (x.node(val).kind != Capture::Null && !is_empty_map(x, val))
    captured_wrong_kind(x, val, "unit");
  return idx;
}

template <class V, size_t I>
void content_alternative(Captured& x, uint32_t node, V& out) {
  using A = std::variant_alternative_t<I, V>;
  // The alternative is installed before its payload is checked, so if this throws, `out` has
  // already lost its earlier value.
  A& a = out.template emplace<I>();
  if constexpr (A::kPayload == PayloadKind::Unit) {
    // A unit variant needs an explicit null when content is given; unlike in the tag, an empty map
    // will not do.
    if (x.node(node).kind != Capture::Null) captured_wrong_kind(x, node, "unit variant");
  } else if constexpr (A::kPayload == PayloadKind::Fields) {
    content_record(x, node, a, struct_variant_text<V, I>());
  } else {
    read_captured(x, node, a.value);
  }
}

template <class V>
using ContentAltFn = void (*)(Captured&, uint32_t, V&);

template <class V, size_t... I>
constexpr std::array<ContentAltFn<V>, sizeof...(I)> content_table(std::index_sequence<I...>) {
  return {&content_alternative<V, I>...};
}

template <class V>
void content_payload(Captured& x, size_t index, uint32_t node, V& out) {
  static constexpr auto kTable =
      content_table<V>(std::make_index_sequence<std::variant_size_v<V>>());
  // The index is not checked here. content_variant only returns values below the number of
  // alternatives; a caller that comes in through read_captured_payload must ensure the same.
  kTable[index](x, node, out);
}

template <class V>
bool may_omit_content(size_t index) {
  // Only variants without a payload, or with an optional one, may come without "c"; the others
  // make the reader throw.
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
  out.template emplace<I>();
}

// Used when there is no "c", and so no node to hand to content_payload. The alternative is simply
// value-initialized.
template <class V>
void content_absent(size_t index, V& out) {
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
    // The array form is [tag, content] and both are required, so even a unit variant has to be
    // written with a null in second place.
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
  // "t" and "c" may come in either order. With "t" first, the payload is read as soon as "c" is
  // met; with "c" first, only its node index is kept in `held` and the payload is read once "t" is
  // known. Other keys are skipped.
  std::optional<size_t> index;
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
      if (held) captured_fail(JsonErrorKind::DuplicateField, "duplicate field `c`");
      held = val;
      if (index) {
        content_payload(x, *index, val, out);
        done = true;
      }
    }
    k = x.c.next(val);
  }
  // The tag is checked first, because whether "c" may be left out depends on the variant it names.
  if (!index) captured_fail(JsonErrorKind::MissingField, "missing field `t`");
  if (!done) {
    if (!may_omit_content<V>(*index))
      captured_fail(JsonErrorKind::MissingField, "missing field `c`");
    content_absent(*index, out);
  }
}

void read_captured(Captured& x, uint32_t i, PrivacyModeState& v) {
  privacy_state::Variant p;
  read_captured(x, i, p);
  // The variant serves only to parse the name; its index becomes the enum value, so the
  // alternatives must stand in the same order as the enumerators' values.
  v = static_cast<PrivacyModeState>(p.index());
}

}  // namespace

namespace json_detail {

// The caller has already resolved the tag, so the root node is the payload itself and `index` must
// be a valid alternative of V. The counter is added to, never reset. The body is defined in this
// source file, so a new enum type needs its own instantiation line below to be usable from other
// sources.
template <class V>
void read_captured_payload(const BufferedContent& content, size_t index, size_t& defaulted_fields,
                           V& out) {
  Captured x{content, defaulted_fields};
  content_payload(x, index, BufferedContent::kRoot, out);
}

// Every "t"/"c" enum of the message model.
template void read_captured_payload(const BufferedContent&, size_t, size_t&, Data&);
template void read_captured_payload(const BufferedContent&, size_t, size_t&, FS&);
template void read_captured_payload(const BufferedContent&, size_t, size_t&, DataKeyboard&);
template void read_captured_payload(const BufferedContent&, size_t, size_t&, DataKeyboardResponse&);
template void read_captured_payload(const BufferedContent&, size_t, size_t&, DataMouse&);
template void read_captured_payload(const BufferedContent&, size_t, size_t&, DataControl&);
template void read_captured_payload(const BufferedContent&, size_t, size_t&, DataPortableService&);
template void read_captured_payload(const BufferedContent&, size_t, size_t&, CustomEvent&);
template void read_captured_payload(const BufferedContent&, size_t, size_t&,
                                    privacy_state::Variant&);

}  // namespace json_detail
}  // namespace libtessarel::ipc
