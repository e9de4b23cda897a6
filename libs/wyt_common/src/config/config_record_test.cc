// CONFIG is created once per process; ctest runs every test in a process of
// its own, and each test installs its sources and HOME before touching it.
#include "libs/wyt_common/src/config/config_record.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "libs/wyt_common/src/base/base64.h"
#include "libs/wyt_common/src/config/config.h"
#include "libs/wyt_common/src/config/password_security.h"
#include "libs/wyt_common/src/testing/config_store_fixture.h"

namespace wyt_common::config {
namespace {

namespace ps = ::wyt_common::password_security;
using log::Level;

class ConfigMain : public testing::StoreTest {
 protected:
  std::string file() const { return config_path(""); }
  std::string file_text() const { return read_file(file()); }
  // Text that looks encrypted but opens on no machine.
  static std::string foreign_ciphertext() {
    Bytes b(60);
    randombytes_buf(b.data(), b.size());
    return "00" + base64_encode(b);
  }
  static std::string empty_tail() {
    return "password = ''\nsalt = ''\nkey_pair = [\n    [],\n    [],\n]\nkey_confirmed = false\n"
           "\n[keys_confirmed]\n";
  }
  // Waits until `pred` holds, for up to 30 s: the background store it may
  // wait for syncs the file, which takes seconds on a busy disk.
  template <class P>
  bool eventually(P pred) {
    for (int i = 0; i < 6000; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
  }
};

TEST_F(ConfigMain, FreshCreationGeneratesAndStoresAnId) {
  ::umask(022);
  EXPECT_EQ(get_id(), "258");  // 00:00:00:00:01:02; the all-zero first address is skipped
  std::string text = file_text();
  // A 3-byte ID seals to 44 bytes: "00" and 60 Base64 characters.
  EXPECT_TRUE(std::regex_match(text.substr(0, text.find('\n')),
                               std::regex("enc_id = '00[A-Za-z0-9+/]{59}='")))
      << text;
  EXPECT_EQ(text.substr(text.find('\n') + 1), empty_tail());
  EXPECT_EQ(text.find("\nid"), std::string::npos);
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(mode_of(config_dir()), 0755u);
  EXPECT_EQ(list_dir(config_dir()), std::vector<std::string>{"PelVarin Remote.toml"});
  EXPECT_EQ(messages_at(Level::Warn),
            std::vector<std::string>{"ID is invalid, generating new one"});
  EXPECT_EQ(count_message("Generated id 258"), 1u);
  // The stored ID opens again on this machine.
  Config back = load_config();
  EXPECT_EQ(ps::decrypt_str_or_original(back.enc_id).text, "258");
}

TEST_F(ConfigMain, ExistingFileIsTakenWithoutAnyWrite) {
  std::string enc = ps::encrypt_str_or_original("my-id");
  write_file(file(), "enc_id = '" + enc + "'\n" + empty_tail());
  auto before = file_id(file());
  EXPECT_EQ(get_id(), "my-id");
  EXPECT_EQ(get_config().enc_id, enc);
  EXPECT_EQ(file_id(file()), before);
  EXPECT_TRUE(messages_at(Level::Warn).empty());
}

// While the file cannot be opened for want of descriptors no record is made:
// nothing is generated, stored or set aside, the request is refused, and the
// next use reads the file.
TEST_F(ConfigMain, NoRecordIsMadeWhileTheFileCannotBeOpened) {
  WYT_SKIP_IN_VPTR_CHECKED_BUILD();
  std::string enc = ps::encrypt_str_or_original("my-id");
  write_file(file(), "enc_id = '" + enc + "'\n" + empty_tail());
  const auto before = file_id(file());
  bool refused = false, refused_again = false;
  {
    testing::NoFreeDescriptors none;
    ASSERT_TRUE(none.full());
    refused = !try_get_config().ok();
    refused_again = !try_CONFIG().ok();
  }
  EXPECT_TRUE(refused);
  EXPECT_TRUE(refused_again);
  // Each try logs its failure; the second, within 5 seconds of the first, is
  // counted for the next record rather than written.
  EXPECT_EQ(
      count_message("Failed to load config '" + file() + "': Failed to load configuration file"),
      1u);
  EXPECT_EQ(count_message("ID is invalid, generating new one"), 0u);
  EXPECT_EQ(file_id(file()), before);

  Result<Config> c = try_get_config();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->id, "my-id");
  set_id("other");
  EXPECT_EQ(list_dir(config_dir()), std::vector<std::string>{"PelVarin Remote.toml"});
  EXPECT_EQ(ps::decrypt_str_or_original(load_config().enc_id).text, "other");
}

// An accessor that cannot report the failure waits for the file instead of
// making the record from defaults.
TEST_F(ConfigMain, AccessorWithoutAnErrorWaitsForTheFile) {
  WYT_SKIP_IN_VPTR_CHECKED_BUILD();
  write_file(file(), "enc_id = '" + ps::encrypt_str_or_original("my-id") + "'\n" + empty_tail());
  testing::NoFreeDescriptors none;
  ASSERT_TRUE(none.full());
  std::string id;
  std::thread user([&] { id = get_id(); });
  const std::string failure =
      "Failed to load config '" + file() + "': Failed to load configuration file";
  EXPECT_TRUE(eventually([&] { return count_message(failure) > 0; }));
  none.release();
  user.join();
  EXPECT_EQ(id, "my-id");
  EXPECT_EQ(count_message("ID is invalid, generating new one"), 0u);
}

TEST_F(ConfigMain, UndecryptableEncIdGetsANewId) {
  std::string foreign = foreign_ciphertext();
  write_file(file(), "enc_id = '" + foreign + "'\n" + empty_tail());
  EXPECT_EQ(get_id(), "258");
  EXPECT_EQ(messages_at(Level::Warn),
            std::vector<std::string>{"ID is invalid, generating new one"});
  Config stored = load_config();
  EXPECT_NE(stored.enc_id, foreign);
  EXPECT_EQ(ps::decrypt_str_or_original(stored.enc_id).text, "258");
}

TEST_F(ConfigMain, PlainIdFromAnOlderFileIsRewrittenEncrypted) {
  write_file(file(), "id = 'abc'\npassword = ''\n");
  EXPECT_EQ(get_config().id, "abc");
  std::string text = file_text();
  EXPECT_EQ(text.find("id = 'abc'"), std::string::npos) << text;
  EXPECT_EQ(ps::decrypt_str_or_original(load_config().enc_id).text, "abc");
  EXPECT_TRUE(messages_at(Level::Warn).empty());
}

TEST_F(ConfigMain, EncryptedTextInPlainIdFieldIsInvalid) {
  write_file(file(), "id = '" + ps::encrypt_str_or_original("abc") + "'\n");
  EXPECT_EQ(get_id(), "258");
  EXPECT_EQ(count_message("ID is invalid, generating new one"), 1u);
}

TEST_F(ConfigMain, CorruptFileIsMovedAsideAndReplaced) {
  write_file(file(), "enc_id = \n");
  EXPECT_EQ(get_id(), "258");
  auto errors = messages_at(Level::Error);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors[0], "Failed to load config '" + file() + "': Bad TOML data");
  EXPECT_EQ(count_message("ID is invalid, generating new one"), 1u);
  auto names = list_dir(config_dir());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "PelVarin Remote.toml");
  EXPECT_EQ(names[1].rfind("PelVarin Remote.toml.bad-", 0), 0u);
  EXPECT_EQ(read_file(config_dir() + "/" + names[1]), "enc_id = \n");
}

TEST_F(ConfigMain, NoUsableHardwareAddressMeansNoIdAndNoFile) {
  addresses_ = std::vector<Bytes>{Bytes{0, 0, 0, 0, 0, 0}, Bytes{1, 2, 3}};
  EXPECT_EQ(get_id(), "");
  EXPECT_EQ(count_message("Failed to generate new id"), 3u);
  EXPECT_FALSE(exists(file()));
  addresses_ = std::nullopt;
  EXPECT_EQ(get_id(), "");
  EXPECT_FALSE(exists(file()));
}

TEST_F(ConfigMain, AutoIdUsesTheLowBitsOfTheLastFourBytes) {
  struct Case {
    std::vector<Bytes> addresses;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {{Bytes{0, 0, 0, 0, 1, 2}}, "258"},
      {{Bytes{0, 0, 0xE7, 0, 0, 0}}, std::to_string(0x07u << 24)},
      {{Bytes{0, 0, 0x07, 0, 0, 0}}, std::to_string(0x07u << 24)},
      {{Bytes{0xAA, 0xBB, 0xFF, 0xFF, 0xFF, 0xFF}}, "536870911"},
      {{Bytes(20, 0), Bytes{}, Bytes{9, 9, 9, 9}, Bytes{0x3e, 0x57, 0xfc, 0x10, 0x0c, 0x77}},
       std::to_string((0x1cu << 24) | (0x10u << 16) | (0x0cu << 8) | 0x77u)},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    addresses_ = c.addresses;
    EXPECT_EQ(get_auto_id(), c.id);
  }
}

TEST_F(ConfigMain, FailedStoreIsLoggedAndUndoneInMemory) {
  // A file in the directory's place says nothing about the record: none is
  // made, and none is stored.
  write_file(config_dir(), "not a directory");
  EXPECT_FALSE(try_get_config().ok());
  ASSERT_EQ(::unlink(config_dir().c_str()), 0);
  EXPECT_EQ(get_id(), "258");
  // Replaced by a file once the record was read, the directory takes no store.
  std::filesystem::remove_all(config_dir());
  write_file(config_dir(), "not a directory");
  set_id("other");
  EXPECT_EQ(get_id(), "258");
  Config changed = get_config();
  changed.key_confirmed = true;
  changed.keys_confirmed = {{"k", true}};
  const Config former = get_config();
  EXPECT_EQ(set_config(changed), SetOutcome::kNotStored);
  EXPECT_EQ(get_config(), former);
  set_key_confirmed(true);
  EXPECT_FALSE(get_key_confirmed());
  // Three failed stores within 5 seconds: the first is written, the others
  // counted for the next record.
  EXPECT_EQ(count_message("Failed to store  config: Failed to create directory"), 1u);
  EXPECT_EQ(read_file(config_dir()), "not a directory");
}

TEST_F(ConfigMain, ReplacementWithoutIdKeepsTheDeviceIdAndMemoryHoldsWhatWasWritten) {
  EXPECT_EQ(get_id(), "258");
  const std::string enc_id = load_config().enc_id;
  // What a store writes is what CONFIG holds, so the record fetched from it
  // compares equal when it comes back unchanged.
  EXPECT_EQ(get_config().enc_id, enc_id);
  Config fetched = get_config();
  EXPECT_EQ(set_config(fetched), SetOutcome::kEqual);
  for (const char* id : {"", "missing"}) {
    Config c = fetched;
    c.id.clear();
    if (std::string(id) == "missing") c.enc_id.clear();
    c.key_confirmed = !get_key_confirmed();
    ASSERT_EQ(set_config(c), SetOutcome::kStored) << id;
    EXPECT_EQ(get_id(), "258") << id;
    EXPECT_EQ(load_config().enc_id, enc_id) << id;
    EXPECT_EQ(load_config().key_confirmed, c.key_confirmed) << id;
  }
  // A new ID is sealed afresh, and memory takes that ciphertext.
  Config renamed = get_config();
  renamed.id = "4711";
  ASSERT_EQ(set_config(renamed), SetOutcome::kStored);
  EXPECT_NE(load_config().enc_id, enc_id);
  EXPECT_EQ(get_config().enc_id, load_config().enc_id);
}

TEST_F(ConfigMain, TraceRecordOfALoadMasksSecrets) {
  write_file(file(),
             "enc_id = 'E'\npassword = 'pw-secret'\nsalt = 'salt-secret'\n"
             "key_pair = [[201, 202], [7]]\n");
  Config c = load_config();
  EXPECT_EQ(c.password, "pw-secret");
  auto entries = log_.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, Level::Trace);
  EXPECT_EQ(entries[0].target, "wyt_common::config");
  EXPECT_NE(entries[0].message.find("enc_id: \"E\""), std::string::npos) << entries[0].message;
  for (const char* secret : {"pw-secret", "salt-secret", "201", "202"})
    EXPECT_EQ(entries[0].message.find(secret), std::string::npos) << secret;
}

TEST_F(ConfigMain, HostNameIdOnlyWithExactlyY) {
  BUILTIN_SETTINGS().write([](OptionMap& m) { m["allow-hostname-as-id"] = "y"; });
  host_name_ = "a b  c";
  EXPECT_EQ(generate_id(), "258");
  BUILTIN_SETTINGS().write([](OptionMap& m) { m["allow-hostname-as-id"] = "Y"; });
  EXPECT_EQ(generate_id(), "a-b--c");
  host_name_ = "";
  EXPECT_EQ(generate_id(), "258");
  EXPECT_EQ(messages_at(Level::Warn),
            std::vector<std::string>{"Failed to get hostname, \"no host name here\", "
                                     "fallback to auto id"});
}

TEST_F(ConfigMain, SetConfigComparesStoresAndInvalidatesTheKeyPairCache) {
  EXPECT_EQ(get_id(), "258");
  KeyPair first = get_key_pair();
  ASSERT_TRUE(eventually([&] { return load_config().key_pair == first; }));
  Config c = get_config();
  ASSERT_EQ(c.key_pair, first);

  // Equal (map entries in another insertion order included): nothing written.
  Config same = c;
  same.keys_confirmed = {{"b", true}, {"a", false}};
  ASSERT_EQ(set_config(same), SetOutcome::kStored);
  auto before = file_id(file());
  Config reordered = same;
  reordered.keys_confirmed.clear();
  reordered.keys_confirmed["a"] = false;
  reordered.keys_confirmed["b"] = true;
  EXPECT_EQ(set_config(reordered), SetOutcome::kEqual);
  EXPECT_EQ(file_id(file()), before);

  // Only key_confirmed differs: stored, and the cached pair stays.
  Config flipped = reordered;
  flipped.key_confirmed = true;
  EXPECT_EQ(set_config(flipped), SetOutcome::kStored);
  EXPECT_TRUE(load_config().key_confirmed);
  EXPECT_EQ(count_message("key pair cache invalidated"), 0u);
  EXPECT_EQ(KEY_PAIR().pair, first);

  // Another pair: the cache is dropped and the next get_key_pair has the new one.
  Config other = flipped;
  other.key_pair = {Bytes(64, 7), Bytes(32, 8)};
  EXPECT_EQ(set_config(other), SetOutcome::kStored);
  EXPECT_EQ(count_message("key pair cache invalidated"), 1u);
  EXPECT_EQ(get_key_pair(), other.key_pair);
}

TEST_F(ConfigMain, StoresKeepCiphertextsOfUnchangedSecrets) {
  EXPECT_EQ(get_id(), "258");
  Config c = get_config();
  c.password = "legacy plain";
  ASSERT_EQ(set_config(c), SetOutcome::kStored);
  Config stored = load_config();
  EXPECT_EQ(ps::decrypt_str_or_original(stored.password).text, "legacy plain");
  EXPECT_EQ(get_config().password, "legacy plain");  // memory keeps the plain text
  set_key_confirmed(true);
  Config again = load_config();
  EXPECT_EQ(again.password, stored.password);
  EXPECT_EQ(ps::decrypt_str_or_original(again.enc_id).text, "258");
  EXPECT_TRUE(again.key_confirmed);
}

TEST_F(ConfigMain, InvalidPasswordStorageIsClearedInTheFileOnly) {
  EXPECT_EQ(get_id(), "258");
  Config c = get_config();
  c.password = foreign_ciphertext();
  c.salt = "salt";
  ASSERT_EQ(set_config(c), SetOutcome::kStored);
  EXPECT_EQ(count_message("Clearing invalid permanent password storage before storing config: "
                          "Invalid permanent password encrypted hash storage"),
            1u);
  Config stored = load_config();
  EXPECT_EQ(stored.password, "");
  EXPECT_EQ(stored.salt, "");
  EXPECT_EQ(get_config().password, c.password);
}

TEST_F(ConfigMain, CreationLogsInvalidPasswordStorageAndGoesOn) {
  std::string pw = foreign_ciphertext();
  std::string enc = ps::encrypt_str_or_original("7");
  write_file(file(), "enc_id = '" + enc + "'\npassword = '" + pw + "'\n");
  EXPECT_EQ(get_config().password, pw);
  EXPECT_EQ(count_message("Failed to validate or decrypt permanent password storage: "
                          "Invalid permanent password encrypted hash storage"),
            1u);
}

TEST_F(ConfigMain, KeyConfirmedFalseEmptiesKeysConfirmed) {
  EXPECT_EQ(get_id(), "258");
  Config c = get_config();
  c.keys_confirmed = {{"k", true}};
  ASSERT_EQ(set_config(c), SetOutcome::kStored);
  set_key_confirmed(true);
  EXPECT_EQ(get_config().keys_confirmed.size(), 1u);
  auto before = file_id(file());
  set_key_confirmed(true);  // unchanged: no write
  EXPECT_EQ(file_id(file()), before);
  set_key_confirmed(false);
  EXPECT_FALSE(get_key_confirmed());
  EXPECT_TRUE(get_config().keys_confirmed.empty());
  EXPECT_TRUE(load_config().keys_confirmed.empty());
}

TEST_F(ConfigMain, SetIdStoresOnlyOnChange) {
  EXPECT_EQ(get_id(), "258");
  auto before = file_id(file());
  set_id("258");
  EXPECT_EQ(file_id(file()), before);
  set_id("new-id");
  EXPECT_EQ(ps::decrypt_str_or_original(load_config().enc_id).text, "new-id");
  EXPECT_EQ(get_id(), "new-id");
}

TEST_F(ConfigMain, GeneratedKeyPairIsCachedAndStoredInTheBackground) {
  EXPECT_EQ(get_id(), "258");
  KeyPair p = get_key_pair();
  EXPECT_EQ(p.first.size(), 64u);
  EXPECT_EQ(p.second.size(), 32u);
  EXPECT_EQ(Bytes(p.first.begin() + 32, p.first.end()), p.second);  // Ed25519 layout
  EXPECT_EQ(count_message("Generated new keypair for id: "), 1u);
  ASSERT_TRUE(eventually([&] { return load_config().key_pair == p; }));
  EXPECT_EQ(get_config().key_pair, p);
  // From the cache now: the file is no longer consulted.
  ASSERT_EQ(::unlink(file().c_str()), 0);
  EXPECT_EQ(get_key_pair(), p);
  EXPECT_EQ(count_message("Generated new keypair for id: "), 1u);
}

TEST_F(ConfigMain, KeyPairInTheFileIsUsedAsIs) {
  write_file(file(),
             "enc_id = '" + ps::encrypt_str_or_original("9") + "'\nkey_pair = [[1, 2, 3], [4]]\n");
  EXPECT_EQ(get_key_pair(), (KeyPair{Bytes{1, 2, 3}, Bytes{4}}));
  EXPECT_EQ(count_message("Generated new keypair for id: "), 0u);
}

TEST_F(ConfigMain, GeneratedPairNeverOverwritesANewerOne) {
  EXPECT_EQ(get_id(), "258");
  KeyPair p1{Bytes(64, 1), Bytes(32, 1)};
  KeyPair p2{Bytes(64, 2), Bytes(32, 2)};
  // Nothing changed since the generation: the pair is stored.
  store_generated_key_pair(p1, key_pair_change_count());
  EXPECT_EQ(get_config().key_pair, p1);
  EXPECT_EQ(load_config().key_pair, p1);
  // A pair set after the generation stays.
  uint64_t generation = key_pair_change_count();
  Config c = get_config();
  c.key_pair = p2;
  ASSERT_EQ(set_config(c), SetOutcome::kStored);
  store_generated_key_pair(p1, generation);
  EXPECT_EQ(get_config().key_pair, p2);
  EXPECT_EQ(load_config().key_pair, p2);
  // Also when the newer state is "no pair": the generated one left the cache then.
  generation = key_pair_change_count();
  c.key_pair = {};
  ASSERT_EQ(set_config(c), SetOutcome::kStored);
  store_generated_key_pair(p1, generation);
  EXPECT_EQ(get_config().key_pair, KeyPair{});
  // A pair that arrived before the worker read the count stays as well.
  c.key_pair = p2;
  ASSERT_EQ(set_config(c), SetOutcome::kStored);
  store_generated_key_pair(p1, key_pair_change_count());
  EXPECT_EQ(get_config().key_pair, p2);
  EXPECT_EQ(load_config().key_pair, p2);
}

TEST_F(ConfigMain, KeyPairStandsInForAnUnreadableMachineIdentifier) {
  static std::atomic<bool> uid_readable{false};
  uid_readable = false;  // also when the test is run again in this process
  ps::MachineUidSource m;
  m.read = []() -> Result<std::string> {
    if (!uid_readable) return Err("no identifier");
    return std::string("5E1F3C2A-0B4D-4E6F-8A9B-C0D1E2F3A4B5");
  };
  m.sleep = [](std::chrono::milliseconds) {};
  m.effective_user_name = []() { return std::optional<std::string>("tester"); };
  ps::set_machine_uid_source(std::move(m));

  // The new ID is sealed under the key of a freshly generated key pair.
  EXPECT_EQ(get_id(), "258");
  EXPECT_EQ(count_message("Generated new keypair for id: "), 1u);
  EXPECT_TRUE(log_.contains("Failed to get machine uid: no identifier"));
  // The pair reaches the file with the ID sealed under it, not after it.
  KeyPair pair = get_key_pair();
  EXPECT_EQ(load_config().key_pair, pair);
  EXPECT_EQ(get_config().key_pair, pair);
  std::string enc_id = load_config().enc_id;
  EXPECT_EQ(ps::decrypt_str_or_original(enc_id).text, "258");

  // Once the identifier is back, what was sealed meanwhile still opens.
  uid_readable = true;
  EXPECT_EQ(ps::decrypt_str_or_original(enc_id).text, "258");
  EXPECT_EQ(count_message("Generated new keypair for id: "), 1u);
}

TEST_F(ConfigMain, SecretsThatDoNotOpenWithoutTheIdentifierAreKeptAsTheyAre) {
  ps::MachineUidSource m;
  m.read = []() -> Result<std::string> { return Err("no identifier"); };
  m.sleep = [](std::chrono::milliseconds) {};
  m.effective_user_name = []() { return std::optional<std::string>("tester"); };
  ps::set_machine_uid_source(std::move(m));
  // Sealed under an identifier that cannot be read now.
  const std::string enc_id = foreign_ciphertext();
  const std::string password = "01" + foreign_ciphertext().substr(2);
  write_file(file(), "enc_id = '" + enc_id + "'\npassword = '" + password + "'\nsalt = 'pepper'\n");

  EXPECT_EQ(get_config().id, "");
  EXPECT_EQ(get_id(), "");
  EXPECT_EQ(count_message("ID is invalid, generating new one"), 0u);
  set_key_confirmed(true);
  Config replacement = get_config();
  replacement.keys_confirmed = {{"k", true}};
  ASSERT_EQ(set_config(replacement), SetOutcome::kStored);
  const Config stored = load_config();
  EXPECT_EQ(stored.enc_id, enc_id);
  EXPECT_EQ(stored.password, password);
  EXPECT_EQ(stored.salt, "pepper");
  EXPECT_TRUE(stored.key_confirmed);
  EXPECT_EQ(stored.keys_confirmed, replacement.keys_confirmed);
}

TEST_F(ConfigMain, ConcurrentSettersAndKeyPairReadersAgree) {
  // Each round starts from a home with no pair, where a pair is generated
  // while replacements made from older copies of the record come in.
  for (int round = 0; round < 30; ++round) {
    if (round > 0) {
      TearDown();
      SetUp();
    }
    std::vector<std::thread> threads;
    std::atomic<int> empty_ids{0};
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 20; ++i) {
          if (get_id().empty()) ++empty_ids;
          KeyPair p = get_key_pair();
          if (p.first.empty()) ++empty_ids;
          Config c = get_config();
          c.key_confirmed = (i + t) % 2 == 0;
          c.keys_confirmed["t" + std::to_string(t)] = i % 3 == 0;
          set_config(c);
          set_key_confirmed(i % 2 == 0);
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(empty_ids.load(), 0) << "round " << round;
    // Once the last worker is done, cache, memory and file hold the same pair,
    // and the file holds what memory holds.
    ASSERT_TRUE(eventually([&] {
      KeyPair cached = get_key_pair();
      return get_config().key_pair == cached && load_config().key_pair == cached;
    })) << "round "
        << round;
    Config memory = get_config();
    Config stored = load_config();
    memory.id.clear();
    stored.enc_id = memory.enc_id;
    EXPECT_EQ(stored, memory) << "round " << round;
  }
}

}  // namespace
}  // namespace wyt_common::config
