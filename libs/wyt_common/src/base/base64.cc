/*
 * Encodes and decodes through libsodium, sizing the output for the longest possible result and
 * cutting it to the real length afterwards.
 */
#include "libs/wyt_common/src/base/base64.h"

#include <sodium.h>

namespace wyt_common {

std::string base64_encode(ByteView data) {
  const size_t len = sodium_base64_encoded_len(data.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(len, '\0');
  sodium_bin2base64(out.data(), len, data.data(), data.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(len - 1);  // drop the terminating NUL
  return out;
}

Result<Bytes> base64_decode(std::string_view text) {
  // Eight characters get 9 bytes, more than the 6 they can hold.
  Bytes out(text.size() / 4 * 3 + 3);
  size_t bin_len = 0;
  const char* end = nullptr;
  // Given `end`, libsodium stops at trailing text without failing, so the stopping point is
  // checked too.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &bin_len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return Err("Invalid base64");
  }
  out.resize(bin_len);
  return out;
}

}  // namespace wyt_common
