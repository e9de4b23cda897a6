// Stored secret texts come from files anyone with access to the configuration
// directory may edit: any bytes must decode without a crash, and whatever this
// code encrypts must decrypt back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "libs/wyt_common/src/base/bytes.h"
#include "libs/wyt_common/src/base/utf8.h"
#include "libs/wyt_common/src/config/password_security.h"
#include "libs/wyt_common/src/config/records.h"

namespace ps = wyt_common::password_security;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A fixed identifier keeps runs reproducible and independent of the machine.
  ps::MachineUidSource source;
  source.read = []() -> wyt_common::Result<std::string> {
    return std::string("FUZZ0000-1111-2222-3333-444455556666");
  };
  source.sleep = [](std::chrono::milliseconds) {};
  source.effective_user_name = []() { return std::optional<std::string>("fuzz"); };
  ps::set_machine_uid_source(std::move(source));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  (void)ps::symmetric_crypt(wyt_common::ByteView(data, size), false);
  ps::Decrypted d = ps::decrypt_str_or_original(text);
  if (!d.decrypted && d.text != text) std::abort();
  ps::Decrypted v01 = ps::decrypt_str_v01(text);
  if (!v01.decrypted && v01.text != text) std::abort();
  (void)ps::decode_permanent_password_hash(text);
  (void)ps::permanent_password_storage_usable(text, "salt");
  wyt_common::config::Config cfg;
  cfg.password = text;
  cfg.salt = size % 2 ? "salt" : "";
  (void)ps::validate_permanent_password_storage(cfg);

  // Round trip: a valid text that this code encrypts comes back unchanged.
  if (wyt_common::is_valid_utf8(text)) {
    std::string enc = ps::encrypt_str_or_original(text);
    if (enc != text) {
      ps::Decrypted back = ps::decrypt_str_or_original(enc);
      if (!back.decrypted || back.text != text) std::abort();
    }
    if (ps::encrypt_if_changed(text, enc) != enc) std::abort();
  }
  return 0;
}
