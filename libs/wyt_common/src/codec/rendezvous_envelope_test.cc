#include "libs/wyt_common/src/codec/rendezvous_envelope.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdio>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>

#include "libs/wyt_common/src/testing/envelope_random.h"

namespace wyt_common::rendezvous_envelope {
namespace {

Bytes hex(std::string_view text) {
  Bytes out;
  int nibbles = 0;
  uint8_t cur = 0;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else
      continue;
    cur = static_cast<uint8_t>(cur << 4 | v);
    if (++nibbles % 2 == 0) out.push_back(cur);
  }
  return out;
}

std::string to_hex(const Bytes& b) {
  std::string s;
  char buf[4];
  for (size_t i = 0; i < b.size(); ++i) {
    std::snprintf(buf, sizeof buf, i ? " %02x" : "%02x", b[i]);
    s += buf;
  }
  return s;
}

Bytes encode(const RendezvousEnvelope& e) {
  auto r = envelope_write_to_bytes(e);
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : Bytes{};
}

RendezvousEnvelope decode(std::string_view h) {
  auto r = envelope_parse_from_bytes(hex(h));
  EXPECT_TRUE(r.ok()) << h << ": " << r.error().message;
  return r.ok() ? *r : RendezvousEnvelope{};
}

std::string decode_failure(std::string_view h) {
  auto r = envelope_parse_from_bytes(hex(h));
  return r.ok() ? "(decoded)" : r.error().message;
}

RendezvousEnvelope nat_request(int32_t serial) {
  RendezvousEnvelope e;
  NatRequest r;
  r.serial = serial;
  e.set_nat_request(r);
  return e;
}

TEST(EnvelopeEncode, KnownVectors) {
  struct Case {
    const char* name;
    std::function<RendezvousEnvelope()> make;
    const char* expected;
  };
  const Case cases[] = {
      {"no member", [] { return RendezvousEnvelope{}; }, ""},
      {"NatRequest serial 5", [] { return nat_request(5); }, "a2 01 02 08 05"},
      {"NatRequest serial 0", [] { return nat_request(0); }, "a2 01 00"},
      {"NatRequest serial -1", [] { return nat_request(-1); },
       "a2 01 0b 08 ff ff ff ff ff ff ff ff ff 01"},
      {"NatResponse with a list and an empty server",
       [] {
         RendezvousEnvelope e;
         NatResponse r;
         r.port = 40000;
         r.server_list.emplace();
         r.server_list->serial = 7;
         r.server_list->servers = {"a", ""};
         e.set<kNatResponseField>(r);
         return e;
       },
       "aa 01 0d 08 c0 b8 02 12 07 08 07 12 01 61 12 00"},
      {"present empty embedded message",
       [] {
         RendezvousEnvelope e;
         e.set<kNatResponseField>({}).server_list.emplace();
         return e;
       },
       "aa 01 02 12 00"},
      {"EnvelopeMsg7 holding false",
       [] {
         RendezvousEnvelope e;
         e.set<7>({});
         return e;
       },
       "3a 00"},
      {"choice field 5 holding 0 comes after the other fields",
       [] {
         RendezvousEnvelope e;
         auto& m = e.set<11>({});
         m.f5_or_f6.set_a(0);
         m.f7 = "x";
         m.f3 = 1;
         return e;
       },
       "5a 07 18 01 3a 01 78 28 00"},
      {"choice field 6 holding false",
       [] {
         RendezvousEnvelope e;
         e.set<11>({}).f5_or_f6.set_b(false);
         return e;
       },
       "5a 02 30 00"},
      {"nothing chosen",
       [] {
         RendezvousEnvelope e;
         e.set<11>({}).f9 = true;
         return e;
       },
       "5a 02 48 01"},
      {"string choice holding the empty string",
       [] {
         RendezvousEnvelope e;
         auto& m = e.set<19>({});
         m.f4_or_f5.set_a("");
         m.f11 = 2;
         return e;
       },
       "9a 01 04 58 02 22 00"},
      {"field 26 carries the type of field 17 under its own tag",
       [] {
         RendezvousEnvelope e;
         e.set<26>({}).f1 = "b";
         return e;
       },
       "d2 01 03 0a 01 62"},
      {"repeated bytes with an empty element",
       [] {
         RendezvousEnvelope e;
         e.set<kEnvelopeMsg25Field>({}).f1 = {Bytes{}, Bytes{0xff}};
         return e;
       },
       "ca 01 05 0a 00 0a 01 ff"},
      {"int64 negative, bool true",
       [] {
         RendezvousEnvelope e;
         auto& m = e.set<9>({});
         m.f5 = true;
         m.f8.emplace().f1 = -2;
         return e;
       },
       "4a 0f 28 01 42 0b 08 fe ff ff ff ff ff ff ff ff 01"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_hex(encode(c.make())), c.expected) << c.name;
  }
}

TEST(EnvelopeEncode, UnknownFieldsFollowKnownOnesByKind) {
  // Field 3 of NatRequest arrives as a varint, a 32-bit value, a byte string and
  // a 64-bit value, around the known field 1.
  RendezvousEnvelope e =
      decode("a2 01 15 18 07 1d 01 02 03 04 08 05 1a 01 41 19 01 00 00 00 00 00 00 80");
  ASSERT_NE(e.get<kNatRequestField>(), nullptr);
  EXPECT_EQ(e.get<kNatRequestField>()->serial, 5);
  EXPECT_EQ(to_hex(encode(e)),
            "a2 01 15 08 05 1d 01 02 03 04 19 01 00 00 00 00 00 00 80 18 07 1a 01 41");

  // The envelope's own unknown fields are written after the member.
  RendezvousEnvelope top = decode("30 01 a2 01 02 08 05 fa 01 01 7a");
  EXPECT_EQ(to_hex(encode(top)), "a2 01 02 08 05 30 01 fa 01 01 7a");
}

TEST(EnvelopeEncode, UnknownFieldsAreWrittenInShortestFormAndNumberOrder) {
  // Out of order and in longer forms than needed: a three-byte tag for field
  // 40 with a two-byte length, a three-byte varint 5 for field 30, then field
  // 30's 32-bit value, another varint and field 40's 64-bit value.
  RendezvousEnvelope e = decode(
      "c2 82 00 81 00 78  f0 01 85 80 00  f5 01 01 02 03 04  f0 01 07  "
      "c1 02 01 00 00 00 00 00 00 00");
  EXPECT_EQ(e.unknown_fields.at(30).varint, (std::vector<uint64_t>{5, 7}));
  EXPECT_EQ(e.unknown_fields.at(30).fixed32, std::vector<uint32_t>{0x04030201});
  EXPECT_EQ(e.unknown_fields.at(40).length_delimited, std::vector<Bytes>{Bytes{0x78}});
  EXPECT_EQ(e.unknown_fields.at(40).fixed64, std::vector<uint64_t>{1});
  EXPECT_FALSE(e.unknown_fields.contains(31));
  EXPECT_THROW((void)e.unknown_fields.at(31), std::out_of_range);
  const std::string want =
      "f5 01 01 02 03 04 f0 01 05 f0 01 07 c1 02 01 00 00 00 00 00 00 00 c2 02 01 78";
  EXPECT_EQ(to_hex(encode(e)), want);
  EXPECT_EQ(e.cached_size.get(), 26u);
  // The same values arriving in writing order make an equal envelope.
  EXPECT_EQ(decode(want), e);
  EXPECT_NE(decode("f5 01 01 02 03 04 f0 01 07 f0 01 05 c1 02 01 00 00 00 00 00 00 00 c2 02 01 78"),
            e);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers replace the heap; their runtime counts what it hands out.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

// Bytes the heap hands out at the moment, as the allocator in use counts them.
size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

void append_varint(Bytes& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

TEST(EnvelopeDecode, UnknownFieldsCostMemoryInProportionToTheirSize) {
  // 1 MiB of unknown fields, each number once, with a one-byte value: half in
  // a member, half on the envelope itself, both in writing order.
  auto fields = [](uint32_t first, size_t size) {
    Bytes out;
    for (uint32_t n = first; out.size() < size; ++n) {
      append_varint(out, uint64_t{n} << 3);  // a varint
      out.push_back(1);
    }
    return out;
  };
  const Bytes inner = fields(1000, 512 * 1024);
  Bytes input = {0xa2, 0x01};
  append_varint(input, inner.size());
  input.insert(input.end(), inner.begin(), inner.end());
  const Bytes outer = fields(1000, 512 * 1024);
  input.insert(input.end(), outer.begin(), outer.end());

  const size_t before = heap_in_use();
  auto decoded = envelope_parse_from_bytes(input);
  const size_t after = heap_in_use();
  ASSERT_TRUE(decoded.ok()) << decoded.error().message;
  const size_t held = after > before ? after - before : 0;
  // Room for a growing buffer's slack, not for a container per value.
  EXPECT_LE(held, 3 * input.size()) << "held " << held << " for " << input.size();
  EXPECT_EQ(encode(*decoded), input);
}

TEST(EnvelopeEncode, CachedSizesAreFilledAndValueUnchanged) {
  testing::RandomFill fill(7, true);
  for (int i = 0; i < 50; ++i) {
    RendezvousEnvelope e = fill.envelope();
    const RendezvousEnvelope before = e;
    Bytes out = encode(e);
    EXPECT_EQ(e, before);
    EXPECT_EQ(e.cached_size.get(), out.size());
    EXPECT_EQ(out.capacity(), out.size());
  }
}

TEST(EnvelopeDecode, AcceptedInputs) {
  EXPECT_EQ(decode("").member_field(), 0u);

  // A later member replaces the earlier one.
  RendezvousEnvelope later = decode("a2 01 02 08 05 aa 01 04 08 c0 b8 02");
  ASSERT_NE(later.nat_response(), nullptr);
  EXPECT_EQ(later.nat_response()->port, 40000);
  EXPECT_FALSE(later.nat_response()->server_list.has_value());

  // The same member twice is not merged either.
  RendezvousEnvelope twice = decode("aa 01 02 08 01 aa 01 00");
  ASSERT_NE(twice.nat_response(), nullptr);
  EXPECT_EQ(twice.nat_response()->port, 0);

  // A member's field number with another wire type is an unknown field.
  RendezvousEnvelope unknown = decode("30 01");
  EXPECT_EQ(unknown.member_field(), 0u);
  EXPECT_EQ(unknown.unknown_fields.at(6).varint, std::vector<uint64_t>{1});
  EXPECT_EQ(to_hex(encode(unknown)), "30 01");

  // -1 in its 10-byte form.
  EXPECT_EQ(decode("a2 01 0b 08 ff ff ff ff ff ff ff ff ff 01").get<kNatRequestField>()->serial,
            -1);
  EXPECT_EQ(decode("a2 01 06 08 ff ff ff ff 07").get<kNatRequestField>()->serial, INT32_MAX);
  EXPECT_EQ(decode("a2 01 0b 08 80 80 80 80 f8 ff ff ff ff 01").get<kNatRequestField>()->serial,
            INT32_MIN);

  // 0xff is no text but passes as bytes.
  EXPECT_EQ(decode("c2 01 03 0a 01 ff").get<24>()->f1, Bytes{0xff});

  // A second server list replaces the first, whatever the first held.
  RendezvousEnvelope lists = decode("aa 01 09 12 05 08 07 12 01 61 12 00");
  ASSERT_NE(lists.nat_response(), nullptr);
  ASSERT_TRUE(lists.nat_response()->server_list.has_value());
  EXPECT_EQ(lists.nat_response()->server_list->serial, 0);
  EXPECT_TRUE(lists.nat_response()->server_list->servers.empty());

  // A known field number with the wrong wire type keeps the field's value.
  RendezvousEnvelope wrong_type = decode("a2 01 07 08 05 0d 01 00 00 00");
  EXPECT_EQ(wrong_type.get<kNatRequestField>()->serial, 5);
  EXPECT_EQ(wrong_type.get<kNatRequestField>()->unknown_fields.at(1).fixed32,
            std::vector<uint32_t>{1});

  // A choice field drops the other one; any non-zero varint is true.
  RendezvousEnvelope choice = decode("5a 04 28 05 30 02");
  ASSERT_NE(choice.get<11>(), nullptr);
  EXPECT_EQ(choice.get<11>()->f5_or_f6.chosen(), 6u);
  EXPECT_EQ(*choice.get<11>()->f5_or_f6.b(), true);
  EXPECT_EQ(to_hex(encode(choice)), "5a 02 30 01");

  // Groups are skipped, also nested ones and one closed by another number.
  RendezvousEnvelope groups = decode("0b 08 01 13 1a 00 14 0c 1b 24 a2 01 00");
  EXPECT_TRUE(groups.unknown_fields.empty());
  EXPECT_EQ(groups.member_field(), kNatRequestField);

  // The largest 64-bit varint as an unknown value.
  EXPECT_EQ(decode("08 ff ff ff ff ff ff ff ff ff 01").unknown_fields.at(1).varint,
            std::vector<uint64_t>{UINT64_MAX});
  // int64 takes any varint.
  EXPECT_EQ(decode("4a 0d 42 0b 08 ff ff ff ff ff ff ff ff ff 01").get<9>()->f8->f1, -1);
}

TEST(EnvelopeDecode, Failures) {
  struct Case {
    const char* input;
    const char* failure;
  };
  const Case cases[] = {
      {"a2 01 06 08 80 80 80 80 08", "value too large for int32"},
      {"a2 01 0b 08 ff ff ff ff f7 ff ff ff ff 01", "value too large for int32"},
      {"8a 01 03 0a 01 ff", "invalid UTF-8"},
      {"8a 01 05 0a 03 ed a0 80", "invalid UTF-8"},  // a surrogate
      {"a2 01 05 08 05", "truncated input"},
      {"a2 01 02 08", "truncated input"},
      {"a2 01 01 08", "unexpected end of input"},
      {"a2", "unexpected end of input"},
      {"08 80", "unexpected end of input"},
      {"1d 01 02", "unexpected end of input"},
      {"0f", "incorrect tag"},
      {"02", "incorrect tag"},
      {"a2 01 01 0f", "incorrect tag"},
      {"aa 01 03 12 01 02", "incorrect tag"},
      {"0b 0e 0c", "incorrect tag"},
      {"08 ff ff ff ff ff ff ff ff ff 02", "malformed varint"},
      {"08 ff ff ff ff ff ff ff ff ff 81 00", "malformed varint"},
      {"f8 ff ff ff 1f 00", "malformed varint"},
      {"8a 01 07 0a 80 80 80 80 80 00", "malformed varint"},
      {"0c", "unexpected wire type"},
      {"a2 01 01 0c", "unexpected wire type"},
      {"0b 08 01", "unexpected end of input"},
      {"0a 05 00", "truncated input"},
      {"a2 01 ff ff ff ff 0f", "truncated input"},
      {"0b 0a 05 00 0c", "truncated input"},
      // A valid member before the failure does not make the decode succeed.
      {"a2 01 02 08 05 0f", "incorrect tag"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_failure(c.input), c.failure) << c.input;
}

TEST(EnvelopeDecode, NestingLimitIsOneHundred) {
  auto groups = [](int n, std::string prefix) {
    std::string h = std::move(prefix);
    for (int i = 0; i < n; ++i) h += " 0b";
    for (int i = 0; i < n; ++i) h += " 0c";
    return h;
  };
  EXPECT_TRUE(envelope_parse_from_bytes(hex(groups(100, ""))).ok());
  EXPECT_EQ(decode_failure(groups(101, "")), "over the nesting limit");

  // Inside a member the member itself counts as one level.
  auto in_member = [&](int n) {
    Bytes inner = hex(groups(n, ""));
    Bytes b = {0xa2, 0x01, static_cast<uint8_t>(0x80 | (inner.size() & 0x7f)),
               static_cast<uint8_t>(inner.size() >> 7)};
    b.insert(b.end(), inner.begin(), inner.end());
    return envelope_parse_from_bytes(b);
  };
  EXPECT_TRUE(in_member(99).ok());
  ASSERT_FALSE(in_member(100).ok());
  EXPECT_EQ(in_member(100).error().message, "over the nesting limit");
}

TEST(EnvelopeRoundTrip, RandomEnvelopesOfEveryMember) {
  testing::RandomFill fill(20261221, true);
  std::set<uint32_t> members_seen;
  for (int i = 0; i < 3000; ++i) {
    RendezvousEnvelope e = fill.envelope();
    members_seen.insert(e.member_field());
    Bytes b = encode(e);
    auto back = envelope_parse_from_bytes(b);
    ASSERT_TRUE(back.ok()) << back.error().message << " for " << to_hex(b);
    ASSERT_EQ(*back, e) << to_hex(b);
    ASSERT_EQ(encode(*back), b);
  }
  EXPECT_EQ(members_seen.size(), 24u);  // all 23 members and none
}

}  // namespace
}  // namespace wyt_common::rendezvous_envelope
