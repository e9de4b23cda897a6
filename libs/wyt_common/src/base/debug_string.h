// The quoted debug form of outside text, as log records and error descriptions
// show a string or a character: whatever the text holds, its form is one line
// of printable characters that cannot drive a terminal.
//
// Inside the quotes a backslash and the quotation mark in use are preceded by
// a backslash; NUL, tab, line feed and carriage return are written \0, \t, \n
// and \r; every other code point that does not print as itself (the other C0
// controls, DEL, the C1 controls, invisible spaces and format characters, the
// line and paragraph separators, private-use code points, noncharacters and
// surrogates) is written \u{hex} with lower-case digits and no padding; each
// byte of a string that is not part of well-formed UTF-8 is written \x and two
// lower-case hex digits. Everything else is copied unchanged.
#pragma once

#include <string>
#include <string_view>

namespace wyt_common {

// Appends `s` in double quotes, e.g. "a\"b\n" for a"b and a line feed.
void append_debug_quoted(std::string& out, std::string_view s);
std::string debug_quoted(std::string_view s);

// Appends `c` in single quotes, e.g. '\'' for the apostrophe; the double
// quotation mark stays as it is.
void append_debug_quoted_char(std::string& out, char32_t c);
std::string debug_quoted_char(char32_t c);

}  // namespace wyt_common
