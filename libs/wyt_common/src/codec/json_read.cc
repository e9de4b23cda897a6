#include "libs/wyt_common/src/codec/json_read.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <system_error>

#include "libs/wyt_common/src/base/debug_string.h"
#include "libs/wyt_common/src/base/utf8.h"

#if WYT_JSON_SSE2
#include <emmintrin.h>
#endif

namespace wyt_common::codec {

static_assert(std::numeric_limits<float>::is_iec559 && std::numeric_limits<double>::is_iec559);

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The character a one-letter escape stands for ("\n" a line feed), or -1 for
// any other letter (\u included).
int simple_escape(char e) {
  switch (e) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '/':
      return '/';
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return -1;
  }
}

// Decimal exponent of the first significant digit of a number's text (so
// 123 gives 2 and 0.05 gives -2), saturated; nullopt when every digit is zero.
std::optional<int64_t> leading_exponent(const char* b, const char* e) {
  const char* p = b;
  if (p != e && *p == '-') ++p;
  int64_t int_digits = 0;
  std::optional<int64_t> exp;
  while (p != e && is_digit(*p)) {
    if (!exp && *p != '0') exp = -1;  // fixed below
    if (exp) ++int_digits;
    ++p;
  }
  if (exp) exp = int_digits - 1;
  if (p != e && *p == '.') {
    ++p;
    int64_t k = 0;
    while (p != e && is_digit(*p)) {
      ++k;
      if (!exp && *p != '0') exp = -k;
      ++p;
    }
  }
  if (!exp) return std::nullopt;
  if (p != e && (*p == 'e' || *p == 'E')) {
    ++p;
    bool neg = false;
    if (p != e && (*p == '+' || *p == '-')) neg = *p++ == '-';
    int64_t x = 0;
    while (p != e && is_digit(*p)) {
      if (x < 1'000'000'000'000LL) x = x * 10 + (*p - '0');
      ++p;
    }
    *exp += neg ? -x : x;
  }
  return exp;
}

}  // namespace

std::string_view json_error_kind_text(JsonErrorKind kind) {
  switch (kind) {
    case JsonErrorKind::EndOfInput:
      return "EOF while parsing a value";
    case JsonErrorKind::InvalidType:
      return "invalid type";
    case JsonErrorKind::InvalidValue:
      return "invalid value";
    case JsonErrorKind::InvalidLength:
      return "invalid length";
    case JsonErrorKind::MissingField:
      return "missing field";
    case JsonErrorKind::DuplicateField:
      return "duplicate field";
    case JsonErrorKind::UnknownVariant:
      return "unknown variant";
    case JsonErrorKind::TrailingCharacters:
      return "trailing characters";
    case JsonErrorKind::TrailingComma:
      return "trailing comma";
    case JsonErrorKind::ExpectedColon:
      return "expected `:`";
    case JsonErrorKind::ExpectedListCommaOrEnd:
      return "expected `,` or `]`";
    case JsonErrorKind::ExpectedObjectCommaOrEnd:
      return "expected `,` or `}`";
    case JsonErrorKind::KeyMustBeAString:
      return "key must be a string";
    case JsonErrorKind::ExpectedValue:
      return "expected value";
    case JsonErrorKind::RecursionLimit:
      return "recursion limit exceeded";
    case JsonErrorKind::Syntax:
      return "syntax error";
  }
  return "error";
}

std::string describe_bool(bool b) { return b ? "boolean `true`" : "boolean `false`"; }
std::string describe_integer(uint64_t u) { return "integer `" + std::to_string(u) + "`"; }
std::string describe_integer(int64_t i) { return "integer `" + std::to_string(i) + "`"; }

std::string describe_float(double d) {
  // The shortest digits that give the value back, written out without an
  // exponent and always with a decimal point.
  std::string digits;
  if (std::isnan(d)) {
    digits = "NaN";
  } else if (std::isinf(d)) {
    digits = d < 0 ? "-inf" : "inf";
  } else {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, ec == std::errc() ? static_cast<size_t>(end - buf) : 0);
    const bool neg = !sci.empty() && sci[0] == '-';
    if (neg) sci.remove_prefix(1);
    const size_t e = sci.find('e');
    std::string mant;
    for (char c : sci.substr(0, e)) {
      if (c != '.') mant.push_back(c);
    }
    const int exp =
        e == std::string_view::npos ? 0 : std::atoi(std::string(sci.substr(e + 1)).c_str());
    // mant holds the digits d0 d1 ...; the point goes after d0, moved by exp.
    const long point = 1 + exp;
    if (mant == "0") {
      digits = "0.0";
    } else if (point <= 0) {
      digits = "0." + std::string(static_cast<size_t>(-point), '0') + mant;
    } else if (static_cast<size_t>(point) >= mant.size()) {
      digits = mant + std::string(static_cast<size_t>(point) - mant.size(), '0') + ".0";
    } else {
      digits = mant.substr(0, static_cast<size_t>(point)) + "." +
               mant.substr(static_cast<size_t>(point));
    }
    if (neg) digits = "-" + digits;
  }
  return "floating point `" + digits + "`";
}

std::string describe_string(std::string_view s) { return "string " + debug_quoted(s); }

std::string invalid_type_text(std::string_view unexpected, std::string_view expected) {
  return "invalid type: " + std::string(unexpected) + ", expected " + std::string(expected);
}

void JsonReader::fail(JsonErrorKind kind, std::string detail) const {
  throw JsonReadError{kind, false, offset(), std::move(detail)};
}

void JsonReader::fail_fatal(JsonErrorKind kind, std::string detail) const {
  throw JsonReadError{kind, true, offset(), std::move(detail)};
}

void JsonReader::expect(char c, JsonErrorKind kind) {
  int n = peek_ws();
  if (n < 0) fail_fatal(JsonErrorKind::EndOfInput);
  if (n != static_cast<unsigned char>(c)) fail(kind);
  ++p_;
}

void JsonReader::wrong_kind(std::string_view expected) {
  int c = peek_ws();
  std::string what;
  switch (c) {
    case -1:
      fail_fatal(JsonErrorKind::EndOfInput);
    case '"': {
      // Checked as a skipped string is, then decoded leniently only to be
      // described.
      const char* start = p_;
      skip_string();
      const char* after = p_;
      p_ = start;
      what = describe_string(read_string_raw(StringMode::Bytes));
      p_ = after;
      break;
    }
    case 't':
    case 'f':
      skip_literal();
      what = describe_bool(c == 't');
      break;
    case 'n':
      skip_literal();
      what = "null";
      break;
    case '[':
      what = "sequence";
      break;
    case '{':
      what = "map";
      break;
    default:
      if (c == '-' || is_digit(static_cast<char>(c))) {
        JsonNumber n = scan_number();
        if (n.cls == JsonNumber::NonNegative)
          what = describe_integer(n.u);
        else if (n.cls == JsonNumber::Negative)
          what = describe_integer(n.i);
        else
          what = describe_float(number_to_f64(n));
      } else {
        fail(JsonErrorKind::ExpectedValue, "expected value");
      }
  }
  fail(JsonErrorKind::InvalidType, invalid_type_text(what, expected));
}

void JsonReader::skip_literal() {
  int c = peek_ws();
  std::string_view lit = c == 't' ? "true" : c == 'f' ? "false" : "null";
  if (static_cast<size_t>(end_ - p_) >= lit.size() &&
      std::memcmp(p_, lit.data(), lit.size()) == 0) {
    p_ += lit.size();
    return;
  }
  for (char ch : lit) {
    if (p_ == end_) fail_fatal(JsonErrorKind::EndOfInput);
    if (*p_ != ch) fail_fatal(JsonErrorKind::Syntax, "expected ident");
    ++p_;
  }
}

void JsonReader::read_null() {
  int c = peek_ws();
  if (c != 'n') wrong_kind("unit");
  skip_literal();
}

bool JsonReader::read_bool() {
  int c = peek_ws();
  if (c != 't' && c != 'f') wrong_kind("a boolean");
  skip_literal();
  return c == 't';
}

JsonNumber JsonReader::scan_number() {
  JsonNumber n{};
  n.begin = p_;
  bool neg = false;
  if (p_ != end_ && *p_ == '-') {
    neg = true;
    ++p_;
  }
  if (p_ == end_) fail_fatal(JsonErrorKind::EndOfInput);
  if (!is_digit(*p_)) fail_fatal(JsonErrorKind::Syntax, "invalid number");
  bool is_float = false;
  uint64_t mag = 0;
  if (*p_ == '0') {
    ++p_;
    if (p_ != end_ && is_digit(*p_)) fail_fatal(JsonErrorKind::Syntax, "invalid number");
  } else {
    while (p_ != end_ && is_digit(*p_)) {
      uint64_t d = static_cast<uint64_t>(*p_ - '0');
      if (!is_float && mag > (std::numeric_limits<uint64_t>::max() - d) / 10) is_float = true;
      if (!is_float) mag = mag * 10 + d;
      ++p_;
    }
  }
  if (p_ != end_ && *p_ == '.') {
    ++p_;
    if (p_ == end_) fail_fatal(JsonErrorKind::EndOfInput);
    if (!is_digit(*p_)) fail_fatal(JsonErrorKind::Syntax, "invalid number");
    while (p_ != end_ && is_digit(*p_)) ++p_;
    is_float = true;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_) fail_fatal(JsonErrorKind::EndOfInput);
    if (!is_digit(*p_)) fail_fatal(JsonErrorKind::Syntax, "invalid number");
    while (p_ != end_ && is_digit(*p_)) ++p_;
    is_float = true;
  }
  n.end = p_;
  constexpr uint64_t kMinMag = uint64_t{1} << 63;
  if (is_float) {
    n.cls = JsonNumber::Float;
  } else if (!neg) {
    n.cls = JsonNumber::NonNegative;
    n.u = mag;
  } else if (mag >= 1 && mag <= kMinMag) {
    n.cls = JsonNumber::Negative;
    n.i = mag == kMinMag ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(mag);
  } else {
    n.cls = JsonNumber::Float;  // -0, or below -2^63
  }
  return n;
}

double JsonReader::number_to_f64(const JsonNumber& n) const {
  if (n.cls == JsonNumber::NonNegative) return static_cast<double>(n.u);
  if (n.cls == JsonNumber::Negative) return static_cast<double>(n.i);
  double v = 0;
  auto [ptr, ec] = std::from_chars(n.begin, n.end, v);
  if (ec == std::errc::result_out_of_range) {
    auto e = leading_exponent(n.begin, n.end);
    if (e && *e >= 0) fail(JsonErrorKind::InvalidValue, "number out of range");
    return *n.begin == '-' ? -0.0 : 0.0;
  }
  if (ec != std::errc() || ptr != n.end) fail(JsonErrorKind::Syntax, "invalid number");
  return v;
}

float JsonReader::number_to_f32(const JsonNumber& n) const {
  // The 64-bit range decides acceptance; the value comes straight from the
  // text so that no double rounding happens.
  (void)number_to_f64(n);
  float v = 0;
  auto [ptr, ec] = std::from_chars(n.begin, n.end, v);
  const bool neg = *n.begin == '-';
  if (ec == std::errc::result_out_of_range) {
    auto e = leading_exponent(n.begin, n.end);
    if (e && *e >= 0)
      return neg ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
    return neg ? -0.0f : 0.0f;
  }
  if (ec != std::errc() || ptr != n.end) fail(JsonErrorKind::Syntax, "invalid number");
  return v;
}

uint32_t JsonReader::read_hex4() {
  uint32_t v = 0;
  for (int k = 0; k < 4; ++k) {
    if (p_ == end_) fail_fatal(JsonErrorKind::EndOfInput, "EOF while parsing a string");
    int h = hex_value(*p_);
    if (h < 0) fail_fatal(JsonErrorKind::Syntax, "invalid escape");
    v = v * 16 + static_cast<uint32_t>(h);
    ++p_;
  }
  return v;
}

uint32_t JsonReader::read_unicode_escape(StringMode mode) {
  const uint32_t cp = read_hex4();
  if (cp >= 0xDC00 && cp <= 0xDFFF) {
    if (mode == StringMode::Text)
      fail_fatal(JsonErrorKind::Syntax, "lone leading surrogate in hex escape");
    return cp;
  }
  if (cp < 0xD800 || cp > 0xDBFF) return cp;
  if (end_ - p_ >= 2 && p_[0] == '\\' && p_[1] == 'u') {
    p_ += 2;
    const uint32_t lo = read_hex4();
    if (lo < 0xDC00 || lo > 0xDFFF)
      fail_fatal(JsonErrorKind::Syntax, "lone leading surrogate in hex escape");
    return 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
  }
  if (mode == StringMode::Text) fail_fatal(JsonErrorKind::Syntax, "unexpected end of hex escape");
  return cp;
}

std::string_view JsonReader::read_string_rest(StringMode mode, const char* start) {
  while (p_ != end_) {
    unsigned char c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      std::string_view out(start, static_cast<size_t>(p_ - start));
      ++p_;
      return out;
    }
    if (c == '\\') break;
    if (c < 0x20 && mode == StringMode::Text)
      fail_fatal(JsonErrorKind::Syntax, "control character while parsing a string");
    ++p_;
  }
  if (p_ == end_) fail_fatal(JsonErrorKind::EndOfInput, "EOF while parsing a string");
  // From the first escape on, the decoded text is built in the scratch string.
  scratch_.assign(start, static_cast<size_t>(p_ - start));
  while (true) {
    if (p_ == end_) fail_fatal(JsonErrorKind::EndOfInput, "EOF while parsing a string");
    unsigned char c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      return scratch_;
    }
    if (c < 0x20 && mode == StringMode::Text)
      fail_fatal(JsonErrorKind::Syntax, "control character while parsing a string");
    ++p_;
    if (c != '\\') {
      scratch_.push_back(static_cast<char>(c));
      continue;
    }
    if (p_ == end_) fail_fatal(JsonErrorKind::EndOfInput, "EOF while parsing a string");
    const char e = *p_++;
    if (e == 'u') {
      wyt_common::append_utf8(scratch_, read_unicode_escape(mode));
      continue;
    }
    const int simple = simple_escape(e);
    if (simple < 0) fail_fatal(JsonErrorKind::Syntax, "invalid escape");
    scratch_.push_back(static_cast<char>(simple));
  }
}

void JsonReader::skip_string() {
  ++p_;
  while (true) {
    if (p_ == end_) fail_fatal(JsonErrorKind::EndOfInput, "EOF while parsing a string");
    unsigned char c = static_cast<unsigned char>(*p_++);
    if (c == '"') return;
    if (c < 0x20) fail_fatal(JsonErrorKind::Syntax, "control character while parsing a string");
    if (c != '\\') continue;
    if (p_ == end_) fail_fatal(JsonErrorKind::EndOfInput, "EOF while parsing a string");
    char e = *p_++;
    if (e == 'u') {
      for (int k = 0; k < 4; ++k) {
        if (p_ == end_) fail_fatal(JsonErrorKind::EndOfInput, "EOF while parsing a string");
        if (hex_value(*p_++) < 0) fail_fatal(JsonErrorKind::Syntax, "invalid escape");
      }
    } else if (simple_escape(e) < 0) {
      fail_fatal(JsonErrorKind::Syntax, "invalid escape");
    }
  }
}

size_t JsonReader::scan_string(char* keep, size_t keep_cap) {
  ++p_;  // opening quote
  size_t len = 0;
  auto put = [&](uint8_t b) {
    if (len < keep_cap) keep[len] = static_cast<char>(b);
    ++len;
  };
  for (;;) {
    if (p_ == end_) fail_fatal(JsonErrorKind::EndOfInput, "EOF while parsing a string");
    const unsigned char c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      return len;
    }
    if (c < 0x20) fail_fatal(JsonErrorKind::Syntax, "control character while parsing a string");
    ++p_;
    if (c != '\\') {
      put(c);
      continue;
    }
    if (p_ == end_) fail_fatal(JsonErrorKind::EndOfInput, "EOF while parsing a string");
    const char e = *p_++;
    if (e == 'u') {
      char utf8[4];
      const size_t n = wyt_common::encode_utf8(read_unicode_escape(StringMode::Text), utf8);
      for (size_t k = 0; k < n; ++k) put(static_cast<uint8_t>(utf8[k]));
      continue;
    }
    const int simple = simple_escape(e);
    if (simple < 0) fail_fatal(JsonErrorKind::Syntax, "invalid escape");
    put(static_cast<uint8_t>(simple));
  }
}

// The walk of `JsonReader::skip_value`: one bit per open container
// (1 = object), so the depth is unlimited and the stack of the walk does not
// grow with it. The first 256 levels need no allocation.
class JsonSkip {
 public:
  JsonSkip(JsonReader& r, JsonSkipRules rules) : r_(r), rules_(rules) {}

  void run() {
    for (;;) {
      if (!value()) continue;
      if (!after_value()) return;
    }
  }

 private:
  // A value that starts here: true when it is complete (a scalar, or an empty
  // container), false when a container was opened and its first element or
  // member is next.
  bool value() {
    const int c = r_.peek_ws();
    switch (c) {
      case -1:
        r_.fail_fatal(JsonErrorKind::EndOfInput);
      case '"':
        string();
        return true;
      case 't':
      case 'f':
      case 'n':
        r_.skip_literal();
        return true;
      case '[':
      case '{':
        return !open(c == '{');
      default:
        number(c);
        return true;
    }
  }

  // Opens a container: false when it is empty (and closed again).
  bool open(bool obj) {
    r_.advance();
    push(obj);
    if (r_.peek_ws() == (obj ? '}' : ']')) {
      r_.advance();
      --depth_;
      return false;
    }
    if (obj) key_colon();
    return true;
  }

  void number(int c) {
    if (c != '-' && !(c >= '0' && c <= '9')) r_.fail_fatal(JsonErrorKind::ExpectedValue);
    const JsonNumber n = r_.scan_number();
    if (!rules_.finite_numbers || n.cls != JsonNumber::Float) return;
    try {
      (void)r_.number_to_f64(n);
    } catch (JsonReadError& e) {
      e.fatal = true;
      throw;
    }
  }

  // Separators and closers after a value, until the next value starts: false
  // when the outermost value is complete.
  bool after_value() {
    for (;;) {
      if (depth_ == 0) return false;
      const int d = r_.peek_ws();
      if (d < 0) r_.fail_fatal(JsonErrorKind::EndOfInput);
      const bool obj = top_is_obj();
      if (d == ',') {
        r_.advance();
        if (obj) key_colon();
        return true;
      }
      if (d != (obj ? '}' : ']'))
        r_.fail_fatal(obj ? JsonErrorKind::ExpectedObjectCommaOrEnd
                          : JsonErrorKind::ExpectedListCommaOrEnd);
      r_.advance();
      --depth_;
    }
  }

  void string() {
    if (rules_.strict_strings) {
      (void)r_.scan_string(nullptr, 0);
    } else {
      r_.skip_string();
    }
  }

  void key_colon() {
    if (r_.peek_ws() != '"') {
      if (r_.at_end()) r_.fail_fatal(JsonErrorKind::EndOfInput);
      r_.fail_fatal(JsonErrorKind::KeyMustBeAString);
    }
    string();
    const int c = r_.peek_ws();
    if (c < 0) r_.fail_fatal(JsonErrorKind::EndOfInput);
    if (c != ':') r_.fail_fatal(JsonErrorKind::ExpectedColon);
    r_.advance();
  }

  uint64_t& word(size_t w) { return w < 4 ? near_[w] : far_[w - 4]; }

  void push(bool obj) {
    if (rules_.within_budget && static_cast<size_t>(r_.budget()) <= depth_ + 1)
      r_.fail_fatal(JsonErrorKind::RecursionLimit, "recursion limit exceeded");
    if (depth_ / 64 >= 4 + far_.size()) far_.push_back(0);
    const uint64_t bit = uint64_t{1} << (depth_ % 64);
    if (obj)
      word(depth_ / 64) |= bit;
    else
      word(depth_ / 64) &= ~bit;
    ++depth_;
  }

  bool top_is_obj() { return (word((depth_ - 1) / 64) >> ((depth_ - 1) % 64)) & 1; }

  JsonReader& r_;
  const JsonSkipRules rules_;
  uint64_t near_[4] = {};
  std::vector<uint64_t> far_;
  size_t depth_ = 0;
};

void JsonReader::skip_value(JsonSkipRules rules) { JsonSkip(*this, rules).run(); }

// ---- value readers ----

namespace {
template <class T>
T int_from(JsonReader& r, std::string_view name) {
  int c = r.peek_ws();
  if (c != '-' && !(c >= '0' && c <= '9')) r.wrong_kind(name);
  JsonNumber n = r.scan_number();
  if (n.cls == JsonNumber::Float)
    r.fail(JsonErrorKind::InvalidType, invalid_type_text(describe_float(r.number_to_f64(n)), name));
  if (n.cls == JsonNumber::NonNegative) {
    if (n.u > static_cast<uint64_t>(std::numeric_limits<T>::max()))
      r.fail(JsonErrorKind::InvalidValue,
             "invalid value: integer `" + std::to_string(n.u) + "`, expected " + std::string(name));
    return static_cast<T>(n.u);
  }
  if constexpr (std::is_signed_v<T>) {
    if (n.i >= static_cast<int64_t>(std::numeric_limits<T>::min())) return static_cast<T>(n.i);
  }
  r.fail(JsonErrorKind::InvalidValue,
         "invalid value: integer `" + std::to_string(n.i) + "`, expected " + std::string(name));
}
}  // namespace

int32_t JsonReader::read_i32() { return int_from<int32_t>(*this, "i32"); }
uint32_t JsonReader::read_u32() { return int_from<uint32_t>(*this, "u32"); }
int64_t JsonReader::read_i64() { return int_from<int64_t>(*this, "i64"); }
uint64_t JsonReader::read_u64() { return int_from<uint64_t>(*this, "u64"); }
uint16_t JsonReader::read_u16() { return int_from<uint16_t>(*this, "u16"); }
uint8_t JsonReader::read_byte() { return int_from<uint8_t>(*this, "u8"); }

float JsonReader::read_f32() {
  int c = peek_ws();
  if (c != '-' && !(c >= '0' && c <= '9')) wrong_kind("f32");
  JsonNumber n = scan_number();
  return number_to_f32(n);
}

bool JsonReader::read_boolean() { return read_bool(); }

std::string JsonReader::read_string() {
  if (peek_ws() != '"') wrong_kind("a string");
  return std::string(read_string_raw(StringMode::Text));
}

char32_t JsonReader::read_char() {
  if (peek_ws() != '"') wrong_kind("a character");
  std::string_view s = read_string_raw(StringMode::Text);
  // Exactly one well-formed UTF-8 sequence.
  char32_t cp = 0;
  if (s.empty() || wyt_common::decode_utf8(s, 0, cp) != s.size())
    fail(JsonErrorKind::InvalidValue, "invalid value: string, expected a character");
  return cp;
}

namespace {

constexpr uint64_t kLanes = 0x0101010101010101ULL;
constexpr uint64_t kHighBits = 0x8080808080808080ULL;

// One bit per byte of `w` that equals `c` (bit k for byte k).
inline uint32_t byte_mask(uint64_t w, char c) {
  const uint64_t x = w ^ (kLanes * static_cast<uint8_t>(c));
  // Exact per lane: the high bit ends up set only where x is zero.
  const uint64_t zero = ~(((x & ~kHighBits) + ~kHighBits) | x) & kHighBits;
  return static_cast<uint32_t>(((zero >> 7) * 0x0102040810204080ULL) >> 56);
}

// One bit per byte of `w` that is a decimal digit (bit k for byte k).
inline uint32_t digit_mask(uint64_t w) {
  const uint64_t low7 = w & ~kHighBits;
  // Per lane, without carries between lanes: at least '0', above '9'.
  const uint64_t ge0 = low7 + kLanes * (0x80 - '0');
  const uint64_t gt9 = low7 + kLanes * (0x80 - '9' - 1);
  const uint64_t digit = ge0 & ~gt9 & ~w & kHighBits;
  return static_cast<uint32_t>(((digit >> 7) * 0x0102040810204080ULL) >> 56);
}

// The commas and the digits of the 64 bytes from `base` that lie before
// `base + limit`, one bit per byte (bit k for byte k); bytes at or beyond it
// may be flagged too, and are masked off by the caller. Nothing at or beyond
// `end` is read.
struct BlockMasks {
  uint64_t commas = 0, digits = 0;
};

inline BlockMasks portable_masks(const char* base, size_t limit, const char* end) {
  BlockMasks m;
  for (size_t k = 0; k < 64 && k < limit; k += 8) {
    uint64_t w = 0;
    if (end - (base + k) >= 8)
      std::memcpy(&w, base + k, 8);
    else
      std::memcpy(&w, base + k, static_cast<size_t>(end - (base + k)));
    m.commas |= static_cast<uint64_t>(byte_mask(w, ',')) << k;
    m.digits |= static_cast<uint64_t>(digit_mask(w)) << k;
  }
  return m;
}

// The elements of the writer's compact byte list, "[d,d,...,d]" with plain
// decimals 0 to 255, from `q` (just after "[") up to `close` (the first "]"
// after it), written to `out`; the count written, or nothing when the text is
// anything else (which the general reader then judges). The grammar is
// checked on masks of 64 bytes at a time (only digits and commas, no empty
// element, no more than three digits in a row); what is left per element (its
// value, a leading zero) is computed without a branch, as the digit counts of
// a list are random.
std::optional<size_t> portable_byte_list(const char* q, const char* close, const char* end,
                                         uint8_t* out) {
  if (q == close) return 0;
  uint8_t* o = out;
  const char* elem = q;
  // The masks of the block before, for the neighbours of the first bytes; the
  // "[" before the first block is a separator.
  uint64_t prev_seps = uint64_t{1} << 63, prev_digits = 0;
  uint32_t bad = 0;
  for (const char* base = q;; base += 64) {
    const size_t limit = static_cast<size_t>(close - base);
    BlockMasks m = portable_masks(base, limit, end);
    const uint64_t before_close = limit < 64 ? (uint64_t{1} << limit) - 1 : ~uint64_t{0};
    const uint64_t commas = m.commas & before_close;
    const uint64_t digits = m.digits & before_close;
    const uint64_t seps = commas | (limit < 64 ? uint64_t{1} << limit : 0);
    const uint64_t sep_before = seps << 1 | prev_seps >> 63;
    const uint64_t digit_before = digits << 1 | prev_digits >> 63;
    const uint64_t digit_2_before = digits << 2 | prev_digits >> 62;
    const uint64_t digit_3_before = digits << 3 | prev_digits >> 61;
    if ((commas | digits) != before_close || (seps & sep_before) != 0 ||
        (digits & digit_before & digit_2_before & digit_3_before) != 0)
      return std::nullopt;
    prev_seps = seps;
    prev_digits = digits;
    for (uint64_t rest = seps; rest != 0; rest &= rest - 1) {
      const char* sep = base + std::countr_zero(rest);
      // 1 to 3 digits, as the masks showed.
      const size_t len = static_cast<size_t>(sep - elem);
      uint32_t u = 0;
      if (end - elem >= 4) [[likely]]
        std::memcpy(&u, elem, 4);
      else
        std::memcpy(&u, elem, len);
      // The digits' values, the last one moved to the third lane.
      const uint32_t d = (u - 0x30303030u) << (8 * (3 - len));
      const uint32_t v = (d & 0xFF) * 100 + ((d >> 8) & 0xFF) * 10 + ((d >> 16) & 0xFF);
      bad |= (v >> 8) | ((len > 1) & ((u & 0xFF) == '0'));
      *o++ = static_cast<uint8_t>(v);
      if (sep == close) {
        if (bad) return std::nullopt;
        return static_cast<size_t>(o - out);
      }
      elem = sep + 1;
    }
  }
}

#if WYT_JSON_SSE2
// Lane i of the result is lane i - N of `x`, the first lanes those of `prev`
// (the 16 bytes before).
template <int N>
inline __m128i lanes_before(__m128i x, __m128i prev) {
  return _mm_or_si128(_mm_slli_si128(x, N), _mm_srli_si128(prev, 16 - N));
}

// The same list with SSE2, which also computes every element's value at its
// separator, 16 bytes at a time: the value ending before byte i is
// d[i-1] + 10 d[i-2] + 100 d[i-3], where d is a digit's value (0 for a comma)
// and the third digit counts only when the second is one. What is left per
// element is to copy its value out.
std::optional<size_t> sse2_byte_list(const char* q, const char* close, const char* end,
                                     uint8_t* out) {
  if (q == close) return 0;
  uint8_t* o = out;
  const __m128i comma = _mm_set1_epi8(',');
  const __m128i zero_char = _mm_set1_epi8('0');
  const __m128i nine = _mm_set1_epi8(9);
  const __m128i zero = _mm_setzero_si128();
  const __m128i ten = _mm_set1_epi16(10), hundred = _mm_set1_epi16(100);
  const __m128i max_byte = _mm_set1_epi16(255);
  // The digit values and digit flags of the 16 bytes before, for the first
  // bytes' neighbours; the "[" before the first block is neither.
  __m128i prev_values = zero, prev_is_digit = zero;
  uint64_t prev_seps = uint64_t{1} << 63, prev_digits = 0, prev_zeros = 0;
  for (const char* base = q;; base += 64) {
    const size_t limit = static_cast<size_t>(close - base);
    alignas(16) uint8_t values[64];
    uint64_t commas = 0, digits = 0, zeros = 0, over = 0;
    // Up to the 16 bytes that hold the "]", whose value is the last element's.
    for (size_t k = 0; k < 64 && k <= limit; k += 16) {
      __m128i v;
      if (end - (base + k) >= 16) {
        v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + k));
      } else {
        alignas(16) char tail[16] = {};
        std::memcpy(tail, base + k, static_cast<size_t>(end - (base + k)));
        v = _mm_load_si128(reinterpret_cast<const __m128i*>(tail));
      }
      // A digit's distance from '0' is at most 9, unsigned.
      const __m128i d = _mm_sub_epi8(v, zero_char);
      const __m128i is_digit = _mm_cmpeq_epi8(_mm_min_epu8(d, nine), d);
      const __m128i value = _mm_and_si128(d, is_digit);
      const __m128i d1 = lanes_before<1>(value, prev_values);
      const __m128i d2 = lanes_before<2>(value, prev_values);
      const __m128i d3 = _mm_and_si128(lanes_before<3>(value, prev_values),
                                       lanes_before<2>(is_digit, prev_is_digit));
      prev_values = value;
      prev_is_digit = is_digit;
      const auto sum = [&](auto widen) {
        return _mm_add_epi16(_mm_add_epi16(widen(d1), _mm_mullo_epi16(widen(d2), ten)),
                             _mm_mullo_epi16(widen(d3), hundred));
      };
      const __m128i lo = sum([&](__m128i x) { return _mm_unpacklo_epi8(x, zero); });
      const __m128i hi = sum([&](__m128i x) { return _mm_unpackhi_epi8(x, zero); });
      _mm_store_si128(reinterpret_cast<__m128i*>(values + k), _mm_packus_epi16(lo, hi));
      const auto bits = [](__m128i x) {
        return static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(x)));
      };
      over |= bits(_mm_packs_epi16(_mm_cmpgt_epi16(lo, max_byte), _mm_cmpgt_epi16(hi, max_byte)))
              << k;
      commas |= bits(_mm_cmpeq_epi8(v, comma)) << k;
      digits |= bits(is_digit) << k;
      zeros |= bits(_mm_cmpeq_epi8(v, zero_char)) << k;
    }
    const uint64_t before_close = limit < 64 ? (uint64_t{1} << limit) - 1 : ~uint64_t{0};
    commas &= before_close;
    digits &= before_close;
    zeros &= before_close;
    const uint64_t seps = commas | (limit < 64 ? uint64_t{1} << limit : 0);
    const uint64_t sep_before = seps << 1 | prev_seps >> 63;
    const uint64_t digit_1 = digits << 1 | prev_digits >> 63;
    const uint64_t digit_2 = digits << 2 | prev_digits >> 62;
    const uint64_t digit_3 = digits << 3 | prev_digits >> 61;
    const uint64_t zero_2 = zeros << 2 | prev_zeros >> 62;
    const uint64_t zero_3 = zeros << 3 | prev_zeros >> 61;
    // At a separator: an element of two digits or of three that starts with
    // "0".
    const uint64_t leading_zero = digit_1 & digit_2 & ((~digit_3 & zero_2) | (digit_3 & zero_3));
    if ((commas | digits) != before_close || (seps & sep_before) != 0 ||
        (digits & digit_1 & digit_2 & digit_3) != 0 || (seps & (over | leading_zero)) != 0)
      return std::nullopt;
    prev_seps = seps;
    prev_digits = digits;
    prev_zeros = zeros;
    for (uint64_t rest = seps; rest != 0; rest &= rest - 1) *o++ = values[std::countr_zero(rest)];
    if (limit < 64) return static_cast<size_t>(o - out);
  }
}
#endif

}  // namespace

namespace compact_bytes {
std::optional<size_t> read_portable(const char* q, const char* close, const char* end,
                                    uint8_t* out) {
  return portable_byte_list(q, close, end, out);
}
#if WYT_JSON_SSE2
std::optional<size_t> read_sse2(const char* q, const char* close, const char* end, uint8_t* out) {
  return sse2_byte_list(q, close, end, out);
}
#endif
}  // namespace compact_bytes

ByteVec JsonReader::read_byte_vec() {
  if (peek_ws() != '[') wrong_kind("a sequence");
  // No more elements than half the bytes up to the next "]" (elements are
  // numbers with separators): bounded by the frame, never by a count.
  const void* found = std::memchr(p_, ']', static_cast<size_t>(end_ - p_));
  const char* close = static_cast<const char*>(found);
  const size_t bound = close ? static_cast<size_t>(close - p_) / 2 : 0;
  if (close && budget_ > 1) {
    // The writer's form goes through a buffer kept by the reader, and the
    // result is allocated once at its size.
    if (byte_scratch_cap_ < bound) {
      byte_scratch_.reset(new uint8_t[bound]);
      byte_scratch_cap_ = bound;
    }
    if (auto n = compact_bytes::read(p_ + 1, close, end_, byte_scratch_.get())) {
      p_ = close + 1;
      return ByteVec(byte_scratch_.get(), byte_scratch_.get() + *n);
    }
  }
  ByteVec out;
  out.reserve(bound);
  read_seq([&] { out.push_back(read_byte()); });
  return out;
}

ByteVec JsonReader::read_byte_array() {
  int c = peek_ws();
  if (c == '"') {
    std::string_view s = read_string_raw(StringMode::Bytes);
    return ByteVec(s.begin(), s.end());
  }
  if (c != '[') wrong_kind("byte array");
  return read_byte_vec();
}

namespace {
// The entry of `key` in `map`, made (with an empty value) when there is none;
// the key is built once, in its node. Texts from the writer come in map
// order: the end is the right hint. Any rejection after this drops the whole
// map, so the entry made for a value that is then refused is never seen.
template <class M>
typename M::mapped_type& entry(M& map, std::string_view key) {
  return map
      .emplace_hint(map.end(), std::piecewise_construct, std::forward_as_tuple(key),
                    std::forward_as_tuple())
      ->second;
}
}  // namespace

StringMap JsonReader::read_string_map() {
  StringMap out;
  read_object([&](std::string_view k) {
    std::string& value = entry(out, k);
    expect_colon();
    // A later entry of the same key replaces the value.
    if (peek_ws() != '"') wrong_kind("a string");
    value.assign(read_string_raw(StringMode::Text));
  });
  return out;
}

BoolMap JsonReader::read_bool_map() {
  BoolMap out;
  read_object([&](std::string_view k) {
    bool& value = entry(out, k);
    expect_colon();
    value = read_bool();
  });
  return out;
}

bool JsonReader::next_element_slow(bool& first) {
  int c = peek_ws();
  if (c < 0) fail_fatal(JsonErrorKind::EndOfInput, "EOF while parsing a list");
  if (c == ']') return false;
  if (first) {
    first = false;
    return true;
  }
  if (c != ',') fail(JsonErrorKind::ExpectedListCommaOrEnd);
  ++p_;
  c = peek_ws();
  if (c < 0) fail_fatal(JsonErrorKind::EndOfInput, "EOF while parsing a list");
  if (c == ']') fail(JsonErrorKind::TrailingComma);
  return true;
}

void JsonReader::end_seq() {
  int c = peek_ws();
  if (c < 0) fail_fatal(JsonErrorKind::EndOfInput, "EOF while parsing a list");
  if (c == ']') {
    ++p_;
    return;
  }
  if (c == ',') {
    ++p_;
    bool trailing = peek_ws() == ']';
    fail(trailing ? JsonErrorKind::TrailingComma : JsonErrorKind::TrailingCharacters);
  }
  fail(JsonErrorKind::TrailingCharacters);
}

void JsonReader::end_map() {
  int c = peek_ws();
  if (c < 0) fail_fatal(JsonErrorKind::EndOfInput, "EOF while parsing an object");
  if (c == '}') {
    ++p_;
    return;
  }
  fail(c == ',' ? JsonErrorKind::TrailingComma : JsonErrorKind::TrailingCharacters);
}

bool JsonReader::next_member(bool& first) {
  int c = peek_ws();
  if (c < 0) fail_fatal(JsonErrorKind::EndOfInput, "EOF while parsing an object");
  if (c == '}') return false;
  if (first) {
    first = false;
  } else {
    if (c != ',') fail(JsonErrorKind::ExpectedObjectCommaOrEnd);
    ++p_;
    c = peek_ws();
    if (c < 0) fail_fatal(JsonErrorKind::EndOfInput, "EOF while parsing an object");
    if (c == '}') fail(JsonErrorKind::TrailingComma);
  }
  if (c != '"') fail(JsonErrorKind::KeyMustBeAString);
  return true;
}

std::optional<std::string_view> JsonReader::next_map_key_slow(bool& first) {
  int c = peek_ws();
  if (c < 0) fail_fatal(JsonErrorKind::EndOfInput, "EOF while parsing an object");
  if (c == '}') return std::nullopt;
  if (first) {
    first = false;
  } else {
    if (c != ',') fail(JsonErrorKind::ExpectedObjectCommaOrEnd);
    ++p_;
    c = peek_ws();
    if (c < 0) fail_fatal(JsonErrorKind::EndOfInput, "EOF while parsing an object");
    if (c == '}') fail(JsonErrorKind::TrailingComma);
  }
  if (c != '"') fail(JsonErrorKind::KeyMustBeAString);
  return read_string_raw(StringMode::Text);
}

void JsonReader::closing_after_error(char close) {
  try {
    if (close == ']')
      end_seq();
    else
      end_map();
  } catch (JsonReadError&) {
  }
}

namespace {

std::string refusal_text(const JsonReadError& e, std::string_view text, bool positioned) {
  std::string msg = e.detail.empty() ? std::string(json_error_kind_text(e.kind)) : e.detail;
  // A buffered value has no place in the text that the reader could name.
  if (!positioned || !e.positioned) return msg;
  size_t line = 1, col = 1;
  for (size_t i = 0; i < e.offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  return msg + " at line " + std::to_string(line) + " column " + std::to_string(col);
}

}  // namespace

Result<void> run_json_reading(std::string_view text, const JsonReadEntry& entry,
                              JsonReadBody body) {
  const auto exhausted = [&] {
    return Err(ErrorCode::kResourceExhausted,
               "memory exhausted while reading " + std::string(entry.what));
  };
  try {
    JsonReader r(text);
    body(r);
    return Ok();
  } catch (const JsonReadError& e) {
    return Err(ErrorCode::kDataLoss, refusal_text(e, text, entry.positioned));
  } catch (const std::bad_alloc&) {
    return exhausted();
  } catch (const std::length_error&) {
    return exhausted();
  }
}

}  // namespace wyt_common::codec
