#include "src/stand_ins/ui_interface.h"

#include <mutex>

#include "libs/wyt_common/src/base/no_destructor.h"
#include "libs/wyt_common/src/config/config_options.h"

namespace libtessarel::ui_interface {
namespace {

// Filled once, outside any lock of ours: get_options takes the store's locks.
struct OptionCache {
  OptionCache() : options(wyt_common::config::get_options()) {}
  std::mutex mu;
  wyt_common::config::OptionMap options;
};

OptionCache& UI_OPTION_CACHE() {
  static wyt_common::NoDestructor<OptionCache> cache;
  return *cache;
}

}  // namespace

std::string get_cached_option(std::string_view key) {
  auto& cache = UI_OPTION_CACHE();
  std::lock_guard lock(cache.mu);
  auto it = cache.options.find(std::string(key));
  return it == cache.options.end() ? std::string() : it->second;
}

}  // namespace libtessarel::ui_interface
