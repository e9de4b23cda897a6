/*
 * Converts the hardware-codec report to JSON and back, and to its one-line log form. Writing goes
 * through Layout, which places commas, line breaks and indentation, so the compact and the pretty
 * text come from one walk over the record. Reading checks the UTF-8 first, then descends from the
 * record to its lists, entries and enums, taking each struct as an object or an array. The two
 * name tables serve both directions: indexed by enum value when writing, searched by name when
 * reading.
 */
#include "libs/vidmora/src/common/hwcodec.h"

#include <array>
#include <cstring>
#include <string>
#include <utility>

#include "libs/wyt_common/src/base/debug_string.h"
#include "libs/wyt_common/src/base/utf8.h"
#include "libs/wyt_common/src/codec/json_read.h"
#include "libs/wyt_common/src/codec/json_write.h"

namespace vidmora::common::hwcodec {
namespace {

// A name's position is its enum value: writing indexes the table and read_enum casts the found
// index back, so "VP9" at index 3 is CodecKind::VP9. A name moved or inserted here without the
// same change to the enum would alter the meaning of stored reports.
constexpr std::array<std::string_view, 5> kCodecKindNames = {"H264", "H265", "VP8", "VP9", "AV1"};
constexpr std::array<std::string_view, 12> kHwDeviceTypeNames = {
    "AV_HWDEVICE_TYPE_NONE",         "AV_HWDEVICE_TYPE_VDPAU",      "AV_HWDEVICE_TYPE_CUDA",
    "AV_HWDEVICE_TYPE_VAAPI",        "AV_HWDEVICE_TYPE_DXVA2",      "AV_HWDEVICE_TYPE_QSV",
    "AV_HWDEVICE_TYPE_VIDEOTOOLBOX", "AV_HWDEVICE_TYPE_D3D11VA",    "AV_HWDEVICE_TYPE_DRM",
    "AV_HWDEVICE_TYPE_OPENCL",       "AV_HWDEVICE_TYPE_MEDIACODEC", "AV_HWDEVICE_TYPE_VULKAN",
};

using wyt_common::codec::JsonErrorKind;
using wyt_common::codec::JsonOut;
using wyt_common::codec::JsonReader;

// The layout shared by the two writers: `pretty` adds the line breaks, the
// indentation and the space after each colon. Texts are escaped as in IPC
// messages, so that a report reads the same in both.
class Layout {
 public:
  Layout(JsonOut& out, bool pretty) : out_(out), pretty_(pretty) {}

  void open(char c) {
    out_.put(c);
    ++depth_;
    first_ = true;
  }
  void close(char c) {
    --depth_;
    if (!first_) newline();  // an empty container stays "[]" on its line
    out_.put(c);
    // The container just closed is itself an item of the one around it, so that one is no longer
    // empty and its next item needs a comma. This is why a single flag serves every depth.
    first_ = false;
  }
  // Before each member or element.
  void item() {
    if (!first_) out_.put(',');
    first_ = false;
    newline();
  }
  // The value must be written right after this without another item() call; that would put a line
  // break, and possibly a comma, between the colon and the value.
  void key(std::string_view k) {
    item();
    wyt_common::codec::json_write_string(k, out_);
    out_.put(pretty_ ? std::string_view(": ") : std::string_view(":"));
  }
  JsonOut& out() { return out_; }

 private:
  void newline() {
    if (!pretty_) return;
    // One byte for the line break and two spaces per level: at depth 2, n is 5, a newline and four
    // spaces.
    const size_t n = 1 + static_cast<size_t>(depth_) * 2;
    uint8_t* w = out_.room(n);
    *w = '\n';
    std::memset(w + 1, ' ', n - 1);
    out_.commit(w + n);
  }
  JsonOut& out_;
  bool pretty_;
  int depth_ = 0;
  bool first_ = true;
};

void write_entry(Layout& l, const CodecInfo& info) {
  l.open('{');
  l.key("name");
  wyt_common::codec::json_write_string(info.name, l.out());
  l.key("format");
  wyt_common::codec::json_write_string(codec_kind_name(info.format), l.out());
  l.key("priority");
  wyt_common::codec::json_write_integer(info.priority, l.out());
  l.key("hwdevice");
  wyt_common::codec::json_write_string(hw_device_type_name(info.hwdevice), l.out());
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
  wyt_common::Bytes text;
  text.reserve(128);
  {
    // The inner scope ends the writer's life before the finished bytes are copied out of the
    // buffer it writes to.
    JsonOut out(text);
    Layout l(out, pretty);
    l.open('{');
    l.key("signature");
    wyt_common::codec::json_write_integer(config.signature, out);
    l.key("ram_encode");
    write_list(l, config.ram_encode);
    l.key("ram_decode");
    write_list(l, config.ram_decode);
    l.close('}');
  }
  return std::string(text.begin(), text.end());
}

// ---- reader ----

// Values of unknown members are checked as strictly as the known ones, within
// the same budget of 127 open containers.
constexpr wyt_common::codec::JsonSkipRules kSkipRules{.strict_strings = true,
                                                      .within_budget = true};

// Callers rely on this not returning: the lookup in read_enum has no value to give after it, and
// code behind a failed check assumes that the check held.
[[noreturn]] void reject(JsonReader& r, std::string message) {
  r.fail_fatal(JsonErrorKind::InvalidValue, std::move(message));
}

// Accepts a variant as plain text, "H265", or as an object with that one name and a null value,
// {"H265":null}. Names must match exactly, so "h265" is rejected.
template <class Enum, size_t N>
Enum read_enum(JsonReader& r, const std::array<std::string_view, N>& names, const char* what) {
  auto lookup = [&](std::string_view name) {
    for (size_t i = 0; i < N; ++i) {
      if (names[i] == name) return static_cast<Enum>(i);
    }
    reject(r, "unknown variant `" + std::string(name) + "` of " + what);
  };
  const int c = r.peek_ws();
  if (c == '"') return lookup(r.read_string_raw(wyt_common::codec::StringMode::Text));
  if (c != '{') reject(r, std::string("invalid type, expected enum ") + what);
  // {"Name":null}: exactly one member.
  JsonReader::Level level(r);
  r.advance();
  bool first = true;
  auto key = r.next_map_key(first);
  if (!key) reject(r, std::string("invalid value, expected enum ") + what);
  const Enum value = lookup(*key);
  r.expect_colon();
  r.read_null();
  // The first call returned the variant's name; a second key here means that the object names more
  // than one.
  if (r.next_map_key(first)) reject(r, std::string("invalid length, expected enum ") + what);
  r.end_map();
  return value;
}

// Reads the members of a struct written as a map: each known name at most once,
// any other name skipped. Says which known names were met.
template <size_t N, class ReadField>
std::array<bool, N> read_struct_members(JsonReader& r,
                                        const std::array<std::string_view, N>& fields,
                                        ReadField&& read_field) {
  std::array<bool, N> seen{};
  r.read_object([&](std::string_view key) {
    size_t k = 0;
    while (k < N && fields[k] != key) ++k;
    // Only known names are tracked, so an unknown one may repeat. In {"signature":1,"signature":2}
    // the second key ends the read before its value is looked at.
    if (k < N && seen[k]) reject(r, "duplicate field `" + std::string(key) + "`");
    r.expect_colon();
    if (k == N) {
      r.skip_value(kSkipRules);
      return;
    }
    seen[k] = true;
    read_field(k);
  });
  return seen;
}

// All four fields are required in both forms, unlike in read_record, so one incomplete entry
// rejects the whole report.
CodecInfo read_entry(JsonReader& r) {
  CodecInfo info;
  auto read_field = [&](size_t k) {
    switch (k) {
      case 0:
        info.name = r.read_string();
        break;
      case 1:
        info.format = read_enum<CodecKind>(r, kCodecKindNames, "CodecKind");
        break;
      case 2:
        info.priority = r.read_i32();
        break;
      default:
        info.hwdevice = read_enum<HwDeviceType>(r, kHwDeviceTypeNames, "AVHWDeviceType");
        break;
    }
  };
  // The order must match the cases of read_field and is also the order of the array form: index 1
  // means "format" as a key, as the second element and as case 1.
  static constexpr std::array<std::string_view, 4> kFields = {"name", "format", "priority",
                                                              "hwdevice"};
  const int c = r.peek_ws();
  if (c == '[') {
    JsonReader::Level level(r);
    r.advance();
    bool first = true;
    for (size_t k = 0; k < kFields.size(); ++k) {
      if (!r.next_element(first))
        reject(r, "invalid length, expected struct CodecInfo with 4 elements");
      read_field(k);
    }
    // The loop has taken four elements, so one more makes the array too long.
    if (r.next_element(first)) reject(r, "trailing characters");
    r.end_seq();
    return info;
  }
  if (c != '{') reject(r, "invalid type, expected struct CodecInfo");
  const auto seen = read_struct_members(r, kFields, read_field);
  for (size_t k = 0; k < kFields.size(); ++k) {
    if (!seen[k]) reject(r, "missing field `" + std::string(kFields[k]) + "`");
  }
  return info;
}

std::vector<CodecInfo> read_list(JsonReader& r) {
  std::vector<CodecInfo> list;
  r.read_seq([&] { list.push_back(read_entry(r)); });
  return list;
}

HwCodecConfig read_record(JsonReader& r) {
  HwCodecConfig config;
  auto read_field = [&](size_t k) {
    switch (k) {
      case 0:
        config.signature = r.read_u64();
        break;
      case 1:
        config.ram_encode = read_list(r);
        break;
      default:
        config.ram_decode = read_list(r);
        break;
    }
  };
  static constexpr std::array<std::string_view, 3> kFields = {"signature", "ram_encode",
                                                              "ram_decode"};
  const int c = r.peek_ws();
  if (c == '[') {
    JsonReader::Level level(r);
    r.advance();
    bool first = true;
    // The array may stop early: [7] sets the signature and leaves both lists empty. A fourth
    // element arrives with k at 3 and is rejected before read_field, whose default case would
    // otherwise read it as another ram_decode.
    for (size_t k = 0; r.next_element(first); ++k) {
      if (k == kFields.size())
        reject(r, "invalid length, expected struct HwCodecConfig with 3 elements");
      read_field(k);
    }
    r.end_seq();
    return config;
  }
  if (c != '{') reject(r, "invalid type, expected struct HwCodecConfig");
  // The returned flags are dropped on purpose, since absent members keep their initial values: {}
  // gives signature 0 and two empty lists.
  read_struct_members(r, kFields, read_field);
  return config;
}

void put_debug_list(const std::vector<CodecInfo>& list, std::string& out) {
  out.push_back('[');
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    // Picks the CodecInfo overload, declared in the header because its definition comes further
    // down.
    out += debug_string(list[i]);
  }
  out.push_back(']');
}

}  // namespace

std::string_view codec_kind_name(CodecKind kind) {
  // An enum object can hold a number without a name, so the index is checked before use; a value
  // of 9 is written as "H264" instead of reading past the five names.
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
  // Checked once over the whole text, so malformed bytes reject the report even inside a member
  // that would only be skipped.
  if (!wyt_common::is_valid_utf8(text))
    return wyt_common::Err(wyt_common::ErrorCode::kDataLoss, "invalid UTF-8");
  return wyt_common::codec::read_json(text, {.what = "the report"}, [](JsonReader& r) {
    HwCodecConfig config = read_record(r);
    // A complete record is not enough: in "{} x" the record ends at the brace, and the x left
    // after the whitespace fails the read.
    if (r.peek_ws() >= 0) r.fail(JsonErrorKind::TrailingCharacters);
    return config;
  });
}

std::string debug_string(const CodecInfo& info) {
  std::string out = "CodecInfo { name: ";
  wyt_common::append_debug_quoted(out, info.name);
  out += ", mc_name: ";
  // "Some(...)" and "None" are fixed record formats of the log line.
  if (info.mc_name) {
    out += "Some(";
    wyt_common::append_debug_quoted(out, *info.mc_name);
    out += ")";
  } else {
    out += "None";
  }
  out += ", format: ";
  // Enum names appear without quotes here, unlike the texts, but come from the same tables as in
  // the JSON.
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
