// What the two readers of a frame share: the one from its text
// (json_read.cc) and the one from a value captured whole because its content
// came before its tag (json_read_value.cc). The tables of names, the texts of
// the rejections that name a type, and the step from the first reader to the
// second.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "libs/wyt_common/src/codec/json_capture.h"
#include "src/ipc/message/data.h"
#include "src/ipc/message/record_fields.h"

namespace libtessarel::ipc::json_detail {

// PrivacyModeState is written as a "t"/"c" enum of three unit variants; this
// variant gives it the same shape as the other nested enums.
namespace privacy_state {
struct OffSucceeded {
  static constexpr std::string_view kName = "OffSucceeded";
  static constexpr PayloadKind kPayload = PayloadKind::Unit;
};
struct OffByPeer {
  static constexpr std::string_view kName = "OffByPeer";
  static constexpr PayloadKind kPayload = PayloadKind::Unit;
};
struct OffUnknown {
  static constexpr std::string_view kName = "OffUnknown";
  static constexpr PayloadKind kPayload = PayloadKind::Unit;
};
using Variant = std::variant<OffSucceeded, OffByPeer, OffUnknown>;
}  // namespace privacy_state

// Where a name is looked for in a table of names: its length and three of its
// bytes, which tell the names of each table apart well enough.
constexpr size_t name_hash(std::string_view s) {
  if (s.empty()) return 0;
  const auto byte = [&](size_t i) { return static_cast<size_t>(static_cast<unsigned char>(s[i])); };
  return s.size() * 151 + byte(0) * 31 + byte(s.size() / 2) * 7 + byte(s.size() - 1);
}

// An open-addressed table of the names in `Names`, made when compiled:
// slot holds the name's index plus one, 0 when free. Names that come earlier
// take the earlier slots of their probe sequence.
template <const auto& Names>
struct NameTable {
  static constexpr size_t N = Names.size();
  static constexpr size_t kSlots = std::bit_ceil(N * 2 + 1);
  static constexpr auto kSlotOf = [] {
    std::array<uint16_t, kSlots> slots{};
    for (size_t i = 0; i < N; ++i) {
      size_t h = name_hash(Names[i]) & (kSlots - 1);
      while (slots[h] != 0) h = (h + 1) & (kSlots - 1);
      slots[h] = static_cast<uint16_t>(i + 1);
    }
    return slots;
  }();
};

// Index of `s` in `Names` (the first, should a name repeat), or its size when
// it names none.
template <const auto& Names>
size_t name_index(std::string_view s) {
  using T = NameTable<Names>;
  for (size_t h = name_hash(s) & (T::kSlots - 1);; h = (h + 1) & (T::kSlots - 1)) {
    const size_t slot = T::kSlotOf[h];
    if (slot == 0) return T::N;
    if (fields::same_name(Names[slot - 1], s)) return slot - 1;
  }
}

// "unknown variant `{name}`, expected {list}", the list naming every variant.
template <size_t N>
std::string unknown_variant_text(std::string_view name,
                                 const std::array<std::string_view, N>& names) {
  std::string out = "unknown variant `" + std::string(name) + "`, expected ";
  if constexpr (N == 0) {
    return out + "there are no variants";
  } else if constexpr (N == 1) {
    return out + "`" + std::string(names[0]) + "`";
  } else if constexpr (N == 2) {
    return out + "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  } else {
    out += "one of ";
    for (size_t i = 0; i < N; ++i) {
      if (i) out += ", ";
      out += "`" + std::string(names[i]) + "`";
    }
    return out;
  }
}

template <class V>
constexpr std::string_view enum_name() {
  if constexpr (std::is_same_v<V, Data>)
    return "Data";
  else if constexpr (std::is_same_v<V, FS>)
    return "FS";
  else if constexpr (std::is_same_v<V, DataKeyboard>)
    return "DataKeyboard";
  else if constexpr (std::is_same_v<V, DataKeyboardResponse>)
    return "DataKeyboardResponse";
  else if constexpr (std::is_same_v<V, DataMouse>)
    return "DataMouse";
  else if constexpr (std::is_same_v<V, DataControl>)
    return "DataControl";
  else if constexpr (std::is_same_v<V, DataPortableService>)
    return "DataPortableService";
  else if constexpr (std::is_same_v<V, CustomEvent>)
    return "CustomEvent";
  else
    return "PrivacyModeState";
}

// "struct variant {Enum}::{Variant}", what a record variant's content must be;
// put together when compiled, as it is named only in a rejection.
template <class V, size_t I>
struct StructVariantText {
  static constexpr std::string_view kParts[] = {"struct variant ", enum_name<V>(),
                                                "::", kVariantNames<V>[I]};
  static constexpr size_t kSize = [] {
    size_t n = 0;
    for (std::string_view part : kParts) n += part.size();
    return n;
  }();
  static constexpr std::array<char, kSize> kChars = [] {
    std::array<char, kSize> out{};
    size_t k = 0;
    for (std::string_view part : kParts)
      for (char c : part) out[k++] = c;
    return out;
  }();
};
template <class V, size_t I>
constexpr std::string_view struct_variant_text() {
  return {StructVariantText<V, I>::kChars.data(), StructVariantText<V, I>::kSize};
}

// Reads the payload of variant `index` of `V` from `content` (its root node);
// tolerant fields that take their default add to `defaulted_fields`.
template <class V>
void read_captured_payload(const wyt_common::codec::BufferedContent& content, size_t index,
                           size_t& defaulted_fields, V& out);

}  // namespace libtessarel::ipc::json_detail
