/*
 * Resolves an option over three layers and tells whether a value needs storing at all. The finder
 * returns pointers into the maps, so the lookup copies the winning value out before its shared
 * locks are released.
 */
#include "libs/wyt_common/src/config/option_layers.h"

#include <mutex>
#include <shared_mutex>

namespace wyt_common::config {
namespace {
const std::string* find(const OptionMap& m, std::string_view key) {
  auto it = m.find(std::string(key));
  return it == m.end() ? nullptr : &it->second;
}
}  // namespace

std::optional<std::string> lookup_option(const RwLocked<OptionMap>& override_map,
                                         const OptionMap& stored,
                                         const RwLocked<OptionMap>& default_map,
                                         std::string_view key) {
  std::shared_lock over(override_map.mutex());
  const std::string* o = find(override_map.unlocked(), key);
  const std::string* s = find(stored, key);
  std::shared_lock def(default_map.mutex());
  const std::string* d = find(default_map.unlocked(), key);
  if (o) return *o;
  if (s) return *s;
  if (d) return *d;
  return std::nullopt;
}

bool option_storable(const RwLocked<OptionMap>& override_map, std::string_view key,
                     const RwLocked<OptionMap>& default_map, std::string_view value) {
  bool overridden = override_map.read([&](const OptionMap& m) { return find(m, key) != nullptr; });
  // An overridden key is refused before the default is looked at.
  if (overridden) return false;
  return default_map.read([&](const OptionMap& m) {
    const std::string* d = find(m, key);
    // With a default of "1", storing "1" is refused and "2" is accepted; a key without a default
    // accepts either.
    return !(d && *d == value);
  });
}

}  // namespace wyt_common::config
