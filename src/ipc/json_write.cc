#include "src/ipc/json_write.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "src/ipc/fields.h"

namespace libtessarel::ipc {
namespace {

// Appends to a byte vector through a raw cursor. The vector is sized ahead of
// the cursor (geometric growth) and trimmed to what was written when the Out
// goes, so small appends cost a compare and a copy.
class Out {
 public:
  explicit Out(Bytes& v) : v_(v), len_(v.size()) {}
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;
  ~Out() { v_.resize(len_); }

  // Room for n more bytes at the returned cursor; commit() what was used.
  uint8_t* room(size_t n) {
    if (n > v_.size() - len_) grow(n);
    return v_.data() + len_;
  }
  void commit(const uint8_t* end) { len_ = static_cast<size_t>(end - v_.data()); }

  void put(char c) {
    *room(1) = static_cast<uint8_t>(c);
    ++len_;
  }
  void put(std::string_view s) {
    std::memcpy(room(s.size()), s.data(), s.size());
    len_ += s.size();
  }

 private:
  void grow(size_t n) {
    v_.resize(std::max({len_ + n, 2 * v_.size(), v_.capacity(), size_t{128}}));
  }
  Bytes& v_;
  size_t len_;
};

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

template <class I>
void put_integer(Out& out, I value) {
  auto* w = reinterpret_cast<char*>(out.room(24));
  out.commit(reinterpret_cast<const uint8_t*>(std::to_chars(w, w + 24, value).ptr));
}

void write_string(std::string_view text, Out& out);
void write_byte_list(ByteView bytes, Out& out);
void write_f32(float value, Out& out);

// Writes one value of the model in its JSON form. The overloads are members so
// that each can use every other, whatever the order of declaration.
struct ValueWriter {
  Out& out;

  void v(bool b) { out.put(b ? std::string_view("true") : std::string_view("false")); }
  void v(int32_t n) { put_integer(out, n); }
  void v(int64_t n) { put_integer(out, n); }
  void v(uint32_t n) { put_integer(out, n); }
  void v(uint64_t n) { put_integer(out, n); }
  void v(float x) { write_f32(x, out); }
  void v(const std::string& s) { write_string(s, out); }
  void v(const Bytes& b) { write_byte_list(b, out); }
  void v(const SharedBytes& b) { write_byte_list(b.view(), out); }
  void v(MouseButton b) { write_string(mouse_button_name(b), out); }

  // An enum whose variants carry nothing, written like any tagged enum.
  void v(PrivacyModeState s) {
    out.put("{\"t\":\"");
    out.put(privacy_mode_state_name(s));
    out.put("\"}");
  }

  void v(const Key& k) {
    switch (k.kind()) {
      case KeyKind::Layout: {
        out.put("{\"Layout\":");
        char utf8[4];
        write_string(std::string_view(utf8, encode_utf8(k.chr(), utf8)), out);
        out.put('}');
        return;
      }
      case KeyKind::Raw:
        out.put("{\"Raw\":");
        put_integer(out, k.code());
        out.put('}');
        return;
      default:
        out.put('"');
        out.put(k.name());
        out.put('"');
    }
  }

  void v(const ByteResult& r) {
    if (const Bytes* ok = std::get_if<0>(&r)) {
      out.put("{\"Ok\":");
      v(*ok);
    } else {
      out.put("{\"Err\":");
      v(std::get<1>(r));
    }
    out.put('}');
  }

  template <class T>
  void v(const std::optional<T>& o) {
    if (o) {
      v(*o);
    } else {
      out.put("null");
    }
  }
  template <class T>
  void v(const BoxedOptional<T>& o) {
    if (o) {
      v(*o);
    } else {
      out.put("null");
    }
  }
  template <class A, class B>
  void v(const std::pair<A, B>& p) {
    out.put('[');
    v(p.first);
    out.put(',');
    v(p.second);
    out.put(']');
  }
  template <class... T>
  void v(const std::tuple<T...>& t) {
    out.put('[');
    std::apply(
        [&](const auto&... e) {
          bool first = true;
          ((first ? void(first = false) : out.put(','), v(e)), ...);
        },
        t);
    out.put(']');
  }
  template <class T>
  void v(const std::vector<T>& list) {
    out.put('[');
    for (size_t i = 0; i < list.size(); ++i) {
      if (i) out.put(',');
      v(list[i]);
    }
    out.put(']');
  }
  template <class T>
  void v(const std::map<std::string, T>& map) {
    out.put('{');
    bool first = true;
    for (const auto& [key, value] : map) {
      if (!first) out.put(',');
      first = false;
      write_string(key, out);
      out.put(':');
      v(value);
    }
    out.put('}');
  }

  // A tagged enum (Data, the nested enums, FS): "t" with the variant's name,
  // then "c" with its payload unless it carries nothing.
  template <class... Ts>
  void v(const std::variant<Ts...>& var) {
    std::visit(
        [&](const auto& alt) {
          using A = std::decay_t<decltype(alt)>;
          out.put("{\"t\":\"");
          out.put(A::kName);
          out.put('"');
          if constexpr (A::kPayload != PayloadKind::Unit) {
            out.put(",\"c\":");
            if constexpr (A::kPayload == PayloadKind::Fields) {
              object(alt);
            } else {
              v(alt.value);
            }
          }
          out.put('}');
        },
        var);
  }

  void v(const Socks5Server& s) { object(s); }
  void v(const Config2& c) { object(c); }
  // An empty id is left out of the text.
  void v(const Config& c) { object(c, "{", /*skip_empty_id=*/true); }
  // The cursor object names its own type once more, ahead of its fields.
  void v(const Cursor& c) { object(c, "{\"t\":\"Cursor\""); }

  // A record: its JSON members in order, after `open` (which already holds the
  // first member when it is longer than "{").
  template <class T>
  void object(const T& x, std::string_view open = "{", bool skip_empty_id = false) {
    out.put(open);
    bool first = open.size() == 1;
    for_each_json_field<T>([&](const auto& f) {
      if constexpr (std::is_same_v<T, Config>) {
        if (skip_empty_id && f.name == "id" && x.id.empty()) return;
      }
      if (!first) out.put(',');
      first = false;
      out.put('"');
      out.put(f.name);
      out.put("\":");
      v(x.*f.member);
    });
    out.put('}');
  }

  static size_t encode_utf8(char32_t c, char* b) {
    if (c < 0x80) {
      b[0] = static_cast<char>(c);
      return 1;
    }
    if (c < 0x800) {
      b[0] = static_cast<char>(0xC0 | (c >> 6));
      b[1] = static_cast<char>(0x80 | (c & 0x3F));
      return 2;
    }
    if (c < 0x10000) {
      b[0] = static_cast<char>(0xE0 | (c >> 12));
      b[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      b[2] = static_cast<char>(0x80 | (c & 0x3F));
      return 3;
    }
    b[0] = static_cast<char>(0xF0 | (c >> 18));
    b[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    b[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    b[3] = static_cast<char>(0x80 | (c & 0x3F));
    return 4;
  }
};

// Whether any of the eight bytes of `word` is below 0x20, a quotation mark or
// a backslash (the classic has-zero-byte and has-less-than tests).
constexpr bool needs_escape(uint64_t word) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  auto has_zero = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  const uint64_t below_space = (word - kOnes * 0x20) & ~word & kHigh;
  return (below_space | has_zero(word ^ (kOnes * '"')) | has_zero(word ^ (kOnes * '\\'))) != 0;
}

void write_string(std::string_view text, Out& out) {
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

void write_byte_list(ByteView bytes, Out& out) {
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

void write_f32(float value, Out& out) {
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

}  // namespace

Bytes json_write_data(const Data& value) {
  Bytes out;
  out.reserve(128);
  {
    Out o(out);
    ValueWriter{o}.v(value);
  }
  return out;
}

void json_write_fs(const FS& value, Bytes& out) {
  Out o(out);
  ValueWriter{o}.v(value);
}

void JsonObjectWriter::key(std::string_view key) {
  Out o(out_);
  if (!empty_) o.put(',');
  empty_ = false;
  write_string(key, o);
  o.put(':');
}

void json_write_i32_field(JsonObjectWriter& obj, std::string_view key, int32_t value) {
  obj.key(key);
  json_write_i64(value, obj.out());
}
void json_write_u32_field(JsonObjectWriter& obj, std::string_view key, uint32_t value) {
  obj.key(key);
  json_write_u64(value, obj.out());
}
void json_write_u64_field(JsonObjectWriter& obj, std::string_view key, uint64_t value) {
  obj.key(key);
  json_write_u64(value, obj.out());
}
void json_write_bool_field(JsonObjectWriter& obj, std::string_view key, bool value) {
  obj.key(key);
  Out o(obj.out());
  ValueWriter{o}.v(value);
}
void json_write_fs_payload(JsonObjectWriter& obj, const FS& value) {
  obj.key("c");
  json_write_fs(value, obj.out());
}

void json_write_i64(int64_t value, Bytes& out) {
  Out o(out);
  put_integer(o, value);
}
void json_write_u64(uint64_t value, Bytes& out) {
  Out o(out);
  put_integer(o, value);
}
void json_write_string(std::string_view text, Bytes& out) {
  Out o(out);
  write_string(text, o);
}
void json_write_byte_list(ByteView bytes, Bytes& out) {
  Out o(out);
  write_byte_list(bytes, o);
}
void json_write_f32(float value, Bytes& out) {
  Out o(out);
  write_f32(value, o);
}

}  // namespace libtessarel::ipc
