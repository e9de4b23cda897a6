// Arbitrary text into the custom client configuration decoder: as custom.txt
// itself, and signed with a key local to this target so that the JSON layer
// and the settings distribution see the input too.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "libs/wyt_common/src/base/base64.h"
#include "libs/wyt_common/src/base/no_destructor.h"
#include "libs/wyt_common/src/base/sodium_init.h"
#include "libs/wyt_common/src/config/custom_client_config.h"

namespace {

// An Ed25519 pair derived from a constant seed, so the same input gives the same signature in each
// run. The public half is also kept as base64, the form in which it is passed to the decoder.
struct FuzzKey {
  unsigned char pk[crypto_sign_ed25519_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_ed25519_SECRETKEYBYTES];
  std::string pk_base64;
  FuzzKey() {
    // libsodium has to be initialised before its other functions are used.
    wyt_common::ensure_sodium();
    unsigned char seed[crypto_sign_ed25519_SEEDBYTES] = {42};
    crypto_sign_ed25519_seed_keypair(pk, sk, seed);
    pk_base64 = wyt_common::base64_encode(wyt_common::ByteView(pk, sizeof pk));
  }
};

const FuzzKey& key() {
  static const wyt_common::NoDestructor<FuzzKey> k;
  return *k;
}

void exercise(const std::string& text) {
  using namespace wyt_common::config;
  auto decoded = decode_custom_client_config(trim_unicode_whitespace(text), key().pk_base64);
  if (!decoded) return;
  // Built once, as these maps do not depend on the input.
  static const wyt_common::NoDestructor<CustomSettingKeyMaps> maps(build_custom_setting_key_maps());
  // Fresh for each call, so no setting leaks from one input into the next. Both sides feed the
  // same four maps, defaults first.
  wyt_common::config::OptionMap display, local, general, builtin;
  for (const char* side : {"default-settings", "override-settings"}) {
    auto it = decoded->find(side);
    if (it != decoded->end())
      distribute_custom_settings(it->second, *maps, display, local, general, builtin);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  exercise(input);

  // The signed form is the 64-byte signature followed by the message, so 10 input bytes need 74.
  wyt_common::Bytes signed_message(size + crypto_sign_ed25519_BYTES);
  unsigned long long len = 0;
  crypto_sign_ed25519(signed_message.data(), &len, data, size, key().sk);
  signed_message.resize(static_cast<size_t>(len));
  // With a matching signature, the raw input gets past verification and reaches the layers behind
  // it.
  exercise(wyt_common::base64_encode(signed_message));
  return 0;
}
