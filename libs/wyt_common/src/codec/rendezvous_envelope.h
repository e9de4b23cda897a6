// The messages of the rendezvous protocol: every frame exchanged with a
// rendezvous server carries one `RendezvousEnvelope`, which holds at most one
// member message chosen by its field number (6 to 28). Only `NatRequest`,
// `NatResponse` and `RendezvousServerList` are built or read here; the other
// members travel through the codec unchanged, so their fields carry numbers
// (`fN` is field N), not meanings.
//
// Every message keeps the fields it did not recognise and writes them again
// after its known fields (see protobuf_wire.h for the wire rules).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "libs/wyt_common/src/base/bytes.h"
#include "libs/wyt_common/src/base/result.h"
#include "libs/wyt_common/src/codec/protobuf_wire.h"

namespace wyt_common::rendezvous_envelope {

using protobuf_wire::Choice;
using protobuf_wire::Message;

struct NestedInt64Msg : Message {
  int64_t f1 = 0;
  template <class Self, class V>
  static void visit(Self& m, V& v) {
    v(1, m.f1);
  }
  bool operator==(const NestedInt64Msg&) const = default;
};

struct NestedStringMsg : Message {
  std::string f1;
  template <class Self, class V>
  static void visit(Self& m, V& v) {
    v(1, m.f1);
  }
  bool operator==(const NestedStringMsg&) const = default;
};

struct StringPairMsg : Message {
  std::string f1;
  std::string f2;
  template <class Self, class V>
  static void visit(Self& m, V& v) {
    v(1, m.f1);
    v(2, m.f2);
  }
  bool operator==(const StringPairMsg&) const = default;
};

// Asks the rendezvous server which port it sees this connection come from.
struct NatRequest : Message {
  int32_t serial = 0;  // the serial stored with the configuration
  template <class Self, class V>
  static void visit(Self& m, V& v) {
    v(1, m.serial);
  }
  bool operator==(const NatRequest&) const = default;
};

struct RendezvousServerList : Message {
  int32_t serial = 0;                // the serial that goes with the list
  std::vector<std::string> servers;  // server addresses, in order
  template <class Self, class V>
  static void visit(Self& m, V& v) {
    v(1, m.serial);
    v(2, m.servers);
  }
  bool operator==(const RendezvousServerList&) const = default;
};

struct NatResponse : Message {
  int32_t port = 0;  // the source port the server saw
  std::optional<RendezvousServerList> server_list;
  template <class Self, class V>
  static void visit(Self& m, V& v) {
    v(1, m.port);
    v(2, m.server_list);
  }
  bool operator==(const NatResponse&) const = default;
};

struct EnvelopeMsg6 : Message {
  std::string f1;
  int32_t f2 = 0;
  template <class Self, class V>
  static void visit(Self& m, V& v) {
    v(1, m.f1);
    v(2, m.f2);
  }
  bool operator==(const EnvelopeMsg6&) const = default;
};

struct EnvelopeMsg7 : Message {
  bool f2 = false;
  template <class Self, class V>
  static void visit(Self& m, V& v) {
    v(2, m.f2);
  }
  bool operator==(const EnvelopeMsg7&) const = default;
};

struct EnvelopeMsg8 : Message {
  std::string f1;
  int32_t f2 = 0;
  std::string f3;
  int32_t f4 = 0;
  std::string f5;
  std::string f6;
  int32_t f7 = 0;
  bool f8 = false;
  int32_t f9 = 0;
  Bytes f10;
  template <class Self, class V>
  static void visit(Self& m, V& v) {
    v(1, m.f1);
    v(2, m.f2);
    v(3, m.f3);
    v(4, m.f4);
    v(5, m.f5);
    v(6, m.f6);
    v(7, m.f7);
    v(8, m.f8);
    v(9, m.f9);
    v(10, m.f10);
  }
  bool operator==(const EnvelopeMsg8&) const = default;
};

struct EnvelopeMsg9 : Message {
  Bytes f1;
  std::string f2;
  int32_t f3 = 0;
  int32_t f4 = 0;
  bool f5 = false;
  int32_t f6 = 0;
  Bytes f7;
  std::optional<NestedInt64Msg> f8;
  std::optional<NestedStringMsg> f9;
  template <class Self, class V>
  static void visit(Self& m, V& v) {
    v(1, m.f1);
    v(2, m.f2);
    v(3, m.f3);
    v(4, m.f4);
    v(5, m.f5);
    v(6, m.f6);
    v(7, m.f7);
    v(8, m.f8);
    v(9, m.f9);
  }
  bool operator==(const EnvelopeMsg9&) const = default;
};

struct EnvelopeMsg10 : Message {
  Bytes f1;
  std::string f2;
  std::string f3;
  int32_t f4 = 0;
  std::string f5;
  int32_t f6 = 0;
  Bytes f7;
  template <class Self, class V>
  static void visit(Self& m, V& v) {
    v(1, m.f1);
    v(2, m.f2);
    v(3, m.f3);
    v(4, m.f4);
    v(5, m.f5);
    v(6, m.f6);
    v(7, m.f7);
  }
  bool operator==(const EnvelopeMsg10&) const = default;
};

struct EnvelopeMsg11 : Message {
  Bytes f1;
  Bytes f2;
  int32_t f3 = 0;
  std::string f4;
  Choice<5, int32_t, 6, bool> f5_or_f6;
  std::string f7;
  int32_t f8 = 0;
  bool f9 = false;
  int32_t f10 = 0;
  Bytes f11;
  template <class Self, class V>
  static void visit(Self& m, V& v) {
    v(1, m.f1);
    v(2, m.f2);
    v(3, m.f3);
    v(4, m.f4);
    v(7, m.f7);
    v(8, m.f8);
    v(9, m.f9);
    v(10, m.f10);
    v(11, m.f11);
    v(m.f5_or_f6);  // a choice is written after the other known fields
  }
  bool operator==(const EnvelopeMsg11&) const = default;
};

struct EnvelopeMsg12 : Message {
  Bytes f1;
  std::string f2;
  Bytes f3;
  std::optional<NestedInt64Msg> f4;
  std::optional<NestedStringMsg> f5;
  template <class Self, class V>
  static void visit(Self& m, V& v) {
    v(1, m.f1);
    v(2, m.f2);
    v(3, m.f3);
    v(4, m.f4);
    v(5, m.f5);
  }
  bool operator==(const EnvelopeMsg12&) const = default;
};

struct EnvelopeMsg13 : Message {
  Bytes f1;
  Bytes f2;
  std::string f3;
  std::string f4;
  std::string f5;
  Bytes f6;
  template <class Self, class V>
  static void visit(Self& m, V& v) {
    v(1, m.f1);
    v(2, m.f2);
    v(3, m.f3);
    v(4, m.f4);
    v(5, m.f5);
    v(6, m.f6);
  }
  bool operator==(const EnvelopeMsg13&) const = default;
};

struct EnvelopeMsg15 : Message {
  std::string f1;
  Bytes f2;
  Bytes f3;
  std::string f4;
  bool f5 = false;
  template <class Self, class V>
  static void visit(Self& m, V& v) {
    v(1, m.f1);
    v(2, m.f2);
    v(3, m.f3);
    v(4, m.f4);
    v(5, m.f5);
  }
  bool operator==(const EnvelopeMsg15&) const = default;
};

struct EnvelopeMsg16 : Message {
  int32_t f1 = 0;
  int32_t f2 = 0;
  template <class Self, class V>
  static void visit(Self& m, V& v) {
    v(1, m.f1);
    v(2, m.f2);
  }
  bool operator==(const EnvelopeMsg16&) const = default;
};

// Member of both field 17 and field 26.
struct EnvelopeMsg17 : Message {
  std::string f1;
  template <class Self, class V>
  static void visit(Self& m, V& v) {
    v(1, m.f1);
  }
  bool operator==(const EnvelopeMsg17&) const = default;
};

struct EnvelopeMsg18 : Message {
  std::string f1;
  std::string f2;
  Bytes f3;
  std::string f4;
  bool f5 = false;
  std::string f6;
  int32_t f7 = 0;
  std::string f8;
  std::optional<NestedInt64Msg> f9;
  std::optional<NestedStringMsg> f10;
  template <class Self, class V>
  static void visit(Self& m, V& v) {
    v(1, m.f1);
    v(2, m.f2);
    v(3, m.f3);
    v(4, m.f4);
    v(5, m.f5);
    v(6, m.f6);
    v(7, m.f7);
    v(8, m.f8);
    v(9, m.f9);
    v(10, m.f10);
  }
  bool operator==(const EnvelopeMsg18&) const = default;
};

struct EnvelopeMsg19 : Message {
  Bytes f1;
  std::string f2;
  std::string f3;
  Choice<4, std::string, 5, Bytes> f4_or_f5;
  std::string f6;
  std::string f7;
  int32_t f9 = 0;
  Bytes f10;
  int32_t f11 = 0;
  template <class Self, class V>
  static void visit(Self& m, V& v) {
    v(1, m.f1);
    v(2, m.f2);
    v(3, m.f3);
    v(6, m.f6);
    v(7, m.f7);
    v(9, m.f9);
    v(10, m.f10);
    v(11, m.f11);
    v(m.f4_or_f5);  // a choice is written after the other known fields
  }
  bool operator==(const EnvelopeMsg19&) const = default;
};

struct EnvelopeMsg22 : Message {
  std::string f1, f2, f3, f4, f5, f6, f7;
  template <class Self, class V>
  static void visit(Self& m, V& v) {
    v(1, m.f1);
    v(2, m.f2);
    v(3, m.f3);
    v(4, m.f4);
    v(5, m.f5);
    v(6, m.f6);
    v(7, m.f7);
  }
  bool operator==(const EnvelopeMsg22&) const = default;
};

struct EnvelopeMsg23 : Message {
  std::string f1;
  std::vector<std::string> f2;
  template <class Self, class V>
  static void visit(Self& m, V& v) {
    v(1, m.f1);
    v(2, m.f2);
  }
  bool operator==(const EnvelopeMsg23&) const = default;
};

struct EnvelopeMsg24 : Message {
  Bytes f1;
  template <class Self, class V>
  static void visit(Self& m, V& v) {
    v(1, m.f1);
  }
  bool operator==(const EnvelopeMsg24&) const = default;
};

// Received envelopes carrying this member are dropped by the stream's receive.
struct EnvelopeMsg25 : Message {
  std::vector<Bytes> f1;
  template <class Self, class V>
  static void visit(Self& m, V& v) {
    v(1, m.f1);
  }
  bool operator==(const EnvelopeMsg25&) const = default;
};

struct EnvelopeMsg27 : Message {
  std::string f1;
  std::string f2;
  std::vector<StringPairMsg> f3;
  Bytes f4;
  template <class Self, class V>
  static void visit(Self& m, V& v) {
    v(1, m.f1);
    v(2, m.f2);
    v(3, m.f3);
    v(4, m.f4);
  }
  bool operator==(const EnvelopeMsg27&) const = default;
};

struct EnvelopeMsg28 : Message {
  int32_t f1 = 0;
  std::vector<StringPairMsg> f2;
  Bytes f3;
  std::string f4;
  template <class Self, class V>
  static void visit(Self& m, V& v) {
    v(1, m.f1);
    v(2, m.f2);
    v(3, m.f3);
    v(4, m.f4);
  }
  bool operator==(const EnvelopeMsg28&) const = default;
};

inline constexpr uint32_t kFirstMemberField = 6;
inline constexpr uint32_t kLastMemberField = 28;
inline constexpr uint32_t kRendezvousServerListField = 14;
inline constexpr uint32_t kNatRequestField = 20;
inline constexpr uint32_t kNatResponseField = 21;
inline constexpr uint32_t kEnvelopeMsg25Field = 25;

// Alternative i (1 to 23) is the member on field i + 5. Field 26 has the type
// of field 17, so members are told apart by index, not by type.
using Member =
    std::variant<std::monostate, EnvelopeMsg6, EnvelopeMsg7, EnvelopeMsg8, EnvelopeMsg9,
                 EnvelopeMsg10, EnvelopeMsg11, EnvelopeMsg12, EnvelopeMsg13, RendezvousServerList,
                 EnvelopeMsg15, EnvelopeMsg16, EnvelopeMsg17, EnvelopeMsg18, EnvelopeMsg19,
                 NatRequest, NatResponse, EnvelopeMsg22, EnvelopeMsg23, EnvelopeMsg24,
                 EnvelopeMsg25, EnvelopeMsg17, EnvelopeMsg27, EnvelopeMsg28>;

template <uint32_t Field>
requires(Field >= kFirstMemberField && Field <= kLastMemberField) using MemberType =
    std::variant_alternative_t<Field - kFirstMemberField + 1, Member>;

struct RendezvousEnvelope : Message {
  Member member;

  // 0 when no member is set, else the member's field number.
  uint32_t member_field() const {
    return member.index() == 0 ? 0 : static_cast<uint32_t>(member.index()) + kFirstMemberField - 1;
  }
  // The member on `Field`, or null when another member or none is set.
  template <uint32_t Field>
  const MemberType<Field>* get() const {
    return std::get_if<Field - kFirstMemberField + 1>(&member);
  }
  template <uint32_t Field>
  MemberType<Field>* get() {
    return std::get_if<Field - kFirstMemberField + 1>(&member);
  }
  // Replaces the member by `value` on `Field`.
  template <uint32_t Field>
  MemberType<Field>& set(MemberType<Field> value) {
    return member.template emplace<Field - kFirstMemberField + 1>(std::move(value));
  }

  const NatResponse* nat_response() const { return get<kNatResponseField>(); }
  void set_nat_request(NatRequest request) { set<kNatRequestField>(std::move(request)); }

  bool operator==(const RendezvousEnvelope&) const = default;
};

// Encodes `envelope` into a byte string of exactly its encoded size, filling in
// the cached sizes and changing nothing else. Fails only for an envelope whose
// size does not fit in 32 bits ("message too large"), which this system never
// builds.
Result<Bytes> envelope_write_to_bytes(const RendezvousEnvelope& envelope);

// Decodes the whole of `bytes` into a new envelope. A failure yields nothing
// partial; its text names the kind (protobuf_wire::decode_failure_text).
Result<RendezvousEnvelope> envelope_parse_from_bytes(ByteView bytes);

}  // namespace wyt_common::rendezvous_envelope
