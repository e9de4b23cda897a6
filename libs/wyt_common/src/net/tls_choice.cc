/*
 * Keeps two process-wide maps, one from server key to the TLS implementation that worked and one
 * from the same key to whether invalid certificates were accepted. Both lookups and the store
 * reduce a URL with tls_cache_key, so all paths on one host and port share an entry. Plain URLs
 * are answered before the maps are consulted and are never stored. Each map has its own lock.
 */
#include "libs/wyt_common/src/net/tls_choice.h"

#include <unordered_map>

#include "libs/wyt_common/src/base/no_destructor.h"
#include "libs/wyt_common/src/base/rw_locked.h"
#include "libs/wyt_common/src/config/config_options.h"

namespace wyt_common::tls {
namespace {

template <class V>
using HostMap = RwLocked<std::unordered_map<std::string, V>>;

HostMap<TlsType>& TLS_TYPE_CACHE() {
  static NoDestructor<HostMap<TlsType>> v;
  return *v;
}
HostMap<bool>& TLS_INSECURE_CACHE() {
  static NoDestructor<HostMap<bool>> v;
  return *v;
}

}  // namespace

std::string_view tls_type_name(TlsType t) {
  switch (t) {
    case TlsType::Plain:
      return "Plain";
    case TlsType::NativeTls:
      return "NativeTls";
    case TlsType::BuiltinTls:
      return "BuiltinTls";
  }
  // Reached only by a value outside the enumerators, which the fixed underlying type allows.
  return "Plain";
}

bool is_plain_url(std::string_view url) {
  return url.starts_with("ws://") || url.starts_with("http://");
}

std::string tls_cache_key(std::string_view url) {
  std::string_view rest = url;
  if (auto p = rest.find("://"); p != std::string_view::npos) rest = rest.substr(p + 3);
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (auto end = rest.find_first_of("/?"); end != std::string_view::npos)
    rest = rest.substr(0, end);
  return std::string(rest);
}

std::optional<TlsType> get_cached_tls_type(std::string_view url) {
  if (is_plain_url(url)) return TlsType::Plain;
  const std::string key = tls_cache_key(url);
  return TLS_TYPE_CACHE().read([&](const auto& m) -> std::optional<TlsType> {
    auto it = m.find(key);
    if (it == m.end()) return std::nullopt;
    return it->second;
  });
}

std::optional<bool> insecure_tls_fallback_allowed(std::string_view url) {
  // Tested on each call, ahead of the map, so switching the option off overrides a remembered true
  // without erasing it.
  if (config::get_option("allow-insecure-tls-fallback") != "Y") return false;
  if (is_plain_url(url)) return false;
  const std::string key = tls_cache_key(url);
  return TLS_INSECURE_CACHE().read([&](const auto& m) -> std::optional<bool> {
    auto it = m.find(key);
    if (it == m.end()) return std::nullopt;
    return it->second;
  });
}

void store_tls_choice(std::string_view url, TlsType type, bool accept_invalid) {
  if (is_plain_url(url)) return;
  const std::string key = tls_cache_key(url);
  // The two maps are never locked together; readers treat them independently.
  TLS_TYPE_CACHE().write([&](auto& m) { m[key] = type; });
  TLS_INSECURE_CACHE().write([&](auto& m) { m[key] = accept_invalid; });
}

void reset_tls_fallback_cache() {
  TLS_TYPE_CACHE().write([](auto& m) { m.clear(); });
  TLS_INSECURE_CACHE().write([](auto& m) { m.clear(); });
}

}  // namespace wyt_common::tls
