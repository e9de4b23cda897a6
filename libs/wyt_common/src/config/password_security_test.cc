// The machine identifier is read once per process, so every test installs its
// identifier source first and relies on running in a process of its own (as
// ctest runs each test).
#include "libs/wyt_common/src/config/password_security.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "libs/wyt_common/src/base/base64.h"
#include "libs/wyt_common/src/base/sodium_init.h"
#include "libs/wyt_common/src/log/log.h"
#include "libs/wyt_common/src/testing/process_config.h"

namespace wyt_common::password_security {
namespace {

using ::testing::ElementsAre;

// The key takes the first 32 of these bytes, so the last four do not affect it.
constexpr const char* kUid = "8A4C1B2E-1F3D-5A6B-9C7D-0E1F2A3B4C5D";  // 36 bytes

using Key32 = std::array<uint8_t, 32>;

// Derives the key separately from the code under test, so a change in its cutting or zero padding
// shows up as a failed opening.
Key32 key_from(std::string_view source) {
  Key32 k{};
  for (size_t i = 0; i < source.size() && i < k.size(); ++i) k[i] = static_cast<uint8_t>(source[i]);
  return k;
}

// Assembles the current form from its offsets: version at 0, nonce at 1, authenticator and
// ciphertext from 25. With a foreign key it also makes boxes this machine cannot open.
Bytes crypt_box(const Key32& key, std::string_view plain) {
  Bytes out(41 + plain.size());
  out[0] = 0x01;
  randombytes_buf(out.data() + 1, 24);
  crypto_secretbox_easy(out.data() + 25, reinterpret_cast<const uint8_t*>(plain.data()),
                        plain.size(), out.data() + 1, key.data());
  return out;
}

// The old form has neither version byte nor stored nonce, so it is 16 bytes longer than its
// plaintext. The production code has no writer for it, which is why the tests need their own.
Bytes legacy_box(const Key32& key, std::string_view plain) {
  const std::array<uint8_t, 24> zero{};
  Bytes out(16 + plain.size());
  crypto_secretbox_easy(out.data(), reinterpret_cast<const uint8_t*>(plain.data()), plain.size(),
                        zero.data(), key.data());
  return out;
}

// Tries one key and the current form alone. Unlike symmetric_crypt it has no legacy or key-pair
// fallback, so success proves which key sealed the box.
std::optional<std::string> open_crypt_box(const Key32& key, ByteView box) {
  if (box.size() < 41 || box[0] != 0x01) return std::nullopt;
  std::string out(box.size() - 41, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<uint8_t*>(out.data()), box.data() + 25,
                                 box.size() - 25, box.data() + 1, key.data()) != 0)
    return std::nullopt;
  return out;
}

std::string text_of(std::string_view prefix, ByteView box) {
  return std::string(prefix) + base64_encode(box);
}

Bytes random_bytes(size_t n) {
  Bytes b(n);
  randombytes_buf(b.data(), n);
  return b;
}

// A machine identifier source whose reads, sleeps and user name the test sets.
struct FakeMachine {
  std::atomic<int> reads{0};
  // With 3, the next three reads fail and the fourth succeeds.
  std::atomic<int> failures_left{0};  // <0: fail for ever
  std::string uid = kUid;
  // Not root by default, so a failing retry pass makes eight attempts.
  std::optional<std::string> user = std::string("tester");
  std::vector<std::chrono::milliseconds> sleeps;

  // The functions keep a pointer to this object and look at its fields when called. The object
  // must outlive their use, and a test may still change a field after installing.
  void install() {
    MachineUidSource s;
    s.read = [this]() -> Result<std::string> {
      ++reads;
      if (failures_left.load() != 0) {
        // A negative count is left as it is, which keeps the failures going.
        if (failures_left.load() > 0) --failures_left;
        return Err("boom");
      }
      return uid;
    };
    // Records the delay without waiting, so even a full retry pass takes no real time.
    s.sleep = [this](std::chrono::milliseconds d) { sleeps.push_back(d); };
    s.effective_user_name = [this]() { return user; };
    set_machine_uid_source(std::move(s));
  }
};

class Secrets : public ::testing::Test {
 protected:
  void SetUp() override {
    // The box helpers above call libsodium directly, before the code under test might have
    // initialised it.
    ensure_sodium();
    // The process id keeps tests that run in parallel processes out of one another's directory.
    home_ = std::filesystem::temp_directory_path() / ("wyt-secrets-" + std::to_string(getpid()));
    std::filesystem::create_directories(home_);
    // Set before the reset and the test body, so that a path taken from HOME afterwards lies in
    // the temporary directory.
    setenv("HOME", home_.c_str(), 1);
    wyt_common::testing::reset_process_config();
    capture_.clear();  // what the reset logged is no test's
    // Has to precede the test's first secret operation, since the first identifier read stays
    // cached.
    machine_.install();
  }
  void TearDown() override {
    std::filesystem::remove_all(home_);
    wyt_common::testing::reset_process_config();
    // The installed source refers to this fixture.
    set_machine_uid_source({});
  }

  std::filesystem::path home_;
  FakeMachine machine_;
  // Exists before SetUp runs and records from the lowest level up, so tests can also assert that
  // nothing was logged.
  log::CaptureLogger capture_{log::Level::Trace};
};

std::string repeat(std::string_view piece, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += piece;
  return s;
}

TEST_F(Secrets, EncryptedTextHasTheDocumentedFormAndLength) {
  EXPECT_EQ(encrypt_str_or_original(""), "");
  struct Case {
    std::string plain;
    size_t length;
  };
  // A plaintext of n bytes makes a box of n + 41, then padded Base64, then the two prefix
  // characters. For 1 byte that is 42, 56 and 58; for 9 bytes 50, 68 and 70; for 128 bytes 169,
  // 228 and 230.
  const Case cases[] = {{"1", 58}, {"123456789", 70}, {repeat("x", 128), 230}};
  for (const auto& c : cases) {
    std::string enc = encrypt_str_or_original(c.plain);
    EXPECT_EQ(enc.size(), c.length);
    ASSERT_TRUE(enc.starts_with("00"));
    Result<Bytes> box = base64_decode(enc.substr(2));
    ASSERT_TRUE(box.ok());
    // The machine identifier's first 32 bytes are the key.
    EXPECT_EQ(open_crypt_box(key_from(kUid), *box), c.plain);
    EXPECT_EQ(decrypt_str_or_original(enc), (Decrypted{c.plain, true, false}));
  }
}

TEST_F(Secrets, FreshNonceEveryTime) {
  std::string a = encrypt_str_or_original("pin");
  std::string b = encrypt_str_or_original("pin");
  // Equal secrets must give different texts, which is why encrypt_if_changed has to open the
  // stored text instead of comparing ciphertexts.
  EXPECT_NE(a, b);
  EXPECT_EQ(decrypt_str_or_original(a).text, "pin");
  EXPECT_EQ(decrypt_str_or_original(b).text, "pin");
}

TEST_F(Secrets, LongSecretsAreEncryptedNotDropped) {
  // Starts one byte above the longest secret of the form test, and includes 100 two-byte
  // characters and a full mebibyte.
  const std::string cases[] = {repeat("x", 129), repeat("\xC3\xA9", 100), repeat("id-", 400),
                               repeat("y", 1 << 20)};
  for (const auto& plain : cases) {
    std::string enc = encrypt_str_or_original(plain);
    ASSERT_FALSE(enc.empty());
    EXPECT_EQ(decrypt_str_or_original(enc), (Decrypted{plain, true, false}));
    // An empty stored text matches no long secret, so this takes the sealing path of
    // encrypt_if_changed.
    EXPECT_EQ(decrypt_str_or_original(encrypt_if_changed(plain, "")).text, plain);
  }
}

TEST_F(Secrets, AlreadyEncryptedTextIsNotEncryptedTwice) {
  // Random bytes are enough here: the check looks at the form and the 16-byte minimum, not at
  // whether the box opens.
  const std::string looks = text_of("00", random_bytes(16));
  EXPECT_EQ(encrypt_str_or_original(looks), looks);
  auto entries = capture_.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, log::Level::Error);
  EXPECT_EQ(entries[0].target, "wyt_common::password_security");
  EXPECT_EQ(entries[0].message, "Duplicate encryption!");

  capture_.clear();
  // Each of these misses the sealed form: 15 bytes are one too few, the bare prefix has no
  // payload, the third is not Base64, and "QQ" stands for no more than one byte. They must be
  // sealed like other secrets.
  const std::string plain_like[] = {text_of("00", random_bytes(15)), "00", "00!not base64", "00QQ"};
  for (const auto& plain : plain_like) {
    std::string enc = encrypt_str_or_original(plain);
    EXPECT_NE(enc, plain);
    EXPECT_EQ(decrypt_str_or_original(enc).text, plain);
  }
  // The duplicate line must not appear for texts that were really sealed.
  EXPECT_TRUE(capture_.entries().empty());
}

TEST_F(Secrets, DecryptFlagsTellWhetherToStoreAgain) {
  // Longer than 32 bytes, so it fills the whole key and shares no zero padding with other keys.
  const Key32 foreign = key_from("another machine's identifier....");
  struct Case {
    std::string stored;
    bool store_needed;
  };
  const Case cases[] = {
      {"abc", true},
      {"00", true},
      {"00!!", true},                                   // bad Base64
      {"00" + base64_encode(random_bytes(15)), true},   // too short to be a box
      {"00" + base64_encode(random_bytes(16)), false},  // looks encrypted
      {text_of("00", crypt_box(foreign, "secret")), false},
      {text_of("00", legacy_box(foreign, "secret")), false},
      {text_of("01", crypt_box(key_from(kUid), "secret")), true},   // not this form
      {text_of("00", crypt_box(key_from(kUid), "x")) + "=", true},  // trailing garbage
  };
  for (const auto& c : cases) {
    // A failed opening hands back the stored text untouched, so a caller that writes it again
    // loses nothing.
    EXPECT_EQ(decrypt_str_or_original(c.stored), (Decrypted{c.stored, false, c.store_needed}))
        << c.stored;
  }
  EXPECT_EQ(decrypt_str_or_original(""), (Decrypted{"", false, false}));
}

TEST_F(Secrets, LegacyBoxesOpenIncludingThoseStartingWithTheVersionByte) {
  const Key32 key = key_from(kUid);
  EXPECT_EQ(decrypt_str_or_original(text_of("00", legacy_box(key, "old secret"))).text,
            "old secret");
  // A legacy box whose authenticator happens to start with 0x01 must still be
  // tried as legacy after failing as a CryptBox; 24 bytes of plaintext make a
  // 40-byte box that is too short to be a CryptBox at all.
  for (size_t len : {24u, 30u}) {
    bool found = false;
    // About one box in 256 begins with 0x01, so 5000 attempts all miss with a chance of roughly 3
    // in a billion.
    for (int attempt = 0; attempt < 5000 && !found; ++attempt) {
      Bytes plain_bytes = random_bytes(len);
      for (auto& b : plain_bytes) b = static_cast<uint8_t>('a' + b % 26);
      std::string plain(plain_bytes.begin(), plain_bytes.end());
      Bytes box = legacy_box(key, plain);
      if (box[0] != 0x01) continue;
      // The 30-byte plaintext makes a 46-byte box, long enough to be tried and refused as a
      // current box before the legacy attempt succeeds.
      EXPECT_EQ(symmetric_crypt(box, false), std::optional<Bytes>(plain_bytes)) << len;
      found = true;
    }
    EXPECT_TRUE(found) << len;
  }
}

TEST_F(Secrets, InvalidUtf8PlaintextDecodesWithReplacementCharacter) {
  // The literal is split because "\xFFb" would be read as one hexadecimal escape that swallows the
  // letter b.
  std::optional<Bytes> box = symmetric_crypt(as_bytes("a\xFF"
                                                      "b"),
                                             true);
  ASSERT_TRUE(box);
  EXPECT_EQ(box->size(), 3u + 41u);
  // The byte FF occurs nowhere in valid UTF-8, so it becomes U+FFFD, encoded as EF BF BD, while
  // its neighbours survive.
  EXPECT_EQ(decrypt_str_or_original(text_of("00", *box)), (Decrypted{"a\xEF\xBF\xBD"
                                                                     "b",
                                                                     true, false}));
}

TEST_F(Secrets, EmptyAndTinyPayloadsNeverOpen) {
  // The fill byte equals the version byte, so it is the length that keeps these from being taken
  // as current boxes. Up to 15 bytes they are too short for a legacy box too; at 40 the legacy
  // attempt runs and fails authentication.
  for (size_t n : {0u, 1u, 15u, 40u}) EXPECT_FALSE(symmetric_crypt(Bytes(n, 0x01), false)) << n;
  std::optional<Bytes> empty_box = symmetric_crypt(Bytes(), true);
  ASSERT_TRUE(empty_box);
  EXPECT_EQ(empty_box->size(), 41u);
  // An opened empty secret is a present, empty value, which callers must be able to tell from a
  // failure.
  EXPECT_EQ(symmetric_crypt(*empty_box, false), std::optional<Bytes>(Bytes()));
}

TEST_F(Secrets, V01FormIsSeparateFromTheV00Form) {
  const Key32 key = key_from(kUid);
  // Differs from the "00" form, where the empty text leaves both flags false.
  EXPECT_EQ(decrypt_str_v01(""), (Decrypted{"", false, true}));
  const std::string v00 = encrypt_str_or_original("pw");
  EXPECT_EQ(decrypt_str_v01(v00), (Decrypted{v00, false, true}));
  EXPECT_EQ(decrypt_str_v01(text_of("01", crypt_box(key, "pw"))), (Decrypted{"pw", true, false}));
  // A foreign box in this form still sets store_needed, whereas decrypt_str_or_original clears it
  // for the same box under "00".
  const std::string foreign = text_of("01", crypt_box(key_from("elsewhere"), "pw"));
  EXPECT_EQ(decrypt_str_v01(foreign), (Decrypted{foreign, false, true}));
}

TEST_F(Secrets, EncryptIfChangedKeepsCiphertextOfUnchangedSecret) {
  const std::string stored = encrypt_str_or_original("1234");
  EXPECT_EQ(encrypt_if_changed("1234", stored), stored);

  std::string changed = encrypt_if_changed("5678", stored);
  EXPECT_NE(changed, stored);
  EXPECT_EQ(decrypt_str_or_original(changed).text, "5678");

  // Clearing a secret stores the empty text and not a box with an empty plaintext.
  EXPECT_EQ(encrypt_if_changed("", stored), "");
  EXPECT_EQ(encrypt_if_changed("", ""), "");
  // A plain value in the file is encrypted even when it equals the new value.
  std::string from_plain = encrypt_if_changed("abc", "abc");
  EXPECT_EQ(decrypt_str_or_original(from_plain), (Decrypted{"abc", true, false}));
}

TEST_F(Secrets, PasswordHashStorageRoundTrips) {
  // Both splits hash the same three bytes, which pins down that nothing is put between password
  // and salt.
  const Digest abc = hash_password_with_salt("a", "bc");
  EXPECT_EQ(base64_encode(ByteView(abc)),
            base64_encode(ByteView(hash_password_with_salt("ab", "c"))));
  // SHA-256("abc")
  EXPECT_EQ(base64_encode(ByteView(abc)), "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");

  const std::string inner = "00" + base64_encode(ByteView(abc));
  // The 32 digest bytes become 44 Base64 characters, plus the prefix. Sealing adds 41 for 87
  // bytes, whose Base64 is 116 characters, and the outer prefix makes 118.
  EXPECT_EQ(inner.size(), 46u);
  std::optional<Bytes> box = symmetric_crypt(as_bytes(inner), true);
  ASSERT_TRUE(box);
  EXPECT_EQ(box->size(), 87u);
  const std::string storage = text_of("01", *box);
  EXPECT_EQ(storage.size(), 118u);
  EXPECT_EQ(decode_permanent_password_hash(storage), std::optional<Digest>(abc));

  // Opens correctly but holds one byte too few for a digest, so it reaches the size check.
  const std::string not_digest =
      text_of("01", *symmetric_crypt(as_bytes("00" + base64_encode(random_bytes(31))), true));
  // Covers an empty text, a bare prefix, a digest of the wrong size, an inner text without its
  // sealed layer, and a proper storage sealed under another key.
  for (const std::string& s : {std::string(), std::string("01"), not_digest, inner,
                               text_of("01", crypt_box(key_from("elsewhere"), inner))}) {
    EXPECT_FALSE(decode_permanent_password_hash(s)) << s;
  }
}

// Seals under the current machine key, so the identifier source must be installed before the call;
// the result is dereferenced unchecked.
std::string hash_storage(std::string_view password, std::string_view salt) {
  const Digest d = hash_password_with_salt(password, salt);
  return text_of("01", *symmetric_crypt(as_bytes("00" + base64_encode(ByteView(d))), true));
}

TEST_F(Secrets, ValidatePermanentPasswordStorage) {
  const std::string storage = hash_storage("pw", "salt");
  const std::string undecryptable = text_of("00", crypt_box(key_from("elsewhere"), "pw"));
  // Opens under the machine key but contains no digest, which separates the format error from a
  // failed opening.
  const std::string v01_not_hash = text_of("01", *symmetric_crypt(as_bytes("hello"), true));
  const std::string legacy = encrypt_str_or_original("old plain");
  struct Case {
    std::string password;
    std::string salt;
    std::string error;  // empty: valid
    std::string after;  // password after the call
  };
  const Case cases[] = {
      {"", "", "", ""},
      {"x", "", "", "x"},
      {"\xC3\xA9", "", "", "\xC3\xA9"},
      {"plain", "", "", "plain"},
      {"01junk", "", "", "01junk"},
      {"00abc", "", "", "00abc"},
      {legacy, "", "", "old plain"},
      {undecryptable, "s", "Invalid permanent password encrypted hash storage", undecryptable},
      {storage, "salt", "", storage},
      {storage, "", "Permanent password hash storage requires a non-empty salt", storage},
      {v01_not_hash, "s", "Invalid permanent password encrypted hash storage", v01_not_hash},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.password = c.password;
    cfg.salt = c.salt;
    Result<void> r = validate_permanent_password_storage(cfg);
    if (c.error.empty()) {
      // The streamed message is evaluated when the expectation fails, so the error is not read
      // from a successful result.
      EXPECT_TRUE(r.ok()) << c.password << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r.ok()) << c.password;
      EXPECT_EQ(r.error().message, c.error);
    }
    // Compared in the failing cases as well: the legacy text is the one entry that gets rewritten,
    // and a rejected password stays as it was.
    EXPECT_EQ(cfg.password, c.after);
  }
}

TEST_F(Secrets, PermanentPasswordStorageUsable) {
  const std::string storage = hash_storage("pw", "salt");
  const std::string undecryptable = text_of("00", crypt_box(key_from("elsewhere"), "pw"));
  const std::string v01_not_hash = text_of("01", *symmetric_crypt(as_bytes("hello"), true));
  struct Case {
    std::string stored;
    std::string salt;
    bool usable;
    std::string log;
  };
  // The second and third cases differ in the salt alone, and a missing salt makes the storage
  // unusable without a log line.
  const Case cases[] = {
      {"", "salt", false, ""},
      {storage, "salt", true, ""},
      {storage, "", false, ""},
      {v01_not_hash, "salt", false,
       "Permanent password storage looks current but cannot be decoded as a hash"},
      {"x", "", true, ""},
      {"plain", "", true, ""},
      {"01junk", "", true, ""},
      {encrypt_str_or_original("pw"), "", true, ""},
      {undecryptable, "salt", false,
       "Permanent password storage looks encrypted but cannot be decrypted"},
  };
  for (const auto& c : cases) {
    // Drops what building the cases or the previous case logged, so the count below belongs to one
    // call.
    capture_.clear();
    EXPECT_EQ(permanent_password_storage_usable(c.stored, c.salt), c.usable) << c.stored;
    auto entries = capture_.entries();
    if (c.log.empty()) {
      EXPECT_TRUE(entries.empty()) << c.stored;
    } else {
      ASSERT_EQ(entries.size(), 1u) << c.stored;
      EXPECT_EQ(entries[0].target, "wyt_common::config::permanent_password");
      EXPECT_EQ(entries[0].message, c.log);
    }
  }
}

TEST_F(Secrets, ShortIdentifierIsPaddedWithZeros) {
  // Installed before the first use, so this identifier is the one read.
  machine_.uid = "0123456789ABCDEFGHIJ";  // 20 bytes
  machine_.install();
  std::string enc = encrypt_str_or_original("padded");
  Key32 key{};
  // The remaining 12 key bytes stay zero, as the production key leaves them for a 20-byte
  // identifier.
  std::copy_n(machine_.uid.begin(), 20, key.begin());
  EXPECT_EQ(open_crypt_box(key, *base64_decode(enc.substr(2))), "padded");
}

TEST_F(Secrets, RetryPassAsRootMakesSixteenAttemptsFiftyMillisecondsApart) {
  machine_.user = "root";
  machine_.failures_left = -1;
  machine_.install();
  // Run for its log lines and sleeps; the returned key material does not matter here.
  get_uuid();
  std::vector<std::string> lines;
  for (const auto& e : capture_.entries()) {
    EXPECT_EQ(e.level, log::Level::Error);
    EXPECT_EQ(e.target, "wyt_common");
    lines.push_back(e.message);
  }
  // Sixteen lines come from the retry pass and the last from get_uuid, whose own single read after
  // the pass fails as well. That also explains the 17 reads below.
  ASSERT_EQ(lines.size(), 17u);
  for (int i = 0; i < 16; ++i)
    EXPECT_EQ(lines[i],
              "Failed to get machine uid in macOS retry #" + std::to_string(i) + ": boom");
  EXPECT_EQ(lines[16], "Failed to get machine uid: boom");
  // Sixteen sleeps for sixteen attempts: the pass waits after its last failure too.
  EXPECT_EQ(machine_.sleeps,
            std::vector<std::chrono::milliseconds>(16, std::chrono::milliseconds(50)));
  EXPECT_EQ(machine_.reads.load(), 17);
}

TEST_F(Secrets, RetryPassTrimsTrailingNulsFromTheUserName) {
  // The explicit length keeps the two trailing NUL bytes, which a plain C string would lose.
  machine_.user = std::string("root\0\0", 6);
  machine_.failures_left = -1;
  machine_.install();
  get_uuid();
  // Sixteen shows that the trimmed name was recognised as root; otherwise there would be eight.
  EXPECT_EQ(machine_.sleeps.size(), 16u);
}

TEST_F(Secrets, RetryPassForOtherUsersStopsAtFirstSuccess) {
  machine_.failures_left = 3;
  machine_.install();
  EXPECT_EQ(get_uuid(), to_bytes(kUid));
  // Three failures are followed by one sleep each, and the fourth read succeeds and returns
  // without sleeping.
  EXPECT_EQ(machine_.sleeps.size(), 3u);
  EXPECT_EQ(machine_.reads.load(), 4);
  EXPECT_EQ(get_uuid(), to_bytes(kUid));
  EXPECT_EQ(machine_.reads.load(), 4) << "the identifier is read once and cached";
  EXPECT_THAT(capture_.messages(),
              ElementsAre("Failed to get machine uid in macOS retry #0: boom",
                          "Failed to get machine uid in macOS retry #1: boom",
                          "Failed to get machine uid in macOS retry #2: boom"));
}

TEST_F(Secrets, UnknownUserNameGetsEightAttempts) {
  // A lone FF byte is not valid UTF-8, so the name is replaced by "Unknown" and handled like other
  // users.
  machine_.user = std::string("\xFF");
  machine_.failures_left = -1;
  machine_.install();
  get_uuid();
  EXPECT_EQ(machine_.sleeps.size(), 8u);
}

TEST_F(Secrets, LaterFailuresAreLoggedAtMostThirtyTimes) {
  machine_.failures_left = -1;
  machine_.install();
  for (int i = 0; i < 45; ++i) get_uuid();
  int later = 0;
  // Compares the whole message, so the eight lines of the retry pass, worded differently, are left
  // out of the count.
  for (const auto& m : capture_.messages()) later += m == "Failed to get machine uid: boom";
  EXPECT_EQ(later, 30);
  // The pass runs once with eight reads, then the 45 calls add one each. Reaching the log limit
  // does not stop the reads.
  EXPECT_EQ(machine_.reads.load(), 8 + 45) << "every call tries the identifier again";
}

TEST_F(Secrets, KeyPairStandsInWhileIdentifierIsUnavailable) {
  // Exactly 32 bytes, so the public key fills the key without cutting or padding.
  const std::string public_key(32, '\x7A');
  std::atomic<int> generated{0};
  KeyPairAccess access;
  // Counts its calls, to show when the generating function is used and when the one that merely
  // looks a key up.
  access.get_key_pair_public_key = [&] {
    ++generated;
    return to_bytes(public_key);
  };
  access.existing_public_key = [&] { return to_bytes(public_key); };
  set_key_pair_access(access);

  // The ninth failure makes get_uuid turn to the key pair; the read after that succeeds, so the
  // identifier is back for the second half.
  machine_.failures_left = 8 + 1;  // the retry pass and the encryption's own read
  machine_.install();
  const std::string enc = encrypt_str_or_original("bound to the key pair");
  EXPECT_EQ(generated.load(), 1);
  // Opening with the public key alone proves what the text was sealed under.
  EXPECT_EQ(open_crypt_box(key_from(public_key), *base64_decode(enc.substr(2))),
            "bound to the key pair");

  // The identifier is back: its key fails, the key pair's opens the secret.
  EXPECT_EQ(get_uuid(), to_bytes(kUid));
  EXPECT_EQ(decrypt_str_or_original(enc), (Decrypted{"bound to the key pair", true, false}));
  // Still one: the decryption used existing_public_key, so opening an old secret did not ask for a
  // new key pair.
  EXPECT_EQ(generated.load(), 1);

  // Without a key pair the same text does not open and is left alone.
  set_key_pair_access(KeyPairAccess{});
  // Looks sealed but no longer opens, so the text comes back unchanged and without a request to
  // store it.
  EXPECT_EQ(decrypt_str_or_original(enc), (Decrypted{enc, false, false}));
}

TEST_F(Secrets, FallbackIsSkippedWhenPublicKeyIsTheIdentifier) {
  std::atomic<int> asked{0};
  KeyPairAccess access;
  // Returns the same bytes as the machine identifier, the case in which a second key would equal
  // the first.
  access.existing_public_key = [&] {
    ++asked;
    return to_bytes(kUid);
  };
  set_key_pair_access(access);
  const std::string foreign = text_of("00", crypt_box(key_from("elsewhere"), "x"));
  EXPECT_FALSE(decrypt_str_or_original(foreign).decrypted);
  // The public key is fetched once for the comparison with the identifier, and the opening still
  // fails.
  EXPECT_EQ(asked.load(), 1);
}

TEST_F(Secrets, ConcurrentFirstCallersShareOneRetryPass) {
  machine_.failures_left = 2;
  machine_.install();
  std::vector<std::thread> threads;
  std::vector<std::string> results(8);
  for (size_t i = 0; i < results.size(); ++i) {
    // Each thread writes its own element of a vector sized beforehand, so the results need no
    // lock.
    threads.emplace_back([&, i] { results[i] = encrypt_str_or_original("shared"); });
  }
  for (auto& t : threads) t.join();
  // Two failures and one success in the shared pass. The other threads wait for it and then find
  // the identifier cached, so none of them reads again.
  EXPECT_EQ(machine_.reads.load(), 3);
  // The texts differ by nonce but open under one key, so no thread sealed with different key
  // material.
  for (const auto& r : results) EXPECT_EQ(decrypt_str_or_original(r).text, "shared");
}

}  // namespace
}  // namespace wyt_common::password_security
