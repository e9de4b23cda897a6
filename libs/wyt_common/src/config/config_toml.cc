/*
 * Converts the three configuration records to TOML documents and back, and writes Config2 straight
 * to text as well. The writers list plain keys before tables, since in TOML a line after a table
 * header belongs to that table. The readers start from a default record and walk the document's
 * keys, so a missing key leaves its default; small helpers turn a value of the wrong shape into an
 * empty or zero one. List and map values are taken whole or not at all.
 */
#include "libs/wyt_common/src/config/config_toml.h"

#include <fmt/format.h>

#include <limits>

namespace wyt_common::config {
namespace {

using V = TomlValue;

std::string text_or_empty(const V& v) { return v.is_string() ? v.string : std::string(); }

// The range is tested before the cast: 2147483648 gives 0, where a bare cast would give
// -2147483648.
int32_t i32_or_zero(const V& v) {
  if (!v.is_integer()) return 0;
  if (v.integer < std::numeric_limits<int32_t>::min() ||
      v.integer > std::numeric_limits<int32_t>::max())
    return 0;
  return static_cast<int32_t>(v.integer);
}

// A byte string from an array of integers 0..255; nothing for anything else.
std::optional<Bytes> bytes_from(const V& v) {
  if (!v.is_array()) return std::nullopt;
  Bytes out;
  out.reserve(v.array.size());
  for (const V& e : v.array) {
    // One bad element voids the whole string: [1, 256] gives nothing, not the single byte 1.
    if (!e.is_integer() || e.integer < 0 || e.integer > 255) return std::nullopt;
    out.push_back(static_cast<uint8_t>(e.integer));
  }
  return out;
}

V bytes_value(const Bytes& b) {
  TomlArray a;
  a.reserve(b.size());
  for (uint8_t x : b) a.push_back(V::of_integer(x));
  return V::of_array(std::move(a));
}

// A table whose values are all strings; an empty map for anything else.
OptionMap string_map_or_empty(const V& v) {
  OptionMap out;
  if (!v.is_table()) return out;
  for (const auto& e : v.table) {
    // Drops the entries gathered so far too: a = 'b' followed by n = 1 gives an empty map, not {a:
    // b}.
    if (!e.value.is_string()) return {};
    out[e.key] = e.value.string;
  }
  return out;
}

V string_map_table(const OptionMap& m) {
  TomlTable t;
  t.reserve(m.size());
  for (const auto& [k, v] : m) t.push_back({k, V::of_string(v)});
  return V::of_table(std::move(t));
}

}  // namespace

// --- Config -----------------------------------------------------------------

TomlTable config_to_toml(const Config& c) {
  return config_to_toml_with(c, c.enc_id, c.password, c.salt, c.key_pair);
}

// The single place that fixes the key order of Config; config_to_toml passes through here with the
// record's own secrets. The texts are copied into the document, so the views need to last only for
// the call.
TomlTable config_to_toml_with(const Config& c, std::string_view enc_id, std::string_view password,
                              std::string_view salt, const std::pair<Bytes, Bytes>& key_pair) {
  TomlTable keys;
  keys.reserve(c.keys_confirmed.size());
  for (const auto& [k, b] : c.keys_confirmed) keys.push_back({k, V::of_boolean(b)});
  return {
      {"enc_id", V::of_string(std::string(enc_id))},
      {"password", V::of_string(std::string(password))},
      {"salt", V::of_string(std::string(salt))},
      {"key_pair", V::of_array({bytes_value(key_pair.first), bytes_value(key_pair.second)})},
      {"key_confirmed", V::of_boolean(c.key_confirmed)},
      {"keys_confirmed", V::of_table(std::move(keys))},
  };
}

// No path here returns an error: whatever the document holds, a record comes back.
Result<Config> config_from_toml(const TomlTable& doc) {
  Config c;
  for (const auto& [key, v] : doc) {
    if (key == "id") {
      c.id = text_or_empty(v);
    } else if (key == "enc_id") {
      c.enc_id = text_or_empty(v);
    } else if (key == "password") {
      c.password = text_or_empty(v);
    } else if (key == "salt") {
      c.salt = text_or_empty(v);
    } else if (key == "key_pair") {
      if (v.is_array() && v.array.size() == 2) {
        auto sk = bytes_from(v.array[0]);
        auto pk = bytes_from(v.array[1]);
        // Both halves must be readable before either is stored, so the pair is never half filled:
        // [[1, 2], 3] leaves both empty.
        if (sk && pk) c.key_pair = {std::move(*sk), std::move(*pk)};
      }
    } else if (key == "key_confirmed") {
      c.key_confirmed = v.is_boolean() && v.boolean;
    } else if (key == "keys_confirmed") {
      if (v.is_table()) {
        // Filled apart from the record and moved in only when every value was a boolean, so k =
        // true followed by j = 'no' leaves the record's map empty.
        std::map<std::string, bool> m;
        bool all_bool = true;
        for (const auto& e : v.table) {
          if (!e.value.is_boolean()) {
            all_bool = false;
            break;
          }
          m[e.key] = e.value.boolean;
        }
        if (all_bool) c.keys_confirmed = std::move(m);
      }
    }
  }
  return c;
}

// Texts go through {:?}, which quotes and escapes them, so a line break in an id cannot split the
// output line. Of the key pair only the second half is printed, as decimal numbers; the first is
// replaced by the mask.
std::string config_debug_text(const Config& c) {
  std::string keys;
  for (const auto& [k, b] : c.keys_confirmed) {
    if (!keys.empty()) keys += ", ";
    keys += fmt::format("{:?}: {}", k, b);
  }
  std::string pk;
  for (uint8_t b : c.key_pair.second) {
    if (!pk.empty()) pk += ", ";
    pk += std::to_string(b);
  }
  // Doubled braces print one literal brace, so the last group puts the joined keys in braces, as
  // in {"a": true}.
  return fmt::format(
      "Config {{ id: {:?}, enc_id: {:?}, password: <masked>, salt: <masked>, key_pair: "
      "(<masked>, [{}]), key_confirmed: {}, keys_confirmed: {{{}}} }}",
      c.id, c.enc_id, pk, c.key_confirmed, keys);
}

// --- Config2 ----------------------------------------------------------------

TomlTable config2_to_toml(const Config2& c) {
  TomlTable t = {
      {"rendezvous_server", V::of_string(c.rendezvous_server)},
      {"nat_type", V::of_integer(c.nat_type)},
      {"serial", V::of_integer(c.serial)},
      {"unlock_pin", V::of_string(c.unlock_pin)},
      {"trusted_devices", V::of_string(c.trusted_devices)},
  };
  // A missing proxy leaves out the whole table, while one with three empty texts still writes it;
  // that difference is how reading back tells the two apart.
  if (c.socks) {
    t.push_back({"socks", V::of_table({{"proxy", V::of_string(c.socks->proxy)},
                                       {"username", V::of_string(c.socks->username)},
                                       {"password", V::of_string(c.socks->password)}})});
  }
  t.push_back({"options", string_map_table(c.options)});
  return t;
}

// Must follow config2_to_toml in keys, order and the condition on socks, because the two texts
// have to be identical. The PIN and proxy password inside the record are not used; the caller's
// texts go in their places.
Result<std::string> config2_toml_text(const Config2& c, std::string_view unlock_pin,
                                      std::string_view socks_password) {
  TomlTextWriter w;
  // Each option line holds its key and value, " = ", two quotes and a line
  // break; more only for what needs quoting or escaping.
  size_t bytes = 256 + c.rendezvous_server.size() + unlock_pin.size() + c.trusted_devices.size();
  // For a = 'b' this counts 1 + 1 + 6 = 8, the exact length of that line with its break.
  for (const auto& [k, v] : c.options) bytes += k.size() + v.size() + 6;
  w.reserve(bytes);
  w.string_entry("rendezvous_server", c.rendezvous_server);
  w.integer_entry("nat_type", c.nat_type);
  w.integer_entry("serial", c.serial);
  w.string_entry("unlock_pin", unlock_pin);
  w.string_entry("trusted_devices", c.trusted_devices);
  if (c.socks) {
    w.table_header("socks");
    w.string_entry("proxy", c.socks->proxy);
    w.string_entry("username", c.socks->username);
    w.string_entry("password", socks_password);
  }
  w.table_header("options");
  for (const auto& [k, v] : c.options) w.string_entry(k, v);
  // The entry calls above are not checked one by one. A failure, such as a key that is not UTF-8,
  // comes out here.
  return std::move(w).finish();
}

Result<Config2> config2_from_toml(const TomlTable& doc) {
  Config2 c;
  for (const auto& [key, v] : doc) {
    if (key == "rendezvous_server") {
      c.rendezvous_server = text_or_empty(v);
    } else if (key == "nat_type") {
      c.nat_type = i32_or_zero(v);
    } else if (key == "serial") {
      c.serial = i32_or_zero(v);
    } else if (key == "unlock_pin") {
      c.unlock_pin = text_or_empty(v);
    } else if (key == "trusted_devices") {
      c.trusted_devices = text_or_empty(v);
    } else if (key == "options") {
      c.options = string_map_or_empty(v);
    } else if (key == "socks") {
      Socks5Server s;
      if (v.is_table()) {
        if (const V* p = toml_find(v.table, "proxy")) s.proxy = text_or_empty(*p);
        if (const V* u = toml_find(v.table, "username")) s.username = text_or_empty(*u);
        if (const V* p = toml_find(v.table, "password")) s.password = text_or_empty(*p);
      } else if (v.is_array()) {
        // Must come before the loop: fields has three slots, and a fourth element would index past
        // them.
        if (v.array.size() > 3) return Err("Bad TOML data");
        std::string* fields[] = {&s.proxy, &s.username, &s.password};
        // Elements go by position, and one that is no string empties just its own field: ['p', 2,
        // 'w'] gives proxy p, no username, password w.
        for (size_t i = 0; i < v.array.size(); ++i) *fields[i] = text_or_empty(v.array[i]);
      } else {
        // A scalar cannot be the proxy record in any form.
        return Err("Bad TOML data");
      }
      // Set even when every field came out empty, so an empty array still yields a proxy record.
      c.socks = std::move(s);
    }
  }
  return c;
}

Result<Config2> config2_from_toml_taking(const TomlTable& doc, TomlStringTable& options) {
  Result<Config2> c = config2_from_toml(doc);
  // Replaces the options read from the document only if the parser set them apart. Otherwise those
  // from the document stand, and on an error the strings are left where they are.
  if (c && options.taken) c->options = std::move(options.strings);
  return c;
}

// --- LocalConfig ------------------------------------------------------------

TomlTable local_config_to_toml(const LocalConfig& c) {
  TomlArray size;
  for (int32_t x : c.size) size.push_back(V::of_integer(x));
  TomlArray fav;
  for (const auto& f : c.fav) fav.push_back(V::of_string(f));
  return {
      {"remote_id", V::of_string(c.remote_id)}, {"kb_layout_type", V::of_string(c.kb_layout_type)},
      {"size", V::of_array(std::move(size))},   {"fav", V::of_array(std::move(fav))},
      {"options", string_map_table(c.options)}, {"ui_flutter", string_map_table(c.ui_flutter)},
  };
}

Result<LocalConfig> local_config_from_toml(const TomlTable& doc) {
  LocalConfig c;
  for (const auto& [key, v] : doc) {
    if (key == "remote_id") {
      c.remote_id = text_or_empty(v);
    } else if (key == "kb_layout_type") {
      c.kb_layout_type = text_or_empty(v);
    } else if (key == "size") {
      // Three or five elements, or one outside the int32 range, leave size at its default; the
      // four numbers are stored together or not at all.
      if (v.is_array() && v.array.size() == 4) {
        std::array<int32_t, 4> s{};
        bool ok = true;
        for (size_t i = 0; i < 4 && ok; ++i) {
          const V& e = v.array[i];
          ok = e.is_integer() && e.integer >= std::numeric_limits<int32_t>::min() &&
               e.integer <= std::numeric_limits<int32_t>::max();
          if (ok) s[i] = static_cast<int32_t>(e.integer);
        }
        if (ok) c.size = s;
      }
    } else if (key == "fav") {
      if (v.is_array()) {
        std::vector<std::string> fav;
        bool ok = true;
        for (const V& e : v.array) {
          if (!e.is_string()) {
            ok = false;
            break;
          }
          fav.push_back(e.string);
        }
        // One element that is no string discards the list: ['a', 1] gives no favourites rather
        // than just a.
        if (ok) c.fav = std::move(fav);
      }
    } else if (key == "options") {
      c.options = string_map_or_empty(v);
    } else if (key == "ui_flutter") {
      c.ui_flutter = string_map_or_empty(v);
    }
  }
  return c;
}

}  // namespace wyt_common::config
