/*
 * Seals secrets into prefixed Base64 texts and opens them again. A text function checks the form
 * and calls symmetric_crypt, which asks get_uuid for key material, derives a key and hands over to
 * seal or open_box. The identifier is read through a replaceable source, after one retry pass, and
 * kept in a process-wide cell; while it is unavailable the key pair's public key takes its place.
 * Sources therefore have to be installed before the first operation. The permanent-password checks
 * at the end build on the same opening path.
 */
#include "libs/wyt_common/src/config/password_security.h"

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "libs/macplat/src/machine_uid.h"
#include "libs/macplat/src/user.h"
#include "libs/wyt_common/src/base/base64.h"
#include "libs/wyt_common/src/base/no_destructor.h"
#include "libs/wyt_common/src/base/rw_locked.h"
#include "libs/wyt_common/src/base/sodium_init.h"
#include "libs/wyt_common/src/base/utf8.h"
#include "libs/wyt_common/src/log/log.h"

namespace wyt_common::password_security {
namespace {

constexpr const char* kUidTarget = "wyt_common";
constexpr const char* kTarget = "wyt_common::password_security";
constexpr const char* kPermanentPasswordTarget = "wyt_common::config::permanent_password";

constexpr size_t kVersionLen = 1;
constexpr size_t kNonceLen = crypto_secretbox_NONCEBYTES;           // 24
constexpr size_t kMacLen = crypto_secretbox_MACBYTES;               // 16
constexpr size_t kBoxOverhead = kVersionLen + kNonceLen + kMacLen;  // 41
constexpr uint8_t kBoxVersion = 0x01;
// Limits the final failure line of get_uuid; the lines of the retry pass are not counted.
constexpr unsigned kMaxUidFailureLines = 30;

static_assert(crypto_secretbox_KEYBYTES == 32);

// A derived key, wiped as soon as the operation that needed it ends.
struct Key {
  std::array<uint8_t, crypto_secretbox_KEYBYTES> bytes{};
  explicit Key(ByteView source) {
    // A longer source is cut and a shorter one leaves zeros at the end: 36 bytes give their first
    // 32, while 20 bytes are followed by 12 zeros. Changing this would make existing boxes
    // unopenable.
    const size_t n = std::min(source.size(), bytes.size());
    if (n > 0) std::copy_n(source.begin(), n, bytes.begin());
  }
  ~Key() { sodium_memzero(bytes.data(), bytes.size()); }
  // Copying is forbidden so that there is no second copy of the key left for the destructor to
  // miss.
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
};

// --- installed collaborators ---------------------------------------------------

MachineUidSource default_machine_uid_source() {
  MachineUidSource s;
  s.read = []() -> Result<std::string> {
    macplat::PlatformUuid r = macplat::read_platform_uuid();
    if (r.uuid) return *r.uuid;
    return Err(r.error);
  };
  s.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  s.effective_user_name = []() { return macplat::user_name_of(static_cast<unsigned>(geteuid())); };
  return s;
}

RwLocked<MachineUidSource>& machine_uid_source() {
  // Built on first use, which the language makes thread-safe, so callers need not care about
  // initialisation order.
  static NoDestructor<RwLocked<MachineUidSource>> v(default_machine_uid_source());
  return *v;
}

RwLocked<KeyPairAccess>& key_pair_access() {
  static NoDestructor<RwLocked<KeyPairAccess>> v;
  return *v;
}

// --- the machine identifier --------------------------------------------------

struct MachineUidCell {
  std::mutex mu;
  std::optional<Bytes> value;  // filled at most once, cleared only by tests
};

MachineUidCell& MACHINE_UID() {
  static NoDestructor<MachineUidCell> v;
  return *v;
}

std::atomic<unsigned>& uid_failure_count() {
  static NoDestructor<std::atomic<unsigned>> v(0);
  return *v;
}

Result<std::string> read_machine_uid() {
  // The function is copied out and called afterwards, so a slow read does not run inside the
  // source's lock.
  auto read = machine_uid_source().read([](const MachineUidSource& s) { return s.read; });
  Result<std::string> uid = read();
  // Empty bytes would derive the all-zero key, which seals nothing worth sealing.
  if (uid.ok() && uid->empty()) return Err("Empty machine uid");
  return uid;
}

void fill_machine_uid(const std::string& uid) {
  MachineUidCell& cell = MACHINE_UID();
  std::lock_guard lock(cell.mu);
  // The first identifier stored wins. When two threads both read one, the later result is dropped
  // and the key stays the same for the rest of the process.
  if (!cell.value) cell.value = to_bytes(uid);
}

std::optional<Bytes> cached_machine_uid() {
  MachineUidCell& cell = MACHINE_UID();
  std::lock_guard lock(cell.mu);
  return cell.value;
}

std::string effective_user_name() {
  auto source =
      machine_uid_source().read([](const MachineUidSource& s) { return s.effective_user_name; });
  std::optional<std::string> name = source();
  // The name only decides how long to retry, so a missing or malformed one simply counts as not
  // root.
  if (!name || !is_valid_utf8(*name)) return "Unknown";
  while (!name->empty() && name->back() == '\0') name->pop_back();
  return *name;
}

void machine_uid_with_retry() {
  // A pass that fails throughout sleeps after its last attempt too: 16 times 50 ms is 800 ms for
  // root, 8 times is 400 ms for others. The first caller waits that long.
  const int attempts = effective_user_name() == "root" ? 16 : 8;
  auto sleep = machine_uid_source().read([](const MachineUidSource& s) { return s.sleep; });
  for (int i = 0; i < attempts; ++i) {
    Result<std::string> uid = read_machine_uid();
    if (uid.ok()) {
      fill_machine_uid(*uid);
      return;
    }
    LOG_ERROR(kUidTarget, "Failed to get machine uid in macOS retry #{}: {}", i,
              uid.error().message);
    sleep(std::chrono::milliseconds(50));
  }
}

bool take_uid_failure_line() {
  std::atomic<unsigned>& count = uid_failure_count();
  unsigned seen = count.load();
  while (seen < kMaxUidFailureLines) {
    // A failed exchange reloads the current count into seen, and the loop then tests the limit
    // again. Concurrent callers thus cannot push the count past 30.
    if (count.compare_exchange_weak(seen, seen + 1)) return true;
  }
  return false;
}

// --- sealing -------------------------------------------------------------------

std::optional<Bytes> open_box(ByteView data, const Key& key) {
  // One spare byte keeps the output pointer valid for an empty plaintext.
  if (data.size() >= kBoxOverhead && data[0] == kBoxVersion) {
    // A box of exactly 41 bytes holds an empty plaintext: the buffer is then one byte long, and
    // removing the spare byte leaves an empty, but present, result.
    Bytes out(data.size() - kBoxOverhead + 1);
    const uint8_t* nonce = data.data() + kVersionLen;
    const uint8_t* sealed = nonce + kNonceLen;
    if (crypto_secretbox_open_easy(out.data(), sealed, data.size() - kVersionLen - kNonceLen, nonce,
                                   key.bytes.data()) == 0) {
      out.pop_back();
      return out;
    }
  }
  // Reached also when the first byte was the version byte but authentication failed, because the
  // first byte of a legacy box is part of its authenticator and can be 0x01 by chance. The
  // authenticator, not that byte, settles which form it is.
  if (data.size() >= kMacLen) {
    static constexpr std::array<uint8_t, kNonceLen> kZeroNonce{};
    Bytes out(data.size() - kMacLen + 1);
    if (crypto_secretbox_open_easy(out.data(), data.data(), data.size(), kZeroNonce.data(),
                                   key.bytes.data()) == 0) {
      out.pop_back();
      return out;
    }
  }
  return std::nullopt;
}

Bytes seal(ByteView data, const Key& key) {
  // Byte 0 is the version, bytes 1 to 24 the nonce, 25 to 40 the authenticator, and the ciphertext
  // starts at 41. A 3-byte secret makes a 44-byte box.
  Bytes out(kBoxOverhead + data.size());
  out[0] = kBoxVersion;
  uint8_t* nonce = out.data() + kVersionLen;
  // A nonce must not repeat under one key, and the key is the same for all secrets of a machine,
  // so a new random one is drawn per box.
  randombytes_buf(nonce, kNonceLen);
  static constexpr uint8_t kEmpty = 0;
  // An empty view may carry a null pointer, so a valid address is passed along with the zero
  // length.
  crypto_secretbox_easy(nonce + kNonceLen, data.empty() ? &kEmpty : data.data(), data.size(), nonce,
                        key.bytes.data());
  return out;
}

// "00" or "01" followed by Base64 that decodes; the decoded bytes.
std::optional<Bytes> decode_prefixed(std::string_view text, std::string_view prefix) {
  // The length test turns away a bare prefix, which would otherwise decode as an empty payload.
  if (text.size() < 3 || !text.starts_with(prefix)) return std::nullopt;
  Result<Bytes> raw = base64_decode(text.substr(prefix.size()));
  if (!raw.ok()) return std::nullopt;
  return std::move(raw).value();
}

// Has the EncryptedText form, whether or not it opens here.
bool looks_encrypted(std::string_view text) {
  std::optional<Bytes> raw = decode_prefixed(text, "00");
  // Sixteen bytes is the smallest legacy box, one with an empty plaintext. A text whose payload is
  // 15 bytes is taken for a plain secret that happens to begin with "00".
  return raw && raw->size() >= kMacLen;
}

Decrypted decrypt_prefixed(std::string_view stored, std::string_view prefix) {
  if (std::optional<Bytes> raw = decode_prefixed(stored, prefix)) {
    if (std::optional<Bytes> plain = symmetric_crypt(*raw, false)) {
      return Decrypted{from_utf8_lossy(as_text(*plain)), true, false};
    }
  }
  // Asks for storing on any failure; decrypt_str_or_original withdraws that for texts that look
  // sealed, while decrypt_str_v01 passes it on.
  return Decrypted{std::string(stored), false, true};
}

size_t count_chars(std::string_view s) {
  size_t n = 0;
  for (char c : s) {
    // Skips UTF-8 continuation bytes (binary 10xxxxxx), so the two bytes C3 A9 count as one
    // character.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace

void set_key_pair_access(KeyPairAccess access) {
  key_pair_access().write([&](KeyPairAccess& a) { a = std::move(access); });
}

bool key_pair_access_installed() {
  return key_pair_access().read(
      [](const KeyPairAccess& a) { return a.get_key_pair_public_key && a.existing_public_key; });
}

void set_machine_uid_source(MachineUidSource source) {
  MachineUidSource d = default_machine_uid_source();
  // Gaps are filled with the platform defaults, so the readers can call the functions without
  // testing them, and an empty source restores the defaults.
  if (!source.read) source.read = d.read;
  if (!source.sleep) source.sleep = d.sleep;
  if (!source.effective_user_name) source.effective_user_name = d.effective_user_name;
  machine_uid_source().write([&](MachineUidSource& s) { s = std::move(source); });
}

namespace {
std::once_flag& uid_retry_pass() {
  static NoDestructor<std::once_flag> v;
  return *v;
}

// The identifier, read now when it is not cached yet; the error otherwise.
Result<Bytes> machine_uid() {
  // Concurrent first callers block here until the one pass has ended. Once it has ended without
  // success, later calls skip it and make a single read below.
  std::call_once(uid_retry_pass(), machine_uid_with_retry);
  if (std::optional<Bytes> cached = cached_machine_uid()) return *cached;
  Result<std::string> uid = read_machine_uid();
  if (!uid.ok()) return uid.error();
  fill_machine_uid(*uid);
  // Returns the cell's value instead of the one just read, since another thread may have filled
  // the cell first; callers then agree on one key.
  return *cached_machine_uid();
}
}  // namespace

// As the first use in a process this runs the retry pass, and can therefore sleep.
bool machine_uid_readable() { return machine_uid().ok(); }

void forget_machine_state() {
  set_key_pair_access({});
  {
    MachineUidCell& cell = MACHINE_UID();
    std::lock_guard lock(cell.mu);
    cell.value.reset();
  }
  uid_failure_count().store(0);
  // A once_flag cannot be rearmed; a fresh one takes its place.
  std::once_flag& pass = uid_retry_pass();
  std::destroy_at(&pass);
  std::construct_at(&pass);
}

Bytes get_uuid() {
  Result<Bytes> uid = machine_uid();
  if (uid.ok()) return std::move(*uid);
  if (take_uid_failure_line())
    LOG_ERROR(kUidTarget, "Failed to get machine uid: {}", uid.error().message);
  // Copied out before the call, because the function may generate and store a key pair and should
  // not do so inside this lock.
  auto public_key =
      key_pair_access().read([](const KeyPairAccess& a) { return a.get_key_pair_public_key; });
  // Empty when no access is installed, which symmetric_crypt takes as having no key to seal under.
  return public_key ? public_key() : Bytes();
}

std::optional<Bytes> symmetric_crypt(ByteView data, bool encrypt) {
  // libsodium has to be initialised before the random and secret-box functions are used.
  ensure_sodium();
  // Opening goes through here as well, so with an unreadable identifier even a decryption can
  // cause a key pair to be generated.
  const Bytes uuid = get_uuid();
  const Key key(uuid);
  if (encrypt) {
    // No identifier and no key pair: the key would be all zeros.
    if (uuid.empty()) return std::nullopt;
    return seal(data, key);
  }
  if (std::optional<Bytes> plain = open_box(data, key)) return plain;

  // Secrets written while the identifier could not be read are bound to the
  // key pair's public key instead.
  auto existing =
      key_pair_access().read([](const KeyPairAccess& a) { return a.existing_public_key; });
  const Bytes public_key = existing ? existing() : Bytes();
  // With equal key material a second attempt could only fail like the first. That is the usual
  // case while the identifier is unreadable, as uuid is then the public key itself.
  if (public_key.empty() || public_key == uuid) return std::nullopt;
  const Key fallback(public_key);
  return open_box(data, fallback);
}

std::optional<std::string> encrypt_str_checked(std::string_view text) {
  if (text.empty()) return std::string();
  // Tested before sealing, since a text sealed twice would open to ciphertext instead of the
  // secret.
  if (looks_encrypted(text)) {
    LOG_ERROR(kTarget, "Duplicate encryption!");
    return std::string(text);
  }
  // Every length is encrypted: dropping a long secret would lose it at the next
  // start, and every reader opens any length.
  std::optional<Bytes> box = symmetric_crypt(as_bytes(text), true);
  if (!box) return std::nullopt;
  // For a one-byte secret the box is 42 bytes, its Base64 56 characters, and the text 58.
  return "00" + base64_encode(*box);
}

std::string encrypt_str_or_original(std::string_view text) {
  std::optional<std::string> sealed = encrypt_str_checked(text);
  // Without key material the text comes back as given; a caller that must tell this apart uses
  // encrypt_str_checked.
  return sealed ? std::move(*sealed) : std::string(text);
}

Decrypted decrypt_str_or_original(std::string_view stored) {
  // Handled first because decrypt_prefixed would ask for the empty text to be stored again.
  if (stored.empty()) return Decrypted{};
  Decrypted d = decrypt_prefixed(stored, "00");
  // Ciphertext from another machine is kept as it is rather than re-encrypted.
  if (!d.decrypted && looks_encrypted(stored)) d.store_needed = false;
  return d;
}

Decrypted decrypt_str_v01(std::string_view stored) { return decrypt_prefixed(stored, "01"); }

std::optional<std::string> encrypt_if_changed_checked(std::string_view plain,
                                                      std::string_view stored) {
  Decrypted d = decrypt_str_or_original(stored);
  // Secrets are compared after opening, because the random nonce makes two ciphertexts of one
  // secret differ. The decrypted flag is needed too: a stored plain "abc" equals a new "abc" but
  // still has to be sealed.
  if (d.decrypted && d.text == plain) return std::string(stored);
  return encrypt_str_checked(plain);
}

std::string encrypt_if_changed(std::string_view plain, std::string_view stored) {
  std::optional<std::string> sealed = encrypt_if_changed_checked(plain, stored);
  // When sealing failed, this tries it once more and then settles for the plain text.
  return sealed ? std::move(*sealed) : encrypt_str_or_original(plain);
}

bool sealed_but_unopenable(std::string_view text) {
  for (std::string_view prefix : {std::string_view("00"), std::string_view("01")}) {
    std::optional<Bytes> raw = decode_prefixed(text, prefix);
    // A text can match one prefix at most, so the first sealed-looking payload decides. Plain
    // texts and shorter payloads end in false.
    if (raw && raw->size() >= kMacLen) return !symmetric_crypt(*raw, false).has_value();
  }
  return false;
}

Digest hash_password_with_salt(std::string_view password, std::string_view salt) {
  ensure_sodium();
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(password.data()),
                            password.size());
  // No separator goes between the two parts, so "a" with salt "bc" and "ab" with salt "c" give the
  // same digest. Stored hashes depend on this exact order.
  crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(salt.data()),
                            salt.size());
  Digest digest{};
  crypto_hash_sha256_final(&state, digest.data());
  // The state buffers input bytes, so it is wiped before it goes out of scope.
  sodium_memzero(&state, sizeof state);
  return digest;
}

namespace {
// "00" + Base64 of exactly 32 bytes.
std::optional<Digest> inner_digest(std::string_view inner) {
  if (inner.size() < 2 || !inner.starts_with("00")) return std::nullopt;
  Result<Bytes> raw = base64_decode(inner.substr(2));
  // The size must match exactly before the copy into the fixed array; 31 or 33 bytes are refused.
  if (!raw.ok() || raw->size() != Digest().size()) return std::nullopt;
  Digest d{};
  std::copy(raw->begin(), raw->end(), d.begin());
  return d;
}
}  // namespace

std::optional<Digest> decode_permanent_password_hash(std::string_view stored) {
  if (stored.size() < 2 || !stored.starts_with("01")) return std::nullopt;
  Decrypted d = decrypt_str_v01(stored);
  if (!d.decrypted) return std::nullopt;
  // Opening the box is not enough: a "01" text that holds something other than a digest gives
  // nothing as well.
  return inner_digest(d.text);
}

Result<void> validate_permanent_password_storage(config::Config& config) {
  const std::string& password = config.password;
  // Empty and one-character passwords are accepted without an attempt to open them.
  if (count_chars(password) <= 1) return Ok();
  if (password.starts_with("00")) {
    Decrypted d = decrypt_str_or_original(password);
    if (d.decrypted) {
      // The local reference names this same field, so from here on it would read the plain text;
      // the function returns at once.
      config.password = std::move(d.text);
      return Ok();
    }
    // The flag is set when the text merely begins with "00", such as "00abc", and is a plain
    // password. Without it the text looks sealed but does not open.
    if (d.store_needed) return Ok();
    return Err("Invalid permanent password encrypted hash storage");
  }
  Decrypted d = decrypt_str_v01(password);
  // A text that does not open in the "01" form passes as a plain password, for example "plain" or
  // "01junk".
  if (!d.decrypted) return Ok();
  // Comes before the digest test, so a storage lacking both reports the missing salt.
  if (config.salt.empty()) return Err("Permanent password hash storage requires a non-empty salt");
  if (!inner_digest(d.text)) return Err("Invalid permanent password encrypted hash storage");
  return Ok();
}

bool permanent_password_storage_usable(std::string_view stored, std::string_view salt) {
  if (stored.empty()) return false;
  // A digest made with a salt cannot be checked once the salt is gone, so a well-formed hash with
  // an empty salt is unusable, and no line is logged for it.
  if (decode_permanent_password_hash(stored)) return !salt.empty();
  // The decoding above has already failed, so a box that opens here holds something other than a
  // digest.
  if (stored.starts_with("01") && decrypt_str_v01(stored).decrypted) {
    LOG_ERROR(kPermanentPasswordTarget,
              "Permanent password storage looks current but cannot be decoded as a hash");
    return false;
  }
  if (count_chars(stored) == 1) return true;
  Decrypted d = decrypt_str_or_original(stored);
  // Plain passwords and opened legacy texts are usable; what remains is a "00" text that looks
  // sealed and opens under neither key.
  if (d.decrypted || d.store_needed || !stored.starts_with("00")) return true;
  LOG_ERROR(kPermanentPasswordTarget,
            "Permanent password storage looks encrypted but cannot be decrypted");
  return false;
}

}  // namespace wyt_common::password_security
