// The values of the options whose change needs a reaction, taken before a
// configuration change. Releasing the snapshot (its destructor, on every path
// the owner ends by) compares them with the values now in force and applies the
// reactions exactly once.
#pragma once

#include <string>
#include <vector>

namespace libtessarel::ipc {

struct OptionValues {
  std::string stop_service;
  std::vector<std::string> rendezvous_servers;
  std::string audio_input;
  std::string voice_call_input;
  std::string allow_websocket;
  std::string disable_udp;
  std::string allow_insecure_tls_fallback;
  std::string api_server;
};

class OptionsSnapshot {
 public:
  static OptionsSnapshot capture();
  ~OptionsSnapshot();
  OptionsSnapshot(OptionsSnapshot&& other) noexcept;
  OptionsSnapshot(const OptionsSnapshot&) = delete;
  OptionsSnapshot& operator=(const OptionsSnapshot&) = delete;
  OptionsSnapshot& operator=(OptionsSnapshot&&) = delete;

  const OptionValues& values() const { return values_; }

 private:
  explicit OptionsSnapshot(OptionValues v) : values_(std::move(v)) {}
  OptionValues values_;
  bool armed_ = true;
};

// Compares `before` with the options in force and applies the reactions:
// restart requests, emptied TLS choice caches, the audio restart request and
// the stored voice-call device.
void apply_option_changes(const OptionValues& before);

}  // namespace libtessarel::ipc
