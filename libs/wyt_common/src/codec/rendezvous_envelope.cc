/*
 * Encodes a rendezvous envelope to protobuf wire bytes and decodes it again, keeping at most one
 * member message in a variant whose index follows from the field number. Encoding takes two
 * passes: the first computes sizes and caches them in the messages, the second writes length
 * prefixes from those cached values, so the order is fixed. Decoding loops over the tags, reading
 * member fields into the variant and keeping the rest as unknown fields.
 */
#include "libs/wyt_common/src/codec/rendezvous_envelope.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace wyt_common::rendezvous_envelope {

namespace pw = protobuf_wire;

namespace {

// Sizes of the member without its tag and length; 0 for none. Fills the cached
// sizes of the member and everything below it.
uint64_t member_size(const Member& member) {
  return std::visit(
      [](const auto& m) -> uint64_t {
        if constexpr (std::is_same_v<std::decay_t<decltype(m)>, std::monostate>) {
          return 0;
        } else {
          return pw::message_size(m);
        }
      },
      member);
}

void write_member(const Member& member, uint32_t field, pw::Writer& w) {
  std::visit(
      [&](const auto& m) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(m)>, std::monostate>) {
          w.tag(field, pw::WireType::LengthDelimited);
          w.varint(m.cached_size.get());
          pw::write_message(m, w);
        }
      },
      member);
}

template <size_t Index>
bool read_member_as(pw::Reader& r, Member& out) {
  std::variant_alternative_t<Index, Member> fresh;
  if (!pw::read_nested(r, fresh)) return false;
  // A later member replaces the earlier one, whatever its field; never merged.
  out.emplace<Index>(std::move(fresh));
  return true;
}

// Turns a run-time field number into a compile-time variant index: field 20 gives index 15, so the
// fold runs read_member_as<15>. The comma with true ends the fold at the match even when the read
// fails, so `ok` alone carries the result.
template <size_t... I>
bool read_member(pw::Reader& r, uint32_t field, Member& out, std::index_sequence<I...>) {
  bool ok = false;
  const size_t index = field - kFirstMemberField + 1;
  (void)((index == I + 1 ? (ok = read_member_as<I + 1>(r, out), true) : false) || ...);
  return ok;
}

}  // namespace

Result<Bytes> envelope_write_to_bytes(const RendezvousEnvelope& envelope) {
  const uint32_t field = envelope.member_field();
  uint64_t total = pw::unknown_fields_size(envelope.unknown_fields);
  if (field != 0) {
    const uint64_t n = member_size(envelope.member);
    // An empty member still takes space: on field 6 with n = 0 it adds one tag byte and one length
    // byte.
    total += pw::tag_size(field) + pw::varint_size(n) + n;
  }
  if (total > UINT32_MAX) return Err("message too large");
  envelope.cached_size.set(static_cast<uint32_t>(total));

  Bytes out;
  out.reserve(total);
  pw::Writer w(out);
  if (field != 0) write_member(envelope.member, field, w);
  pw::write_unknown_fields(envelope.unknown_fields, w);
  if (out.size() != total) {
    std::fprintf(stderr, "fatal: envelope encoder wrote %zu bytes for a size of %llu\n", out.size(),
                 static_cast<unsigned long long>(total));
    std::abort();
  }
  return out;
}

Result<RendezvousEnvelope> envelope_parse_from_bytes(ByteView bytes) {
  RendezvousEnvelope envelope;
  pw::Reader r(bytes);
  constexpr size_t kMembers = kLastMemberField - kFirstMemberField + 1;
  static_assert(std::variant_size_v<Member> == kMembers + 1);
  while (!r.at_end()) {
    uint32_t number;
    pw::WireType type;
    bool ok;
    if (!r.read_tag(number, type)) {
      ok = false;
    } else if (number >= kFirstMemberField && number <= kLastMemberField &&
               type == pw::WireType::LengthDelimited) {
      ok = read_member(r, number, envelope.member, std::make_index_sequence<kMembers>{});
    } else {
      // Also takes a member's number under another wire type, so field 20 sent as a varint is kept
      // as unknown.
      ok = r.read_unknown(number, type, envelope.unknown_fields);
    }
    if (!ok) return Err(std::string(pw::decode_failure_text(r.failure())));
  }
  return envelope;
}

}  // namespace wyt_common::rendezvous_envelope
