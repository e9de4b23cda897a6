// The compact JSON text of IPC messages. No whitespace anywhere; object
// members in declaration order ("t" before "c"); no "c" for variants that
// carry nothing; null for absent values and for non-finite floats; byte
// sequences as arrays of decimal numbers; maps in their own iteration order.
// Every value of the message model has a text form, so nothing here fails.
// The writers keep no state between calls and may run on any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "libs/wyt_common/src/bytes.h"
#include "src/ipc/data.h"

namespace libtessarel::ipc {

// Returns the JSON text of `value`; the value is left unchanged.
Bytes json_write_data(const Data& value);

// Appends the {"t":..,"c":..} object of one file-transfer request to `out`.
void json_write_fs(const FS& value, Bytes& out);

// An object being written into a buffer: "{" on construction, members added in
// order with a "," before all but the first, "}" on end().
class JsonObjectWriter {
 public:
  explicit JsonObjectWriter(Bytes& out) : out_(out) { out_.push_back('{'); }
  JsonObjectWriter(const JsonObjectWriter&) = delete;
  JsonObjectWriter& operator=(const JsonObjectWriter&) = delete;

  // Appends the separator if needed, the key as a JSON string and ":"; the
  // caller then appends exactly one value to out().
  void key(std::string_view key);
  void end() { out_.push_back('}'); }
  Bytes& out() { return out_; }

 private:
  Bytes& out_;
  bool empty_ = true;
};

// One member each: key, then the value in decimal (with "-" when negative) or
// as true/false.
void json_write_i32_field(JsonObjectWriter& obj, std::string_view key, int32_t value);
void json_write_u32_field(JsonObjectWriter& obj, std::string_view key, uint32_t value);
void json_write_u64_field(JsonObjectWriter& obj, std::string_view key, uint64_t value);
void json_write_bool_field(JsonObjectWriter& obj, std::string_view key, bool value);
// The member "c" holding the object of one file-transfer request.
void json_write_fs_payload(JsonObjectWriter& obj, const FS& value);

// Appends a text as a JSON string. Escaped are exactly the quotation mark and
// the backslash (with a backslash), 0x08 0x09 0x0A 0x0C 0x0D as \b \t \n \f \r,
// and the other bytes below 0x20 as \u00 and two lower-case hex digits; every
// other byte is copied unchanged.
void json_write_string(std::string_view text, Bytes& out);
// Appends "[", the bytes as decimal numbers separated by ",", and "]".
void json_write_byte_list(ByteView bytes, Bytes& out);
// Appends an integer in decimal, the full range of each width exactly.
void json_write_i64(int64_t value, Bytes& out);
void json_write_u64(uint64_t value, Bytes& out);
// Appends a 32-bit float: null for NaN and the infinities, otherwise the
// shortest digits that read back to the same float, laid out as 0.0, -0.0,
// 100.0, 1.5, 0.001, 1e-7, 1e13, 3.4028235e38.
void json_write_f32(float value, Bytes& out);

}  // namespace libtessarel::ipc
