#include "libs/wyt_common/src/config/permanent_password.h"

#include <sodium.h>

#include <cstdint>

#include "libs/wyt_common/src/base64.h"
#include "libs/wyt_common/src/config.h"
#include "libs/wyt_common/src/password_security.h"
#include "libs/wyt_common/src/sodium_init.h"

namespace wyt_common::config {

namespace ps = password_security;

namespace {

constexpr const char* kTarget = "wyt_common::config";

// The 32 bytes of a preset digest ("00" + Base64 of exactly 32 bytes).
std::optional<Bytes> preset_digest(std::string_view preset) {
  if (preset.size() < 2 || !preset.starts_with("00")) return std::nullopt;
  auto bytes = base64_decode(preset.substr(2));
  if (!bytes || bytes->size() != 32) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

std::string random_string(size_t n, std::string_view table) {
  ensure_sodium();
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    uint64_t r = 0;
    randombytes_buf(&r, sizeof r);
    out += table[static_cast<size_t>(r % table.size())];
  }
  return out;
}

std::pair<std::string, std::string> get_preset_password() {
  return PRESET_SETTINGS().read([](const OptionMap& m) {
    auto p = m.find("password");
    auto s = m.find("salt");
    return std::pair<std::string, std::string>(p == m.end() ? "" : p->second,
                                               s == m.end() ? "" : s->second);
  });
}

bool matches_preset_password(std::string_view password, std::string_view preset,
                             std::string_view preset_salt) {
  if (password.empty() || preset.empty()) return false;
  if (preset_salt.empty()) {
    return password.size() == preset.size() &&
           sodium_memcmp(password.data(), preset.data(), password.size()) == 0;
  }
  auto digest = preset_digest(preset);
  if (!digest) return false;
  const ps::Digest computed = ps::hash_password_with_salt(password, preset_salt);
  return sodium_memcmp(computed.data(), digest->data(), computed.size()) == 0;
}

bool preset_password_usable() {
  auto [preset, salt] = get_preset_password();
  if (preset.empty()) return false;
  if (salt.empty()) return true;
  return preset_digest(preset).has_value();
}

bool permanent_password_change_disabled() {
  return BUILTIN_SETTINGS().read([](const OptionMap& m) {
    auto it = m.find("disable-change-permanent-password");
    return it != m.end() && it->second == "Y";
  });
}

}  // namespace wyt_common::config
