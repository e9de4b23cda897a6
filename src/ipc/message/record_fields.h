// Lookups over the member tables of fields.h for the readers: a member name to
// its field index, and a call on the field at an index. The order of a table
// decides which missing field a strict record reader reports first.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <tuple>
#include <utility>

#include "src/ipc/message/data.h"
#include "src/ipc/message/fields.h"

namespace libtessarel::ipc::fields {

template <class T>
inline constexpr size_t kFieldCount = std::tuple_size_v<decltype(JsonFields<T>::kFields)>;

template <class T, size_t... I>
constexpr std::array<std::string_view, sizeof...(I)> names_of(std::index_sequence<I...>) {
  return {std::get<I>(JsonFields<T>::kFields).name...};
}
template <class T>
inline constexpr auto kFieldNames = names_of<T>(std::make_index_sequence<kFieldCount<T>>());

// Byte equality of short names, inline (names and keys are a few bytes long).
constexpr bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// Index of the field named `key`, or kFieldCount<T> when none. `hint` is the
// field expected next (members usually come in declaration order).
template <class T>
constexpr size_t field_index(std::string_view key, size_t hint = 0) {
  constexpr auto& names = kFieldNames<T>;
  if (hint < names.size() && same_name(names[hint], key)) return hint;
  for (size_t i = 0; i < names.size(); ++i)
    if (same_name(names[i], key)) return i;
  return names.size();
}

// Calls `fn(field)` for the field at `index`.
template <class T, class Fn>
void with_field(size_t index, Fn&& fn) {
  size_t i = 0;
  std::apply([&](const auto&... fl) { ((i++ == index ? (fn(fl), 0) : 0), ...); },
             JsonFields<T>::kFields);
}

template <class T>
constexpr std::string_view field_name(size_t index) {
  return kFieldNames<T>[index];
}

}  // namespace libtessarel::ipc::fields
