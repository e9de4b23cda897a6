// The permanent password of the device. Config keeps only a salted SHA-256
// digest of it, sealed in the "01" text form (PermanentPasswordHashStorage), in
// `password`, and the salt in `salt`. A custom client configuration may preset
// a password (PRESET_SETTINGS "password", optionally as a digest with a preset
// "salt"), which counts while no permanent password is stored.
//
// Lock order: CONFIG, then (when the password changes) CONFIG2 and the
// trusted-devices cache, which a change clears.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace wyt_common::config {

// The 32 characters salts and temporary passwords are drawn from: digits 2 to
// 9 and the lower-case letters without l and o.
inline constexpr std::string_view kPasswordAlphabet = "23456789abcdefghijkmnpqrstuvwxyz";
inline constexpr size_t kSaltLength = 32;

// `n` characters of `table` (not empty), each chosen by a fresh 64-bit number
// of a cryptographically secure generator modulo the table's length.
std::string random_string(size_t n, std::string_view table);

// Sets the permanent password (empty: removes it), storing Config and clearing
// the trusted devices when the storage changed. False when changing it is
// disabled or the storage cannot be computed or stored (then `password` and
// `salt` keep their former values and the trusted devices stay); true otherwise, also when the new
// password equals the preset one and none is stored (nothing changes then).
bool set_permanent_password(std::string_view password);

// Copies of Config's `password` and `salt`.
std::pair<std::string, std::string> get_permanent_password_storage();

// A usable stored password, or, while none is stored, a usable preset one.
bool has_permanent_password();

// The preset password is non-empty and, with a preset salt, has the form "00"
// followed by the Base64 of exactly 32 bytes.
bool preset_password_usable();

// No password stored and a usable preset one.
bool uses_preset_password();

// PRESET_SETTINGS "password" and "salt" (empty when absent).
std::pair<std::string, std::string> get_preset_password();

// Whether `password` matches a preset: equal to it when the preset salt is
// empty, else its salted digest equals the preset digest. Compared in constant
// time; empty passwords never match.
bool matches_preset_password(std::string_view password, std::string_view preset,
                             std::string_view preset_salt);

// Config's salt; an empty one is replaced by a new random salt, stored.
std::string get_salt();

// Replaces the salt and stores Config when it differs; refused (Error record)
// while a hashed password and a salt are stored.
void set_salt(std::string salt);

// BUILTIN_SETTINGS "disable-change-permanent-password" is exactly "Y".
bool permanent_password_change_disabled();

}  // namespace wyt_common::config
