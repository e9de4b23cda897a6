// The hardware-codec report: the codec entries a check process found for
// encoding and decoding, with the producer's signature. It travels over IPC as
// compact JSON, is kept on disk as pretty JSON inside the "_hwcodec" TOML file,
// and is shown in the log in its debug form.
//
// Records are plain values; copying one copies every text. Nothing here keeps
// state, so every function may run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/wyt_common/src/base/result.h"

namespace vidmora::common::hwcodec {

// Video formats; the JSON text of a value is its name.
enum class CodecKind : uint32_t { H264 = 0, H265 = 1, VP8 = 2, VP9 = 3, AV1 = 4 };

// Hardware device types, numbered as FFmpeg numbers them; the JSON text of a
// value is its full name ("AV_HWDEVICE_TYPE_VIDEOTOOLBOX").
enum class HwDeviceType : uint8_t {
  AV_HWDEVICE_TYPE_NONE = 0,
  AV_HWDEVICE_TYPE_VDPAU = 1,
  AV_HWDEVICE_TYPE_CUDA = 2,
  AV_HWDEVICE_TYPE_VAAPI = 3,
  AV_HWDEVICE_TYPE_DXVA2 = 4,
  AV_HWDEVICE_TYPE_QSV = 5,
  AV_HWDEVICE_TYPE_VIDEOTOOLBOX = 6,
  AV_HWDEVICE_TYPE_D3D11VA = 7,
  AV_HWDEVICE_TYPE_DRM = 8,
  AV_HWDEVICE_TYPE_OPENCL = 9,
  AV_HWDEVICE_TYPE_MEDIACODEC = 10,
  AV_HWDEVICE_TYPE_VULKAN = 11,
};

std::string_view codec_kind_name(CodecKind kind);
std::string_view hw_device_type_name(HwDeviceType type);

struct CodecInfo {
  std::string name;
  // Kept in memory and shown in the debug form only: never written to JSON nor
  // read from it.
  std::optional<std::string> mc_name;
  CodecKind format = CodecKind::H264;
  int32_t priority = 0;
  HwDeviceType hwdevice = HwDeviceType::AV_HWDEVICE_TYPE_NONE;
  bool operator==(const CodecInfo&) const = default;
};

struct HwCodecConfig {
  uint64_t signature = 0;
  std::vector<CodecInfo> ram_encode;
  std::vector<CodecInfo> ram_decode;
  bool operator==(const HwCodecConfig&) const = default;
};

// The record stored in the "_hwcodec" file: the pretty JSON text of a report.
struct HwCodecConfigFile {
  std::string config;
};

// {"signature":N,"ram_encode":[..],"ram_decode":[..]} without whitespace; each
// entry {"name":..,"format":..,"priority":..,"hwdevice":..}. Texts escaped as
// in IPC messages (quotation mark, backslash and controls below 0x20; every
// other byte as it is).
std::string json_write_hwcodec_config(const HwCodecConfig& config);

// The same members laid out with two spaces of indentation per level, ": "
// after each key, an empty list as "[]", and no line break after the final
// "}".
std::string json_write_hwcodec_config_pretty(const HwCodecConfig& config);

// Reads a report: one JSON object (keys in any order, unknown keys skipped,
// missing ones defaulted, a repeated one rejected) or array (the fields in
// order, missing trailing ones defaulted), with only whitespace around it. Any
// fault rejects the whole text. Entries read have no `mc_name`. The error's
// text describes the fault; it may quote the input and is not meant for logs.
wyt_common::Result<HwCodecConfig> read_hwcodec_config_json(std::string_view text);

// One-line debug forms, e.g.
//   HwCodecConfig { signature: 0, ram_encode: [], ram_decode: [] }
//   CodecInfo { name: "x", mc_name: None, format: H264, priority: 0, hwdevice:
//   AV_HWDEVICE_TYPE_NONE }
std::string debug_string(const HwCodecConfig& config);
std::string debug_string(const CodecInfo& info);

}  // namespace vidmora::common::hwcodec
