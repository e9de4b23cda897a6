// The envelope codec against libprotobuf as an independent peer: what one
// writes the other reads with the same values, for every member and field kind.
// Built only when the test build found protoc and libprotobuf.
#ifdef WYT_HAVE_PROTOBUF_PEER

#include <gtest/gtest.h>

#include <string>

#include "libs/wyt_common/src/codec/rendezvous_envelope.h"
#include "libs/wyt_common/src/testing/envelope_random.h"
#include "rendezvous_peer.pb.h"

namespace wyt_common::rendezvous_envelope {
namespace {

namespace gp = google::protobuf;
namespace pw = protobuf_wire;

// Reports a missing field as a non-fatal failure and returns null, so the test goes on and the
// caller has to check before using the descriptor.
const gp::FieldDescriptor* peer_field(const gp::Message& pm, uint32_t number) {
  const gp::FieldDescriptor* f = pm.GetDescriptor()->FindFieldByNumber(static_cast<int>(number));
  if (!f) ADD_FAILURE() << pm.GetTypeName() << " has no field " << number;
  return f;
}

// Protobuf reflection passes bytes fields as std::string. Building from the iterator range keeps
// embedded zero bytes.
std::string bytes_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Declared ahead because ToPeer and fill_peer call each other for nested messages.
template <pw::MessageType M>
void fill_peer(const M& m, gp::Message& pm);

// Sets the peer's fields from ours.
struct ToPeer {
  gp::Message& pm;
  const gp::Reflection* r = pm.GetReflection();

  // Picks the reflection setter by the exact C++ type. Whatever is not listed lands in the message
  // branch, so a new scalar kind needs its own case. There, MutableMessage marks the field present
  // even if nothing is then set in it, which keeps an empty optional message distinct from an
  // absent one.
  template <class E>
  void set_one(const gp::FieldDescriptor* f, const E& v) {
    if constexpr (std::is_same_v<E, int32_t>)
      r->SetInt32(&pm, f, v);
    else if constexpr (std::is_same_v<E, int64_t>)
      r->SetInt64(&pm, f, v);
    else if constexpr (std::is_same_v<E, bool>)
      r->SetBool(&pm, f, v);
    else if constexpr (std::is_same_v<E, std::string>)
      r->SetString(&pm, f, v);
    else if constexpr (std::is_same_v<E, Bytes>)
      r->SetString(&pm, f, bytes_text(v));
    else
      fill_peer(v, *r->MutableMessage(&pm, f));
  }
  // The lists in these messages hold only strings, Bytes or messages; a list of numbers would need
  // a branch of its own.
  template <class E>
  void add_one(const gp::FieldDescriptor* f, const E& v) {
    if constexpr (std::is_same_v<E, std::string>)
      r->AddString(&pm, f, v);
    else if constexpr (std::is_same_v<E, Bytes>)
      r->AddString(&pm, f, bytes_text(v));
    else
      fill_peer(v, *r->AddMessage(&pm, f));
  }

  template <class T>
  void operator()(uint32_t n, const T& v) {
    const gp::FieldDescriptor* f = peer_field(pm, n);
    if (!f) return;
    // Bytes is kept out of the list branch so that it is set as one value, not element by element.
    if constexpr (pw::detail::IsOptional<T>::value) {
      if (v) set_one(f, *v);
    } else if constexpr (pw::detail::IsVector<T>::value && !std::is_same_v<T, Bytes>) {
      for (const auto& e : v) add_one(f, e);
    } else {
      set_one(f, v);
    }
  }
  // A choice carries both field numbers in its type, so visit passes none: Choice<5, int32_t, 6,
  // bool> sets peer field 5 or 6. The test is on the pointer, not the value, so a held 0 or false
  // is still set.
  template <class C>
  requires pw::IsChoice<C>::value void operator()(const C& c) {
    if (c.a()) set_one(peer_field(pm, C::kNumberA), *c.a());
    if (c.b()) set_one(peer_field(pm, C::kNumberB), *c.b());
  }
};

// Copies only what visit names; unknown_fields is not among it and does not reach the peer.
template <pw::MessageType M>
void fill_peer(const M& m, gp::Message& pm) {
  ToPeer v{pm};
  M::visit(m, v);
}

template <pw::MessageType M>
void expect_same(const M& m, const gp::Message& pm, const std::string& path);

// Compares the peer's fields with ours; the peer must have found no field it
// does not know.
struct SameAsPeer {
  const gp::Message& pm;
  std::string path;
  const gp::Reflection* r = pm.GetReflection();

  template <class E>
  void same_one(const gp::FieldDescriptor* f, const E& v, const std::string& at) {
    if constexpr (std::is_same_v<E, int32_t>)
      EXPECT_EQ(r->GetInt32(pm, f), v) << at;
    else if constexpr (std::is_same_v<E, int64_t>)
      EXPECT_EQ(r->GetInt64(pm, f), v) << at;
    else if constexpr (std::is_same_v<E, bool>)
      EXPECT_EQ(r->GetBool(pm, f), v) << at;
    else if constexpr (std::is_same_v<E, std::string>)
      EXPECT_EQ(r->GetString(pm, f), v) << at;
    else if constexpr (std::is_same_v<E, Bytes>)
      EXPECT_EQ(r->GetString(pm, f), bytes_text(v)) << at;
    else
      expect_same(v, r->GetMessage(pm, f), at);
  }
  template <class E>
  void same_element(const gp::FieldDescriptor* f, int i, const E& v, const std::string& at) {
    if constexpr (std::is_same_v<E, std::string>)
      EXPECT_EQ(r->GetRepeatedString(pm, f, i), v) << at;
    else if constexpr (std::is_same_v<E, Bytes>)
      EXPECT_EQ(r->GetRepeatedString(pm, f, i), bytes_text(v)) << at;
    else
      expect_same(v, r->GetRepeatedMessage(pm, f, i), at);
  }

  // Extends the path by the field number so that a failure names its place: field 1 inside field 8
  // of member 9 is reported as "member 9.8.1", and list elements add their index, as in "member
  // 27.3[0].1".
  template <class T>
  void operator()(uint32_t n, const T& v) {
    const gp::FieldDescriptor* f = peer_field(pm, n);
    if (!f) return;
    const std::string at = path + "." + std::to_string(n);
    if constexpr (pw::detail::IsOptional<T>::value) {
      // Presence is compared first because reflection returns a default message for an unset
      // field, which would pass for a present but empty one.
      ASSERT_EQ(r->HasField(pm, f), v.has_value()) << at;
      if (v) same_one(f, *v, at);
    } else if constexpr (pw::detail::IsVector<T>::value && !std::is_same_v<T, Bytes>) {
      // Stops on a size mismatch, since the loop below indexes the peer's list by our length.
      ASSERT_EQ(static_cast<size_t>(r->FieldSize(pm, f)), v.size()) << at;
      for (size_t i = 0; i < v.size(); ++i)
        same_element(f, static_cast<int>(i), v[i], at + "[" + std::to_string(i) + "]");
    } else {
      same_one(f, v, at);
    }
  }
  // Checks presence on both sides of the choice, so a peer that holds the other alternative fails
  // even where the values look alike.
  template <class C>
  requires pw::IsChoice<C>::value void operator()(const C& c) {
    const gp::FieldDescriptor* fa = peer_field(pm, C::kNumberA);
    const gp::FieldDescriptor* fb = peer_field(pm, C::kNumberB);
    const std::string at = path + ".choice";
    ASSERT_EQ(r->HasField(pm, fa), c.a() != nullptr) << at;
    ASSERT_EQ(r->HasField(pm, fb), c.b() != nullptr) << at;
    if (c.a()) same_one(fa, *c.a(), at);
    if (c.b()) same_one(fb, *c.b(), at);
  }
};

// Runs again for each nested message, so unknown fields are looked for at every depth. A field
// written with the wrong wire type would show up there.
template <pw::MessageType M>
void expect_same(const M& m, const gp::Message& pm, const std::string& path) {
  EXPECT_TRUE(pm.GetReflection()->GetUnknownFields(pm).empty()) << path;
  SameAsPeer v{pm, path};
  M::visit(m, v);
}

// Returns null when the peer has no member set, which the caller maps to member field 0.
const gp::FieldDescriptor* peer_member(const rendezvous_peer::RendezvousEnvelope& pe) {
  const gp::OneofDescriptor* od = pe.GetDescriptor()->FindOneofByName("member");
  return pe.GetReflection()->GetOneofFieldDescriptor(pe, od);
}

void expect_same_envelope(const RendezvousEnvelope& e,
                          const rendezvous_peer::RendezvousEnvelope& pe) {
  EXPECT_TRUE(pe.GetReflection()->GetUnknownFields(pe).empty());
  const gp::FieldDescriptor* f = peer_member(pe);
  // Compares numbers, not types, because fields 17 and 26 share one type. It must be fatal: with a
  // member on our side and none on the peer's, `f` is null and is dereferenced below.
  ASSERT_EQ(f ? static_cast<uint32_t>(f->number()) : 0u, e.member_field());
  std::visit(
      [&](const auto& m) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(m)>, std::monostate>) {
          expect_same(m, pe.GetReflection()->GetMessage(pe, f),
                      "member " + std::to_string(f->number()));
        }
      },
      e.member);
}

// Selects the member through MutableMessage, so even a member with all fields at their defaults is
// set in the peer's oneof. The envelope's own unknown fields are not copied.
rendezvous_peer::RendezvousEnvelope to_peer(const RendezvousEnvelope& e) {
  rendezvous_peer::RendezvousEnvelope pe;
  std::visit(
      [&](const auto& m) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(m)>, std::monostate>) {
          const gp::FieldDescriptor* f = peer_field(pe, e.member_field());
          fill_peer(m, *pe.GetReflection()->MutableMessage(&pe, f));
        }
      },
      e.member);
  return pe;
}

// Members 11 and 19 are the ones with a Choice field; a new member with one must be added here, or
// the byte comparison fails. With fields 5 and 7 of member 11 set, this codec writes 7 before 5
// and the peer 5 before 7.
bool has_choice_member(const RendezvousEnvelope& e) {
  return e.member_field() == 11 || e.member_field() == 19;
}

TEST(EnvelopePeer, PeerReadsWhatWeWrite) {
  testing::RandomFill fill(1, false);
  for (int i = 0; i < 2000; ++i) {
    const RendezvousEnvelope e = fill.envelope();
    auto bytes = envelope_write_to_bytes(e);
    ASSERT_TRUE(bytes.ok());
    rendezvous_peer::RendezvousEnvelope pe;
    ASSERT_TRUE(pe.ParseFromString(bytes_text(*bytes)));
    expect_same_envelope(e, pe);
    // The peer writes a oneof in field-number order; elsewhere the bytes agree.
    if (!has_choice_member(e)) {
      EXPECT_EQ(pe.SerializeAsString(), bytes_text(*bytes));
    }
    // Fatal assertions in the helpers return only from the helper, so this check ends the loop at
    // the first bad envelope.
    if (::testing::Test::HasFailure()) return;
  }
}

// Choice members need no exception here: the values are compared, and the reader has to accept the
// peer's field order. Variant equality compares the index too, so field 17 read as 26 would fail.
TEST(EnvelopePeer, WeReadWhatPeerWrites) {
  testing::RandomFill fill(2, false);
  for (int i = 0; i < 2000; ++i) {
    const RendezvousEnvelope e = fill.envelope();
    const std::string wire = to_peer(e).SerializeAsString();
    auto back = envelope_parse_from_bytes(as_bytes(wire));
    ASSERT_TRUE(back.ok()) << back.error().message;
    ASSERT_EQ(*back, e) << "member " << e.member_field();
  }
}

// Goes from our bytes through the peer and back to ours. It compares the parsed envelopes rather
// than the bytes, as the peer may order fields differently, and does not use expect_same_envelope,
// which requires the peer to have no unknown fields.
TEST(EnvelopePeer, UnknownFieldsSurviveAPassThroughThePeer) {
  testing::RandomFill fill(3, true);
  for (int i = 0; i < 2000; ++i) {
    const RendezvousEnvelope e = fill.envelope();
    auto bytes = envelope_write_to_bytes(e);
    ASSERT_TRUE(bytes.ok());
    rendezvous_peer::RendezvousEnvelope pe;
    ASSERT_TRUE(pe.ParseFromString(bytes_text(*bytes)));
    const std::string again = pe.SerializeAsString();
    auto back = envelope_parse_from_bytes(as_bytes(again));
    ASSERT_TRUE(back.ok()) << back.error().message;
    ASSERT_EQ(*back, e) << "member " << e.member_field();
  }
}

}  // namespace
}  // namespace wyt_common::rendezvous_envelope

#endif  // WYT_HAVE_PROTOBUF_PEER
