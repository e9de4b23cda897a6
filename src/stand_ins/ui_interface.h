// Options as the user-side interface sees them: one copy of the merged options,
// taken at first use and not refreshed afterwards.
#pragma once

#include <string>
#include <string_view>

namespace libtessarel::ui_interface {

// The value of `key` in the options copied at the first call of this function
// (get_options of the configuration store), or the empty text. A later change
// of the options is not seen.
std::string get_cached_option(std::string_view key);

}  // namespace libtessarel::ui_interface
