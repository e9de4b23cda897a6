// The on-demand peer of bench/simdjson_data.h. This unit alone is built for
// AVX2 (see bench/CMakeLists.txt).
#include <simdjson.h>

#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "bench/simdjson_data.h"

namespace simdjson_data {
namespace {

// ---- simdjson on demand ----
struct OnDemandBuild {
  using Val = simdjson::ondemand::value;
  // Every failure clears this through &=, so it never turns true again. Scalar readers carry on
  // after a failure and may leave a meaningless value behind, which is why read() tests the flag
  // before it hands out the result.
  bool ok = true;

  void b(Val e, bool& v) { ok &= !e.get_bool().get(v); }
  template <class I>
  requires std::is_integral_v<I>
  void b(Val e, I& v) {
    // Signed and unsigned targets parse through different 64-bit types, so a uint64_t above the
    // int64_t maximum still fits. The range test runs before narrowing: for int8_t, 200 parses but
    // exceeds 127, so ok becomes false.
    if constexpr (std::is_signed_v<I>) {
      int64_t x = 0;
      ok &= !e.get_int64().get(x) && x >= std::numeric_limits<I>::min() &&
            x <= std::numeric_limits<I>::max();
      v = static_cast<I>(x);
    } else {
      uint64_t x = 0;
      ok &= !e.get_uint64().get(x) && x <= std::numeric_limits<I>::max();
      v = static_cast<I>(x);
    }
  }
  void b(Val e, float& v) {
    double d = 0;
    ok &= !e.get_double().get(d);
    v = static_cast<float>(d);
  }
  void b(Val e, std::string& v) {
    std::string_view s;
    ok &= !e.get_string().get(s);
    // The view points into the parser's own string buffer, which the next document reuses, so the
    // characters must be copied.
    v.assign(s);
  }
  void b(Val e, Bytes& v) {
    simdjson::ondemand::array a;
    if (e.get_array().get(a)) {
      ok = false;
      return;
    }
    v.clear();
    for (auto x : a) {
      uint64_t u = 0;
      // An error met while stepping through the array travels inside x and surfaces here. An
      // element of 256 clears ok, although a wrapped 0 is still pushed.
      ok &= !x.get_uint64().get(u) && u <= 255;
      v.push_back(static_cast<uint8_t>(u));
    }
  }
  void b(Val e, SharedBytes& v) {
    Bytes bytes;
    simdjson::ondemand::json_type t;
    // type() only peeks at the value, so it can still be read below as a string or handed on as an
    // array.
    if (e.type().get(t)) {
      ok = false;
      return;
    }
    if (t == simdjson::ondemand::json_type::string) {
      std::string_view s;
      ok &= !e.get_string().get(s);
      bytes.assign(s.begin(), s.end());
    } else {
      b(e, bytes);
    }
    v = SharedBytes(std::move(bytes));
  }
  void b(Val e, ByteResult& v) {
    simdjson::ondemand::object o;
    if (e.get_object().get(o)) {
      ok = false;
      return;
    }
    for (auto f : o) {
      std::string_view k;
      if (f.unescaped_key().get(k)) {
        ok = false;
        return;
      }
      if (k == "Ok")
        b(f.value(), v.emplace<0>());
      else if (k == "Err")
        b(f.value(), v.emplace<1>());
      else
        ok = false;
    }
  }
  template <class T>
  void b(Val e, std::map<std::string, T>& v) {
    simdjson::ondemand::object o;
    if (e.get_object().get(o)) {
      ok = false;
      return;
    }
    // Old entries go first, so the result holds just the keys of this object.
    v.clear();
    for (auto f : o) {
      std::string_view k;
      if (f.unescaped_key().get(k)) {
        ok = false;
        return;
      }
      // The end hint makes insertion cheap when keys arrive in ascending order; any other order
      // still works. A repeated key yields the element already there, and the later value is read
      // into it.
      auto it = v.emplace_hint(v.end(), std::piecewise_construct, std::forward_as_tuple(k),
                               std::forward_as_tuple());
      b(f.value(), it->second);
    }
  }
  void b(Val e, Key& v) {
    simdjson::ondemand::json_type t;
    if (e.type().get(t)) {
      ok = false;
      return;
    }
    // A key is either a bare string holding its name or an object whose member name is the key and
    // whose value is the payload.
    if (t == simdjson::ondemand::json_type::string) {
      std::string_view name;
      ok &= !e.get_string().get(name);
      ok &= key_of_text(name, std::nullopt, std::nullopt, v);
      return;
    }
    simdjson::ondemand::object o;
    if (e.get_object().get(o)) {
      ok = false;
      return;
    }
    for (auto f : o) {
      std::string_view k;
      if (f.unescaped_key().get(k)) {
        ok = false;
        return;
      }
      const std::string_view key = k;
      Val val = f.value();
      std::string_view s;
      uint64_t raw = 0;
      if (key == "Raw") {
        ok &= !val.get_uint64().get(raw);
        ok &= key_of_text(key, std::nullopt, raw, v);
      } else if (key == "Layout") {
        ok &= !val.get_string().get(s);
        ok &= key_of_text(key, one_char(s), std::nullopt, v);
      } else {
        // The payload of any other name is not read; key_of_text alone decides whether that name
        // is acceptable without one.
        ok &= key_of_text(key, std::nullopt, std::nullopt, v);
      }
    }
  }
  void b(Val e, MouseButton& v) {
    std::string_view name;
    ok &= !e.get_string().get(name);
    // The position in the name table becomes the enumerator, so the table must follow the enum's
    // order. The bounds test below catches a name that is not in it.
    const size_t i = index_of(kMouseButtonNames, name);
    ok &= i < kMouseButtonNames.size();
    v = static_cast<MouseButton>(i);
  }
  void b(Val e, PrivacyModeState& v) {
    std::string_view name;
    // A value that is no object, or has no "t", yields an error that passes through get_string and
    // clears ok.
    ok &= !e["t"].get_string().get(name);
    const size_t i = index_of(kPrivacyModeStateNames, name);
    ok &= i < kPrivacyModeStateNames.size();
    v = static_cast<PrivacyModeState>(i);
  }
  template <class O, class T>
  void opt(Val e, O& v) {
    // Null empties the target; anything else is built in place inside a freshly emplaced T.
    bool null = false;
    if (e.is_null().get(null)) {
      ok = false;
      return;
    }
    if (null)
      v.reset();
    else
      b(e, v.emplace());
  }
  template <class T>
  void b(Val e, std::optional<T>& v) {
    opt<std::optional<T>, T>(e, v);
  }
  template <class T>
  void b(Val e, BoxedOptional<T>& v) {
    opt<BoxedOptional<T>, T>(e, v);
  }
  // Element k of a tuple-like value.
  template <class Tup>
  void element(Val e, Tup& v, size_t k) {
    size_t i = 0;
    // Turns the run-time k into a typed call: the fold visits all elements, but only the one whose
    // counter equals k is read. With k = 1 in a pair, the first compares 0 and is passed over, the
    // second matches.
    std::apply([&](auto&... x) { ((i++ == k ? b(e, x) : void()), ...); }, v);
  }
  template <class Tup, size_t N>
  void tuple_like(Val e, Tup& v) {
    simdjson::ondemand::array a;
    if (e.get_array().get(a)) {
      ok = false;
      return;
    }
    size_t k = 0;
    for (auto x : a) {
      Val item;
      // Together with the test after the loop this demands exactly N items. For a pair, a third
      // item arrives with k == 2 and fails here, while a single item leaves k at 1 and fails
      // below.
      if (x.get(item) || k == N) {
        ok = false;
        return;
      }
      element(item, v, k++);
    }
    ok &= k == N;
  }
  template <class... T>
  void b(Val e, std::tuple<T...>& v) {
    tuple_like<std::tuple<T...>, sizeof...(T)>(e, v);
  }
  template <class A, class B>
  void b(Val e, std::pair<A, B>& v) {
    tuple_like<std::pair<A, B>, 2>(e, v);
  }
  template <class T>
  void b(Val e, std::vector<T>& v) {
    simdjson::ondemand::array a;
    if (e.get_array().get(a)) {
      ok = false;
      return;
    }
    v.clear();
    for (auto x : a) {
      Val item;
      if (x.get(item)) {
        ok = false;
        return;
      }
      b(item, v.emplace_back());
    }
  }
  template <class T>
  void record(Val e, T& out) {
    simdjson::ondemand::object o;
    if (e.get_object().get(o)) {
      ok = false;
      return;
    }
    // Carries the position after the last matched field into the next lookup, which suits text
    // that lists members in table order.
    size_t hint = 0;
    for (auto f : o) {
      std::string_view k;
      if (f.unescaped_key().get(k)) {
        ok = false;
        return;
      }
      const size_t i = fields::field_index<T>(k, hint);
      // Unknown members are ignored, and the iterator steps over their unread values. Fields
      // absent from the text keep what out already held.
      if (i == fields::kFieldCount<T>) continue;
      hint = i + 1;
      fields::with_field<T>(i, [&](const auto& fl) { b(f.value(), out.*fl.member); });
    }
  }
  void b(Val e, Cursor& v) { record(e, v); }
  void b(Val e, Socks5Server& v) { record(e, v); }
  void b(Val e, Config& v) { record(e, v); }
  void b(Val e, Config2& v) { record(e, v); }

  template <class V, size_t I>
  static void alternative(OnDemandBuild& d, Val* c, V& out) {
    using A = std::variant_alternative_t<I, V>;
    // The alternative is made active before its payload is read, so the payload is built in place.
    // Fields and Value require content, OptionalValue leaves a.value at its default without it,
    // and the remaining kinds ignore it.
    A& a = out.template emplace<I>();
    if constexpr (A::kPayload == PayloadKind::Fields) {
      d.ok &= c != nullptr;
      if (c) d.record(*c, a);
    } else if constexpr (A::kPayload == PayloadKind::Value) {
      d.ok &= c != nullptr;
      if (c) d.b(*c, a.value);
    } else if constexpr (A::kPayload == PayloadKind::OptionalValue) {
      if (c) d.b(*c, a.value);
    }
  }
  template <class... T>
  void b(Val e, std::variant<T...>& v) {
    using V = std::variant<T...>;
    // One function per alternative, indexed by the tag's position, turns a run-time number into a
    // compile-time type. kVariantNames must therefore list names in the order of the alternatives.
    static constexpr auto kTable = []<size_t... I>(std::index_sequence<I...>) {
      return std::array<void (*)(OnDemandBuild&, Val*, V&), sizeof...(I)>{&alternative<V, I>...};
    }
    (std::index_sequence_for<T...>());
    simdjson::ondemand::object o;
    if (e.get_object().get(o)) {
      ok = false;
      return;
    }
    // The count of alternatives serves as "no known tag yet", one past the last valid table index.
    size_t i = sizeof...(T);
    bool done = false;
    for (auto f : o) {
      std::string_view k;
      if (f.unescaped_key().get(k)) {
        ok = false;
        return;
      }
      if (k == "t") {
        std::string_view tag;
        ok &= !f.value().get_string().get(tag);
        i = index_of(kVariantNames<V>, tag);
      } else if (k == "c") {
        // The writer puts the tag first.
        if (i == sizeof...(T)) {
          // Without the tag the type of the content is unknown, and on-demand parsing moves
          // forward without keeping values for later, so content before its tag is rejected.
          ok = false;
          return;
        }
        Val c = f.value();
        kTable[i](*this, &c, v);
        done = true;
      }
    }
    if (i == sizeof...(T)) {
      ok = false;
      return;
    }
    // No "c" was seen: the null pointer lets the alternative itself decide whether missing content
    // is an error.
    if (!done) kTable[i](*this, nullptr, v);
  }
};

}  // namespace

struct OnDemandReader::Impl {
  // Kept across reads so that its buffers are reused instead of allocated for each text.
  simdjson::ondemand::parser parser;
};

OnDemandReader::OnDemandReader() : impl_(std::make_unique<Impl>()) {}
// Defaulted here, where Impl is complete, because destroying impl_ needs the full type.
OnDemandReader::~OnDemandReader() = default;

std::optional<Data> OnDemandReader::read(const simdjson::padded_string& text) {
  simdjson::ondemand::document doc;
  if (impl_->parser.iterate(text).get(doc)) return std::nullopt;
  simdjson::ondemand::value root;
  // A document whose root is a bare scalar, such as 5, cannot be taken as a value and ends here.
  if (doc.get_value().get(root)) return std::nullopt;
  OnDemandBuild build;
  Data d;
  build.b(root, d);
  // The one place where failures collected during the build are examined; a partly filled d is
  // dropped.
  if (!build.ok) return std::nullopt;
  return d;
}

std::string_view OnDemandReader::implementation() {
  // This names the kernel fixed when the unit was compiled, not one picked by probing the
  // processor.
  return SIMDJSON_STRINGIFY(SIMDJSON_BUILTIN_IMPLEMENTATION);
}

}  // namespace simdjson_data
