/*
 * Reads and writes the protobuf wire format at the level of tags, varints, fixed-width values and
 * length-delimited fields. A Reader moves pos_ towards end_; each read returns false through
 * fail() when the input is short or malformed, and callers pass that on at once. Fields a message
 * does not know are gathered by number and wire type, and can be measured and written out again.
 */
#include "libs/wyt_common/src/protobuf_wire.h"

#include "libs/wyt_common/src/utf8.h"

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
  // Reached only by a value outside the enumerators. The switch has no default, so compilers can
  // warn when a new enumerator is not handled.
  return "decode failure";
}

// Must agree byte for byte with what write_unknown_fields produces. One fixed32 value in field 1
// counts 5 bytes: a tag of 1 and a value of 4.
uint64_t unknown_fields_size(const UnknownFields& fields) {
  uint64_t total = 0;
  for (const auto& [number, f] : fields) {
    const uint64_t tag = tag_size(number);
    total += f.fixed32.size() * (tag + 4);
    total += f.fixed64.size() * (tag + 8);
    for (uint64_t v : f.varint) total += tag + varint_size(v);
    for (const Bytes& b : f.length_delimited) total += tag + varint_size(b.size()) + b.size();
  }
  return total;
}

// Values go out grouped by wire type within each field, each under its own tag. Order is kept
// within a type, but not between types as they stood in the input.
void write_unknown_fields(const UnknownFields& fields, Writer& w) {
  for (const auto& [number, f] : fields) {
    for (uint32_t v : f.fixed32) {
      w.tag(number, WireType::Fixed32);
      w.fixed32(v);
    }
    for (uint64_t v : f.fixed64) {
      w.tag(number, WireType::Fixed64);
      w.fixed64(v);
    }
    for (uint64_t v : f.varint) {
      w.tag(number, WireType::Varint);
      w.varint(v);
    }
    for (const Bytes& b : f.length_delimited) {
      w.tag(number, WireType::LengthDelimited);
      w.varint(b.size());
      w.raw(b.data(), b.size());
    }
  }
}

// Seven bits a byte, lowest group first: AC 02 gives 0x2C | 2 << 7 = 300. On failure out is left
// alone, though pos_ may have moved.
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

// As read_varint, but at most five bytes: the fifth is shifted by 28, which leaves room for four
// bits. A small value padded to more than five bytes is refused too.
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

// The low three bits are the wire type and the rest the field number: 0x12 is field 2,
// length-delimited. Field 0 and the types 6 and 7 do not exist, so the cast below gets 0 to 5.
bool Reader::read_tag(uint32_t& number, WireType& type) {
  uint32_t tag;
  if (!read_length32(tag)) return false;
  const uint32_t wt = tag & 7;
  number = tag >> 3;
  if (number == 0 || wt > 5) return fail(DecodeFailure::IncorrectTag);
  type = static_cast<WireType>(wt);
  return true;
}

bool Reader::read_fixed32(uint32_t& out) {
  if (end_ - pos_ < 4) return fail(DecodeFailure::UnexpectedEnd);
  out = 0;
  // Little-endian, put together byte by byte, so neither the host's byte order nor the alignment
  // of pos_ matters.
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
  // Compares with the bytes left instead of forming pos_ + len, which could point past the buffer.
  if (len > static_cast<size_t>(end_ - pos_)) return fail(DecodeFailure::Truncated);
  // A view into the input, not a copy; it is good only while the input buffer lives.
  out = ByteView(pos_, len);
  pos_ += len;
  return true;
}

// Narrows the reader to the nested message by moving end_ to its last byte plus one. The outer end
// is handed back in saved_end, needed to widen the reader again afterwards. depth_ and end_ change
// only once all checks have passed.
bool Reader::enter_nested(const uint8_t*& saved_end) {
  if (depth_ >= kNestingLimit) return fail(DecodeFailure::NestingLimit);
  uint64_t len;
  if (!read_varint(len)) return false;
  if (len > static_cast<uint64_t>(end_ - pos_)) return fail(DecodeFailure::Truncated);
  ++depth_;
  saved_end = end_;
  end_ = pos_ + len;
  return true;
}

// Keeps the value under its field number, except for groups, whose contents are read past and
// dropped. An end-group tag without an open group is an error.
bool Reader::read_unknown(uint32_t number, WireType type, UnknownFields& fields) {
  switch (type) {
    case WireType::Varint: {
      uint64_t v;
      if (!read_varint(v)) return false;
      fields[number].varint.push_back(v);
      return true;
    }
    case WireType::Fixed64: {
      uint64_t v;
      if (!read_fixed64(v)) return false;
      fields[number].fixed64.push_back(v);
      return true;
    }
    case WireType::Fixed32: {
      uint32_t v;
      if (!read_fixed32(v)) return false;
      fields[number].fixed32.push_back(v);
      return true;
    }
    case WireType::LengthDelimited: {
      uint64_t len;
      if (!read_varint(len)) return false;
      if (len > static_cast<uint64_t>(end_ - pos_)) return fail(DecodeFailure::Truncated);
      fields[number].length_delimited.emplace_back(pos_, pos_ + len);
      pos_ += len;
      return true;
    }
    case WireType::StartGroup:
      return skip_group();
    case WireType::EndGroup:
      return fail(DecodeFailure::UnexpectedWireType);
  }
  return fail(DecodeFailure::IncorrectTag);
}

// Entered after the start tag has been read. Inner groups recurse and share depth_ with nested
// messages, so kNestingLimit bounds the stack use for hostile or damaged input.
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
        if (!skip_group()) return false;
        break;
      case WireType::EndGroup:
        // Any end-group tag closes the innermost open group, whatever its number.
        --depth_;
        return true;
    }
  }
}

bool read_utf8_string(Reader& r, std::string& out) {
  ByteView v;
  if (!r.read_length_delimited(v)) return false;
  const std::string_view text = as_text(v);
  // Checked before the assignment, so out keeps its old text when the bytes are not valid UTF-8.
  if (!is_valid_utf8(text)) return r.fail(DecodeFailure::InvalidUtf8);
  out.assign(text);
  return true;
}

}  // namespace wyt_common::protobuf_wire
