#include "libs/wyt_common/src/base/debug_string.h"

#include <fmt/format.h>

#include <cstdint>
#include <iterator>

#include "libs/wyt_common/src/base/utf8.h"

namespace wyt_common {
namespace {

// Whether `c` prints as itself in a debug form.
bool printable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD) return false;
  if (c == 0x1680 || (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F)) return false;
  if ((c >= 0x205F && c <= 0x206F) || c == 0x3000 || c == 0xFEFF) return false;
  if (c >= 0xD800 && c <= 0xDFFF) return false;
  if ((c >= 0xFFF9 && c <= 0xFFFB) || (c & 0xFFFE) == 0xFFFE) return false;
  if ((c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000) return false;
  return true;
}

void append_code(std::string& out, char32_t c) {
  fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<uint32_t>(c));
}

// One code point inside quotes `quote`.
void append_escaped(std::string& out, char32_t c, char quote) {
  switch (c) {
    case U'\0':
      out += "\\0";
      return;
    case U'\t':
      out += "\\t";
      return;
    case U'\n':
      out += "\\n";
      return;
    case U'\r':
      out += "\\r";
      return;
    case U'\\':
      out += "\\\\";
      return;
    default:
      break;
  }
  if (c == static_cast<char32_t>(quote)) {
    out.push_back('\\');
    out.push_back(quote);
  } else if (printable(c)) {
    append_utf8(out, c);
  } else {
    append_code(out, c);
  }
}

}  // namespace

void append_debug_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const size_t n = decode_utf8(s, i, cp);
    if (n == 0) {
      // A byte that is not part of any code point: written as a byte, so the
      // record stays well-formed and a reader cannot take it for a control.
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    append_escaped(out, cp, '"');
    i += n;
  }
  out.push_back('"');
}

std::string debug_quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  append_debug_quoted(out, s);
  return out;
}

void append_debug_quoted_char(std::string& out, char32_t c) {
  out.push_back('\'');
  append_escaped(out, c, '\'');
  out.push_back('\'');
}

std::string debug_quoted_char(char32_t c) {
  std::string out;
  append_debug_quoted_char(out, c);
  return out;
}

}  // namespace wyt_common
