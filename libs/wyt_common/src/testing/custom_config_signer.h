// Test-only signer for custom client configurations. The key pair comes from a
// fixed seed that exists only here; no product build trusts it.
#pragma once

#include <sodium.h>

#include <array>
#include <string>
#include <string_view>

#include "libs/wyt_common/src/base/base64.h"
#include "libs/wyt_common/src/base/bytes.h"
#include "libs/wyt_common/src/base/sodium_init.h"

namespace wyt_common::testing {

struct TestSigningKey {
  std::array<unsigned char, crypto_sign_ed25519_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_ed25519_SECRETKEYBYTES> sk{};

  // Standard Base64 of the public half, as the build-time setting holds it.
  std::string public_key_base64() const {
    return wyt_common::base64_encode(wyt_common::ByteView(pk.data(), pk.size()));
  }
  // The combined signed message (signature then message), unencoded.
  wyt_common::Bytes sign_raw(std::string_view message) const {
    wyt_common::Bytes out(message.size() + crypto_sign_ed25519_BYTES);
    unsigned long long len = 0;
    crypto_sign_ed25519(out.data(), &len, reinterpret_cast<const unsigned char*>(message.data()),
                        message.size(), sk.data());
    out.resize(static_cast<size_t>(len));
    return out;
  }
  // The text of a custom.txt holding `message`.
  std::string sign(std::string_view message) const {
    return wyt_common::base64_encode(sign_raw(message));
  }
};

// `variant` picks one of several unrelated test keys (0 is the usual one).
inline TestSigningKey test_signing_key(unsigned char variant = 0) {
  wyt_common::ensure_sodium();
  std::array<unsigned char, crypto_sign_ed25519_SEEDBYTES> seed{};
  const std::string_view label = "custom-config test key, not for products";
  for (size_t i = 0; i < seed.size(); ++i) {
    seed[i] = static_cast<unsigned char>(label[i % label.size()] ^ variant);
  }
  TestSigningKey key;
  crypto_sign_ed25519_seed_keypair(key.pk.data(), key.sk.data(), seed.data());
  return key;
}

}  // namespace wyt_common::testing
