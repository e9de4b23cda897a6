// Privacy mode as the request handler sees it: which connection owns it, the
// implementations by registry key, and the process-wide current implementation.
// The platform work is done by the platform layer (privacy_mode_mac).
//
// Connection 0 is nobody in particular: it may always turn privacy mode off and
// never turns it on. Locks nest as PRIVACY_MODE, then PRIVACY_MODE_CREATORS,
// then the platform layer's own; PRIVACY_MODE stays held across the platform
// work. Nothing here logs; refusals come back as errors.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "libs/wyt_common/src/base/result.h"

namespace libtessarel::privacy_mode {

using wyt_common::Result;

inline constexpr std::string_view PRIVACY_MODE_IMPL_MACOS = "privacy_mode_impl_macos";

// One privacy-mode implementation. Dropping it turns privacy mode off.
class PrivacyMode {
 public:
  virtual ~PrivacyMode() = default;
  virtual bool capability_flag() = 0;
  virtual Result<void> prepare() = 0;
  // Turns privacy mode off and frees it, ignoring whether that worked.
  virtual void clear() = 0;
  // True when `conn_id` owns privacy mode afterwards. Fails when another
  // connection owns it or the platform cannot turn it on.
  virtual Result<bool> turn_on_privacy(int32_t conn_id) = 0;
  // `state` is the end state (see PrivacyModeState); it is not interpreted here.
  // Fails when another connection owns it or the platform cannot turn it off.
  virtual Result<void> turn_off_privacy(int32_t conn_id, uint8_t state) = 0;
  // The owning connection, 0 for none.
  virtual int32_t owner_conn_id() = 0;
  virtual std::string impl_key() = 0;
  // What turn_on_privacy would decide about ownership; changes nothing.
  virtual Result<bool> check_turn_on(int32_t conn_id) = 0;
  // What turn_off_privacy would decide about ownership; changes nothing.
  virtual Result<void> check_turn_off(int32_t conn_id) = 0;
};

// A new macOS implementation under `key`, owned by nobody; no platform effect.
std::unique_ptr<PrivacyMode> create_privacy_mode_mac(std::string_view key);

// The process-wide current implementation (none when no creator is registered
// for the chosen key). Created on first use from the option
// "privacy-mode-impl-key" as the options cache holds it; never destroyed.
struct CurrentPrivacyMode {
  std::mutex mu;
  std::unique_ptr<PrivacyMode> current;
};
CurrentPrivacyMode& PRIVACY_MODE();

// Nothing when no implementation is current; otherwise the current
// implementation's turn_off_privacy(conn_id, state).
std::optional<Result<void>> global_turn_off_privacy(int32_t conn_id, uint8_t state);

// Makes the implementation registered under `key` current, turning the old one
// off. A key equal to the current one's, or one not registered, changes nothing.
void switch_privacy_mode_impl(std::string_view key);

}  // namespace libtessarel::privacy_mode
