/*
 * Builds STUN binding requests and reads the client's reflexive address out of the reply. The
 * transaction ID ties the two together: the caller draws one, encodes it into the request and
 * hands the same one to the decoder. Decoding checks the fixed header first, then walks the
 * attributes once, holding address candidates back until the whole message has passed. Apart from
 * libsodium's setup, the only state kept between calls is the CRC table.
 */
#include "libs/wyt_common/src/net/stun.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <optional>

#include "libs/wyt_common/src/base/sodium_init.h"

namespace wyt_common::stun {
namespace {

constexpr uint32_t kFingerprintXor = 0x5354554E;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
// Each byte is widened to unsigned before its shift; as a plain int, a first byte of 0x80 or more
// would run into the sign bit at << 24.
uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
void put16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void put32(Bytes& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v >> 16));
  put16(out, static_cast<uint16_t>(v));
}

// Comprehension-required attributes (below 0x8000) that a binding response may
// carry and that this reader may pass over: those of RFC 5389, the RFC 3489
// ones older servers still send, and those of TURN and RFC 5780.
bool known_required_attribute(uint16_t type) {
  switch (type) {
    case 0x0001:  // MAPPED-ADDRESS
    case 0x0002:  // RESPONSE-ADDRESS
    case 0x0003:  // CHANGE-REQUEST
    case 0x0004:  // SOURCE-ADDRESS
    case 0x0005:  // CHANGED-ADDRESS
    case 0x0006:  // USERNAME
    case 0x0007:  // PASSWORD
    case 0x0008:  // MESSAGE-INTEGRITY
    case 0x0009:  // ERROR-CODE
    case 0x000A:  // UNKNOWN-ATTRIBUTES
    case 0x000B:  // REFLECTED-FROM
    case 0x000C:  // CHANNEL-NUMBER
    case 0x000D:  // LIFETIME
    case 0x0012:  // XOR-PEER-ADDRESS
    case 0x0013:  // DATA
    case 0x0014:  // REALM
    case 0x0015:  // NONCE
    case 0x0016:  // XOR-RELAYED-ADDRESS
    case 0x0018:  // EVEN-PORT
    case 0x0019:  // REQUESTED-TRANSPORT
    case 0x001A:  // DONT-FRAGMENT
    case 0x0020:  // XOR-MAPPED-ADDRESS
    case 0x0022:  // RESERVATION-TOKEN
    case 0x0026:  // PADDING
    case 0x0027:  // RESPONSE-PORT
      return true;
    default:
      return false;
  }
}

// The address of a (XOR-)MAPPED-ADDRESS value; `header` supplies the cookie
// and transaction ID that an XOR form is masked with.
Result<asio::ip::udp::endpoint> read_address(ByteView value, const uint8_t* header, bool xored) {
  // Reserved byte, family and port take four bytes, so this must precede the reads of them below.
  if (value.size() < 4) return Err("malformed address attribute");
  const uint8_t family = value[1];
  uint16_t port = be16(value.data() + 2);
  // The port is masked with the cookie's upper half: 0xa147 ^ 0x2112 = 0x8055, port 32853.
  if (xored) port ^= static_cast<uint16_t>(kMagicCookie >> 16);
  if (family == 0x01) {
    if (value.size() != 8) return Err("malformed address attribute");
    asio::ip::address_v4::bytes_type b;
    // Header bytes 4 to 7 hold the cookie: e112a643 ^ 2112a442 = c0000201, which is 192.0.2.1.
    for (size_t i = 0; i < 4; ++i) b[i] = value[4 + i] ^ (xored ? header[4 + i] : 0);
    return asio::ip::udp::endpoint(asio::ip::address_v4(b), port);
  }
  if (family == 0x02) {
    if (value.size() != 20) return Err("malformed address attribute");
    asio::ip::address_v6::bytes_type b;
    // Masked with the cookie and the transaction ID, which follow each other
    // in the header from byte 4 on.
    for (size_t i = 0; i < 16; ++i) b[i] = value[4 + i] ^ (xored ? header[4 + i] : 0);
    return asio::ip::udp::endpoint(asio::ip::address_v6(b), port);
  }
  return Err(fmt::format("unknown address family {}", family));
}

const std::array<uint32_t, 256>& crc_table() {
  // Built once, on first use; C++ makes the initialization of a local static thread-safe.
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      // One step per bit of the index, lowest bit first, which is why the polynomial is in its
      // reflected form.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  return table;
}

}  // namespace

uint32_t crc32(ByteView bytes) {
  const auto& t = crc_table();
  // Starting from all ones makes leading zero bytes change the result.
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t b : bytes) c = t[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

TransactionId new_transaction_id() {
  // libsodium has to be initialized before its random generator is used.
  ensure_sodium();
  TransactionId id;
  randombytes_buf(id.data(), id.size());
  return id;
}

Bytes encode_binding_request(const TransactionId& id, std::string_view software) {
  // Rounds up to a multiple of four: 3 gives 4, 12 stays 12, 0 stays 0.
  const size_t padded = (software.size() + 3) / 4 * 4;
  Bytes out;
  out.reserve(kHeaderSize + 4 + padded);
  put16(out, kBindingRequest);
  // The header's length field leaves out the header itself but counts padding; the attribute's own
  // length below is the unpadded size. For "abc" they are 8 and 3.
  put16(out, static_cast<uint16_t>(4 + padded));
  put32(out, kMagicCookie);
  out.insert(out.end(), id.begin(), id.end());
  put16(out, kAttrSoftware);
  put16(out, static_cast<uint16_t>(software.size()));
  out.insert(out.end(), software.begin(), software.end());
  out.resize(kHeaderSize + 4 + padded, 0);
  return out;
}

Result<asio::ip::udp::endpoint> decode_binding_response(ByteView message, const TransactionId& id) {
  if (message.size() < kHeaderSize) return Err("STUN message too short");
  const uint8_t* h = message.data();
  const uint16_t type = be16(h);
  if (type != kBindingSuccessResponse) return Err("not a binding success response");
  const size_t length = be16(h + 2);
  if (length % 4 != 0 || kHeaderSize + length != message.size())
    return Err("STUN message length does not match");
  if (be32(h + 4) != kMagicCookie) return Err("wrong magic cookie");
  if (!std::equal(id.begin(), id.end(), h + 8)) return Err("transaction ID does not match");

  // The optional records whether the attribute was seen, the Result how reading it went. A
  // malformed first XOR-MAPPED-ADDRESS therefore stays the outcome, and neither a later one nor
  // MAPPED-ADDRESS replaces it.
  std::optional<Result<asio::ip::udp::endpoint>> xor_mapped;
  std::optional<Result<asio::ip::udp::endpoint>> mapped;
  bool integrity_seen = false;
  bool fingerprint_seen = false;
  size_t at = kHeaderSize;
  while (at < message.size()) {
    if (fingerprint_seen) return Err("attribute after FINGERPRINT");
    if (message.size() - at < 4) return Err("truncated attribute");
    const uint16_t attr = be16(h + at);
    const size_t len = be16(h + at + 2);
    const size_t padded = (len + 3) / 4 * 4;
    // Testing the padded size keeps both the value and the next position within the message, so
    // the subtractions here can't wrap.
    if (message.size() - at - 4 < padded) return Err("truncated attribute");
    const ByteView value = message.subspan(at + 4, len);

    if (attr == kAttrFingerprint) {
      if (len != 4) return Err("malformed FINGERPRINT");
      // The CRC covers everything before this attribute, including the header, whose length
      // already counts FINGERPRINT.
      const uint32_t want = crc32(message.first(at)) ^ kFingerprintXor;
      if (be32(value.data()) != want) return Err("FINGERPRINT does not match");
      fingerprint_seen = true;
    } else if (integrity_seen) {
      // Only FINGERPRINT counts after MESSAGE-INTEGRITY.
    } else if (attr == kAttrXorMappedAddress) {
      if (!xor_mapped) xor_mapped = read_address(value, h, true);
    } else if (attr == kAttrMappedAddress) {
      if (!mapped) mapped = read_address(value, h, false);
    } else if (attr == kAttrMessageIntegrity) {
      integrity_seen = true;
    } else if (attr < 0x8000 && !known_required_attribute(attr)) {
      return Err(fmt::format("unknown comprehension-required attribute 0x{:04x}", attr));
    }
    at += 4 + padded;
  }
  // Decided only after the loop, so a bad attribute behind a good address still rejects the
  // message.
  if (xor_mapped) return std::move(*xor_mapped);
  if (mapped) return std::move(*mapped);
  return Err("no mapped address in response");
}

}  // namespace wyt_common::stun
