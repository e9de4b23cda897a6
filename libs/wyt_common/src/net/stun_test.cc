/*
 * Tests the STUN codec with published sample messages and with responses assembled from hex
 * strings. Most messages come from response(), which fills in the header so that a case only has
 * to spell out its attributes. Decoded results pass through text(), which turns an address or an
 * error into one string, so tables can hold successes and failures side by side. The last two
 * tests alter or cut the samples at many positions and require only that decoding fails.
 */
#include "libs/wyt_common/src/net/stun.h"

#include <gtest/gtest.h>

#include <cctype>
#include <sstream>
#include <string>
#include <vector>

namespace wyt_common::stun {
namespace {

// Characters that aren't hex digits are dropped, so literals can be grouped with spaces. Digits
// are taken in pairs, and an odd one at the end is ignored.
Bytes hex(std::string_view text) {
  Bytes out;
  std::string digits;
  for (char c : text)
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// Equals bytes 8 to 19 of both samples and of the header that response() writes, so decoding gets
// past the transaction ID check.
const TransactionId kVectorId = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34,
                                 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

// The sample responses of RFC 5769 (sections 2.2 and 2.3): SOFTWARE,
// XOR-MAPPED-ADDRESS, MESSAGE-INTEGRITY and FINGERPRINT.
const Bytes kIpv4Response =
    hex("0101003c 2112a442 b7e7a701 bc34d686 fa87dfae"
        "8022000b 74657374 20766563 746f7220"
        "00200008 0001a147 e112a643"
        "00080014 2b91f599 fd9e90c3 8c7489f9 2af9ba53 f06be7d7"
        "80280004 c07d4c96");
// The IPv6 address is masked with cookie and transaction ID in turn: 0113a9fa ^ 2112a442 =
// 20010db8, then a5d3f179 ^ b7e7a701 = 12345678.
const Bytes kIpv6Response =
    hex("01010048 2112a442 b7e7a701 bc34d686 fa87dfae"
        "8022000b 74657374 20766563 746f7220"
        "00200014 0002a147 0113a9fa a5d3f179 bc25f4b5 bed2b9d9"
        "00080014 a382954e 4be67bf1 1784c97c 8292c275 bfe3ed41"
        "80280004 c8fb0b4c");

// A success response to kVectorId holding `attributes` (already padded), with
// a correct FINGERPRINT appended when asked.
Bytes response(const Bytes& attributes, bool fingerprint = false, uint16_t type = 0x0101) {
  Bytes m = hex("0000 0000 2112a442 b7e7a701 bc34d686 fa87dfae");
  m[0] = static_cast<uint8_t>(type >> 8);
  m[1] = static_cast<uint8_t>(type);
  m.insert(m.end(), attributes.begin(), attributes.end());
  // The length has to be in place before the CRC is taken, since the CRC covers it. It includes
  // the 8 bytes of a FINGERPRINT still to come: 12 bytes of attributes give 12 without one and 20
  // with one.
  const size_t len = m.size() - kHeaderSize + (fingerprint ? 8 : 0);
  m[2] = static_cast<uint8_t>(len >> 8);
  m[3] = static_cast<uint8_t>(len);
  if (fingerprint) {
    const uint32_t f = crc32(m) ^ 0x5354554E;
    for (uint8_t b : hex("80280004")) m.push_back(b);
    for (int s = 24; s >= 0; s -= 8) m.push_back(static_cast<uint8_t>(f >> s));
  }
  return m;
}

std::string text(const Result<asio::ip::udp::endpoint>& r) {
  if (!r) return "error: " + r.error().message;
  std::ostringstream os;
  os << *r;
  return os.str();
}

// Pins the CRC to a known value independently of the decoder; response() uses the same crc32, so
// its fingerprints alone could not reveal a wrong polynomial.
TEST(StunCodecTest, Crc32CheckValue) { EXPECT_EQ(crc32(as_bytes("123456789")), 0xCBF43926u); }

TEST(StunCodecTest, ReadsTheSampleResponses) {
  EXPECT_EQ(text(decode_binding_response(kIpv4Response, kVectorId)), "192.0.2.1:32853");
  EXPECT_EQ(text(decode_binding_response(kIpv6Response, kVectorId)),
            "[2001:db8:1234:5678:11:2233:4455:6677]:32853");
}

// Covers a value that needs padding (3 bytes to 4), one that needs none (12 bytes), and an empty
// one, which still leaves a four-byte attribute header.
TEST(StunCodecTest, BindingRequestBytes) {
  EXPECT_EQ(encode_binding_request(kVectorId, "abc"),
            hex("00010008 2112a442 b7e7a701 bc34d686 fa87dfae 80220003 61626300"));
  EXPECT_EQ(encode_binding_request(kVectorId),
            hex("00010010 2112a442 b7e7a701 bc34d686 fa87dfae 8022000c"
                "7779742d 7374756e 20312e30"));
  EXPECT_EQ(encode_binding_request(kVectorId, ""),
            hex("00010004 2112a442 b7e7a701 bc34d686 fa87dfae 80220000"));
}

TEST(StunCodecTest, TransactionIdsDiffer) { EXPECT_NE(new_transaction_id(), new_transaction_id()); }

// Each message breaks one rule and is matched against the exact error text, so a case can't pass
// by failing at some other check.
TEST(StunCodecTest, RejectsWhatIsNotOurResponse) {
  TransactionId other = kVectorId;
  // Changing the last byte makes the comparison run through the whole ID.
  other[11] ^= 1;
  const Bytes xor_v6 = hex("00200014 0002a147 0113a9fa a5d3f179 bc25f4b5 bed2b9d9");
  Bytes bad_cookie = response(xor_v6);
  bad_cookie[4] ^= 0x80;
  Bytes long_len = response(xor_v6);
  // 24 becomes 28, still a multiple of four, so only the comparison with the real size can reject
  // it.
  long_len[3] += 4;
  // Here the length 2 does agree with the 22 bytes present, leaving the multiple-of-four rule to
  // reject it.
  Bytes odd_len = hex("01010002 2112a442 b7e7a701 bc34d686 fa87dfae 0000");

  struct Case {
    const char* name;
    Bytes message;
    TransactionId id;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"other transaction", kIpv6Response, other, "error: transaction ID does not match"},
      {"error response", response(xor_v6, false, 0x0111), kVectorId,
       "error: not a binding success response"},
      {"request", response(xor_v6, false, 0x0001), kVectorId,
       "error: not a binding success response"},
      {"cookie", bad_cookie, kVectorId, "error: wrong magic cookie"},
      {"length beyond the datagram", long_len, kVectorId,
       "error: STUN message length does not match"},
      {"length not a multiple of 4", odd_len, kVectorId,
       "error: STUN message length does not match"},
      {"no address", response(hex("8022 0004 61626364")), kVectorId,
       "error: no mapped address in response"},
      {"attribute past the end", response(hex("00200014 0002a147 0113a9fa")), kVectorId,
       "error: truncated attribute"},
      {"v6 value too short", response(hex("00200010 0002a147 0113a9fa a5d3f179 bc25f4b5")),
       kVectorId, "error: malformed address attribute"},
      {"v4 value too long", response(hex("0020000c 0001a147 e112a643 00000000")), kVectorId,
       "error: malformed address attribute"},
      {"unknown family", response(hex("00200008 0003a147 e112a643")), kVectorId,
       "error: unknown address family 3"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(text(decode_binding_response(c.message, c.id)), c.want) << c.name;
}

TEST(StunCodecTest, AttributeRules) {
  const Bytes xor_v4 = hex("00200008 0001a147 e112a643");     // 192.0.2.1:32853
  const Bytes mapped_v4 = hex("00010008 00010035 0a000001");  // 10.0.0.1:53
  const Bytes xor_v6 = hex("00200014 0002a147 0113a9fa a5d3f179 bc25f4b5 bed2b9d9");
  // Joins attributes that are already padded; it adds no padding itself.
  auto cat = [](std::vector<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const Bytes integrity = cat({hex("00080014"), Bytes(20, 0xaa)});

  struct Case {
    const char* name;
    Bytes message;
    std::string want;
  };
  // Order matters in these messages: MAPPED-ADDRESS comes before the XOR form that must win, and
  // the skipped or refused attributes come before a valid address. Type 0xc001 is optional because
  // it is at or above 0x8000, while 0x7f01 is below it; the former's length of 3 also exercises
  // padding.
  const std::vector<Case> cases = {
      {"mapped only", response(mapped_v4), "10.0.0.1:53"},
      {"xor wins over mapped", response(cat({mapped_v4, xor_v6})),
       "[2001:db8:1234:5678:11:2233:4455:6677]:32853"},
      {"first xor wins", response(cat({xor_v4, xor_v6})), "192.0.2.1:32853"},
      {"unknown optional attribute passed over", response(cat({hex("c0010003 41424300"), xor_v4})),
       "192.0.2.1:32853"},
      {"legacy required attributes passed over",
       response(
           cat({hex("00040008 00010d96 c0000202"), hex("00050008 00010d97 c0000203"), xor_v4})),
       "192.0.2.1:32853"},
      {"unknown required attribute", response(cat({hex("7f010000"), xor_v4})),
       "error: unknown comprehension-required attribute 0x7f01"},
      {"after MESSAGE-INTEGRITY only FINGERPRINT counts", response(cat({integrity, xor_v4}), true),
       "error: no mapped address in response"},
      {"good fingerprint", response(xor_v4, true), "192.0.2.1:32853"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(text(decode_binding_response(c.message, kVectorId)), c.want) << c.name;

  // A correct FINGERPRINT that is not the last attribute.
  Bytes m = response(xor_v4);
  // Raises the length from 12 to 24 before the CRC is taken: 8 bytes for FINGERPRINT and 4 for the
  // empty SOFTWARE after it. Otherwise the length or fingerprint check would fail first and hide
  // the ordering rule.
  m[3] += 12;
  const uint32_t f = crc32(m) ^ 0x5354554E;
  for (uint8_t b : hex("80280004")) m.push_back(b);
  for (int s = 24; s >= 0; s -= 8) m.push_back(static_cast<uint8_t>(f >> s));
  for (uint8_t b : hex("80220000")) m.push_back(b);
  EXPECT_EQ(text(decode_binding_response(m, kVectorId)), "error: attribute after FINGERPRINT");

  // A wrong one in last place.
  Bytes wrong = response(xor_v4, true);
  wrong.back() ^= 1;
  EXPECT_EQ(text(decode_binding_response(wrong, kVectorId)), "error: FINGERPRINT does not match");
}

TEST(StunCodecTest, EveryChangedByteUnderTheFingerprintIsCaught) {
  // Stops before the 8 bytes of FINGERPRINT itself. Any error counts, since a flipped bit in an
  // attribute's type or length may be refused before the CRC is compared.
  for (size_t i = kHeaderSize; i + 8 < kIpv6Response.size(); ++i) {
    Bytes m = kIpv6Response;
    m[i] ^= 0x01;
    EXPECT_FALSE(decode_binding_response(m, kVectorId).ok()) << "byte " << i;
  }
}

TEST(StunCodecTest, EveryTruncationIsRejected) {
  // Cuts below 20 bytes fail as too short; longer ones no longer agree with the header's length of
  // 60. The full size is left out because it is valid.
  for (size_t n = 0; n < kIpv4Response.size(); ++n) {
    const ByteView cut(kIpv4Response.data(), n);
    EXPECT_FALSE(decode_binding_response(cut, kVectorId).ok()) << n << " bytes";
  }
}

}  // namespace
}  // namespace wyt_common::stun
