/*
 * Decodes protocol-buffers values from a bounded byte range and keeps the fields a message does
 * not list as encoded bytes. Reader moves one position forward through the input and checks it
 * against the current end, which enter_nested narrows to an embedded message until leave_nested
 * restores it. A failing step records its reason through fail and returns false, which callers
 * pass up. read_unknown hands unlisted values to UnknownFields, which appends them in arrival
 * order and sorts them only when they are written or compared after arriving out of order.
 */
#include "libs/wyt_common/src/codec/protobuf_wire.h"

#include <algorithm>
#include <stdexcept>

#include "libs/wyt_common/src/base/utf8.h"

namespace wyt_common::protobuf_wire {

std::string_view decode_failure_text(DecodeFailure failure) {
  switch (failure) {
    case DecodeFailure::UnexpectedEnd:
      return "unexpected end of input";
    case DecodeFailure::IncorrectTag:
      return "incorrect tag";
    case DecodeFailure::MalformedVarint:
      return "malformed varint";
    case DecodeFailure::InvalidUtf8:
      return "invalid UTF-8";
    case DecodeFailure::Int32Range:
      return "value too large for int32";
    case DecodeFailure::NestingLimit:
      return "over the nesting limit";
    case DecodeFailure::Truncated:
      return "truncated input";
    case DecodeFailure::UnexpectedWireType:
      return "unexpected wire type";
  }
  // Reached only when the value matches none of the enumerators.
  return "decode failure";
}

namespace {

// Writing order of the kinds under one field number.
uint64_t kind_rank(WireType type) {
  switch (type) {
    case WireType::Fixed32:
      return 0;
    case WireType::Fixed64:
      return 1;
    case WireType::Varint:
      return 2;
    default:
      return 3;
  }
}

// The number sits above two bits of rank, so it decides first and the kind only breaks ties.
// Number 4 length-delimited gives 19, number 5 fixed32 gives 20 and number 5 varint gives 22.
uint64_t order_key(uint32_t number, WireType type) {
  return (static_cast<uint64_t>(number) << 2) | kind_rank(type);
}

// Seven bits go out per byte, lowest first, and the top bit says that more follow. 300 becomes
// 0xAC 0x02, and zero still takes one byte.
void append_varint(Bytes& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

// Reads a varint that the container itself wrote, so it is well formed.
uint64_t take_varint(const uint8_t*& p) {
  uint64_t v = 0;
  for (int shift = 0;; shift += 7) {
    const uint8_t b = *p++;
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return v;
  }
}

// One kept value: its tag's parts and the bytes of the value after the tag.
struct Record {
  uint32_t number;
  WireType type;
  const uint8_t* value;  // after the tag
  const uint8_t* end;    // after the value
};

// Moves p over one whole record without checking any end, so p must stand at the start of a record
// that the add methods wrote. The default case is the length-delimited kind, as groups are never
// stored. The pointers in the result view the buffer and go stale when it grows.
Record take_record(const uint8_t*& p) {
  Record r;
  const uint64_t tag = take_varint(p);
  r.number = static_cast<uint32_t>(tag >> 3);
  r.type = static_cast<WireType>(tag & 7);
  r.value = p;
  switch (r.type) {
    case WireType::Fixed32:
      p += 4;
      break;
    case WireType::Fixed64:
      p += 8;
      break;
    case WireType::Varint:
      (void)take_varint(p);
      break;
    default: {
      const uint64_t n = take_varint(p);
      p += n;
      break;
    }
  }
  r.end = p;
  return r;
}

// Built by shifts, so the result does not depend on the byte order of the machine.
uint64_t little_endian(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

}  // namespace

// Comparing each key with the one before is enough to know that the whole sequence is sorted.
// Numbers 5, 3, 7 clear the flag at 3, and the later 7 does not set it again. Equal keys leave it
// alone, since arrival order is the right order within one kind.
void UnknownFields::begin(uint32_t number, WireType type) {
  const uint64_t key = order_key(number, type);
  if (!bytes_.empty() && key < last_key_) in_order_ = false;
  last_key_ = key;
  append_varint(bytes_, make_tag(number, type));
}

void UnknownFields::add_fixed32(uint32_t number, uint32_t v) {
  begin(number, WireType::Fixed32);
  for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void UnknownFields::add_fixed64(uint32_t number, uint64_t v) {
  begin(number, WireType::Fixed64);
  for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void UnknownFields::add_varint(uint32_t number, uint64_t v) {
  begin(number, WireType::Varint);
  append_varint(bytes_, v);
}

void UnknownFields::add_length_delimited(uint32_t number, ByteView v) {
  begin(number, WireType::LengthDelimited);
  append_varint(bytes_, v.size());
  bytes_.insert(bytes_.end(), v.begin(), v.end());
}

// Records differ in length, so finding a number means walking them from the front.
bool UnknownFields::contains(uint32_t number) const {
  const uint8_t* p = bytes_.data();
  const uint8_t* const end = p + bytes_.size();
  while (p != end)
    if (take_record(p).number == number) return true;
  return false;
}

UnknownField UnknownFields::at(uint32_t number) const {
  UnknownField out;
  bool found = false;
  const uint8_t* p = bytes_.data();
  const uint8_t* const end = p + bytes_.size();
  while (p != end) {
    const Record r = take_record(p);
    if (r.number != number) continue;
    found = true;
    const uint8_t* v = r.value;
    switch (r.type) {
      case WireType::Fixed32:
        out.fixed32.push_back(static_cast<uint32_t>(little_endian(v, 4)));
        break;
      case WireType::Fixed64:
        out.fixed64.push_back(little_endian(v, 8));
        break;
      case WireType::Varint:
        out.varint.push_back(take_varint(v));
        break;
      default: {
        // Reading the length also moves v to the first payload byte, so the copy below starts
        // there.
        const uint64_t n = take_varint(v);
        out.length_delimited.emplace_back(v, v + n);
        break;
      }
    }
  }
  if (!found) throw std::out_of_range("no unknown field " + std::to_string(number));
  return out;
}

Bytes UnknownFields::in_writing_order() const {
  if (in_order_) return bytes_;
  // Where each value starts, a pointer apiece: the order is found again from
  // the tag at each start rather than kept beside it.
  std::vector<const uint8_t*> starts;
  const uint8_t* p = bytes_.data();
  const uint8_t* const end = p + bytes_.size();
  while (p != end) {
    // Saved before take_record moves p on to the next record.
    starts.push_back(p);
    (void)take_record(p);
  }
  // The pointer is taken by value, so take_record advances a copy and the stored start stays put.
  const auto key_at = [](const uint8_t* at) {
    const Record r = take_record(at);
    return order_key(r.number, r.type);
  };
  // Stable: the values of one kind keep the order in which they came.
  std::stable_sort(starts.begin(), starts.end(),
                   [&](const uint8_t* a, const uint8_t* b) { return key_at(a) < key_at(b); });
  Bytes out;
  out.reserve(bytes_.size());
  for (const uint8_t* start : starts) {
    const uint8_t* at = start;
    const Record r = take_record(at);
    out.insert(out.end(), start, r.end);
  }
  return out;
}

void UnknownFields::write(Writer& w) const {
  // Goes straight from the buffer, because in_writing_order would return a copy even when nothing
  // needs sorting.
  if (in_order_) {
    w.raw(bytes_.data(), bytes_.size());
    return;
  }
  const Bytes ordered = in_writing_order();
  w.raw(ordered.data(), ordered.size());
}

// Arrival order across different numbers or kinds does not count, but the order within one number
// and kind does. Sorting never changes the total size, so unequal sizes settle the answer without
// building the ordered copies.
bool operator==(const UnknownFields& a, const UnknownFields& b) {
  if (a.bytes_.size() != b.bytes_.size()) return false;
  if (a.in_order_ && b.in_order_) return a.bytes_ == b.bytes_;
  return a.in_writing_order() == b.in_writing_order();
}

// Padded forms are accepted: 0x80 0x00 reads as 0. The test on the tenth byte also rejects a
// continuation bit there, so the loop cannot run out with the value unfinished. On failure out is
// left untouched, but the position has already moved.
bool Reader::read_varint(uint64_t& out) {
  uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos_ == end_) return fail(DecodeFailure::UnexpectedEnd);
    const uint8_t b = *pos_++;
    // The tenth byte carries only the top bit of a 64-bit value.
    if (i == 9 && b > 0x01) return fail(DecodeFailure::MalformedVarint);
    v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) break;
  }
  out = v;
  return true;
}

// Serves both tags and lengths. Four bytes give 28 bits and the fifth the last four, so the
// largest value is FF FF FF FF 0F.
bool Reader::read_length32(uint32_t& out) {
  uint32_t v = 0;
  for (int i = 0; i < 5; ++i) {
    if (pos_ == end_) return fail(DecodeFailure::UnexpectedEnd);
    const uint8_t b = *pos_++;
    // The fifth byte carries only the top four bits of a 32-bit value.
    if (i == 4 && b > 0x0f) return fail(DecodeFailure::MalformedVarint);
    v |= static_cast<uint32_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) break;
  }
  out = v;
  return true;
}

bool Reader::read_tag(uint32_t& number, WireType& type) {
  uint32_t tag;
  if (!read_length32(tag)) return false;
  const uint32_t wt = tag & 7;
  number = tag >> 3;
  // Refusing types 6 and 7 here means the cast below yields a declared enumerator. The byte 0x0A
  // passes as number 1, type 2.
  if (number == 0 || wt > 5) return fail(DecodeFailure::IncorrectTag);
  type = static_cast<WireType>(wt);
  return true;
}

bool Reader::read_fixed32(uint32_t& out) {
  // Compares the bytes left rather than forming pos_ + 4, which could point beyond the input.
  if (end_ - pos_ < 4) return fail(DecodeFailure::UnexpectedEnd);
  out = 0;
  for (int i = 0; i < 4; ++i) out |= static_cast<uint32_t>(pos_[i]) << (8 * i);
  pos_ += 4;
  return true;
}

bool Reader::read_fixed64(uint64_t& out) {
  if (end_ - pos_ < 8) return fail(DecodeFailure::UnexpectedEnd);
  out = 0;
  for (int i = 0; i < 8; ++i) out |= static_cast<uint64_t>(pos_[i]) << (8 * i);
  pos_ += 8;
  return true;
}

bool Reader::read_length_delimited(ByteView& out) {
  uint32_t len;
  if (!read_length32(len)) return false;
  if (len > static_cast<size_t>(end_ - pos_)) return fail(DecodeFailure::Truncated);
  out = ByteView(pos_, len);
  pos_ += len;
  return true;
}

// The top message is at depth 0, so 100 levels can be open and the next is refused. Depth and end
// change only after every check has passed, and a successful call must be paired with
// leave_nested.
bool Reader::enter_nested(const uint8_t*& saved_end) {
  if (depth_ >= kNestingLimit) return fail(DecodeFailure::NestingLimit);
  uint64_t len;
  if (!read_varint(len)) return false;
  if (len > static_cast<uint64_t>(end_ - pos_)) return fail(DecodeFailure::Truncated);
  ++depth_;
  saved_end = end_;
  // The length was checked against the bytes left, so the inner end cannot lie past the outer one.
  end_ = pos_ + len;
  return true;
}

bool Reader::read_unknown(uint32_t number, WireType type, UnknownFields& fields) {
  switch (type) {
    case WireType::Varint: {
      uint64_t v;
      if (!read_varint(v)) return false;
      fields.add_varint(number, v);
      return true;
    }
    case WireType::Fixed64: {
      uint64_t v;
      if (!read_fixed64(v)) return false;
      fields.add_fixed64(number, v);
      return true;
    }
    case WireType::Fixed32: {
      uint32_t v;
      if (!read_fixed32(v)) return false;
      fields.add_fixed32(number, v);
      return true;
    }
    case WireType::LengthDelimited: {
      uint64_t len;
      if (!read_varint(len)) return false;
      // Compared at 64 bits before the cast to size_t, so an oversized length is refused rather
      // than cut down.
      if (len > static_cast<uint64_t>(end_ - pos_)) return fail(DecodeFailure::Truncated);
      fields.add_length_delimited(number, ByteView(pos_, static_cast<size_t>(len)));
      pos_ += len;
      return true;
    }
    // Nothing from a group reaches the unknown fields, so it is lost when the message is written
    // again.
    case WireType::StartGroup:
      return skip_group();
    // skip_group consumes the end tag of each group it enters, so one that arrives here has no
    // open group to close.
    case WireType::EndGroup:
      return fail(DecodeFailure::UnexpectedWireType);
  }
  return fail(DecodeFailure::IncorrectTag);
}

// A group carries no length, so its end is found only by reading every tag and value inside it.
// Input that stops before the end tag fails in read_tag. Groups share the depth count with
// embedded messages, which also bounds the recursion.
bool Reader::skip_group() {
  if (depth_ >= kNestingLimit) return fail(DecodeFailure::NestingLimit);
  ++depth_;
  for (;;) {
    uint32_t number;
    WireType type;
    if (!read_tag(number, type)) return false;
    switch (type) {
      case WireType::Varint: {
        uint64_t v;
        if (!read_varint(v)) return false;
        break;
      }
      case WireType::Fixed64: {
        uint64_t v;
        if (!read_fixed64(v)) return false;
        break;
      }
      case WireType::Fixed32: {
        uint32_t v;
        if (!read_fixed32(v)) return false;
        break;
      }
      case WireType::LengthDelimited: {
        uint64_t len;
        if (!read_varint(len)) return false;
        if (len > static_cast<uint64_t>(end_ - pos_)) return fail(DecodeFailure::Truncated);
        pos_ += len;
        break;
      }
      case WireType::StartGroup:
        // The inner call consumes its own end tag, so the loop carries on within the outer group.
        if (!skip_group()) return false;
        break;
      case WireType::EndGroup:
        // Any end-group tag closes the innermost open group, whatever its number.
        --depth_;
        return true;
    }
  }
}

// The text is checked while still a view of the input, so out keeps its old value when the bytes
// are not valid UTF-8.
bool read_utf8_string(Reader& r, std::string& out) {
  ByteView v;
  if (!r.read_length_delimited(v)) return false;
  const std::string_view text = as_text(v);
  if (!is_valid_utf8(text)) return r.fail(DecodeFailure::InvalidUtf8);
  out.assign(text);
  return true;
}

}  // namespace wyt_common::protobuf_wire
