// UTF-8 checks and lossy decoding.
#pragma once

#include <string>
#include <string_view>

namespace wyt_common {

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view s);

// `s` with every maximal ill-formed subsequence replaced by U+FFFD, in the
// standard "substitution of maximal subparts" manner.
std::string from_utf8_lossy(std::string_view s);

// Appends the UTF-8 form of code point `cp` (at most U+10FFFF); a lone
// surrogate gets its generalized three-byte form.
void append_utf8(std::string& out, char32_t cp);

// `s` (UTF-8) with its control characters written out, so that text from
// outside cannot break a log record into lines or drive a terminal: a backslash
// as two backslashes; line feed, carriage return and tab as backslash-n, -r and
// -t; the other C0 controls and DEL as backslash-x and two hex digits; C1
// controls and the line and paragraph separators as backslash-u{hex}. Other
// text is unchanged.
std::string escape_control_chars(std::string_view s);

}  // namespace wyt_common
