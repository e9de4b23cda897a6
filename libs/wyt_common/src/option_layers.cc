/*
 * Finds an option's value across the three layers and tells whether a new value needs storing.
 * Both functions take the locks of the override and default maps themselves.
 */
#include "libs/wyt_common/src/option_layers.h"

#include <mutex>
#include <shared_mutex>


namespace wyt_common::config {

std::optional<std::string> lookup_option(const RwLocked<OptionMap>& override_map,
                                         const OptionMap& stored,
                                         const RwLocked<OptionMap>& default_map,
                                         std::string_view key) {
  const std::string k(key);
  // Both shared locks last until the return, because the iterators point into the maps and the
  // value is copied out through them.
  std::shared_lock override_lock(override_map.mutex());
  auto o = override_map.unlocked().find(k);
  auto s = stored.find(k);
  std::shared_lock default_lock(default_map.mutex());
  auto d = default_map.unlocked().find(k);
  if (o != override_map.unlocked().end()) return o->second;
  if (s != stored.end()) return s->second;
  if (d != default_map.unlocked().end()) return d->second;
  return std::nullopt;
}

bool option_storable(const RwLocked<OptionMap>& override_map, std::string_view key,
                     const RwLocked<OptionMap>& default_map, std::string_view value) {
  const std::string k(key);
  if (override_map.read([&](const OptionMap& m) { return m.count(k) > 0; })) return false;
  return default_map.read([&](const OptionMap& m) {
    auto it = m.find(k);
    // With a default of "Y", storing "N" is allowed and storing "Y" is not.
    return it == m.end() || it->second != value;
  });
}

}  // namespace wyt_common::config
