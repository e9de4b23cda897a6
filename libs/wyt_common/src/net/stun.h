// The STUN binding exchange (RFC 5389) as far as a client that only wants its
// server-reflexive address needs it: the binding request, and the reading of a
// binding success response. Pure functions on bytes; no I/O.
//
// A response is taken only when every check passes: the header's type,
// length, magic cookie and transaction ID, every attribute inside the message,
// a FINGERPRINT (when present) that is the last attribute and matches, and no
// comprehension-required attribute this reader does not know. Anything else is
// not a response to our request and must be ignored by the caller.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "libs/wyt_common/src/base/asio.h"
#include "libs/wyt_common/src/base/bytes.h"
#include "libs/wyt_common/src/base/result.h"

namespace wyt_common::stun {

inline constexpr uint32_t kMagicCookie = 0x2112A442;
inline constexpr size_t kHeaderSize = 20;

inline constexpr uint16_t kBindingRequest = 0x0001;
inline constexpr uint16_t kBindingSuccessResponse = 0x0101;

inline constexpr uint16_t kAttrMappedAddress = 0x0001;
inline constexpr uint16_t kAttrMessageIntegrity = 0x0008;
inline constexpr uint16_t kAttrXorMappedAddress = 0x0020;
inline constexpr uint16_t kAttrSoftware = 0x8022;
inline constexpr uint16_t kAttrFingerprint = 0x8028;

// Sent as the SOFTWARE attribute of every request.
inline constexpr std::string_view kSoftware = "wyt-stun 1.0";

using TransactionId = std::array<uint8_t, 12>;

// 96 bits from the system's secure random source.
TransactionId new_transaction_id();

// A binding request with `id` carrying one SOFTWARE attribute with `software`
// (padded to a multiple of four bytes). `software` must be shorter than 764
// bytes, as the attribute allows.
Bytes encode_binding_request(const TransactionId& id, std::string_view software = kSoftware);

// The server-reflexive address of a binding success response to `id`: the
// first XOR-MAPPED-ADDRESS, else the first MAPPED-ADDRESS. Fails with the
// reason when `message` is not such a response.
Result<asio::ip::udp::endpoint> decode_binding_response(ByteView message, const TransactionId& id);

// CRC-32 (ISO-HDLC, as in the FINGERPRINT attribute before its XOR).
uint32_t crc32(ByteView bytes);

}  // namespace wyt_common::stun
