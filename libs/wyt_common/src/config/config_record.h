// The main configuration record and its process-wide copy CONFIG: the device
// ID, the device key pair, the permanent-password storage and the
// key-confirmation flags.
//
// CONFIG is created from its file on first use (generating and storing an ID
// when the file has none that opens on this machine; never from defaults when
// the file could not be read for a passing cause) and is never read from the
// file again; every change goes through its write lock and is stored at
// once, on the changing thread, while the lock is held. A failed store is
// logged and undone in memory, so that CONFIG holds what the file holds.
//
// Lock order: CONFIG before CONFIG2; CONFIG before KEY_PAIR. get_key_pair takes
// only KEY_PAIR, so it may be called while CONFIG is held.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "libs/wyt_common/src/base/bytes.h"
#include "libs/wyt_common/src/base/result.h"
#include "libs/wyt_common/src/base/rw_locked.h"
#include "libs/wyt_common/src/config/records.h"

namespace wyt_common::config {

using KeyPair = std::pair<Bytes, Bytes>;  // secret key, public key

// The Config file's content, or the default record for a missing or
// unreadable file (see config_file.h); an error when the file could not be
// read for a passing cause. Logs the record at Trace level with its secrets
// masked.
Result<Config> try_load_config();
// As try_load_config, with the default record in place of the error.
Config load_config();

// Writes `config` to the file: the permanent-password storage checked (an
// invalid one is cleared, with the salt, in the file only), a plain legacy
// password and the ID encrypted, keeping the stored ciphertexts of unchanged
// secrets, `id` left out. A sealed secret that cannot be opened (the identifier
// is missing, or it was written elsewhere) is written back as it stands. The
// caller holds CONFIG's write lock or creates it. On success `config` takes the
// `enc_id` that was written (and the key pair, when the secrets had to be
// sealed under one it lacked); on failure it is untouched and false returned.
bool store_config(Config& config);

// The process-wide copy, created on first use. While the file cannot be read
// for a passing cause no copy is made: try_CONFIG reports the error and the
// next use tries again; CONFIG waits until the file can be read.
Result<RwLocked<Config>*> try_CONFIG();
RwLocked<Config>& CONFIG();

// A copy of CONFIG.
Config get_config();
Result<Config> try_get_config();
// Replaces CONFIG with `config` and stores it when the two differ; then drops
// the cached key pair when it no longer matches. A record with an empty `id`
// keeps the current ID (and its `enc_id`). When the store fails, CONFIG keeps
// its former value.
SetOutcome set_config(Config config);
// set_config, then `next` while CONFIG's write lock is still held (lock order
// CONFIG before CONFIG2). When `next` gives false the outcome is kNotStored
// and a replaced record is put back, in the file and in memory; when that
// store fails too, a Warn is logged and CONFIG keeps what the file holds.
SetOutcome set_config_and(Config config, const std::function<bool()>& next);

bool get_key_confirmed();
// Stores only on a change; false also empties keys_confirmed.
void set_key_confirmed(bool value);

// A new device ID: the host name with spaces turned into "-" when the built-in
// setting "allow-hostname-as-id" is "Y", else the numeric ID of get_auto_id.
std::optional<std::string> generate_id();
// The decimal number below 2^29 made of the last four bytes of the first
// non-zero hardware address, or nothing without one.
std::optional<std::string> get_auto_id();
// The device ID; generated and stored when there is none; "" when none can be
// made, and while the stored one cannot be opened for want of the identifier.
// Two concurrent first calls may both generate; the last one wins.
std::string get_id();
// Stores when the ID changes.
void set_id(const std::string& id);

// The device key pair cache: empty, or a copy of (secret key, public key).
struct KeyPairCache {
  std::mutex mu;
  std::optional<KeyPair> pair;
};
KeyPairCache& KEY_PAIR();

// The device key pair: from the cache, else from the Config file (not CONFIG),
// else newly generated (Ed25519), cached at once and stored by a background
// worker (store_generated_key_pair). Never generated because the file could not
// be read for a passing cause: try_get_key_pair reports that error, and
// get_key_pair gives the empty pair (nothing is cached; the next call reads
// again).
KeyPair get_key_pair();
Result<KeyPair> try_get_key_pair();

// Body of the background worker: puts `pair` into CONFIG and stores it, unless
// CONFIG's key pair changed after the generation (`generation` is the value of
// key_pair_change_count read then): a newer pair is never overwritten.
void store_generated_key_pair(KeyPair pair, uint64_t generation);
// How many times CONFIG's key pair has changed so far.
uint64_t key_pair_change_count();

// Lets the secrets code fall back to the device key pair; installed by every
// entry point of the configuration store, and safe to call again.
void ensure_key_pair_access();

// Where the host name and the hardware addresses come from; tests replace them
// before the first use. An empty function keeps the platform's.
struct DeviceIdSource {
  std::function<Result<std::string>()> host_name;
  std::function<std::optional<std::vector<Bytes>>()> hardware_addresses;
};
void set_device_id_source(DeviceIdSource source);

}  // namespace wyt_common::config
