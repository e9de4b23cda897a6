/*
 * Tracks which connection owns privacy mode and passes the on and off requests to the platform
 * layer. A registry maps keys to creator functions, and the first call to PRIVACY_MODE() uses it
 * to build the current implementation from the cached option. Requests then go through that
 * object, which checks ownership before it calls the platform and records a change of owner only
 * afterwards. The implementation has no lock of its own, so callers hold the mutex stored beside
 * the current pointer.
 */
#include "src/privacy_mode.h"

#include <map>
#include <utility>

#include "libs/wyt_common/src/base/no_destructor.h"
#include "src/platform/privacy_mode_mac.h"
#include "src/stand_ins/ui_interface.h"

namespace libtessarel::privacy_mode {
namespace {

using platform::privacy_mode_mac::MacSetPrivacyMode;
using wyt_common::Err;
using wyt_common::Ok;

constexpr const char* kOccupied = "Privacy occupied by another one.";
constexpr const char* kNotOwner = "Failed to turn off privacy mode that belongs to someone else.";

class PrivacyModeMac final : public PrivacyMode {
 public:
  explicit PrivacyModeMac(std::string_view key) : impl_key_(key) {}
  ~PrivacyModeMac() override {
    (void)MacSetPrivacyMode(false);
    conn_id_ = 0;
  }

  bool capability_flag() override { return false; }
  Result<void> prepare() override { return Ok(); }

  void clear() override {
    (void)MacSetPrivacyMode(false);
    conn_id_ = 0;
  }

  Result<bool> turn_on_privacy(int32_t conn_id) override {
    // With no owner, connection 0 also matches here and gets true without a platform call.
    if (conn_id_ == conn_id) {
      // The platform layer may have ended privacy mode by itself since the
      // owner turned it on; asking again costs nothing when it is still on,
      // and keeps "on" from being reported while the displays show.
      if (conn_id != 0 && !MacSetPrivacyMode(true)) return Err("Failed to turn on privacy mode");
      return true;
    }
    if (conn_id_ != 0) return Err(kOccupied);
    if (!MacSetPrivacyMode(true)) return Err("Failed to turn on privacy mode");
    // Recorded only after the platform succeeded, so a failed attempt leaves privacy mode free for
    // another connection.
    conn_id_ = conn_id;
    return true;
  }

  Result<void> turn_off_privacy(int32_t conn_id, uint8_t) override {
    // If 7 is the owner, 9 is refused, while 7 and 0 pass. With no owner everyone passes, and the
    // platform is still told to turn off.
    if (conn_id != 0 && conn_id_ != 0 && conn_id != conn_id_) return Err(kNotOwner);
    if (!MacSetPrivacyMode(false)) return Err("Failed to turn off privacy mode");
    // Not reached when the platform fails, so the owner stays recorded and can try again.
    conn_id_ = 0;
    return Ok();
  }

  int32_t owner_conn_id() override { return conn_id_; }
  std::string impl_key() override { return impl_key_; }

  Result<bool> check_turn_on(int32_t conn_id) override {
    if (conn_id_ == conn_id) return true;
    if (conn_id_ == 0) return false;
    return Err(kOccupied);
  }

  Result<void> check_turn_off(int32_t conn_id) override {
    if (conn_id == conn_id_ || conn_id == 0 || conn_id_ == 0) return Ok();
    return Err(kNotOwner);
  }

 private:
  std::string impl_key_;
  int32_t conn_id_ = 0;
};

using Creator = std::unique_ptr<PrivacyMode> (*)(std::string_view key);

struct Creators {
  Creators() { map.emplace(PRIVACY_MODE_IMPL_MACOS, create_privacy_mode_mac); }
  std::mutex mu;
  // The keys are views, so the text behind each must live as long as the map; the registered one
  // is a constant.
  std::map<std::string_view, Creator> map;
};

Creators& PRIVACY_MODE_CREATORS() {
  static wyt_common::NoDestructor<Creators> c;
  return *c;
}

const std::string& DEFAULT_PRIVACY_MODE_IMPL() {
  static wyt_common::NoDestructor<std::string> key(PRIVACY_MODE_IMPL_MACOS);
  return *key;
}

std::unique_ptr<PrivacyMode> init_privacy_mode() {
  std::string key = ui_interface::get_cached_option("privacy-mode-impl-key");
  // Any other option value, including an empty one, falls back to the default key.
  if (key != PRIVACY_MODE_IMPL_MACOS) key = DEFAULT_PRIVACY_MODE_IMPL();
  auto& creators = PRIVACY_MODE_CREATORS();
  std::lock_guard lock(creators.mu);
  auto it = creators.map.find(key);
  if (it == creators.map.end()) return nullptr;
  return it->second(key);
}

}  // namespace

std::unique_ptr<PrivacyMode> create_privacy_mode_mac(std::string_view key) {
  return std::make_unique<PrivacyModeMac>(key);
}

namespace {

// Starts out with the implementation the options choose.
struct InitialPrivacyMode : CurrentPrivacyMode {
  // Runs inside the initialisation of the static in PRIVACY_MODE(), so a creator must not call
  // that function.
  InitialPrivacyMode() { current = init_privacy_mode(); }
};

}  // namespace

CurrentPrivacyMode& PRIVACY_MODE() {
  static wyt_common::NoDestructor<InitialPrivacyMode> pm;
  return *pm;
}

std::optional<Result<void>> global_turn_off_privacy(int32_t conn_id, uint8_t state) {
  auto& pm = PRIVACY_MODE();
  std::lock_guard lock(pm.mu);
  if (!pm.current) return std::nullopt;
  return pm.current->turn_off_privacy(conn_id, state);
}

void switch_privacy_mode_impl(std::string_view key) {
  auto& pm = PRIVACY_MODE();
  std::unique_lock lock(pm.mu);
  // Returning early keeps a running privacy mode and its owner untouched.
  if (pm.current && pm.current->impl_key() == key) return;
  auto& creators = PRIVACY_MODE_CREATORS();
  std::unique_lock creators_lock(creators.mu);
  auto it = creators.map.find(key);
  if (it == creators.map.end()) return;
  auto next = it->second(key);
  // Dropping the old implementation turns privacy mode off.
  pm.current.reset();
  // The new object starts with no owner, so the previous connection must turn privacy mode on
  // again.
  pm.current = std::move(next);
  lock.unlock();
  creators_lock.unlock();
}

}  // namespace libtessarel::privacy_mode
