// The protocol-buffers wire format with proto3 rules, for messages written as
// plain structs. A message struct derives from `Message` and lists its fields
// once, in writing order, in a static `visit(self, v)` that calls `v(number,
// field)` for each field and `v(choice)` for a oneof; size, write and read are
// generic over that list.
//
// What a caller may rely on:
// - Writing: singular scalars only when they differ from their default, present
//   embedded messages always (also when empty), a chosen oneof field always,
//   every element of a repeated field; known fields in the order `visit` lists
//   them, then the unknown fields, per field number: 32-bit, 64-bit, varint and
//   length-delimited values, each list in the order the values were read.
// - Reading: a later occurrence of a singular field, embedded message included,
//   replaces the earlier one (messages are never merged); strings must be valid
//   UTF-8; int32 values must lie in the signed 32-bit range; tags with an
//   unlisted number or another wire type are kept as unknown fields; groups are
//   skipped; nesting is limited to 100 levels. Any failure ends the decode.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "libs/wyt_common/src/base/bytes.h"

namespace wyt_common::protobuf_wire {

enum class WireType : uint8_t {
  Varint = 0,
  Fixed64 = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  Fixed32 = 5,
};

inline constexpr int kNestingLimit = 100;

// Why a decode failed; for diagnostics only.
enum class DecodeFailure : uint8_t {
  UnexpectedEnd,
  IncorrectTag,
  MalformedVarint,
  InvalidUtf8,
  Int32Range,
  NestingLimit,
  Truncated,
  UnexpectedWireType,
};

// "unexpected end of input", "incorrect tag", "malformed varint", "invalid
// UTF-8", "value too large for int32", "over the nesting limit", "truncated
// input", "unexpected wire type".
std::string_view decode_failure_text(DecodeFailure failure);

// The values of one unrecognised field number, by kind, in arrival order.
struct UnknownField {
  std::vector<uint32_t> fixed32;
  std::vector<uint64_t> fixed64;
  std::vector<uint64_t> varint;
  std::vector<Bytes> length_delimited;
  bool operator==(const UnknownField&) const = default;
};

class Writer;

// The unrecognised fields of one message. Each value is kept as the bytes it
// is written as (its tag and value in their shortest form), so what a peer
// sends costs about its own size in memory; a container per value would cost
// dozens of times more. They are written in ascending field-number order, per
// number the 32-bit, 64-bit, varint and length-delimited values, each kind in
// the order the values came.
class UnknownFields {
 public:
  void add_fixed32(uint32_t number, uint32_t v);
  void add_fixed64(uint32_t number, uint64_t v);
  void add_varint(uint32_t number, uint64_t v);
  void add_length_delimited(uint32_t number, ByteView v);

  bool empty() const { return bytes_.empty(); }
  // The encoded size of all the values with their tags.
  uint64_t size() const { return bytes_.size(); }
  bool contains(uint32_t number) const;
  // The values kept under `number`; throws std::out_of_range when there is
  // none, like a map's at().
  UnknownField at(uint32_t number) const;
  void write(Writer& w) const;

  friend bool operator==(const UnknownFields& a, const UnknownFields& b);

 private:
  // Appends the tag, noting whether the values are still in writing order.
  void begin(uint32_t number, WireType type);
  // The values in writing order (a copy only when they came out of order).
  Bytes in_writing_order() const;

  Bytes bytes_;  // tag and value of each, in arrival order
  uint64_t last_key_ = 0;
  bool in_order_ = true;
};

// The encoder's note of a message's size between its size and write passes. It
// is not part of the message's value: copies and comparisons ignore it.
class CachedSize {
 public:
  CachedSize() = default;
  CachedSize(const CachedSize&) {}
  CachedSize& operator=(const CachedSize&) { return *this; }
  uint32_t get() const { return value_; }
  void set(uint32_t v) const { value_ = v; }
  friend bool operator==(const CachedSize&, const CachedSize&) { return true; }

 private:
  mutable uint32_t value_ = 0;
};

struct Message {
  UnknownFields unknown_fields;
  CachedSize cached_size;
  bool operator==(const Message&) const = default;
};

template <class T>
concept MessageType = std::derived_from<T, Message>;

// A oneof of two fields: none chosen, field A with its value, or field B.
template <uint32_t NumberA, class A, uint32_t NumberB, class B>
struct Choice {
  static constexpr uint32_t kNumberA = NumberA;
  static constexpr uint32_t kNumberB = NumberB;
  std::variant<std::monostate, A, B> value;

  // 0 when nothing is chosen, else the chosen field's number.
  uint32_t chosen() const {
    return value.index() == 0 ? 0 : value.index() == 1 ? NumberA : NumberB;
  }
  const A* a() const { return std::get_if<1>(&value); }
  const B* b() const { return std::get_if<2>(&value); }
  void set_a(A v) { value.template emplace<1>(std::move(v)); }
  void set_b(B v) { value.template emplace<2>(std::move(v)); }
  void clear() { value.template emplace<0>(); }
  bool operator==(const Choice&) const = default;
};

template <class T>
struct IsChoice : std::false_type {};
template <uint32_t NA, class A, uint32_t NB, class B>
struct IsChoice<Choice<NA, A, NB, B>> : std::true_type {};

// ---------------------------------------------------------------------------
// Sizes and writing.

constexpr size_t varint_size(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}
constexpr uint32_t make_tag(uint32_t number, WireType type) {
  return (number << 3) | static_cast<uint32_t>(type);
}
constexpr size_t tag_size(uint32_t number) {
  return varint_size(make_tag(number, WireType::Varint));
}

// Appends to an output whose capacity was reserved at the exact final size, so
// every byte is written once and nothing is moved.
class Writer {
 public:
  explicit Writer(Bytes& out) : out_(out) {}
  void varint(uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<uint8_t>(v | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<uint8_t>(v));
  }
  void tag(uint32_t number, WireType type) { varint(make_tag(number, type)); }
  void fixed32(uint32_t v) {
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void fixed64(uint64_t v) {
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void raw(const uint8_t* p, size_t n) { out_.insert(out_.end(), p, p + n); }

 private:
  Bytes& out_;
};

template <MessageType M>
uint64_t message_size(const M& m);
template <MessageType M>
void write_message(const M& m, Writer& w);

inline uint64_t unknown_fields_size(const UnknownFields& fields) { return fields.size(); }
inline void write_unknown_fields(const UnknownFields& fields, Writer& w) { fields.write(w); }

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {
  using Element = T;
};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
  using Element = T;
};

template <class T>
constexpr bool is_default(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Bytes>) {
    return v.empty();
  } else {
    return v == T{};
  }
}

// The size of one value without its tag.
template <class T>
uint64_t value_size(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return 1;
  } else if constexpr (std::is_same_v<T, int32_t>) {
    // Negative values are sign-extended to 64 bits on the wire.
    return varint_size(static_cast<uint64_t>(static_cast<int64_t>(v)));
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return varint_size(static_cast<uint64_t>(v));
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Bytes>) {
    return varint_size(v.size()) + v.size();
  } else if constexpr (MessageType<T>) {
    const uint64_t n = message_size(v);
    return varint_size(n) + n;
  } else {
    static_assert(sizeof(T) == 0, "unsupported field type");
  }
}

template <class T>
void write_value(uint32_t number, const T& v, Writer& w) {
  if constexpr (std::is_same_v<T, bool>) {
    w.tag(number, WireType::Varint);
    w.varint(v ? 1 : 0);
  } else if constexpr (std::is_same_v<T, int32_t>) {
    w.tag(number, WireType::Varint);
    w.varint(static_cast<uint64_t>(static_cast<int64_t>(v)));
  } else if constexpr (std::is_same_v<T, int64_t>) {
    w.tag(number, WireType::Varint);
    w.varint(static_cast<uint64_t>(v));
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Bytes>) {
    w.tag(number, WireType::LengthDelimited);
    w.varint(v.size());
    w.raw(reinterpret_cast<const uint8_t*>(v.data()), v.size());
  } else if constexpr (MessageType<T>) {
    w.tag(number, WireType::LengthDelimited);
    w.varint(v.cached_size.get());
    write_message(v, w);
  } else {
    static_assert(sizeof(T) == 0, "unsupported field type");
  }
}

struct SizeVisitor {
  uint64_t total = 0;

  template <class T>
  void operator()(uint32_t number, const T& field) {
    if constexpr (IsOptional<T>::value) {
      if (field) total += tag_size(number) + value_size(*field);
    } else if constexpr (IsVector<T>::value && !std::is_same_v<T, Bytes>) {
      for (const auto& e : field) total += tag_size(number) + value_size(e);
    } else {
      if (!is_default(field)) total += tag_size(number) + value_size(field);
    }
  }
  template <class C>
  requires IsChoice<C>::value void operator()(const C& choice) {
    if (const auto* a = choice.a()) total += tag_size(C::kNumberA) + value_size(*a);
    if (const auto* b = choice.b()) total += tag_size(C::kNumberB) + value_size(*b);
  }
};

struct WriteVisitor {
  Writer& w;

  template <class T>
  void operator()(uint32_t number, const T& field) {
    if constexpr (IsOptional<T>::value) {
      if (field) write_value(number, *field, w);
    } else if constexpr (IsVector<T>::value && !std::is_same_v<T, Bytes>) {
      for (const auto& e : field) write_value(number, e, w);
    } else {
      if (!is_default(field)) write_value(number, field, w);
    }
  }
  template <class C>
  requires IsChoice<C>::value void operator()(const C& choice) {
    if (const auto* a = choice.a()) write_value(C::kNumberA, *a, w);
    if (const auto* b = choice.b()) write_value(C::kNumberB, *b, w);
  }
};

}  // namespace detail

// The encoded size of `m`'s fields (without its own tag and length). Stores the
// size of `m` and of every embedded message as their cached sizes; a size that
// does not fit in 32 bits is stored as 0xFFFFFFFF, and the caller must then not
// write the message.
template <MessageType M>
uint64_t message_size(const M& m) {
  detail::SizeVisitor v;
  M::visit(m, v);
  const uint64_t n = v.total + unknown_fields_size(m.unknown_fields);
  m.cached_size.set(n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n));
  return n;
}

// Writes `m`'s fields; every cached size must be fresh from message_size.
template <MessageType M>
void write_message(const M& m, Writer& w) {
  detail::WriteVisitor v{w};
  M::visit(m, v);
  write_unknown_fields(m.unknown_fields, w);
}

// ---------------------------------------------------------------------------
// Reading.

// A position in the input, the end of the message being read, and the nesting
// depth. Every read is bounded by the current end; the first failure is kept.
class Reader {
 public:
  explicit Reader(ByteView input) : pos_(input.data()), end_(input.data() + input.size()) {}

  bool at_end() const { return pos_ == end_; }
  DecodeFailure failure() const { return failure_; }
  // Records `f` and returns false, so a failing read can `return fail(...)`.
  bool fail(DecodeFailure f) {
    failure_ = f;
    return false;
  }

  // A varint of at most 10 bytes, the tenth at most 0x01.
  bool read_varint(uint64_t& out);
  // A tag of at most 5 bytes that fits in 32 bits, with field number above 0 and
  // wire type 0 to 5.
  bool read_tag(uint32_t& number, WireType& type);
  bool read_fixed32(uint32_t& out);
  bool read_fixed64(uint64_t& out);
  // A string or bytes value: its 32-bit length, then that many bytes within the
  // current end. `out` views the input.
  bool read_length_delimited(ByteView& out);

  // For an embedded message: tests and raises the nesting depth, reads the
  // length and makes the message's end the current end. `saved_end` receives
  // the end to restore with leave_nested.
  bool enter_nested(const uint8_t*& saved_end);
  void leave_nested(const uint8_t* saved_end) {
    end_ = saved_end;
    --depth_;
  }

  // Stores or skips the value of a tag that no field of the message takes.
  bool read_unknown(uint32_t number, WireType type, UnknownFields& fields);

 private:
  bool read_length32(uint32_t& out);
  // Skips a group whose start tag has just been read, up to its end tag.
  bool skip_group();

  const uint8_t* pos_;
  const uint8_t* end_;
  int depth_ = 0;
  DecodeFailure failure_ = DecodeFailure::UnexpectedEnd;
};

template <MessageType M>
bool read_message(Reader& r, M& m);

// Reads one embedded message into a fresh `out`.
template <MessageType M>
bool read_nested(Reader& r, M& out) {
  const uint8_t* saved_end;
  if (!r.enter_nested(saved_end)) return false;
  if (!read_message(r, out)) return false;
  r.leave_nested(saved_end);
  return true;
}

bool read_utf8_string(Reader& r, std::string& out);

namespace detail {

template <class T>
bool read_value(Reader& r, T& out) {
  if constexpr (std::is_same_v<T, bool>) {
    uint64_t v;
    if (!r.read_varint(v)) return false;
    out = v != 0;
  } else if constexpr (std::is_same_v<T, int32_t>) {
    uint64_t v;
    if (!r.read_varint(v)) return false;
    const auto s = static_cast<int64_t>(v);
    if (s < INT32_MIN || s > INT32_MAX) return r.fail(DecodeFailure::Int32Range);
    out = static_cast<int32_t>(s);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    uint64_t v;
    if (!r.read_varint(v)) return false;
    out = static_cast<int64_t>(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return read_utf8_string(r, out);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    ByteView v;
    if (!r.read_length_delimited(v)) return false;
    out.assign(v.begin(), v.end());
  } else if constexpr (MessageType<T>) {
    T fresh;
    if (!read_nested(r, fresh)) return false;
    out = std::move(fresh);
  } else {
    static_assert(sizeof(T) == 0, "unsupported field type");
  }
  return true;
}

template <class T>
constexpr WireType wire_type_of() {
  if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, int32_t> ||
                std::is_same_v<T, int64_t>) {
    return WireType::Varint;
  } else {
    return WireType::LengthDelimited;
  }
}

// Offered every field of a message; reads the value into the one field whose
// number and wire type match the tag just read.
struct ReadVisitor {
  Reader& r;
  uint32_t number;
  WireType type;
  bool matched = false;
  bool ok = true;

  template <class T>
  void operator()(uint32_t field_number, T& field) {
    if (matched || field_number != number) return;
    if constexpr (IsOptional<T>::value) {
      using E = typename IsOptional<T>::Element;
      if (type != wire_type_of<E>()) return;
      matched = true;
      E fresh;
      ok = read_value(r, fresh);
      if (ok) field = std::move(fresh);
    } else if constexpr (IsVector<T>::value && !std::is_same_v<T, Bytes>) {
      using E = typename IsVector<T>::Element;
      if (type != wire_type_of<E>()) return;
      matched = true;
      E fresh;
      ok = read_value(r, fresh);
      if (ok) field.push_back(std::move(fresh));
    } else {
      if (type != wire_type_of<T>()) return;
      matched = true;
      ok = read_value(r, field);
    }
  }
  template <class C>
  requires IsChoice<C>::value void operator()(C& choice) {
    if (matched) return;
    using A = std::variant_alternative_t<1, decltype(choice.value)>;
    using B = std::variant_alternative_t<2, decltype(choice.value)>;
    if (number == C::kNumberA && type == wire_type_of<A>()) {
      matched = true;
      A v{};
      ok = read_value(r, v);
      if (ok) choice.set_a(std::move(v));
    } else if (number == C::kNumberB && type == wire_type_of<B>()) {
      matched = true;
      B v{};
      ok = read_value(r, v);
      if (ok) choice.set_b(std::move(v));
    }
  }
};

}  // namespace detail

// Reads fields up to the current end into `m`.
template <MessageType M>
bool read_message(Reader& r, M& m) {
  while (!r.at_end()) {
    uint32_t number;
    WireType type;
    if (!r.read_tag(number, type)) return false;
    detail::ReadVisitor v{r, number, type};
    M::visit(m, v);
    if (!v.ok) return false;
    if (!v.matched && !r.read_unknown(number, type, m.unknown_fields)) return false;
  }
  return true;
}

}  // namespace wyt_common::protobuf_wire
