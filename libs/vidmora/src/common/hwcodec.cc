#include "libs/vidmora/src/common/hwcodec.h"

#include <array>
#include <cstring>
#include <utility>

#include "libs/wyt_common/src/utf8.h"

namespace vidmora::common::hwcodec {
namespace {

constexpr std::array<std::string_view, 5> kCodecKindNames = {"H264", "H265", "VP8", "VP9", "AV1"};
constexpr std::array<std::string_view, 12> kHwDeviceTypeNames = {
    "AV_HWDEVICE_TYPE_NONE",         "AV_HWDEVICE_TYPE_VDPAU",      "AV_HWDEVICE_TYPE_CUDA",
    "AV_HWDEVICE_TYPE_VAAPI",        "AV_HWDEVICE_TYPE_DXVA2",      "AV_HWDEVICE_TYPE_QSV",
    "AV_HWDEVICE_TYPE_VIDEOTOOLBOX", "AV_HWDEVICE_TYPE_D3D11VA",    "AV_HWDEVICE_TYPE_DRM",
    "AV_HWDEVICE_TYPE_OPENCL",       "AV_HWDEVICE_TYPE_MEDIACODEC", "AV_HWDEVICE_TYPE_VULKAN",
};

constexpr char kHex[] = "0123456789abcdef";

// The escaping of IPC message texts, so that a report reads the same in both.
void put_json_string(std::string_view text, std::string& out) {
  out.push_back('"');
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case 0x08:
        out += "\\b";
        break;
      case 0x09:
        out += "\\t";
        break;
      case 0x0A:
        out += "\\n";
        break;
      case 0x0C:
        out += "\\f";
        break;
      case 0x0D:
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// The layout shared by the two writers: `pretty` adds the line breaks, the
// indentation and the space after each colon.
class Layout {
 public:
  Layout(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}

  void open(char c) {
    out_.push_back(c);
    ++depth_;
    first_ = true;
  }
  void close(char c) {
    --depth_;
    if (!first_) newline();  // an empty container stays "[]" on its line
    out_.push_back(c);
    first_ = false;
  }
  // Before each member or element.
  void item() {
    if (!first_) out_.push_back(',');
    first_ = false;
    newline();
  }
  void key(std::string_view k) {
    item();
    put_json_string(k, out_);
    out_.push_back(':');
    if (pretty_) out_.push_back(' ');
  }
  std::string& out() { return out_; }

 private:
  void newline() {
    if (!pretty_) return;
    out_.push_back('\n');
    out_.append(static_cast<size_t>(depth_) * 2, ' ');
  }
  std::string& out_;
  bool pretty_;
  int depth_ = 0;
  bool first_ = true;
};

void write_entry(Layout& l, const CodecInfo& info) {
  l.open('{');
  l.key("name");
  put_json_string(info.name, l.out());
  l.key("format");
  put_json_string(codec_kind_name(info.format), l.out());
  l.key("priority");
  l.out() += std::to_string(info.priority);
  l.key("hwdevice");
  put_json_string(hw_device_type_name(info.hwdevice), l.out());
  l.close('}');
}

void write_list(Layout& l, const std::vector<CodecInfo>& list) {
  l.open('[');
  for (const CodecInfo& info : list) {
    l.item();
    write_entry(l, info);
  }
  l.close(']');
}

std::string write_config(const HwCodecConfig& config, bool pretty) {
  std::string out;
  out.reserve(128);
  Layout l(out, pretty);
  l.open('{');
  l.key("signature");
  out += std::to_string(config.signature);
  l.key("ram_encode");
  write_list(l, config.ram_encode);
  l.key("ram_decode");
  write_list(l, config.ram_decode);
  l.close('}');
  return out;
}

// ---- reader ----

struct Reject {
  std::string message;
};
[[noreturn]] void reject(std::string message) { throw Reject{std::move(message)}; }

// A strict JSON scanner for the report: RFC 8259 grammar, at most 127
// containers open at once (skipped values included), no recursion beyond the
// report's own four levels.
class Reader {
 public:
  explicit Reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  int peek() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    return p_ == end_ ? -1 : static_cast<unsigned char>(*p_);
  }
  void expect(char c) {
    if (peek() != static_cast<unsigned char>(c)) reject(std::string("expected `") + c + "`");
    ++p_;
  }
  void finish() {
    if (peek() != -1) reject("trailing characters");
  }

  // Opening and closing of containers, with the nesting budget.
  void enter(char c) {
    expect(c);
    if (++open_ >= kMaxOpen) reject("recursion limit exceeded");
  }
  void leave() { --open_; }

  // Iterates the members of an object entered with enter('{'): the next key,
  // or nothing after the closing brace.
  std::optional<std::string> next_key(bool& first) {
    if (!next(first, '}')) return std::nullopt;
    if (peek() != '"') reject("key must be a string");
    std::string key = read_string();
    expect(':');
    return key;
  }
  // Iterates the elements of an array entered with enter('['): true when an
  // element follows, false after the closing bracket.
  bool next_element(bool& first) { return next(first, ']'); }

  std::string read_string() {
    expect('"');
    std::string s;
    for (;;) {
      if (p_ == end_) reject("EOF while parsing a string");
      auto c = static_cast<unsigned char>(*p_++);
      if (c == '"') return s;
      if (c < 0x20) reject("control character while parsing a string");
      if (c != '\\') {
        s.push_back(static_cast<char>(c));
        continue;
      }
      if (p_ == end_) reject("EOF while parsing a string");
      switch (*p_++) {
        case '"':
          s.push_back('"');
          break;
        case '\\':
          s.push_back('\\');
          break;
        case '/':
          s.push_back('/');
          break;
        case 'b':
          s.push_back('\b');
          break;
        case 'f':
          s.push_back('\f');
          break;
        case 'n':
          s.push_back('\n');
          break;
        case 'r':
          s.push_back('\r');
          break;
        case 't':
          s.push_back('\t');
          break;
        case 'u': {
          char32_t cp = read_hex4();
          if (cp >= 0xDC00 && cp <= 0xDFFF) reject("lone trailing surrogate");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') reject("lone leading surrogate");
            p_ += 2;
            char32_t low = read_hex4();
            if (low < 0xDC00 || low > 0xDFFF) reject("lone leading surrogate");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          wyt_common::append_utf8(s, cp);
          break;
        }
        default:
          reject("invalid escape");
      }
    }
  }

  uint64_t read_u64(const char* expected) {
    Number n = read_integer(expected);
    if (n.negative) reject(std::string("invalid value, expected ") + expected);
    return n.magnitude;
  }
  int32_t read_i32(const char* expected) {
    Number n = read_integer(expected);
    if (n.negative) {
      if (n.magnitude > 2147483648u) reject(std::string("invalid value, expected ") + expected);
      return static_cast<int32_t>(-static_cast<int64_t>(n.magnitude));
    }
    if (n.magnitude > 2147483647u) reject(std::string("invalid value, expected ") + expected);
    return static_cast<int32_t>(n.magnitude);
  }
  void read_null() {
    if (peek() != 'n') reject("invalid type, expected unit");
    literal("null");
  }

  // Passes over one well-formed value of any kind, without recursion.
  void skip_value() {
    std::vector<char> stack;  // the closing character of each open container
    for (;;) {
      // A value starts here.
      int c = peek();
      if (c == '{' || c == '[') {
        char close = c == '{' ? '}' : ']';
        enter(static_cast<char>(c));
        if (peek() == close) {
          ++p_;
          leave();
        } else {
          stack.push_back(close);
          if (close == '}') member_key();
          continue;
        }
      } else {
        skip_scalar();
      }
      // After a value: close containers or move to the next element.
      for (;;) {
        if (stack.empty()) return;
        int d = peek();
        if (d == stack.back()) {
          ++p_;
          stack.pop_back();
          leave();
          continue;
        }
        if (d != ',') reject("expected `,` or a closing bracket");
        ++p_;
        if (peek() == stack.back()) reject("trailing comma");
        if (stack.back() == '}') member_key();
        break;
      }
    }
  }

 private:
  static constexpr int kMaxOpen = 128;

  struct Number {
    bool negative;
    uint64_t magnitude;
  };

  bool next(bool& first, char close) {
    int c = peek();
    if (c == close) {
      ++p_;
      leave();
      return false;
    }
    if (!first) {
      if (c != ',') reject("expected `,` or a closing bracket");
      ++p_;
      if (peek() == close) reject("trailing comma");
    }
    if (peek() == -1) reject("EOF while parsing");
    first = false;
    return true;
  }

  void member_key() {
    if (peek() != '"') reject("key must be a string");
    skip_string();
    expect(':');
  }

  void skip_string() { (void)read_string(); }

  void skip_scalar() {
    int c = peek();
    switch (c) {
      case '"':
        skip_string();
        return;
      case 'n':
        literal("null");
        return;
      case 't':
        literal("true");
        return;
      case 'f':
        literal("false");
        return;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          (void)scan_number();
          return;
        }
        reject("expected value");
    }
  }

  void literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0) {
      reject("expected ident");
    }
    p_ += word.size();
  }

  char32_t read_hex4() {
    if (end_ - p_ < 4) reject("EOF while parsing a string");
    char32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      char h = *p_++;
      int d = h >= '0' && h <= '9'   ? h - '0'
              : h >= 'a' && h <= 'f' ? h - 'a' + 10
              : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                     : -1;
      if (d < 0) reject("invalid escape");
      v = (v << 4) | static_cast<char32_t>(d);
    }
    return v;
  }

  // Scans a number by the JSON grammar. Gives true for an integer (no
  // fraction, no exponent) whose magnitude fits 64 bits, with its value in
  // `n`; false for any other number.
  bool scan_number(Number* n = nullptr) {
    bool negative = false;
    if (p_ != end_ && *p_ == '-') {
      negative = true;
      ++p_;
    }
    if (p_ == end_ || *p_ < '0' || *p_ > '9') reject("invalid number");
    uint64_t mag = 0;
    bool overflow = false;
    if (*p_ == '0') {
      ++p_;
      if (p_ != end_ && *p_ >= '0' && *p_ <= '9') reject("invalid number");
    } else {
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
        auto d = static_cast<uint64_t>(*p_++ - '0');
        if (mag > (UINT64_MAX - d) / 10) overflow = true;
        mag = mag * 10 + d;
      }
    }
    bool integer = true;
    if (p_ != end_ && *p_ == '.') {
      integer = false;
      ++p_;
      if (p_ == end_ || *p_ < '0' || *p_ > '9') reject("invalid number");
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integer = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || *p_ < '0' || *p_ > '9') reject("invalid number");
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    // "-0" and integers beyond 64 bits count as floating point, as in the IPC
    // reader.
    if (!integer || overflow || (negative && mag == 0)) return false;
    if (n) *n = Number{negative, mag};
    return true;
  }

  Number read_integer(const char* expected) {
    int c = peek();
    if (c != '-' && (c < '0' || c > '9')) reject(std::string("invalid type, expected ") + expected);
    Number n{};
    if (!scan_number(&n)) reject(std::string("invalid type: floating point, expected ") + expected);
    return n;
  }

  const char* p_;
  const char* end_;
  int open_ = 0;
};

template <class Enum, size_t N>
Enum read_enum(Reader& r, const std::array<std::string_view, N>& names, const char* what) {
  auto lookup = [&](const std::string& name) {
    for (size_t i = 0; i < N; ++i) {
      if (names[i] == name) return static_cast<Enum>(i);
    }
    reject(std::string("unknown variant `") + name + "` of " + what);
  };
  int c = r.peek();
  if (c == '"') return lookup(r.read_string());
  if (c != '{') reject(std::string("invalid type, expected enum ") + what);
  // {"Name":null}: exactly one member.
  r.enter('{');
  bool first = true;
  auto key = r.next_key(first);
  if (!key) reject(std::string("invalid value, expected enum ") + what);
  Enum value = lookup(*key);
  r.read_null();
  if (r.next_key(first)) reject(std::string("invalid length, expected enum ") + what);
  return value;
}

CodecInfo read_entry(Reader& r) {
  CodecInfo info;
  int c = r.peek();
  if (c == '[') {
    r.enter('[');
    bool first = true;
    for (int k = 0; k < 4; ++k) {
      if (!r.next_element(first))
        reject("invalid length, expected struct CodecInfo with 4 elements");
      switch (k) {
        case 0:
          info.name = r.read_string();
          break;
        case 1:
          info.format = read_enum<CodecKind>(r, kCodecKindNames, "CodecKind");
          break;
        case 2:
          info.priority = r.read_i32("i32");
          break;
        case 3:
          info.hwdevice = read_enum<HwDeviceType>(r, kHwDeviceTypeNames, "AVHWDeviceType");
          break;
      }
    }
    if (r.next_element(first)) reject("trailing characters");
    return info;
  }
  if (c != '{') reject("invalid type, expected struct CodecInfo");
  r.enter('{');
  std::array<bool, 4> seen{};
  static constexpr std::array<std::string_view, 4> kFields = {"name", "format", "priority",
                                                              "hwdevice"};
  bool first = true;
  while (auto key = r.next_key(first)) {
    size_t k = 0;
    while (k < kFields.size() && kFields[k] != *key) ++k;
    if (k == kFields.size()) {
      r.skip_value();
      continue;
    }
    if (seen[k]) reject("duplicate field `" + *key + "`");
    seen[k] = true;
    switch (k) {
      case 0:
        if (r.peek() != '"') reject("invalid type, expected a string");
        info.name = r.read_string();
        break;
      case 1:
        info.format = read_enum<CodecKind>(r, kCodecKindNames, "CodecKind");
        break;
      case 2:
        info.priority = r.read_i32("i32");
        break;
      case 3:
        info.hwdevice = read_enum<HwDeviceType>(r, kHwDeviceTypeNames, "AVHWDeviceType");
        break;
    }
  }
  for (size_t k = 0; k < kFields.size(); ++k) {
    if (!seen[k]) reject("missing field `" + std::string(kFields[k]) + "`");
  }
  return info;
}

std::vector<CodecInfo> read_list(Reader& r) {
  if (r.peek() != '[') reject("invalid type, expected a sequence");
  r.enter('[');
  std::vector<CodecInfo> list;
  bool first = true;
  while (r.next_element(first)) list.push_back(read_entry(r));
  return list;
}

HwCodecConfig read_record(Reader& r) {
  HwCodecConfig config;
  int c = r.peek();
  if (c == '[') {
    r.enter('[');
    bool first = true;
    for (int k = 0;; ++k) {
      if (!r.next_element(first)) break;
      switch (k) {
        case 0:
          config.signature = r.read_u64("u64");
          break;
        case 1:
          config.ram_encode = read_list(r);
          break;
        case 2:
          config.ram_decode = read_list(r);
          break;
        default:
          reject("invalid length, expected struct HwCodecConfig with 3 elements");
      }
    }
    return config;
  }
  if (c != '{') reject("invalid type, expected struct HwCodecConfig");
  r.enter('{');
  static constexpr std::array<std::string_view, 3> kFields = {"signature", "ram_encode",
                                                              "ram_decode"};
  std::array<bool, 3> seen{};
  bool first = true;
  while (auto key = r.next_key(first)) {
    size_t k = 0;
    while (k < kFields.size() && kFields[k] != *key) ++k;
    if (k == kFields.size()) {
      r.skip_value();
      continue;
    }
    if (seen[k]) reject("duplicate field `" + *key + "`");
    seen[k] = true;
    switch (k) {
      case 0:
        config.signature = r.read_u64("u64");
        break;
      case 1:
        config.ram_encode = read_list(r);
        break;
      case 2:
        config.ram_decode = read_list(r);
        break;
    }
  }
  return config;
}

// A text in double quotes with the escapes of a debug form: the quotation
// mark, the backslash and the C0 and C1 control characters.
void put_debug_string(std::string_view text, std::string& out) {
  auto put_code = [&](unsigned cp) {
    out += "\\u{";
    if (cp >= 0x10) out.push_back(kHex[cp >> 4]);
    out.push_back(kHex[cp & 0xF]);
    out.push_back('}');
  };
  out.push_back('"');
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\0':
        out += "\\0";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          put_code(c);
        } else if (c == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) < 0xA0) {
          put_code(static_cast<unsigned char>(text[++i]));  // U+0080..U+009F
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void put_debug_list(const std::vector<CodecInfo>& list, std::string& out) {
  out.push_back('[');
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += debug_string(list[i]);
  }
  out.push_back(']');
}

}  // namespace

std::string_view codec_kind_name(CodecKind kind) {
  auto i = static_cast<size_t>(kind);
  return i < kCodecKindNames.size() ? kCodecKindNames[i] : std::string_view("H264");
}

std::string_view hw_device_type_name(HwDeviceType type) {
  auto i = static_cast<size_t>(type);
  return i < kHwDeviceTypeNames.size() ? kHwDeviceTypeNames[i] : kHwDeviceTypeNames[0];
}

std::string json_write_hwcodec_config(const HwCodecConfig& config) {
  return write_config(config, false);
}

std::string json_write_hwcodec_config_pretty(const HwCodecConfig& config) {
  return write_config(config, true);
}

wyt_common::Result<HwCodecConfig> read_hwcodec_config_json(std::string_view text) {
  if (!wyt_common::is_valid_utf8(text)) return wyt_common::Err("invalid UTF-8");
  try {
    Reader r(text);
    HwCodecConfig config = read_record(r);
    r.finish();
    return config;
  } catch (const Reject& e) {
    return wyt_common::Err(e.message);
  }
}

std::string debug_string(const CodecInfo& info) {
  std::string out = "CodecInfo { name: ";
  put_debug_string(info.name, out);
  out += ", mc_name: ";
  // "Some(...)" and "None" are fixed record formats of the log line.
  if (info.mc_name) {
    out += "Some(";
    put_debug_string(*info.mc_name, out);
    out += ")";
  } else {
    out += "None";
  }
  out += ", format: ";
  out += codec_kind_name(info.format);
  out += ", priority: ";
  out += std::to_string(info.priority);
  out += ", hwdevice: ";
  out += hw_device_type_name(info.hwdevice);
  out += " }";
  return out;
}

std::string debug_string(const HwCodecConfig& config) {
  std::string out = "HwCodecConfig { signature: ";
  out += std::to_string(config.signature);
  out += ", ram_encode: ";
  put_debug_list(config.ram_encode, out);
  out += ", ram_decode: ";
  put_debug_list(config.ram_decode, out);
  out += " }";
  return out;
}

}  // namespace vidmora::common::hwcodec
