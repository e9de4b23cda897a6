// Per-server memory of the TLS implementation that worked, and of whether
// invalid certificates had to be accepted, so the next connection to the same
// server starts with the choice that worked. Held in the process only.
// All operations may be called from any thread; none blocks on the network.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wyt_common::tls {

enum class TlsType : uint8_t { Plain = 0, NativeTls = 1, BuiltinTls = 2 };

// "Plain", "NativeTls" or "BuiltinTls".
std::string_view tls_type_name(TlsType t);

// True for URLs that start exactly (case-sensitively) with "ws://" or "http://".
bool is_plain_url(std::string_view url);

// The server key of a URL: its host, or host and port, as written (user
// information and anything from the first '/' or '?' left out). May be empty.
std::string tls_cache_key(std::string_view url);

// The remembered implementation for the URL's server; Plain for a plain URL.
std::optional<TlsType> get_cached_tls_type(std::string_view url);

// false: never accept invalid certificates; true: start by accepting them (it
// worked before); absent: the user allows it and nothing is remembered yet.
// Always false unless the option "allow-insecure-tls-fallback" is exactly "Y".
std::optional<bool> insecure_tls_fallback_allowed(std::string_view url);

// Remembers what worked for the URL's server (nothing for a plain URL).
void store_tls_choice(std::string_view url, TlsType type, bool accept_invalid);

// Forgets every server's remembered choice.
void reset_tls_fallback_cache();

}  // namespace wyt_common::tls
