// Random rendezvous envelopes for round-trip and interoperability tests: every
// member type, every field kind, the edge values of each kind, present empty
// messages and empty list elements.
#pragma once

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>

#include "libs/wyt_common/src/codec/rendezvous_envelope.h"

namespace wyt_common::rendezvous_envelope::testing {

class RandomFill {
 public:
  // With `unknowns`, messages also receive unknown fields on numbers that no
  // message of the set uses.
  RandomFill(uint64_t seed, bool unknowns) : rng_(seed), unknowns_(unknowns) {}

  template <class T>
  void operator()(uint32_t, T& field) {
    field = value<T>();
  }
  template <class C>
  requires protobuf_wire::IsChoice<C>::value void operator()(C& choice) {
    using A = std::variant_alternative_t<1, decltype(choice.value)>;
    using B = std::variant_alternative_t<2, decltype(choice.value)>;
    switch (pick(3)) {
      case 0:
        choice.clear();
        break;
      case 1:
        choice.set_a(value<A>());
        break;
      default:
        choice.set_b(value<B>());
        break;
    }
  }

  template <protobuf_wire::MessageType M>
  void fill(M& m) {
    M::visit(m, *this);
    if (unknowns_ && pick(3) == 0) add_unknowns(m.unknown_fields);
  }

  // An envelope with a random member (or none) and, with unknowns, fields of its own.
  RendezvousEnvelope envelope() {
    RendezvousEnvelope e;
    const uint32_t field =
        pick(10) == 0 ? 0 : kFirstMemberField + pick(kLastMemberField - kFirstMemberField + 1);
    if (field != 0) set_member(e, field);
    if (unknowns_ && pick(4) == 0) add_unknowns(e.unknown_fields);
    return e;
  }

  // Sets a random value of the member on `field`.
  void set_member(RendezvousEnvelope& e, uint32_t field) {
    set_member_impl(e, field, std::make_index_sequence<kLastMemberField - kFirstMemberField + 1>{});
  }

  uint32_t pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng_); }

 private:
  template <class T>
  T value() {
    if constexpr (std::is_same_v<T, bool>) {
      return pick(2) == 1;
    } else if constexpr (std::is_same_v<T, int32_t>) {
      constexpr int32_t edges[] = {0,
                                   1,
                                   -1,
                                   127,
                                   128,
                                   std::numeric_limits<int32_t>::min(),
                                   std::numeric_limits<int32_t>::max()};
      return pick(2) ? edges[pick(7)] : static_cast<int32_t>(rng_());
    } else if constexpr (std::is_same_v<T, int64_t>) {
      constexpr int64_t edges[] = {0, 1, -1, std::numeric_limits<int64_t>::min(),
                                   std::numeric_limits<int64_t>::max()};
      return pick(2) ? edges[pick(5)] : static_cast<int64_t>(rng_());
    } else if constexpr (std::is_same_v<T, std::string>) {
      static const char* const pieces[] = {"a", "Z", "0", " ", "é", "€", "\xf0\x9f\x98\x80", "\n"};
      std::string s;
      const uint32_t n = pick(3) == 0 ? 0 : pick(12);
      for (uint32_t i = 0; i < n; ++i)
        s += i % 5 == 4 ? std::string(1, '\0') : std::string(pieces[pick(8)]);
      if (pick(20) == 0) s.assign(200 + pick(300), 'x');  // a length that takes two varint bytes
      return s;
    } else if constexpr (std::is_same_v<T, Bytes>) {
      Bytes b(pick(3) == 0 ? 0 : pick(20));
      for (auto& x : b) x = static_cast<uint8_t>(rng_());
      return b;
    } else if constexpr (protobuf_wire::detail::IsOptional<T>::value) {
      if (pick(2) == 0) return std::nullopt;
      typename T::value_type m;
      if (pick(3) != 0) fill(m);  // otherwise present and empty
      return m;
    } else if constexpr (protobuf_wire::detail::IsVector<T>::value) {
      using E = typename T::value_type;
      T list;
      const uint32_t n = pick(4);
      for (uint32_t i = 0; i < n; ++i) {
        if constexpr (protobuf_wire::MessageType<E>) {
          E m;
          if (pick(3) != 0) fill(m);
          list.push_back(std::move(m));
        } else {
          list.push_back(value<E>());
        }
      }
      return list;
    } else {
      static_assert(sizeof(T) == 0, "unsupported field type");
    }
  }

  void add_unknowns(protobuf_wire::UnknownFields& fields) {
    const uint32_t n = 1 + pick(3);
    for (uint32_t i = 0; i < n; ++i) {
      // Numbers above every known field, so they stay unknown at every level.
      const uint32_t number = 40 + pick(5) * 1000;
      switch (pick(4)) {
        case 0:
          fields.add_fixed32(number, static_cast<uint32_t>(rng_()));
          break;
        case 1:
          fields.add_fixed64(number, rng_());
          break;
        case 2:
          fields.add_varint(number, pick(2) ? rng_() : pick(300));
          break;
        default:
          fields.add_length_delimited(number, value<Bytes>());
          break;
      }
    }
  }

  template <size_t... I>
  void set_member_impl(RendezvousEnvelope& e, uint32_t field, std::index_sequence<I...>) {
    ((field == kFirstMemberField + I ? (set_member_as<kFirstMemberField + I>(e), true) : false) ||
     ...);
  }
  template <uint32_t Field>
  void set_member_as(RendezvousEnvelope& e) {
    MemberType<Field> m;
    if (pick(5) != 0) fill(m);  // otherwise an empty member, which is still written
    e.set<Field>(std::move(m));
  }

  std::mt19937_64 rng_;
  bool unknowns_;
};

}  // namespace wyt_common::rendezvous_envelope::testing
