// Standard padded Base64 (RFC 4648 alphabet) through libsodium.
#pragma once

#include <string>
#include <string_view>

#include "libs/wyt_common/src/base/bytes.h"
#include "libs/wyt_common/src/base/result.h"

namespace wyt_common {

std::string base64_encode(ByteView data);
inline std::string base64_encode(std::string_view data) { return base64_encode(as_bytes(data)); }

// Strict decoding: the standard alphabet with its padding, no whitespace, no
// trailing bytes. Fails with "Invalid base64" otherwise.
Result<Bytes> base64_decode(std::string_view text);

}  // namespace wyt_common
