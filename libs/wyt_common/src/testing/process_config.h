// Puts back the process-wide configuration state a fresh process starts with,
// so that a test binary passes run whole, in any order, as well as one test
// per process.
#pragma once

#include <string>

#include "libs/wyt_common/src/base/retryable_lazy.h"
#include "libs/wyt_common/src/config/config.h"
#include "libs/wyt_common/src/config/config2.h"
#include "libs/wyt_common/src/config/config_record.h"
#include "libs/wyt_common/src/config/password_security.h"
#include "libs/wyt_common/src/config/rendezvous_choice.h"
#include "libs/wyt_common/src/config/temporary_password.h"
#include "libs/wyt_common/src/config/trusted_devices.h"
#include "libs/wyt_common/src/net/tls_choice.h"

namespace wyt_common::testing {

namespace process_config_internal {
// The records loaded from the files are dropped, so the next use reads the
// files under the HOME of that moment, as the first use in a process does.
inline void forget_loaded_records() {
  forget_every_retryable_lazy();
  {
    config::KeyPairCache& cache = config::KEY_PAIR();
    std::lock_guard lock(cache.mu);
    cache.pair.reset();
  }
  password_security::forget_machine_state();
  config::invalidate_trusted_devices_cache();
}
}  // namespace process_config_internal

// Puts back the configuration a fresh process has: the records Config, Config2
// and LocalConfig are read from their files again on their next use (under the
// HOME set then), the device key pair and the machine identifier are read
// again, the key-pair access is installed again by the first use of a record,
// and the trusted-devices list decoded again; the application name and
// organisation, the eight settings maps a custom client configuration fills,
// the rendezvous servers set aside, the latencies measured, the TLS choices
// remembered and the trusted-devices clock are as at the start. The temporary
// password is made afresh from the options of the current HOME (when its
// files can be read). No file is written. No other thread may use the
// configuration meanwhile.
inline void reset_process_config() {
  config::APP_NAME().write([](std::string& name) { name = "PelVarin Remote"; });
  config::ORG().write([](std::string& org) { org = "com.pelvarin"; });
  for (auto* map : {&config::OVERRIDE_SETTINGS(), &config::DEFAULT_SETTINGS(),
                    &config::OVERRIDE_LOCAL_SETTINGS(), &config::DEFAULT_LOCAL_SETTINGS(),
                    &config::OVERRIDE_DISPLAY_SETTINGS(), &config::DEFAULT_DISPLAY_SETTINGS(),
                    &config::BUILTIN_SETTINGS(), &config::PRESET_SETTINGS()})
    map->write([](config::OptionMap& m) { m.clear(); });
  config::RENDEZVOUS_SERVER_OVERRIDE().write([](std::string& s) { s.clear(); });
  config::RENDEZVOUS_SERVER_FALLBACK().write([](std::string& s) { s.clear(); });
  config::clear_server_latencies();
  config::set_trusted_devices_clock(nullptr);
  tls::reset_tls_fallback_cache();
  process_config_internal::forget_loaded_records();
  // A fresh process makes it on first use, from the options then in force.
  if (config::try_CONFIG2().ok()) config::update_temporary_password();
  process_config_internal::forget_loaded_records();
}

}  // namespace wyt_common::testing
