// Where a reply was sent from, for the note of a reply that could not be sent.
// std::source_location where the standard library has it; clang 14 with this
// library lacks it, and there the compiler's builtins stand in (only the fuzz
// build uses that compiler).
#pragma once

#include <cstdint>
#include <source_location>

namespace libtessarel::ipc {

#ifdef __cpp_lib_source_location
using CallSite = std::source_location;
#else
struct CallSite {
  static constexpr CallSite current(const char* file = __builtin_FILE(),
                                    uint_least32_t line = __builtin_LINE(),
                                    uint_least32_t column = __builtin_COLUMN()) {
    return CallSite{file, line, column};
  }
  constexpr const char* file_name() const { return file_; }
  constexpr uint_least32_t line() const { return line_; }
  constexpr uint_least32_t column() const { return column_; }

  const char* file_;
  uint_least32_t line_;
  uint_least32_t column_;
};
#endif

}  // namespace libtessarel::ipc
