// Feeds arbitrary datagrams to the STUN binding-response reader, under the
// transaction ID taken from the datagram itself (so that the checks past the
// header are reached) and under a fixed one. It may only accept or refuse; an
// accepted answer must be an IPv4 or IPv6 address.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "libs/wyt_common/src/net/stun.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace wyt_common;
  const ByteView message(data, size);
  stun::TransactionId own{};
  if (size >= stun::kHeaderSize) std::memcpy(own.data(), data + 8, own.size());
  for (const auto& id : {own, stun::TransactionId{}}) {
    auto got = stun::decode_binding_response(message, id);
    if (got && !got->address().is_v4() && !got->address().is_v6()) std::abort();
  }
  return 0;
}
