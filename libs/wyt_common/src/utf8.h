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

}  // namespace wyt_common
