// Secrets at rest. Secrets in the configuration files are sealed with one
// symmetric key derived from the machine identifier, which binds them to the
// machine that wrote them (a copied file does not open elsewhere); it is not
// protection against local users, who can read the identifier too.
//
// Forms:
//   CryptBox       0x01, 24-byte random nonce, XSalsa20-Poly1305 secret box
//                  (16-byte authenticator, then the ciphertext): n + 41 bytes.
//   legacy box     a secret box under the all-zero nonce; read, never written.
//   EncryptedText  "00" + Base64(CryptBox of the secret's UTF-8 bytes); the empty
//                  secret is the empty text.
//   "01" text      "01" + Base64(CryptBox); only the permanent-password storage.
//   PermanentPasswordHashStorage
//                  "01" text whose plaintext is "00" + Base64(SHA-256(password
//                  bytes then salt bytes)): 118 characters.
// Every operation may run on any thread. Decryption may take the key-pair lock
// (see KeyPairAccess), so callers may hold CONFIG but must not hold KEY_PAIR.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "libs/wyt_common/src/base/bytes.h"
#include "libs/wyt_common/src/base/result.h"
#include "libs/wyt_common/src/config/records.h"

namespace wyt_common::password_security {

// With `encrypt`, the CryptBox of `data` (always present). Without, the opened
// plaintext of a CryptBox or legacy box under the machine key, then under the
// key of the device key pair's public key; nothing when neither opens it.
std::optional<Bytes> symmetric_crypt(ByteView data, bool encrypt);

// The machine identifier bytes, or, while it cannot be read, the public key of
// the device key pair (which may be generated and stored for this).
Bytes get_uuid();

// Whether the machine identifier can be had now (it is read when not cached).
// Never falls back to the key pair and logs nothing.
bool machine_uid_readable();

// The EncryptedText of `text`, or nothing when there is no key to seal it
// under (neither the identifier nor a key pair). The empty text stays empty;
// an already encrypted text is returned unchanged ("Duplicate encryption!").
std::optional<std::string> encrypt_str_checked(std::string_view text);

// The EncryptedText of `text`. The empty text stays empty; a text that already
// has the encrypted form ("00" + Base64 of at least 16 bytes) is returned
// unchanged with the Error line "Duplicate encryption!". Any length is
// encrypted.
std::string encrypt_str_or_original(std::string_view text);

struct Decrypted {
  std::string text;  // the secret when decrypted, else the stored text unchanged
  bool decrypted = false;
  // The stored text is not (recognisably) encrypted: store the record again so
  // that it gets encrypted. False for the empty text and for a text that looks
  // encrypted but does not open on this machine.
  bool store_needed = false;
  bool operator==(const Decrypted&) const = default;
};

// Opens an EncryptedText; the secret is decoded as UTF-8 with U+FFFD for
// invalid sequences.
Decrypted decrypt_str_or_original(std::string_view stored);

// The same for the "01" text form; the empty text gives store_needed true.
Decrypted decrypt_str_v01(std::string_view stored);

// The text to store for a secret field: `stored` itself while it still opens to
// exactly `plain` (so an unchanged secret keeps its ciphertext), else
// encrypt_str_or_original(plain).
std::string encrypt_if_changed(std::string_view plain, std::string_view stored);
// The same, with nothing when `plain` would have to be sealed and cannot be.
std::optional<std::string> encrypt_if_changed_checked(std::string_view plain,
                                                      std::string_view stored);

// A "00" or "01" text holding a sealed box that no key of this machine opens
// (written elsewhere, or while the identifier could not be read).
bool sealed_but_unopenable(std::string_view text);

using Digest = std::array<uint8_t, 32>;

// SHA-256 of the password's bytes immediately followed by the salt's bytes.
Digest hash_password_with_salt(std::string_view password, std::string_view salt);

// The digest held by a PermanentPasswordHashStorage text, or nothing.
std::optional<Digest> decode_permanent_password_hash(std::string_view stored);

// Checks the permanent-password storage of `config`; a decryptable legacy
// EncryptedText is replaced in place by its plain text. Errors: "Invalid
// permanent password encrypted hash storage", "Permanent password hash storage
// requires a non-empty salt".
Result<void> validate_permanent_password_storage(config::Config& config);

// Whether `stored` (with `salt`) is a usable permanent-password storage.
bool permanent_password_storage_usable(std::string_view stored, std::string_view salt);

// Access to the device key pair, which the configuration record owns. Until it
// is installed there is no key pair: both give the empty key.
struct KeyPairAccess {
  // Public key of the device key pair, generating (and storing) one when there
  // is none. Used as key material while the identifier cannot be read.
  std::function<Bytes()> get_key_pair_public_key;
  // Public key of the cached or stored key pair, never generating one; empty
  // when there is none. Takes only the key-pair lock, never CONFIG.
  std::function<Bytes()> existing_public_key;
};
void set_key_pair_access(KeyPairAccess access);
// Whether both functions are installed.
bool key_pair_access_installed();

// Where the machine identifier comes from. The defaults read the platform,
// sleep for real and ask the password database for the effective user's name;
// tests replace them before the first get_uuid call.
struct MachineUidSource {
  // The identifier text, or the error message.
  std::function<Result<std::string>()> read;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<std::optional<std::string>()> effective_user_name;
};
void set_machine_uid_source(MachineUidSource source);
// For tests only: forgets the identifier read so far, the retry pass made, the
// failure lines written and the key-pair access installed, so that the next use
// goes as the first use in a fresh process does. No use may be under way
// meanwhile.
void forget_machine_state();

}  // namespace wyt_common::password_security
