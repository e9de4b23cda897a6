/*
 * Checks the JSON reader against the writer with a long stream of generated messages. Gen fills a
 * Data by overload: the variant overload picks an alternative, the record overload walks a field
 * table, and the calls recurse down to numbers, text and bytes. Each test builds its own Gen from
 * a fixed seed, so a failure comes back on the next run. The texts are read as written and with
 * their members reordered, and the tag lookup is compared with the index of the generated variant.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>

#include "libs/wyt_common/src/base/utf8.h"
#include "src/ipc/message/fields.h"
#include "src/ipc/message/json_read.h"
#include "src/ipc/message/json_write.h"
#include "src/ipc/message/testing/member_order.h"

namespace libtessarel::ipc {
namespace {

// Random values of the message model, every field filled, covering the edges
// of each kind (full integer ranges, control characters and multi-byte text,
// empty and non-empty sequences and maps).
class Gen {
 public:
  explicit Gen(uint64_t seed) : rng_(seed) {}

  uint64_t bits() { return rng_(); }
  // n must not be 0. The plain remainder gives the same sequence with any standard library, which
  // std::uniform_int_distribution does not promise.
  size_t below(size_t n) { return static_cast<size_t>(rng_() % n); }
  bool coin() { return rng_() & 1; }

  // Picks a range first and a code point second, so that one-, two-, three- and four-byte UTF-8
  // all come up often; a uniform pick would give mostly four-byte ones.
  char32_t scalar() {
    switch (below(5)) {
      case 0:
        return static_cast<char32_t>(below(0x20));
      case 1:
        return static_cast<char32_t>(0x20 + below(0x60));
      case 2:
        return static_cast<char32_t>(0x80 + below(0x780));
      case 3: {
        char32_t c = static_cast<char32_t>(0x800 + below(0x10000 - 0x800));
        return c >= 0xD800 && c <= 0xDFFF ? U'x' : c;
      }
      default:
        return static_cast<char32_t>(0x10000 + below(0x100000));
    }
  }

  void gen(int32_t& v) { v = static_cast<int32_t>(edge()); }
  void gen(uint32_t& v) { v = static_cast<uint32_t>(edge()); }
  void gen(int64_t& v) { v = static_cast<int64_t>(edge()); }
  void gen(uint64_t& v) { v = edge(); }
  void gen(bool& v) { v = coin(); }
  // Raw bit patterns also reach subnormals and extremes. Infinity and NaN are drawn again: JSON
  // has no number for them, and NaN is not equal to itself.
  void gen(float& v) {
    do v = std::bit_cast<float>(static_cast<uint32_t>(bits()));
    while (!std::isfinite(v));
  }
  void gen(std::string& v) {
    v.clear();
    size_t n = below(6);
    for (size_t i = 0; i < n; ++i) wyt_common::append_utf8(v, scalar());
  }
  void gen(Bytes& v) {
    v.resize(below(5));
    for (auto& b : v) b = static_cast<uint8_t>(bits());
  }
  void gen(SharedBytes& v) {
    Bytes b;
    gen(b);
    v = SharedBytes(std::move(b));
  }
  void gen(ByteResult& v) {
    if (coin())
      gen(v.emplace<0>());
    else
      gen(v.emplace<1>());
  }
  template <class V>
  void gen_map(std::map<std::string, V>& m) {
    m.clear();
    size_t n = below(4);
    for (size_t i = 0; i < n; ++i) {
      std::string k;
      gen(k);
      // A repeated key overwrites its earlier entry, so the map can end with fewer than n entries.
      gen(m[k]);
    }
  }
  void gen(OptionMap& m) { gen_map(m); }
  void gen(std::map<std::string, bool>& m) { gen_map(m); }
  void gen(Key& k) {
    size_t i = below(tastvik::kKeyKindCount);
    if (i == static_cast<size_t>(KeyKind::Layout))
      k = Key::layout(scalar());
    else if (i == static_cast<size_t>(KeyKind::Raw))
      k = Key::raw(static_cast<uint16_t>(bits()));
    else
      k = Key(static_cast<KeyKind>(i));
  }
  void gen(MouseButton& b) { b = static_cast<MouseButton>(below(kMouseButtonNames.size())); }
  void gen(PrivacyModeState& s) { s = static_cast<PrivacyModeState>(below(3)); }
  template <class T>
  void gen(std::optional<T>& v) {
    if (coin())
      v.reset();
    else
      gen(v.emplace());
  }
  template <class T>
  void gen(BoxedOptional<T>& v) {
    if (coin())
      v.reset();
    else
      gen(v.emplace());
  }
  template <class A, class B>
  void gen(std::pair<A, B>& v) {
    gen(v.first);
    gen(v.second);
  }
  template <class... T>
  void gen(std::tuple<T...>& v) {
    std::apply([&](auto&... e) { (gen(e), ...); }, v);
  }
  template <class T>
  void gen(std::vector<T>& v) {
    v.resize(below(4));
    for (auto& e : v) gen(e);
  }
  template <class T>
  requires requires { JsonFields<T>::kFields; }
  // Fills the members listed in the field table, so one added there is generated with no change
  // here, provided its type has a gen overload.
  void gen(T& rec) {
    for_each_json_field<T>([&](const auto& f) { gen(rec.*(f.member)); });
  }
  template <class... T>
  void gen(std::variant<T...>& v) {
    size_t i = below(sizeof...(T));
    gen_alt(v, i, std::index_sequence_for<T...>());
  }

 private:
  // Favours zero, runs of low one bits and single bits, where integer code tends to break. Callers
  // narrow the result: as int32_t, ~0 >> 33 becomes 2147483647 and 1 << 31 becomes -2147483648.
  uint64_t edge() {
    switch (below(4)) {
      case 0:
        return 0;
      case 1:
        return ~uint64_t{0} >> below(64);
      case 2:
        return uint64_t{1} << below(64);
      default:
        return bits();
    }
  }
  template <class V, size_t... I>
  void gen_alt(V& v, size_t i, std::index_sequence<I...>) {
    ((i == I ? (gen_one<V, I>(v), 0) : 0), ...);
  }
  template <class V, size_t I>
  void gen_one(V& v) {
    auto& a = v.template emplace<I>();
    using A = std::decay_t<decltype(a)>;
    // A Fields alternative is itself the record; the others keep their payload in value, except
    // Unit, for which emplacing is enough.
    if constexpr (A::kPayload == PayloadKind::Fields) {
      gen(a);
    } else if constexpr (A::kPayload != PayloadKind::Unit) {
      gen(a.value);
    }
  }
  std::mt19937_64 rng_;
};

std::string text_of(const Bytes& b) { return {b.begin(), b.end()}; }

TEST(JsonReadProperty, RandomValuesReadBackEqual) {
  Gen g(20261221);
  for (int i = 0; i < 20000; ++i) {
    Data d;
    g.gen(d);
    std::string text = text_of(json_write_data(d));
    auto got = json_read_data(text);
    // Must stop the test on failure, because the next line dereferences got.
    ASSERT_TRUE(got.ok()) << text << "\n  " << got.error().message;
    ASSERT_TRUE(*got == d) << text;
  }
}

// The same texts with "c" moved before "t" at every level: the buffered path
// gives the same values. (A 32-bit float can differ when narrowed through a
// 64-bit one; the two such values are tested by name, and random bits almost
// never hit them, so a mismatch there is reported with its text.)
TEST(JsonReadProperty, ContentFirstReadsBackEqual) {
  Gen g(42);
  for (int i = 0; i < 20000; ++i) {
    Data d;
    g.gen(d);
    std::string text = testing::MemberOrder::content_first(text_of(json_write_data(d)));
    auto got = json_read_data(text);
    ASSERT_TRUE(got.ok()) << text << "\n  " << got.error().message;
    ASSERT_TRUE(*got == d) << text;
  }
}

// The tag found without reading the content is the variant of every value, in
// both member orders.
TEST(JsonReadProperty, TagFoundAloneIsTheVariantRead) {
  Gen g(7);
  for (int i = 0; i < 20000; ++i) {
    Data d;
    g.gen(d);
    const std::string text = text_of(json_write_data(d));
    ASSERT_EQ(json_peek_data_tag(text), d.index()) << text;
    const std::string reordered = testing::MemberOrder::content_first(text);
    ASSERT_EQ(json_peek_data_tag(reordered), d.index()) << reordered;
  }
}

}  // namespace
}  // namespace libtessarel::ipc
