// Lookups over the member tables of fields.h for the readers: a member name to
// its field index, and a call on the field at an index. The order of a table
// decides which missing field a strict record reader reports first.
#pragma once

#include <cstddef>
#include <string_view>
#include <tuple>

#include "src/ipc/data.h"
#include "src/ipc/fields.h"

namespace libtessarel::ipc::fields {

template <class T>
inline constexpr size_t kFieldCount = std::tuple_size_v<decltype(JsonFields<T>::kFields)>;

// Index of the field named `key`, or kFieldCount<T> when none.
template <class T>
constexpr size_t field_index(std::string_view key) {
  size_t found = kFieldCount<T>;
  size_t i = 0;
  std::apply([&](const auto&... fl) { ((found == kFieldCount<T> && fl.name == key ? found = i : 0, ++i), ...); },
             JsonFields<T>::kFields);
  return found;
}

// Calls `fn(field)` for the field at `index`.
template <class T, class Fn>
void with_field(size_t index, Fn&& fn) {
  size_t i = 0;
  std::apply([&](const auto&... fl) { ((i++ == index ? (fn(fl), 0) : 0), ...); }, JsonFields<T>::kFields);
}

template <class T>
constexpr std::string_view field_name(size_t index) {
  std::string_view out;
  size_t i = 0;
  std::apply([&](const auto&... fl) { ((i++ == index ? (out = fl.name, 0) : 0), ...); }, JsonFields<T>::kFields);
  return out;
}

}  // namespace libtessarel::ipc::fields
