// Envelope bytes come from rendezvous servers and anyone on the path to them:
// any bytes must decode or fail without a crash, and whatever decodes must
// encode to bytes that decode to the same envelope and encode again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "libs/wyt_common/src/base/bytes.h"
#include "libs/wyt_common/src/codec/rendezvous_envelope.h"

namespace re = wyt_common::rendezvous_envelope;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto decoded = re::envelope_parse_from_bytes(wyt_common::ByteView(data, size));
  if (!decoded.ok()) return 0;
  auto encoded = re::envelope_write_to_bytes(*decoded);
  if (!encoded.ok()) std::abort();
  auto again = re::envelope_parse_from_bytes(*encoded);
  if (!again.ok() || !(*again == *decoded)) std::abort();
  auto encoded_again = re::envelope_write_to_bytes(*again);
  if (!encoded_again.ok() || *encoded_again != *encoded) std::abort();
  return 0;
}
