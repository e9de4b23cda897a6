// UTF-8 checks and lossy decoding.
#pragma once

#include <cstddef>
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

// Writes the UTF-8 form of `cp` (as append_utf8 forms it) to `out`, which has
// room for four bytes, and gives its length.
size_t encode_utf8(char32_t cp, char* out);

// The well-formed UTF-8 sequence that starts at `s[i]`: its length, with its
// code point in `cp`; 0 when the bytes there are not one (overlong forms,
// surrogates and code points past U+10FFFF are not).
size_t decode_utf8(std::string_view s, size_t i, char32_t& cp);

// Whether `cp` has the Unicode White_Space property.
bool is_unicode_whitespace(char32_t cp);

// `s` without Unicode white space at either end; an ill-formed sequence is
// never white space, so trimming stops at it.
std::string_view trim_unicode_whitespace(std::string_view s);

// `s` (UTF-8) with its control characters written out, so that text from
// outside cannot break a log record into lines or drive a terminal: a backslash
// as two backslashes; line feed, carriage return and tab as backslash-n, -r and
// -t; the other C0 controls and DEL as backslash-x and two hex digits; C1
// controls and the line and paragraph separators as backslash-u{hex}. Other
// text is unchanged.
std::string escape_control_chars(std::string_view s);

}  // namespace wyt_common
