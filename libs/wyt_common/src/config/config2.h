// The second configuration record and its process-wide copy CONFIG2: the
// rendezvous server, NAT type and serial, the unlock PIN, the trusted devices,
// the proxy setting and the stored options.
//
// In CONFIG2 the unlock PIN and the proxy password are plain text and the
// trusted devices stay encrypted; the file holds all three encrypted, and a
// store keeps the file's ciphertext of every secret that did not change.
// CONFIG2 is created from its file on first use and never read again; every
// change goes through its write lock and is stored while the lock is held.
//
// Lock order: CONFIG before CONFIG2 before the trusted-devices cache, and
// CONFIG2 before the settings maps.
#pragma once

#include "libs/wyt_common/src/base/result.h"
#include "libs/wyt_common/src/base/rw_locked.h"
#include "libs/wyt_common/src/config/records.h"

namespace wyt_common::config {

// The Config2 file's content, or the default record for a missing or
// unreadable file (see config_file.h); an error when the file could not be
// read for a passing cause.
Result<Config2> try_load_config2();
// As try_load_config2, with the default record in place of the error.
Config2 load_config2();

// Writes `config` to the file with its secrets encrypted; reads the file first
// for the previous ciphertexts. The caller holds CONFIG2's write lock or
// creates it. A failure is logged and gives false.
bool store_config2(const Config2& config);

// The process-wide copy, created on first use: the secrets are decrypted, and
// the file is stored again when one of them was still in plain text. While the
// file cannot be read for a passing cause no copy is made: try_CONFIG2 reports
// the error and the next use tries again; CONFIG2 waits until it can be read.
Result<RwLocked<Config2>*> try_CONFIG2();
RwLocked<Config2>& CONFIG2();

// try_CONFIG2, and an error ("Configuration secret cannot be opened") while a
// secret of the record is still sealed: it is opened again on every call, as
// the key may be back. A sealed text is never handed out as if it were the
// secret, nor replaced by one built on it.
Result<RwLocked<Config2>*> try_open_CONFIG2();

// A copy of CONFIG2.
Config2 get_config2();
// A copy of CONFIG2 with its secrets opened (see try_open_CONFIG2).
Result<Config2> try_get_config2();
// Replaces CONFIG2 with `config` (secrets in plain text) and stores it when the
// two differ. When the store fails, CONFIG2 keeps its former value.
SetOutcome set_config2(Config2 config);

}  // namespace wyt_common::config
