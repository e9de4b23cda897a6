// Value kinds shared by the IPC message types: the shared byte buffer, the
// optional value held out of line, the bytes-or-error result, and the payload
// classification every message variant declares.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "libs/wyt_common/src/base/bytes.h"

namespace libtessarel::ipc {

using wyt_common::Bytes;
using wyt_common::ByteView;

// Immutable, reference-counted bytes: copies share one buffer, which goes when
// the last copy does. Compared by content. An empty buffer owns no allocation.
class SharedBytes {
 public:
  SharedBytes() = default;
  explicit SharedBytes(Bytes bytes)
      : p_(bytes.empty() ? nullptr : std::make_shared<const Bytes>(std::move(bytes))) {}

  const uint8_t* data() const { return p_ ? p_->data() : nullptr; }
  size_t size() const { return p_ ? p_->size() : 0; }
  bool empty() const { return size() == 0; }
  const uint8_t* begin() const { return data(); }
  const uint8_t* end() const { return data() + size(); }
  ByteView view() const { return {data(), size()}; }
  // How many values share this buffer (0 for an empty one).
  long use_count() const { return p_.use_count(); }

  friend bool operator==(const SharedBytes& a, const SharedBytes& b) {
    if (a.size() != b.size()) return false;
    return a.p_ == b.p_ || std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  std::shared_ptr<const Bytes> p_;
};

// An optional value kept in an allocation of its own, so that an absent one
// costs only a pointer. Copying copies the value; compared by value.
template <class T>
class BoxedOptional {
 public:
  BoxedOptional() = default;
  BoxedOptional(std::nullopt_t) {}  // NOLINT: reads like std::optional
  BoxedOptional(T value) : p_(std::make_unique<T>(std::move(value))) {}  // NOLINT
  BoxedOptional(const BoxedOptional& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  BoxedOptional(BoxedOptional&&) noexcept = default;
  BoxedOptional& operator=(const BoxedOptional& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  BoxedOptional& operator=(BoxedOptional&&) noexcept = default;

  bool has_value() const { return p_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  template <class... Args>
  T& emplace(Args&&... args) {
    p_ = std::make_unique<T>(std::forward<Args>(args)...);
    return *p_;
  }
  void reset() { p_.reset(); }

  friend bool operator==(const BoxedOptional& a, const BoxedOptional& b) {
    if (!a.p_ || !b.p_) return !a.p_ && !b.p_;
    return *a.p_ == *b.p_;
  }

 private:
  std::unique_ptr<T> p_;
};

// Success carrying bytes (index 0, "Ok") or failure carrying a text (index 1, "Err").
using ByteResult = std::variant<Bytes, std::string>;

// What a message variant carries, declared by each variant type as kPayload:
// Unit: nothing (no members). Value: one member `value`, always written.
// OptionalValue: one member `value` that may be absent (std::optional or
// BoxedOptional). Fields: named members in declaration order.
enum class PayloadKind : uint8_t { Unit, Value, OptionalValue, Fields };

// The names of a message enum's variants (each alternative's kName), indexed
// by the variant index.
template <class V>
struct VariantNames;
template <class... Ts>
struct VariantNames<std::variant<Ts...>> {
  static constexpr std::array<std::string_view, sizeof...(Ts)> value{Ts::kName...};
};
template <class V>
inline constexpr auto kVariantNames = VariantNames<V>::value;

template <class V>
constexpr std::string_view variant_name(const V& v) {
  return kVariantNames<V>[v.index()];
}

// How many alternatives of a message enum have the payload kind `k`.
template <class V>
struct PayloadCount;
template <class... Ts>
struct PayloadCount<std::variant<Ts...>> {
  static constexpr size_t of(PayloadKind k) { return ((Ts::kPayload == k ? 1 : 0) + ... + 0); }
};

}  // namespace libtessarel::ipc
