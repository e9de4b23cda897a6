// CONFIG2 is created once per process; ctest runs every test in a process of
// its own.
#include "libs/wyt_common/src/config/config2.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include "libs/wyt_common/src/base/base64.h"
#include "libs/wyt_common/src/config/config_file.h"
#include "libs/wyt_common/src/config/config_toml.h"
#include "libs/wyt_common/src/config/password_security.h"
#include "libs/wyt_common/src/testing/config_store_fixture.h"

namespace wyt_common::config {
namespace {

namespace ps = ::wyt_common::password_security;

class Config2Store : public testing::StoreTest {
 protected:
  std::string file() const { return config_path("2"); }
  // The value of `key = '...'` on its own line of `text`, or "<none>".
  static std::string value_of(const std::string& text, const std::string& key) {
    // The leading line break keeps a longer key that ends in `key` from matching, but also means
    // that a key on the very first line is not found.
    size_t at = text.find("\n" + key + " = '");
    if (at == std::string::npos) return "<none>";
    // Skips the line break, the key and the four characters of " = '". The value then ends at the
    // next single quote, which Base64 text cannot contain.
    at += key.size() + 5;
    return text.substr(at, text.find('\'', at) - at);
  }
  static Config2 sample() {
    Config2 c;
    c.unlock_pin = "1234";
    c.socks = Socks5Server{"10.0.0.5:1080", "u", "p"};
    c.options = {{"a", "b"}};
    return c;
  }
};

// Creation stores only when a secret calls for it, and the empty ones do not, so a mere read
// leaves no file behind.
TEST_F(Config2Store, MissingFileGivesDefaultsAndWritesNothing) {
  EXPECT_EQ(get_config2(), Config2{});
  EXPECT_FALSE(exists(file()));
  EXPECT_TRUE(log_.entries().empty());
}

// While the file cannot be opened for want of descriptors no record is made,
// so none made from defaults is stored over it later; the next use reads it.
TEST_F(Config2Store, NoRecordIsMadeWhileTheFileCannotBeOpened) {
  WYT_SKIP_IN_VPTR_CHECKED_BUILD();
  write_file(file(), "serial = 7\n\n[options]\nkept = 'Y'\n");
  bool refused = false;
  {
    // Lives in a block of its own so that it is gone before the next load; the outcome is kept in
    // a flag and checked after that.
    testing::NoFreeDescriptors none;
    ASSERT_TRUE(none.full());
    refused = !try_get_config2().ok();
  }
  EXPECT_TRUE(refused);
  Result<Config2> c = try_get_config2();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->serial, 7);
  EXPECT_EQ(c->options, (OptionMap{{"kept", "Y"}}));
  Config2 changed = *c;
  // Had the failed load left a default record, this store would have written it over serial 7 and
  // the "kept" option.
  changed.options["new"] = "1";
  EXPECT_EQ(set_config2(changed), SetOutcome::kStored);
  // The single name also shows that the file was not set aside as a bad one.
  EXPECT_EQ(list_dir(config_dir()), std::vector<std::string>{"PelVarin Remote2.toml"});
  // The loaded record can be compared directly because both secrets are empty; otherwise the file
  // side would hold sealed text.
  EXPECT_EQ(load_config2(), changed);
}

TEST_F(Config2Store, SecretsAreEncryptedInTheFileAndPlainInMemory) {
  EXPECT_EQ(set_config2(sample()), SetOutcome::kStored);
  std::string text = read_file(file());
  std::string pin = value_of(text, "unlock_pin");
  std::string pw = value_of(text, "password");
  EXPECT_EQ(pin.size(), 62u);  // "00" + Base64 of a 45-byte box
  // The PIN's 4 bytes grow to 45, so a box adds 41. The one-byte password gives 42 bytes, 56
  // Base64 characters, and 58 with the prefix.
  EXPECT_EQ(pw.size(), 58u);
  EXPECT_EQ(ps::decrypt_str_or_original(pin).text, "1234");
  EXPECT_EQ(ps::decrypt_str_or_original(pw).text, "p");
  // The two sealed texts are taken from the file and put into the expected text, so everything
  // around them is checked byte for byte.
  EXPECT_EQ(text, "rendezvous_server = ''\nnat_type = 0\nserial = 0\nunlock_pin = '" + pin +
                      "'\ntrusted_devices = ''\n\n[socks]\nproxy = '10.0.0.5:1080'\nusername = "
                      "'u'\npassword = '" +
                      pw + "'\n\n[options]\na = 'b'\n");
  EXPECT_EQ(mode_of(file()), 0600u);
  // A store seals into strings of its own, so the record in memory keeps its plain secrets.
  EXPECT_EQ(get_config2(), sample());
}

TEST_F(Config2Store, UnchangedSecretsKeepTheirCiphertext) {
  ASSERT_EQ(set_config2(sample()), SetOutcome::kStored);
  std::string first = read_file(file());
  Config2 c = sample();
  // Makes the records differ, as an equal one would return before the store and prove nothing
  // about the ciphertexts.
  c.options["c"] = "d";
  ASSERT_EQ(set_config2(c), SetOutcome::kStored);
  std::string second = read_file(file());
  EXPECT_EQ(value_of(second, "unlock_pin"), value_of(first, "unlock_pin"));
  EXPECT_EQ(value_of(second, "password"), value_of(first, "password"));
  // Each secret is compared with its own stored text, so a new PIN must not cause the password to
  // be sealed again.
  c.unlock_pin = "999";
  ASSERT_EQ(set_config2(c), SetOutcome::kStored);
  std::string third = read_file(file());
  EXPECT_NE(value_of(third, "unlock_pin"), value_of(second, "unlock_pin"));
  EXPECT_EQ(value_of(third, "password"), value_of(second, "password"));
}

TEST_F(Config2Store, EqualRecordWritesNothing) {
  ASSERT_EQ(set_config2(sample()), SetOutcome::kStored);
  auto before = file_id(file());
  EXPECT_EQ(set_config2(sample()), SetOutcome::kEqual);
  EXPECT_EQ(file_id(file()), before);
  Config2 c = sample();
  // A change in the trusted devices alone must count as a difference. They are already in their
  // encrypted form and are written as given.
  c.trusted_devices = "00abc";
  EXPECT_EQ(set_config2(c), SetOutcome::kStored);
  EXPECT_NE(file_id(file()), before);
}

TEST_F(Config2Store, CreationEncryptsAPlainPin) {
  write_file(file(), "unlock_pin = '42'\n[socks]\nproxy = 'x'\npassword = 'secret'\n");
  Config2 c = get_config2();
  EXPECT_EQ(c.unlock_pin, "42");
  EXPECT_EQ(c.socks->password, "secret");
  // Reads the file without the decryption that creating CONFIG2 does, so the secrets appear as
  // stored.
  auto stored = read_config_text<Config2>(read_file(file()), config2_from_toml);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(ps::decrypt_str_or_original(stored->unlock_pin).text, "42");
  EXPECT_EQ(ps::decrypt_str_or_original(stored->socks->password).text, "secret");
  EXPECT_EQ(stored->socks->proxy, "x");
}

TEST_F(Config2Store, ForeignCiphertextStaysAsItIs) {
  // With the "00" prefix, random bytes look like a sealed text but open under no key, as after a
  // move from another machine.
  Bytes b(40);
  randombytes_buf(b.data(), b.size());
  std::string foreign = "00" + base64_encode(b);
  write_file(file(), "unlock_pin = '" + foreign + "'\n");
  auto before = file_id(file());
  EXPECT_EQ(get_config2().unlock_pin, foreign);
  EXPECT_EQ(file_id(file()), before);  // no store at creation
  Config2 c = get_config2();
  // Forces a store, which must carry the foreign text over as it is and not seal it a second time.
  c.serial = 5;
  ASSERT_EQ(set_config2(c), SetOutcome::kStored);
  EXPECT_EQ(value_of(read_file(file()), "unlock_pin"), foreign);
  EXPECT_TRUE(log_.contains("Duplicate encryption!"));
}

TEST_F(Config2Store, BadFileGivesDefaultsWithOneErrorAndIsKeptAside) {
  // The text is valid TOML; it fails because socks is an integer where a table belongs. The
  // readable PIN is then dropped with the rest.
  write_file(file(), "unlock_pin = 'x'\nsocks = 5\n");
  EXPECT_EQ(get_config2(), Config2{});
  EXPECT_EQ(messages_at(log::Level::Error),
            std::vector<std::string>{"Failed to load config '" + file() + "': Bad TOML data"});
  ASSERT_EQ(set_config2(sample()), SetOutcome::kStored);
  auto names = list_dir(config_dir());
  ASSERT_EQ(names.size(), 2u);
  // Only the beginning is compared, as the rest of the name varies; rfind from position 0 can
  // match nowhere else.
  EXPECT_EQ(names[1].rfind("PelVarin Remote2.toml.bad-", 0), 0u);
  EXPECT_EQ(read_file(config_dir() + "/" + names[1]), "unlock_pin = 'x'\nsocks = 5\n");
}

TEST_F(Config2Store, StoreFailureIsReportedUndoneInMemoryAndLeavesNoTemporaryFile) {
  // A regular file where the configuration directory should be: no record
  // is made from it.
  write_file(config_dir(), "not a directory");
  // This counts as a passing cause, so no record is kept and the next use reads again.
  EXPECT_FALSE(try_get_config2().ok());
  ASSERT_EQ(::unlink(config_dir().c_str()), 0);
  // With the obstacle gone the file is merely missing, so this call creates the record from
  // defaults.
  const Config2 former = get_config2();
  // Put there once the record was read, it fails the store.
  write_file(config_dir(), "not a directory");
  EXPECT_EQ(set_config2(sample()), SetOutcome::kNotStored);
  // The record was already replaced when the store failed, so equality here shows that the former
  // value was put back.
  EXPECT_EQ(get_config2(), former);
  auto errors = messages_at(log::Level::Error);
  ASSERT_FALSE(errors.empty());
  // The first error comes from the refused load and the last from the store; those in between are
  // left open.
  EXPECT_EQ(errors.front(),
            "Failed to load config '" + file() + "': Failed to load configuration file");
  EXPECT_EQ(errors.back(), "Failed to store 2 config: Failed to create directory");
  EXPECT_EQ(read_file(config_dir()), "not a directory");
  EXPECT_EQ(list_dir(home() + "/Library/Preferences"),
            std::vector<std::string>{"com.pelvarin.PelVarin-Remote"});
}

}  // namespace
}  // namespace wyt_common::config
