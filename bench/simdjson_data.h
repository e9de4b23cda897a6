// simdjson building the IPC model: the peers that the IPC reader is measured
// against doing the same work, a `Data` value from the text of one frame.
// `dom_read_data` walks simdjson's parsed document; `OnDemandReader` reads with
// its on-demand front end (members in the writer's order, "t" before "c").
// Both build what json_read_data builds for the writer's texts; they check only
// what building needs (the kinds, the variant names), so they are the lower
// bound of a reader of this model on simdjson, not a strict reader.
#pragma once

#include <simdjson.h>

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "libs/wyt_common/src/base/utf8.h"
#include "src/ipc/message/data.h"
#include "src/ipc/message/fields.h"
#include "src/ipc/message/record_fields.h"

namespace simdjson_data {

using namespace libtessarel::ipc;
using wyt_common::config::Config;
using wyt_common::config::Config2;

template <size_t N>
size_t index_of(const std::array<std::string_view, N>& names, std::string_view s) {
  for (size_t i = 0; i < N; ++i)
    if (names[i] == s) return i;
  return N;
}

inline bool key_of_text(std::string_view name, std::optional<char32_t> chr,
                        std::optional<uint64_t> raw, Key& v) {
  const size_t i = index_of(tastvik::kKeyKindNames, name);
  if (i == tastvik::kKeyKindCount) return false;
  if (i == static_cast<size_t>(KeyKind::Layout)) {
    if (!chr) return false;
    v = Key::layout(*chr);
  } else if (i == static_cast<size_t>(KeyKind::Raw)) {
    if (!raw || *raw > 0xFFFF) return false;
    v = Key::raw(static_cast<uint16_t>(*raw));
  } else {
    v = Key(static_cast<KeyKind>(i));
  }
  return true;
}

inline std::optional<char32_t> one_char(std::string_view s) {
  char32_t cp = 0;
  if (s.empty() || wyt_common::decode_utf8(s, 0, cp) != s.size()) return std::nullopt;
  return cp;
}

// ---- simdjson's document ----
struct DomBuild {
  using El = simdjson::dom::element;
  bool ok = true;

  void b(El e, bool& v) { ok &= !e.get(v); }
  template <class I>
  requires std::is_integral_v<I>
  void b(El e, I& v) {
    if constexpr (std::is_signed_v<I>) {
      int64_t x = 0;
      ok &= !e.get(x) && x >= std::numeric_limits<I>::min() && x <= std::numeric_limits<I>::max();
      v = static_cast<I>(x);
    } else {
      uint64_t x = 0;
      ok &= !e.get(x) && x <= std::numeric_limits<I>::max();
      v = static_cast<I>(x);
    }
  }
  void b(El e, float& v) {
    double d = 0;
    ok &= !e.get(d);
    v = static_cast<float>(d);
  }
  void b(El e, std::string& v) {
    std::string_view s;
    ok &= !e.get(s);
    v.assign(s);
  }
  void b(El e, Bytes& v) {
    simdjson::dom::array a;
    if (e.get(a)) {
      ok = false;
      return;
    }
    v.resize(a.size());
    size_t k = 0;
    for (El x : a) b(x, v[k++]);
  }
  void b(El e, SharedBytes& v) {
    Bytes bytes;
    std::string_view s;
    if (!e.get(s))
      bytes.assign(s.begin(), s.end());
    else
      b(e, bytes);
    v = SharedBytes(std::move(bytes));
  }
  void b(El e, ByteResult& v) {
    simdjson::dom::object o;
    if (e.get(o) || o.size() != 1) {
      ok = false;
      return;
    }
    for (auto [k, val] : o) {
      if (k == "Ok")
        b(val, v.emplace<0>());
      else if (k == "Err")
        b(val, v.emplace<1>());
      else
        ok = false;
    }
  }
  template <class T>
  void b(El e, std::map<std::string, T>& v) {
    simdjson::dom::object o;
    if (e.get(o)) {
      ok = false;
      return;
    }
    v.clear();
    for (auto [k, val] : o) {
      auto it = v.emplace_hint(v.end(), std::piecewise_construct, std::forward_as_tuple(k),
                               std::forward_as_tuple());
      b(val, it->second);
    }
  }
  void b(El e, Key& v) {
    std::string_view name;
    if (!e.get(name)) {
      ok &= key_of_text(name, std::nullopt, std::nullopt, v);
      return;
    }
    simdjson::dom::object o;
    if (e.get(o) || o.size() != 1) {
      ok = false;
      return;
    }
    for (auto [k, val] : o) {
      std::string_view s;
      uint64_t raw = 0;
      std::optional<char32_t> chr = val.get(s) ? std::nullopt : one_char(s);
      const bool has_raw = !val.get(raw);
      ok &= key_of_text(k, chr, has_raw ? std::optional<uint64_t>(raw) : std::nullopt, v);
    }
  }
  void b(El e, MouseButton& v) {
    std::string_view name;
    ok &= !e.get(name);
    const size_t i = index_of(kMouseButtonNames, name);
    ok &= i < kMouseButtonNames.size();
    v = static_cast<MouseButton>(i);
  }
  void b(El e, PrivacyModeState& v) {
    std::string_view name;
    ok &= !e["t"].get(name);
    const size_t i = index_of(kPrivacyModeStateNames, name);
    ok &= i < kPrivacyModeStateNames.size();
    v = static_cast<PrivacyModeState>(i);
  }
  template <class T>
  void b(El e, std::optional<T>& v) {
    if (e.is_null())
      v.reset();
    else
      b(e, v.emplace());
  }
  template <class T>
  void b(El e, BoxedOptional<T>& v) {
    if (e.is_null())
      v.reset();
    else
      b(e, v.emplace());
  }
  template <class... T>
  void b(El e, std::tuple<T...>& v) {
    simdjson::dom::array a;
    if (e.get(a) || a.size() != sizeof...(T)) {
      ok = false;
      return;
    }
    auto it = a.begin();
    std::apply([&](auto&... x) { ((b(*it, x), ++it), ...); }, v);
  }
  template <class A, class B>
  void b(El e, std::pair<A, B>& v) {
    simdjson::dom::array a;
    if (e.get(a) || a.size() != 2) {
      ok = false;
      return;
    }
    auto it = a.begin();
    b(*it, v.first);
    ++it;
    b(*it, v.second);
  }
  template <class T>
  void b(El e, std::vector<T>& v) {
    simdjson::dom::array a;
    if (e.get(a)) {
      ok = false;
      return;
    }
    v.clear();
    v.reserve(a.size());
    for (El x : a) b(x, v.emplace_back());
  }
  template <class T>
  void record(El e, T& out) {
    simdjson::dom::object o;
    if (e.get(o)) {
      ok = false;
      return;
    }
    size_t hint = 0;
    for (auto [k, val] : o) {
      const size_t i = fields::field_index<T>(k, hint);
      if (i == fields::kFieldCount<T>) continue;
      hint = i + 1;
      fields::with_field<T>(i, [&](const auto& f) { b(val, out.*f.member); });
    }
  }
  void b(El e, Cursor& v) { record(e, v); }
  void b(El e, Socks5Server& v) { record(e, v); }
  void b(El e, Config& v) { record(e, v); }
  void b(El e, Config2& v) { record(e, v); }

  template <class V, size_t I>
  static void alternative(DomBuild& d, El c, bool has_c, V& out) {
    using A = std::variant_alternative_t<I, V>;
    A& a = out.template emplace<I>();
    if constexpr (A::kPayload == PayloadKind::Fields) {
      d.ok &= has_c;
      if (has_c) d.record(c, a);
    } else if constexpr (A::kPayload == PayloadKind::Value) {
      d.ok &= has_c;
      if (has_c) d.b(c, a.value);
    } else if constexpr (A::kPayload == PayloadKind::OptionalValue) {
      if (has_c) d.b(c, a.value);
    }
  }
  template <class... T>
  void b(El e, std::variant<T...>& v) {
    using V = std::variant<T...>;
    simdjson::dom::object o;
    if (e.get(o)) {
      ok = false;
      return;
    }
    std::string_view tag;
    El content;
    bool has_tag = false, has_c = false;
    for (auto [k, val] : o) {
      if (k == "t") has_tag = !val.get(tag);
      if (k == "c") {
        content = val;
        has_c = true;
      }
    }
    const size_t i = index_of(kVariantNames<V>, tag);
    if (!has_tag || i == sizeof...(T)) {
      ok = false;
      return;
    }
    static constexpr auto kTable = []<size_t... I>(std::index_sequence<I...>) {
      return std::array<void (*)(DomBuild&, El, bool, V&), sizeof...(I)>{&alternative<V, I>...};
    }
    (std::index_sequence_for<T...>());
    kTable[i](*this, content, has_c, v);
  }
};

// Parses `text` (padded) with `parser` and builds its Data; nothing when the
// text is not the writer's form of a Data value.
inline std::optional<Data> dom_read_data(simdjson::dom::parser& parser,
                                         const simdjson::padded_string& text) {
  simdjson::dom::element root;
  if (parser.parse(text).get(root)) return std::nullopt;
  DomBuild build;
  Data d;
  build.b(root, d);
  if (!build.ok) return std::nullopt;
  return d;
}

// simdjson's on-demand front end is compiled for one instruction set, chosen
// when it is compiled; it lives in a unit of its own built for this machine's
// (AVX2), so that it is measured at its best, as the DOM parser (which picks
// its kernel at run time) is.
class OnDemandReader {
 public:
  OnDemandReader();
  ~OnDemandReader();
  OnDemandReader(const OnDemandReader&) = delete;
  OnDemandReader& operator=(const OnDemandReader&) = delete;
  // The Data of `text`; nothing when it is not the writer's form of one.
  std::optional<Data> read(const simdjson::padded_string& text);
  // The instruction set the on-demand front end was built for.
  static std::string_view implementation();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace simdjson_data
