// Compact JSON text: no whitespace anywhere, texts escaped by one rule, byte
// sequences as arrays of decimal numbers, 32-bit floats in their shortest form.
// The typed writers (IPC messages, the hardware-codec report, the trusted
// devices) lay out their values with these. Nothing here fails or keeps state.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "libs/wyt_common/src/base/bytes.h"

namespace wyt_common::codec {

// Appends to a byte vector through a raw cursor. The vector is sized ahead of
// the cursor (geometric growth) and trimmed to what was written when the
// JsonOut goes, so small appends cost a compare and a copy. Only the JsonOut
// may touch the vector while it lives.
class JsonOut {
 public:
  explicit JsonOut(Bytes& v) : v_(v), len_(v.size()) {}
  JsonOut(const JsonOut&) = delete;
  JsonOut& operator=(const JsonOut&) = delete;
  ~JsonOut() { v_.resize(len_); }

  // Room for n more bytes at the returned cursor; commit() what was used.
  uint8_t* room(size_t n) {
    if (n > v_.size() - len_) grow(n);
    return v_.data() + len_;
  }
  void commit(const uint8_t* end) { len_ = static_cast<size_t>(end - v_.data()); }

  void put(char c) {
    *room(1) = static_cast<uint8_t>(c);
    ++len_;
  }
  void put(std::string_view s) {
    std::memcpy(room(s.size()), s.data(), s.size());
    len_ += s.size();
  }

 private:
  void grow(size_t n) {
    v_.resize(std::max({len_ + n, 2 * v_.size(), v_.capacity(), size_t{128}}));
  }
  Bytes& v_;
  size_t len_;
};

// Appends a text as a JSON string. Escaped are exactly the quotation mark and
// the backslash (with a backslash), 0x08 0x09 0x0A 0x0C 0x0D as \b \t \n \f \r,
// and the other bytes below 0x20 as \u00 and two lower-case hex digits; every
// other byte is copied unchanged (DEL, U+2028 and ill-formed UTF-8 included),
// so the text reads back byte for byte.
void json_write_string(std::string_view text, JsonOut& out);
void json_write_string(std::string_view text, Bytes& out);

// Appends "[", the bytes as decimal numbers separated by ",", and "]".
void json_write_byte_list(ByteView bytes, JsonOut& out);
void json_write_byte_list(ByteView bytes, Bytes& out);

// Appends an integer in decimal (with "-" when negative), the full range of
// each width exactly.
template <class I>
void json_write_integer(I value, JsonOut& out) {
  auto* w = reinterpret_cast<char*>(out.room(24));
  out.commit(reinterpret_cast<const uint8_t*>(std::to_chars(w, w + 24, value).ptr));
}

// Appends a 32-bit float: null for NaN and the infinities, otherwise the
// shortest digits that read back to the same float, laid out as 0.0, -0.0,
// 100.0, 1.5, 0.001, 1e-7, 1e13, 3.4028235e38.
void json_write_f32(float value, JsonOut& out);
void json_write_f32(float value, Bytes& out);

}  // namespace wyt_common::codec
