/*
 * Checks, repairs, writes, reads, trims and escapes UTF-8 held in plain byte strings, keeping no
 * state between calls. What counts as well-formed is decided in one place, valid_sequence:
 * validation, lossy repair and decoding go through it and so agree, and trimming reaches it
 * through decode_utf8. Encoding does not consult it and can therefore write a surrogate that
 * decoding refuses. Escaping matches raw byte patterns and copies ill-formed bytes through as they
 * are.
 */
#include "libs/wyt_common/src/base/utf8.h"

#include <fmt/format.h>

#include <cstdint>

namespace wyt_common {
namespace {

// Length of the valid sequence starting at s[i], or 0 when it is ill-formed;
// `consumed` receives the length of the maximal subpart to replace.
size_t valid_sequence(std::string_view s, size_t i, size_t& consumed) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(i);
  consumed = 1;
  if (c < 0x80) return 1;
  size_t need;
  // Bounds of the first continuation byte alone. E0 needs A0 or more and F0 needs 90 or more, or
  // the form is overlong; ED stops at 9F, before the surrogates; F4 stops at 8F, the end of
  // U+10FFFF.
  uint8_t lo = 0x80, hi = 0xBF;
  // C0 and C1 are left to the last branch, since they could only begin overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    // `consumed` already covers the prefix accepted so far. E2 82 cut off by the end gives 2,
    // hence one replacement; E0 80 fails at its second byte and gives 1, so the 80 is judged again
    // by itself.
    if (i + k >= s.size()) return 0;
    uint8_t d = b(i + k);
    uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (d < l || d > h) return 0;
    consumed = k + 1;
  }
  return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  size_t i = 0, consumed;
  while (i < s.size()) {
    if (static_cast<uint8_t>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t n = valid_sequence(s, i, consumed);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string from_utf8_lossy(std::string_view s) {
  std::string out;
  // Only a first estimate: one bad byte becomes three, so the result can outgrow it.
  out.reserve(s.size());
  size_t i = 0, consumed;
  while (i < s.size()) {
    size_t n = valid_sequence(s, i, consumed);
    if (n) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      // At least 1 even on failure, so the loop advances.
      i += consumed;
    }
  }
  return out;
}

size_t encode_utf8(char32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    // U+00E9 gives C0 | 3 = C3, then 80 | 29 = A9.
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

void append_utf8(std::string& out, char32_t cp) {
  char buf[4];
  out.append(buf, encode_utf8(cp, buf));
}

size_t decode_utf8(std::string_view s, size_t i, char32_t& cp) {
  size_t consumed;
  const size_t n = valid_sequence(s, i, consumed);
  // `cp` is left unset here, so callers must test the length before they read it.
  if (n == 0) return 0;
  const auto b = [&](size_t k) { return static_cast<char32_t>(static_cast<uint8_t>(s[i + k])); };
  if (n == 1) {
    cp = b(0);
  } else {
    // The shift leaves just the payload bits of the lead byte: 1F, 0F or 07 for 2, 3 or 4 bytes.
    // E2 82 AC goes 2, then 82, then 20AC.
    cp = b(0) & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (b(k) & 0x3F);
  }
  return n;
}

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_unicode_whitespace(std::string_view s) {
  size_t begin = 0;
  char32_t cp;
  while (begin < s.size()) {
    const size_t n = decode_utf8(s, begin, cp);
    if (n == 0 || !is_unicode_whitespace(cp)) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    // Back to the first byte of the last sequence (at most three continuation
    // bytes precede its end).
    size_t start = end - 1;
    while (start > begin && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80 && end - start < 4) {
      --start;
    }
    const size_t n = decode_utf8(s, start, cp);
    // The length test catches stray continuation bytes: for 20 80 the walk back reaches the space,
    // which decodes to one byte and ends short of `end`, so both bytes stay.
    if (n == 0 || start + n != end || !is_unicode_whitespace(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string escape_control_chars(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Doubling the backslash keeps a literal \n in the text distinct from an escaped line feed.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      // U+0080 to U+009F (NEL among them, a line break to some readers).
      out += fmt::format("\\u{{{:02x}}}", static_cast<unsigned char>(s[i + 1]));
      ++i;
    } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u{2028}" : "\\u{2029}";
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace wyt_common
