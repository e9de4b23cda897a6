// Strict pull reader over one JSON text (an IPC frame, a stored list, a
// report), and the value readers that the typed readers are built from.
//
// One `JsonReader` per text: it holds the position, the nesting budget (128
// units; every entered array or object takes one, so 127 can be open at once)
// and a scratch buffer for strings with escapes. Readers throw `JsonReadError`
// on rejection; a reading is run through `read_json`, the one place that turns
// a rejection or exhausted memory into a result, so no exception leaves the
// reading of one text (nor this library).
//
// Position after a rejection: a rejection marked non-fatal leaves the reader
// where the tolerant record readers (configuration records, proxy record) may
// go on from: a wrong-kind "[" or "{" and a character that cannot start a value
// are not consumed; a well-formed wrong-kind scalar is consumed whole; an array
// or object reader stops at its first bad element and still runs its closing
// check. Fatal rejections (malformed tokens, end of text, malformed skipped
// values) are never discarded by anyone.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "libs/wyt_common/src/base/bytes.h"
#include "libs/wyt_common/src/base/result.h"

#if defined(__SSE2__)
#define WYT_JSON_SSE2 1
#include <emmintrin.h>
#else
#define WYT_JSON_SSE2 0
#endif

namespace wyt_common::codec {

class JsonSkip;

enum class JsonErrorKind : uint8_t {
  EndOfInput,
  InvalidType,
  InvalidValue,
  InvalidLength,
  MissingField,
  DuplicateField,
  UnknownVariant,
  TrailingCharacters,
  TrailingComma,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  KeyMustBeAString,
  ExpectedValue,
  RecursionLimit,
  Syntax,  // malformed literal, number, string or escape
};

// A rejection. `offset` is the byte position in the frame where it was found,
// when `positioned`: a rejection of a buffered value has no position in the
// text. `detail` is a short description (it may quote a text of the frame, so
// it is never logged).
struct JsonReadError {
  JsonErrorKind kind;
  bool fatal;
  size_t offset;
  std::string detail;
  bool positioned = true;
};

// Text of an error kind, e.g. "trailing characters".
std::string_view json_error_kind_text(JsonErrorKind kind);

// The descriptions of a value found where another kind was expected, as the
// error templates show it: "boolean `true`", "integer `5`", "floating point
// `1.5`", "string \"text\"", "null", "sequence", "map".
std::string describe_bool(bool b);
std::string describe_integer(uint64_t u);
std::string describe_integer(int64_t i);
std::string describe_float(double d);
std::string describe_string(std::string_view s);
// "invalid type: {unexpected}, expected {expected}"
std::string invalid_type_text(std::string_view unexpected, std::string_view expected);

// How a string is decoded.
enum class StringMode : uint8_t {
  Text,   // strict: no raw controls, surrogates only in pairs
  Bytes,  // shared byte buffers: raw controls kept, lone surrogates as 3 bytes
};

// Class of a scanned number.
struct JsonNumber {
  enum Class : uint8_t { NonNegative, Negative, Float } cls;
  uint64_t u = 0;  // NonNegative
  int64_t i = 0;   // Negative
  const char* begin = nullptr;
  const char* end = nullptr;
};

using ByteVec = wyt_common::Bytes;
using StringMap = std::map<std::string, std::string>;
using BoolMap = std::map<std::string, bool>;

// How much of a skipped value is checked beyond its grammar.
struct JsonSkipRules {
  // Strings by the strict text rules (surrogate escapes only in pairs);
  // otherwise any \u escape of four hex digits passes.
  bool strict_strings = false;
  // Floats within the 64-bit range, as number_to_f64 takes them.
  bool finite_numbers = false;
  // One unit of the nesting budget per open array or object.
  bool within_budget = false;
};

// A byte list in the writer's compact form, "[d,d,...,d]" with plain decimals
// 0 to 255: its elements from `q` (just after "[") up to `close` (the first
// "]" after it) are written to `out` (room for (close - q + 1) / 2 bytes), and
// their count given; nothing when the text between is anything else, which the
// general reader then judges. Nothing at or beyond `end` is read. Where SSE2 is
// present (every x86-64) it finds the separators 16 bytes at a time; the
// portable way, eight at a time, serves every other target. Both are kept
// callable so that they can be held to each other.
namespace compact_bytes {
std::optional<size_t> read_portable(const char* q, const char* close, const char* end,
                                    uint8_t* out);
#if WYT_JSON_SSE2
std::optional<size_t> read_sse2(const char* q, const char* close, const char* end, uint8_t* out);
#endif
inline std::optional<size_t> read(const char* q, const char* close, const char* end, uint8_t* out) {
#if WYT_JSON_SSE2
  return read_sse2(q, close, end, out);
#else
  return read_portable(q, close, end, out);
#endif
}
}  // namespace compact_bytes

class JsonReader {
 public:
  explicit JsonReader(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}
  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  // ---- low level ----
  void skip_ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  // Next character after whitespace, or -1 at the end of the text.
  int peek_ws() {
    skip_ws();
    return p_ == end_ ? -1 : static_cast<unsigned char>(*p_);
  }
  bool at_end() const { return p_ == end_; }
  size_t offset() const { return static_cast<size_t>(p_ - begin_); }
  size_t remaining() const { return static_cast<size_t>(end_ - p_); }
  const char* pos() const { return p_; }
  // True when `s` lies in the frame's text (not in the scratch buffer).
  bool in_frame(std::string_view s) const {
    return s.data() >= begin_ && s.data() + s.size() <= end_;
  }
  void advance() { ++p_; }
  int budget() const { return budget_; }

  // Fields of the tolerant records (configuration records, proxy record) that
  // took their default because their value could not be read.
  size_t defaulted_fields = 0;

  [[noreturn]] void fail(JsonErrorKind kind, std::string detail = {}) const;
  [[noreturn]] void fail_fatal(JsonErrorKind kind, std::string detail = {}) const;

  // Takes one unit of the nesting budget for the container about to be entered;
  // rejects (nothing consumed) when only one unit is left.
  class Level {
   public:
    explicit Level(JsonReader& r) : r_(r) {
      if (r_.budget_ <= 1) r_.fail(JsonErrorKind::RecursionLimit, "recursion limit exceeded");
      --r_.budget_;
    }
    ~Level() { ++r_.budget_; }
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;

   private:
    JsonReader& r_;
  };

  // Consumes `c` after whitespace or rejects (nothing consumed).
  void expect(char c, JsonErrorKind kind);
  // ":" after whitespace.
  void expect_colon() {
    if (p_ != end_ && *p_ == ':') {
      ++p_;
      return;
    }
    expect(':', JsonErrorKind::ExpectedColon);
  }

  // Rejects the value at the current position (after whitespace) as the wrong
  // kind, consuming it first when it is a scalar.
  [[noreturn]] void wrong_kind(std::string_view expected);

  // Reads the literal null/true/false at the current position (after
  // whitespace); letters are compared one by one, nothing after them examined.
  void read_null();
  bool read_bool();

  // Scans a number at the current position (after whitespace; the caller has
  // seen "-" or a digit).
  JsonNumber scan_number();
  // The value of a scanned number as a 64-bit float; a magnitude beyond its
  // range rejects (non-fatal: the number is consumed).
  double number_to_f64(const JsonNumber& n) const;
  // The nearest 32-bit float to the number's decimal text.
  float number_to_f32(const JsonNumber& n) const;

  // Reads a string at the current position (the caller has seen '"'). The view
  // is into the frame or into the scratch buffer (valid until the next string).
  // With SSE2 (every x86-64) the common string is scanned 16 bytes at a time;
  // `kWide = false` gives the portable scan that other targets use.
  template <bool kWide = WYT_JSON_SSE2>
  std::string_view read_string_raw(StringMode mode) {
    ++p_;  // opening quote
    const char* start = p_;
#if WYT_JSON_SSE2
    while (kWide && end_ - p_ >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
      const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                                     _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                                        _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v));
      const unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(stop));
      if (bits != 0) {
        p_ += std::countr_zero(bits);
        if (*p_ == '"') return std::string_view(start, static_cast<size_t>(p_++ - start));
        return read_string_rest(mode, start);
      }
      p_ += 16;
    }
#endif
    // Eight bytes at a time up to the first quote, backslash or control
    // character; the common string (no escape) ends here.
    while (end_ - p_ >= 8) {
      uint64_t w;
      std::memcpy(&w, p_, 8);
      constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
      uint64_t q = w ^ (kOnes * '"'), b = w ^ (kOnes * '\\');
      uint64_t hit = (((q - kOnes) & ~q) | ((b - kOnes) & ~b) | (w - kOnes * 0x20)) & ~w & kHigh;
      if (hit != 0) {
        // The lowest flagged byte is a real one (borrows only flag bytes
        // above it).
        p_ += std::countr_zero(hit) / 8;
        if (*p_ == '"') return std::string_view(start, static_cast<size_t>(p_++ - start));
        break;
      }
      p_ += 8;
    }
    return read_string_rest(mode, start);
  }
  // Decodes a string without keeping it (grammar only).
  void skip_string();
  // Checks a string at the current position (the caller has seen '"') by the
  // strict text rules and copies the first `keep_cap` decoded bytes to `keep`;
  // gives the decoded length. Allocates nothing.
  size_t scan_string(char* keep, size_t keep_cap);

  // Skips one well-formed value of any depth without recursion; unless the
  // rules say so, without using the budget. Rejections are fatal.
  void skip_value(JsonSkipRules rules = {});

  // ---- value readers ----
  int32_t read_i32();
  uint32_t read_u32();
  int64_t read_i64();
  uint64_t read_u64();
  uint16_t read_u16();
  uint8_t read_byte();
  float read_f32();
  bool read_boolean();
  std::string read_string();
  char32_t read_char();
  ByteVec read_byte_vec();
  ByteVec read_byte_array();  // string (Bytes mode) or array of bytes
  StringMap read_string_map();
  BoolMap read_bool_map();
  // null, or the value read by `f`.
  template <class F>
  auto read_optional(F&& f) -> std::optional<decltype(f())> {
    if (peek_ws() == 'n') {
      read_null();
      return std::nullopt;
    }
    return f();
  }

  // ---- arrays ----
  // Opens an array: "[" (else wrong kind) under one unit of budget; `first`
  // starts true.
  // Next-element rule: true when an element follows (position at its start),
  // false at "]" (left for the closing check).
  bool next_element(bool& first) {
    // Compact text (the writer's) takes the short way; anything else, and
    // every rejection, the general one.
    if (end_ - p_ >= 2) {
      char c = *p_;
      if (c == ']') return false;
      if (first) {
        if (c != ',' && !is_ws(c)) {
          first = false;
          return true;
        }
      } else if (c == ',' && p_[1] != ']' && !is_ws(p_[1])) {
        ++p_;
        return true;
      }
    }
    return next_element_slow(first);
  }
  // Closing check of an array.
  void end_seq();
  // Closing check of an object.
  void end_map();
  // Next member key of an object (nullopt at "}", left for the closing check);
  // the view is valid until the next string read.
  std::optional<std::string_view> next_map_key(bool& first) {
    if (end_ - p_ >= 2) {
      if (*p_ == '}') return std::nullopt;
      if (first && *p_ == '"') {
        first = false;
        return read_string_raw(StringMode::Text);
      }
      if (!first && *p_ == ',' && p_[1] == '"') {
        ++p_;
        return read_string_raw(StringMode::Text);
      }
    }
    return next_map_key_slow(first);
  }

  // Next member of an object without reading its key: true with the position
  // at the key's opening quote, false at "}" (left for the closing check).
  bool next_member(bool& first);

  // Reads an array: `elem()` is called at the start of each element. On an
  // element's rejection the closing check still runs; the element's rejection
  // is reported.
  template <class F>
  void read_seq(F&& elem) {
    if (peek_ws() != '[') wrong_kind("a sequence");
    Level lv(*this);
    ++p_;
    bool first = true;
    try {
      while (next_element(first)) elem();
    } catch (JsonReadError& e) {
      if (!e.fatal) closing_after_error(']');
      throw;
    }
    end_seq();
  }
  // Reads an array of exactly `n` elements; `elem(k)` reads element k.
  template <class F>
  void read_tuple(size_t n, F&& elem) {
    if (peek_ws() != '[') wrong_kind("a tuple of size " + std::to_string(n));
    Level lv(*this);
    ++p_;
    bool first = true;
    try {
      for (size_t k = 0; k < n; ++k) {
        if (!next_element(first))
          fail(JsonErrorKind::InvalidLength, "invalid length " + std::to_string(k) +
                                                 ", expected a tuple of size " + std::to_string(n));
        elem(k);
      }
    } catch (JsonReadError& e) {
      if (!e.fatal) closing_after_error(']');
      throw;
    }
    end_seq();
  }
  // Reads an object: `member(key)` is called with the position before the
  // colon. On a rejection the closing check still runs.
  template <class F>
  void read_object(F&& member) {
    if (peek_ws() != '{') wrong_kind("a map");
    Level lv(*this);
    ++p_;
    bool first = true;
    try {
      while (auto key = next_map_key(first)) member(*key);
    } catch (JsonReadError& e) {
      if (!e.fatal) closing_after_error('}');
      throw;
    }
    end_map();
  }

  // Runs the closing check of an array (']') or object ('}') after a rejected
  // element, discarding its own rejection.
  void closing_after_error(char close);

 private:
  friend class Level;
  friend class JsonSkip;
  std::string_view read_string_rest(StringMode mode, const char* start);
  // The escapes of a string, after their backslash: four hex digits, and the
  // code point of a \u escape whose "\u" has been read (a surrogate pair
  // joined; a lone surrogate refused in Text mode, given as it is in Bytes).
  uint32_t read_hex4();
  uint32_t read_unicode_escape(StringMode mode);
  bool next_element_slow(bool& first);
  std::optional<std::string_view> next_map_key_slow(bool& first);
  static bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  void skip_literal();

  const char* begin_;
  const char* p_;
  const char* end_;
  int budget_ = 128;
  std::string scratch_;
  // Byte lists in the writer's form are decoded here first.
  std::unique_ptr<uint8_t[]> byte_scratch_;
  size_t byte_scratch_cap_ = 0;
};

// Runs `body` (a reading of one value by the tolerant rules): true when it
// read its value; false when it was refused by a rejection marked non-fatal,
// after which reading goes on from where the value reader stopped. A fatal
// rejection passes on to the entry of the reading.
template <class F>
bool read_tolerantly(F&& body) {
  try {
    body();
    return true;
  } catch (JsonReadError& e) {
    if (e.fatal) throw;
    return false;
  }
}

// ---- the entry of a reading ----

// How a refused reading is told in its error.
struct JsonReadEntry {
  // What was being read, in the error of exhausted memory: "memory exhausted
  // while reading {what}".
  std::string_view what;
  // A rejection with a place in the text ends in " at line L column C".
  bool positioned = false;
};

// A reading body held by reference: the entry below is compiled once, so its
// `try` is the codec's own and no caller's.
class JsonReadBody {
 public:
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, JsonReadBody>>>
  JsonReadBody(F& f)  // NOLINT: held for the length of the call only
      : obj_(&f), call_([](void* o, JsonReader& r) { (*static_cast<F*>(o))(r); }) {}
  void operator()(JsonReader& r) const { call_(obj_, r); }

 private:
  void* obj_;
  void (*call_)(void*, JsonReader&);
};

// Runs `body` over a reader of `text`. A rejection gives an error of code
// data-loss with the rejection's text (its detail, or its kind's text when it
// has none); exhausted memory (`std::bad_alloc`, or a length beyond what a
// string or vector can hold) gives resource-exhausted with "memory exhausted
// while reading {what}". No exception leaves.
Result<void> run_json_reading(std::string_view text, const JsonReadEntry& entry, JsonReadBody body);

// `run_json_reading` for a body that gives a value: the value, or the error.
template <class F>
auto read_json(std::string_view text, const JsonReadEntry& entry, F&& body)
    -> Result<std::invoke_result_t<F&, JsonReader&>> {
  std::optional<std::invoke_result_t<F&, JsonReader&>> out;
  auto run = [&](JsonReader& r) { out.emplace(body(r)); };
  Result<void> done = run_json_reading(text, entry, JsonReadBody(run));
  if (!done) return done.error();
  return std::move(*out);
}

}  // namespace wyt_common::codec
