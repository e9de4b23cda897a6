#include "libs/wyt_common/src/codec/json_write.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

namespace wyt_common::codec {
namespace {

// For each byte: 0 when it is copied as it is, otherwise the letter that
// follows the backslash of its escape ('u' for the \u00XX form).
constexpr std::array<char, 256> kEscape = [] {
  std::array<char, 256> t{};
  for (int i = 0; i < 0x20; ++i) t[i] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

// Decimal text of every byte value followed by a comma, so a byte list is a
// run of table copies.
struct ByteText {
  char text[4];
  uint8_t size;
};
constexpr std::array<ByteText, 256> kByteText = [] {
  std::array<ByteText, 256> t{};
  for (int i = 0; i < 256; ++i) {
    ByteText& b = t[i];
    int n = 0;
    if (i >= 100) b.text[n++] = static_cast<char>('0' + i / 100);
    if (i >= 10) b.text[n++] = static_cast<char>('0' + i / 10 % 10);
    b.text[n++] = static_cast<char>('0' + i % 10);
    b.text[n++] = ',';
    b.size = static_cast<uint8_t>(n);
  }
  return t;
}();

// Whether any of the eight bytes of `word` is below 0x20, a quotation mark or
// a backslash (the classic has-zero-byte and has-less-than tests).
constexpr bool needs_escape(uint64_t word) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  auto has_zero = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  const uint64_t below_space = (word - kOnes * 0x20) & ~word & kHigh;
  return (below_space | has_zero(word ^ (kOnes * '"')) | has_zero(word ^ (kOnes * '\\'))) != 0;
}

}  // namespace

void json_write_string(std::string_view text, JsonOut& out) {
  out.put('"');
  // An escape grows a byte to at most six, so room is taken once per chunk;
  // chunks keep the room of a long text near its own size.
  constexpr size_t kChunk = 4096;
  for (size_t at = 0; at < text.size(); at += kChunk) {
    const std::string_view part = text.substr(at, kChunk);
    uint8_t* w = out.room(6 * part.size());
    const char* p = part.data();
    const char* const end = p + part.size();
    // Eight bytes at a time while none of them needs an escape.
    while (end - p >= 8) {
      uint64_t word;
      std::memcpy(&word, p, 8);
      if (needs_escape(word)) break;
      std::memcpy(w, p, 8);
      w += 8;
      p += 8;
    }
    for (; p != end; ++p) {
      const auto c = static_cast<uint8_t>(*p);
      const char e = kEscape[c];
      if (e == 0) {
        *w++ = c;
      } else if (e == 'u') {
        static constexpr char kHex[] = "0123456789abcdef";
        const uint8_t u[6] = {'\\',
                              'u',
                              '0',
                              '0',
                              static_cast<uint8_t>(kHex[c >> 4]),
                              static_cast<uint8_t>(kHex[c & 0xF])};
        std::memcpy(w, u, 6);
        w += 6;
      } else {
        *w++ = '\\';
        *w++ = static_cast<uint8_t>(e);
      }
    }
    out.commit(w);
  }
  out.put('"');
}

void json_write_byte_list(ByteView bytes, JsonOut& out) {
  if (bytes.empty()) {
    out.put("[]");
    return;
  }
  // Room for the longest form ("255," per byte); the last comma becomes "]".
  uint8_t* w = out.room(1 + 4 * bytes.size());
  *w++ = '[';
  for (uint8_t b : bytes) {
    const ByteText& t = kByteText[b];
    std::memcpy(w, t.text, 4);
    w += t.size;
  }
  w[-1] = ']';
  out.commit(w);
}

void json_write_f32(float value, JsonOut& out) {
  if (!std::isfinite(value)) {
    out.put("null");
    return;
  }
  if (value == 0) {
    out.put(std::signbit(value) ? "-0.0" : "0.0");
    return;
  }
  // Scientific form gives the shortest digits that read back exactly:
  // [-]D[.DDDDDDDD]e(+|-)XX. The layout around them is ours.
  char sci[32];
  const auto r = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  const char* p = sci;
  char text[48];
  char* w = text;
  if (*p == '-') {
    *w++ = '-';
    ++p;
  }
  char digits[16];
  int n = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  ++p;
  if (*p == '+') ++p;
  int exp10 = 0;  // of the first digit
  std::from_chars(p, r.ptr, exp10);
  const int e = exp10 - (n - 1);  // value = digits * 10^e
  const int k = n + e;            // place of the decimal point after the first digit
  auto copy = [&](int from, int to) {
    for (int i = from; i < to; ++i) *w++ = digits[i];
  };
  if (e >= 0 && k <= 13) {
    copy(0, n);
    for (int i = 0; i < e; ++i) *w++ = '0';
    *w++ = '.';
    *w++ = '0';
  } else if (k >= 1 && k <= 13) {
    copy(0, k);
    *w++ = '.';
    copy(k, n);
  } else if (k >= -5 && k <= 0) {
    *w++ = '0';
    *w++ = '.';
    for (int i = 0; i < -k; ++i) *w++ = '0';
    copy(0, n);
  } else {
    *w++ = digits[0];
    if (n > 1) {
      *w++ = '.';
      copy(1, n);
    }
    *w++ = 'e';
    w = std::to_chars(w, text + sizeof text, k - 1).ptr;
  }
  out.put(std::string_view(text, static_cast<size_t>(w - text)));
}

void json_write_string(std::string_view text, Bytes& out) {
  JsonOut o(out);
  json_write_string(text, o);
}
void json_write_byte_list(ByteView bytes, Bytes& out) {
  JsonOut o(out);
  json_write_byte_list(bytes, o);
}
void json_write_f32(float value, Bytes& out) {
  JsonOut o(out);
  json_write_f32(value, o);
}

}  // namespace wyt_common::codec
