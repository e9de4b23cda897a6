// Random values of the message model for property tests: every variant of
// every enum, texts with the bytes that need escapes and multi-byte UTF-8,
// integers biased to their extremes. Texts are always valid UTF-8, and the
// data of a FileBlockFromCM is left empty (it is not part of the JSON form),
// so a written value reads back equal. Deterministic for a seed.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "src/ipc/message/data.h"
#include "src/ipc/message/fields.h"

namespace libtessarel::ipc::testing {

// Builds a value by recursion on its type: make() value-initialises an object and hands it to the
// fill() overload for that type, which goes on through further fill() and make() calls until it
// reaches numbers, strings and bytes. Message structs are walked through their field tables, so a
// new field is randomised once it is listed there and its type has an overload. The choices all
// draw from the one engine, so the order of calls decides the values, and an extra draw shifts
// those after it.
class RandomData {
 public:
  // With `simple_floats`, Cursor coordinates come from a few values whose
  // shortest text is the same as a float and as a double (for comparisons with
  // writers that work in double); otherwise from any finite float.
  explicit RandomData(uint32_t seed, bool simple_floats = false)
      : rng_(seed), simple_floats_(simple_floats) {}

  Data data() { return make<Data>(); }
  FS fs() { return make<FS>(); }

  template <class T>
  T make() {
    // The braces matter: a member that is not in its struct's field table is not touched by fill()
    // and keeps this value-initialised state.
    T v{};
    fill(v);
    return v;
  }

 private:
  // Uniform index in 0..n-1. `n` must be at least 1, since n - 1 would wrap for 0.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  template <class I>
  I integer() {
    using L = std::numeric_limits<I>;
    // Cases 4 and 5 share the default, so a third of the draws span the whole range and each
    // special case gets a sixth.
    switch (pick(6)) {
      case 0:
        return L::min();
      case 1:
        return L::max();
      case 2:
        return 0;
      case 3:
        return static_cast<I>(pick(10));
      default:
        return std::uniform_int_distribution<I>(L::min(), L::max())(rng_);
    }
  }

  void fill(bool& b) { b = pick(2) == 1; }
  void fill(int32_t& n) { n = integer<int32_t>(); }
  void fill(int64_t& n) { n = integer<int64_t>(); }
  void fill(uint32_t& n) { n = integer<uint32_t>(); }
  void fill(uint64_t& n) { n = integer<uint64_t>(); }
  void fill(float& x) {
    if (simple_floats_) {
      static constexpr float kSimple[] = {0.0f, -0.0f, 1.5f, -2.0f, 100.0f, 0.5f, 1024.0f};
      x = kSimple[pick(std::size(kSimple))];
      return;
    }
    // Draws raw bit patterns, so subnormals and both zeros can occur. NaN is retried because it
    // never equals itself and would break a read-back comparison, and infinity because JSON has no
    // number for it.
    do {
      const uint32_t bits = std::uniform_int_distribution<uint32_t>()(rng_);
      std::memcpy(&x, &bits, sizeof x);
    } while (!std::isfinite(x));
  }
  void fill(std::string& s) {
    // Each piece is a complete UTF-8 sequence of one to four bytes, so joining them in any order
    // stays valid. The NUL piece needs its explicit length: built from a plain literal, the view
    // would end at the NUL and be empty.
    static constexpr std::string_view kPieces[] = {"a",
                                                   "Z",
                                                   "0",
                                                   " ",
                                                   "/",
                                                   "\"",
                                                   "\\",
                                                   "\n",
                                                   "\t",
                                                   "\r",
                                                   "\b",
                                                   "\f",
                                                   "\x01",
                                                   "\x1f",
                                                   "\x7f",
                                                   "\xc3\xa9",
                                                   "\xe2\x82\xac",
                                                   "\xf0\x9f\x98\x80",
                                                   std::string_view("\0", 1)};
    s.clear();
    const size_t n = pick(10);
    for (size_t i = 0; i < n; ++i) s += kPieces[pick(std::size(kPieces))];
  }
  void fill(Bytes& b) {
    b.resize(pick(9));
    for (auto& x : b) x = static_cast<uint8_t>(pick(256));
  }
  void fill(SharedBytes& b) { b = SharedBytes(make<Bytes>()); }
  // The cast relies on the enumerators being numbered from 0 without gaps, in step with the name
  // table.
  void fill(MouseButton& b) { b = static_cast<MouseButton>(pick(kMouseButtonNames.size())); }
  void fill(PrivacyModeState& s) {
    s = static_cast<PrivacyModeState>(pick(kPrivacyModeStateNames.size()));
  }
  void fill(Key& k) {
    const auto kind = static_cast<KeyKind>(pick(tastvik::kKeyKindCount));
    if (kind == KeyKind::Layout) {
      char32_t c;
      do {
        // Half of the tries stay in ASCII and half span all code points up to 0x10FFFF, where the
        // surrogates are not scalar values and lead to another try.
        c = static_cast<char32_t>(pick(pick(2) ? 0x80 : 0x110000));
      } while (!Key::is_scalar(c));
      k = Key::layout(c);
    } else if (kind == KeyKind::Raw) {
      k = Key::raw(integer<uint16_t>());
    } else {
      k = Key(kind);
    }
  }
  // As a non-template, this overload wins over the variant template below, whose alternatives must
  // declare kPayload; a byte vector and a string do not.
  void fill(ByteResult& r) {
    if (pick(2)) {
      r = make<Bytes>();
    } else {
      r = make<std::string>();
    }
  }
  template <class T>
  void fill(std::optional<T>& o) {
    if (pick(3) == 0) {
      o.reset();
    } else {
      o = make<T>();
    }
  }
  template <class T>
  void fill(BoxedOptional<T>& o) {
    if (pick(3) == 0) {
      o.reset();
    } else {
      o = make<T>();
    }
  }
  template <class A, class B>
  void fill(std::pair<A, B>& p) {
    fill(p.first);
    fill(p.second);
  }
  template <class... T>
  void fill(std::tuple<T...>& t) {
    std::apply([&](auto&... e) { (fill(e), ...); }, t);
  }
  template <class T>
  void fill(std::vector<T>& list) {
    list.resize(pick(4));
    for (auto& e : list) fill(e);
  }
  template <class T>
  void fill(std::map<std::string, T>& map) {
    map.clear();
    const size_t n = pick(4);
    // Keys may repeat, in which case the later value replaces the earlier one and the map ends up
    // with fewer than n entries. The right side of the assignment is evaluated first, so the value
    // is drawn before its key.
    for (size_t i = 0; i < n; ++i) map[make<std::string>()] = make<T>();
  }
  template <class... Ts>
  void fill(std::variant<Ts...>& var) {
    const size_t index = pick(sizeof...(Ts));
    // Turns the runtime index into a compile-time one: the fold tests each I, and just the
    // matching one emplaces its alternative and fills it.
    [&]<size_t... I>(std::index_sequence<I...>) {
      ((I == index ? fill_alternative(var.template emplace<I>()) : void()), ...);
    }
    (std::index_sequence_for<Ts...>{});
  }
  template <class A>
  void fill_alternative(A& alt) {
    if constexpr (A::kPayload == PayloadKind::Fields) {
      fill_fields(alt);
    } else if constexpr (A::kPayload != PayloadKind::Unit) {
      // Serves both Value and OptionalValue; for the latter the optional overloads decide whether
      // the value is absent. A Unit alternative draws nothing.
      fill(alt.value);
    }
  }
  void fill(Socks5Server& s) { fill_fields(s); }
  void fill(Config& c) { fill_fields(c); }
  void fill(Config2& c) { fill_fields(c); }
  void fill(Cursor& c) { fill_fields(c); }
  template <class T>
  void fill_fields(T& x) {
    for_each_json_field<T>([&](const auto& f) { fill(x.*f.member); });
  }

  // The engine's sequence is fixed by the standard but the distributions' algorithms are not, so a
  // seed reproduces the same values only with the same standard library.
  std::mt19937_64 rng_;
  bool simple_floats_;
};

}  // namespace libtessarel::ipc::testing
