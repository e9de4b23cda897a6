#include "src/ipc/json_write.h"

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

inline void put(Bytes& out, char c) { out.push_back(static_cast<uint8_t>(c)); }
inline void put(Bytes& out, std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  out.insert(out.end(), p, p + s.size());
}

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
void put_integer(Bytes& out, I value) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  put(out, std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

// Writes one value of the model in its JSON form. The overloads are members so
// that each can use every other, whatever the order of declaration.
struct ValueWriter {
  Bytes& out;

  void v(bool b) { put(out, b ? std::string_view("true") : std::string_view("false")); }
  void v(int32_t n) { put_integer(out, n); }
  void v(int64_t n) { put_integer(out, n); }
  void v(uint32_t n) { put_integer(out, n); }
  void v(uint64_t n) { put_integer(out, n); }
  void v(float x) { json_write_f32(x, out); }
  void v(const std::string& s) { json_write_string(s, out); }
  void v(const Bytes& b) { json_write_byte_list(b, out); }
  void v(const SharedBytes& b) { json_write_byte_list(b.view(), out); }
  void v(MouseButton b) { json_write_string(mouse_button_name(b), out); }

  // An enum whose variants carry nothing, written like any tagged enum.
  void v(PrivacyModeState s) {
    put(out, "{\"t\":\"");
    put(out, privacy_mode_state_name(s));
    put(out, "\"}");
  }

  void v(const Key& k) {
    switch (k.kind()) {
      case KeyKind::Layout: {
        put(out, "{\"Layout\":");
        char utf8[4];
        json_write_string(std::string_view(utf8, encode_utf8(k.chr(), utf8)), out);
        put(out, '}');
        return;
      }
      case KeyKind::Raw:
        put(out, "{\"Raw\":");
        put_integer(out, k.code());
        put(out, '}');
        return;
      default:
        put(out, '"');
        put(out, k.name());
        put(out, '"');
    }
  }

  void v(const ByteResult& r) {
    if (const Bytes* ok = std::get_if<0>(&r)) {
      put(out, "{\"Ok\":");
      v(*ok);
    } else {
      put(out, "{\"Err\":");
      v(std::get<1>(r));
    }
    put(out, '}');
  }

  template <class T>
  void v(const std::optional<T>& o) {
    if (o) {
      v(*o);
    } else {
      put(out, "null");
    }
  }
  template <class T>
  void v(const BoxedOptional<T>& o) {
    if (o) {
      v(*o);
    } else {
      put(out, "null");
    }
  }
  template <class A, class B>
  void v(const std::pair<A, B>& p) {
    put(out, '[');
    v(p.first);
    put(out, ',');
    v(p.second);
    put(out, ']');
  }
  template <class... T>
  void v(const std::tuple<T...>& t) {
    put(out, '[');
    std::apply(
        [&](const auto&... e) {
          bool first = true;
          ((first ? void(first = false) : put(out, ','), v(e)), ...);
        },
        t);
    put(out, ']');
  }
  template <class T>
  void v(const std::vector<T>& list) {
    put(out, '[');
    for (size_t i = 0; i < list.size(); ++i) {
      if (i) put(out, ',');
      v(list[i]);
    }
    put(out, ']');
  }
  template <class T>
  void v(const std::map<std::string, T>& map) {
    put(out, '{');
    bool first = true;
    for (const auto& [key, value] : map) {
      if (!first) put(out, ',');
      first = false;
      json_write_string(key, out);
      put(out, ':');
      v(value);
    }
    put(out, '}');
  }

  // A tagged enum (Data, the nested enums, FS): "t" with the variant's name,
  // then "c" with its payload unless it carries nothing.
  template <class... Ts>
  void v(const std::variant<Ts...>& var) {
    std::visit(
        [&](const auto& alt) {
          using A = std::decay_t<decltype(alt)>;
          put(out, "{\"t\":\"");
          put(out, A::kName);
          put(out, '"');
          if constexpr (A::kPayload != PayloadKind::Unit) {
            put(out, ",\"c\":");
            if constexpr (A::kPayload == PayloadKind::Fields) {
              object(alt);
            } else {
              v(alt.value);
            }
          }
          put(out, '}');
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
    put(out, open);
    bool first = open.size() == 1;
    for_each_json_field<T>([&](const auto& f) {
      if constexpr (std::is_same_v<T, Config>) {
        if (skip_empty_id && f.name == "id" && x.id.empty()) return;
      }
      if (!first) put(out, ',');
      first = false;
      put(out, '"');
      put(out, f.name);
      put(out, "\":");
      v(x.*f.member);
    });
    put(out, '}');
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

}  // namespace

Bytes json_write_data(const Data& value) {
  Bytes out;
  out.reserve(128);
  ValueWriter{out}.v(value);
  return out;
}

void json_write_fs(const FS& value, Bytes& out) { ValueWriter{out}.v(value); }

void JsonObjectWriter::key(std::string_view key) {
  if (!empty_) put(out_, ',');
  empty_ = false;
  json_write_string(key, out_);
  put(out_, ':');
}

void json_write_i32_field(JsonObjectWriter& obj, std::string_view key, int32_t value) {
  obj.key(key);
  put_integer(obj.out(), value);
}
void json_write_u32_field(JsonObjectWriter& obj, std::string_view key, uint32_t value) {
  obj.key(key);
  put_integer(obj.out(), value);
}
void json_write_u64_field(JsonObjectWriter& obj, std::string_view key, uint64_t value) {
  obj.key(key);
  put_integer(obj.out(), value);
}
void json_write_bool_field(JsonObjectWriter& obj, std::string_view key, bool value) {
  obj.key(key);
  ValueWriter{obj.out()}.v(value);
}
void json_write_fs_payload(JsonObjectWriter& obj, const FS& value) {
  obj.key("c");
  json_write_fs(value, obj.out());
}

void json_write_i64(int64_t value, Bytes& out) { put_integer(out, value); }
void json_write_u64(uint64_t value, Bytes& out) { put_integer(out, value); }

void json_write_string(std::string_view text, Bytes& out) {
  put(out, '"');
  const char* run = text.data();
  const char* end = run + text.size();
  for (const char* p = run; p != end; ++p) {
    const auto c = static_cast<uint8_t>(*p);
    const char e = kEscape[c];
    if (e == 0) continue;
    put(out, std::string_view(run, static_cast<size_t>(p - run)));
    if (e == 'u') {
      static constexpr char kHex[] = "0123456789abcdef";
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      put(out, std::string_view(u, 6));
    } else {
      const char s[2] = {'\\', e};
      put(out, std::string_view(s, 2));
    }
    run = p + 1;
  }
  put(out, std::string_view(run, static_cast<size_t>(end - run)));
  put(out, '"');
}

void json_write_byte_list(ByteView bytes, Bytes& out) {
  if (bytes.empty()) {
    put(out, "[]");
    return;
  }
  // Sized for the longest form ("255," per byte), then trimmed to what was written.
  const size_t start = out.size();
  out.resize(start + 1 + 4 * bytes.size());
  uint8_t* w = out.data() + start;
  *w++ = '[';
  for (uint8_t b : bytes) {
    const ByteText& t = kByteText[b];
    std::memcpy(w, t.text, 4);
    w += t.size;
  }
  w[-1] = ']';  // the last element's comma
  out.resize(static_cast<size_t>(w - out.data()));
}

void json_write_f32(float value, Bytes& out) {
  if (!std::isfinite(value)) {
    put(out, "null");
    return;
  }
  if (value == 0) {
    put(out, std::signbit(value) ? "-0.0" : "0.0");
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
  put(out, std::string_view(text, static_cast<size_t>(w - text)));
}

}  // namespace libtessarel::ipc
