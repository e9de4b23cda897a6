// The configuration services over CONFIG and CONFIG2: options, proxy and PIN,
// rendezvous choice, trusted devices, permanent and temporary passwords. Each
// test runs in a process of its own with a fresh HOME and a fixed machine
// identifier; the settings maps are filled before any thread starts.
#include <gtest/gtest.h>
#include <sodium.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "libs/wyt_common/src/base/base64.h"
#include "libs/wyt_common/src/config/config.h"
#include "libs/wyt_common/src/config/config2.h"
#include "libs/wyt_common/src/config/config_options.h"
#include "libs/wyt_common/src/config/config_record.h"
#include "libs/wyt_common/src/config/password_security.h"
#include "libs/wyt_common/src/config/permanent_password.h"
#include "libs/wyt_common/src/config/proxy_settings.h"
#include "libs/wyt_common/src/config/rendezvous_choice.h"
#include "libs/wyt_common/src/config/temporary_password.h"
#include "libs/wyt_common/src/config/trusted_devices.h"
#include "libs/wyt_common/src/log/log.h"
#include "libs/wyt_common/src/testing/config_services_fixture.h"

namespace wyt_common::config {
namespace {

namespace ps = password_security;
using testing::ConfigServicesTest;

// Replaces the whole map instead of merging, so entries set by an earlier call are gone
// afterwards.
void set_map(RwLocked<OptionMap>& map, OptionMap values) {
  map.write([&](OptionMap& m) { m = std::move(values); });
}

// Reads the stored layer alone. get_option would mix in overrides and defaults and hide whether
// something was really saved.
OptionMap stored_options() {
  return CONFIG2().read([](const Config2& c) { return c.options; });
}

// ---- options

using Options = ConfigServicesTest;

TEST_F(Options, LookupPrecedenceOverrideStoredDefaultEmpty) {
  set_map(OVERRIDE_SETTINGS(), {{"k", "over"}});
  // Each key has a default, so every other result below shows a higher layer hiding it.
  set_map(DEFAULT_SETTINGS(), {{"k", "def"}, {"s", "def"}, {"d", "def"}, {"hide", "def"}});
  CONFIG2().write([](Config2& c) { c.options = {{"k", "stored"}, {"s", "stored"}, {"hide", ""}}; });
  EXPECT_EQ(get_option("k"), "over");
  EXPECT_EQ(get_option("s"), "stored");
  EXPECT_EQ(get_option("d"), "def");
  EXPECT_EQ(get_option("hide"), "");
  // get_option turns absence into an empty string, so its callers cannot tell "absent" from
  // "hide"; get_options below still lists only "hide".
  EXPECT_EQ(get_option("absent"), "");
  const OptionMap all = get_options();
  EXPECT_EQ(all, (OptionMap{{"k", "over"}, {"s", "stored"}, {"d", "def"}, {"hide", ""}}));
  // The merged map and the single lookup must give the same answer for each key.
  for (const auto& [k, v] : all) EXPECT_EQ(get_option(k), v) << k;
}

TEST_F(Options, SetOptionStoresOnlyWhatTheLayersDoNotAlreadySay) {
  set_map(OVERRIDE_SETTINGS(), {{"o", "x"}});
  set_map(DEFAULT_SETTINGS(), {{"d", "def"}});
  // The mark and stored2_since together tell whether CONFIG2 was stored in between. A fresh mark
  // is needed before each claim that nothing was stored, or an earlier store would be counted.
  auto m = mark2();
  set_option("a", "1");
  EXPECT_TRUE(stored2_since(m));
  EXPECT_EQ(get_option("a"), "1");

  m = mark2();
  set_option("a", "1");  // unchanged
  set_option("b", "");   // empty and absent
  set_option("o", "y");  // overridden, nothing stored
  set_option("d", "def");
  // One mark covers the four calls above, so none of them may store.
  EXPECT_FALSE(stored2_since(m));
  EXPECT_EQ(stored_options(), (OptionMap{{"a", "1"}}));

  // Written directly, because set_option would refuse to put "old" under the overridden key "o".
  CONFIG2().write([](Config2& c) { c.options = {{"a", "1"}, {"o", "old"}, {"d", "mine"}}; });
  m = mark2();
  // The value "z" is not kept anywhere: the call only clears the stale entry, and get_option goes
  // on returning the imposed "x".
  set_option("o", "z");  // an overridden key removes a stored entry
  EXPECT_TRUE(stored2_since(m));
  set_option("d", "def");  // equal to the default: removed, default shows again
  set_option("a", "");     // empty: removed
  EXPECT_EQ(stored_options(), OptionMap{});
  EXPECT_EQ(get_option("d"), "def");
  EXPECT_EQ(get_option("o"), "x");
}

TEST_F(Options, SetOptionsKeepsEmptyValuesAndDropsRefusedEntries) {
  set_map(OVERRIDE_SETTINGS(), {{"o", "x"}});
  set_map(DEFAULT_SETTINGS(), {{"d", "def"}});
  auto m = mark2();
  // Each entry is filtered by itself: "o" is refused as overridden and "d" as equal to its
  // default. Unlike set_option, an empty value does not remove its key, so "e" stays.
  set_options({{"e", ""}, {"o", "y"}, {"d", "def"}, {"k", "v"}});
  EXPECT_TRUE(stored2_since(m));
  EXPECT_EQ(stored_options(), (OptionMap{{"e", ""}, {"k", "v"}}));
  // The exact text also pins the file's form: "e" comes before "k", and both values stand in
  // single quotes.
  EXPECT_NE(read_file(config_path("2")).find("[options]\ne = ''\nk = 'v'\n"), std::string::npos)
      << read_file(config_path("2"));
  m = mark2();
  // The comparison with the store comes after the filtering. Comparing the raw argument would see
  // the extra "o" and store for nothing.
  set_options({{"e", ""}, {"k", "v"}, {"o", "changed"}});  // equal after dropping
  EXPECT_FALSE(stored2_since(m));
  // The call replaces the whole set, so "e" and "k" vanish simply because they are not in the new
  // map.
  set_options({{"o", "y"}, {"d", "def"}});  // everything refused: the store empties
  EXPECT_TRUE(stored2_since(m));
  EXPECT_EQ(stored_options(), OptionMap{});
}

// ---- proxy and unlock PIN

using Proxy = ConfigServicesTest;

TEST_F(Proxy, OverrideThenStoredThenDefault) {
  const Socks5Server mine{"socks5://10.0.0.9:1080", "me", "pw"};
  EXPECT_EQ(get_socks(), std::nullopt);
  // No password key is given, so the default proxy reads with an empty password.
  set_map(DEFAULT_SETTINGS(), {{"proxy-url", "http://d:3128"}, {"proxy-username", "du"}});
  EXPECT_EQ(get_socks(), (Socks5Server{"http://d:3128", "du", ""}));
  CONFIG2().write([&](Config2& c) { c.socks = mine; });
  EXPECT_EQ(get_socks(), mine);
  // Only the address is imposed. The result takes neither the stored "me" and "pw" nor the default
  // "du": one layer supplies the whole proxy, and fields are not mixed between layers.
  set_map(OVERRIDE_SETTINGS(), {{"proxy-url", ""}});
  EXPECT_EQ(get_socks(), (Socks5Server{"", "", ""}));  // an empty imposed address still wins
}

TEST_F(Proxy, SetSocksIsIgnoredWhileAProxyIsImposed) {
  set_map(OVERRIDE_SETTINGS(), {{"proxy-url", "10.0.0.5:1080"}});
  const Socks5Server mine{"a:1", "", ""};
  CONFIG2().write([&](Config2& c) { c.socks = mine; });
  auto m = mark2();
  // Both a removal and a replacement must leave the stored proxy untouched.
  set_socks(std::nullopt);
  set_socks(Socks5Server{"b:2", "", ""});
  EXPECT_FALSE(stored2_since(m));
  EXPECT_EQ(CONFIG2().read([](const Config2& c) { return c.socks; }), mine);
}

TEST_F(Proxy, SetSocksSkipsTheDefaultProxyOnlyWhileNoneIsStored) {
  set_map(DEFAULT_SETTINGS(),
          {{"proxy-url", "d:1"}, {"proxy-username", "u"}, {"proxy-password", "p"}});
  // Reads the raw field, since get_socks would fall back to the default proxy and hide that
  // nothing is stored.
  auto stored = [] { return CONFIG2().read([](const Config2& c) { return c.socks; }); };
  auto m = mark2();
  // All three fields equal the default and nothing is stored, so saving would add nothing.
  set_socks(Socks5Server{"d:1", "u", "p"});
  EXPECT_FALSE(stored2_since(m));
  EXPECT_EQ(stored(), std::nullopt);
  set_socks(std::nullopt);
  EXPECT_FALSE(stored2_since(m));

  // One differing field, here the password, is enough to make the proxy worth storing.
  set_socks(Socks5Server{"d:1", "u", "other"});
  EXPECT_TRUE(stored2_since(m));
  m = mark2();
  // The default check must not apply once a proxy is stored: skipping this call would leave the
  // password "other" in force.
  set_socks(Socks5Server{"d:1", "u", "p"});  // replaces a different stored proxy
  EXPECT_TRUE(stored2_since(m));
  EXPECT_EQ(stored(), (Socks5Server{"d:1", "u", "p"}));
  m = mark2();
  // Equal to the stored proxy, so this is skipped as unchanged, not as the default.
  set_socks(Socks5Server{"d:1", "u", "p"});
  EXPECT_FALSE(stored2_since(m));
  set_socks(std::nullopt);
  EXPECT_TRUE(stored2_since(m));
  EXPECT_EQ(stored(), std::nullopt);
}

TEST_F(Proxy, DefaultWithoutPasswordKeyDoesNotMatchAnEmptyPassword) {
  set_map(DEFAULT_SETTINGS(), {{"proxy-url", "d:1"}, {"proxy-username", ""}});
  auto m = mark2();
  // get_socks would read the missing default password as empty, yet this proxy is stored. Matching
  // the default needs every key present, the same rule setting_equals_default follows for an
  // absent key.
  set_socks(Socks5Server{"d:1", "", ""});
  EXPECT_TRUE(stored2_since(m));
}

TEST_F(Proxy, UnlockPinCanBeDisabled) {
  auto m = mark2();
  set_unlock_pin("1234");
  EXPECT_TRUE(stored2_since(m));
  EXPECT_EQ(get_unlock_pin(), "1234");
  m = mark2();
  set_unlock_pin("1234");
  EXPECT_FALSE(stored2_since(m));
  set_map(BUILTIN_SETTINGS(), {{"disable-unlock-pin", "Y"}});
  // Disabling hides the PIN from the getter and makes the setter do nothing, but the stored "1234"
  // stays in the record, as the last check shows.
  EXPECT_EQ(get_unlock_pin(), "");
  set_unlock_pin("9999");
  EXPECT_FALSE(stored2_since(m));
  EXPECT_EQ(CONFIG2().read([](const Config2& c) { return c.unlock_pin; }), "1234");
}

// ---- rendezvous

using Rendezvous = ConfigServicesTest;

TEST_F(Rendezvous, ChoiceOrder) {
  const std::string builtin(DEFAULT_RENDEZVOUS_SERVER);
  // The list returns the built-in name as it is; only the single-server getter adds the default
  // port.
  EXPECT_EQ(get_rendezvous_servers(), std::vector<std::string>{builtin});
  EXPECT_EQ(get_rendezvous_server(), with_default_rendezvous_port(builtin));

  // The stored list counts only when its serial is above the built-in 3. With serial 4 it gives
  // "a.b" and "d.e", and the first of them becomes the server; with serial 3 below, the same list
  // is ignored.
  CONFIG2().write([](Config2& c) {
    c.serial = 4;
    c.options["rendezvous-servers"] = "a.b,c,,d.e";
  });
  EXPECT_EQ(get_rendezvous_servers(), (std::vector<std::string>{"a.b", "d.e"}));
  EXPECT_EQ(get_rendezvous_server(), "a.b:21116");
  CONFIG2().write([](Config2& c) { c.serial = 3; });
  EXPECT_EQ(get_rendezvous_servers(), std::vector<std::string>{builtin});

  // The server adopted from latency results comes before the list, which is back to the built-in
  // one here.
  CONFIG2().write([](Config2& c) { c.rendezvous_server = "fast.example:21116"; });
  EXPECT_EQ(get_rendezvous_server(), "fast.example:21116");
  // A custom server beats the adopted one. The list then holds just that server, still without a
  // port.
  CONFIG2().write([](Config2& c) { c.options["custom-rendezvous-server"] = "10.0.0.1"; });
  EXPECT_EQ(get_rendezvous_server(), "10.0.0.1:21116");
  EXPECT_EQ(get_rendezvous_servers(), std::vector<std::string>{"10.0.0.1"});
  CONFIG2().write([](Config2& c) { c.options["custom-rendezvous-server"] = "::1"; });
  EXPECT_EQ(get_rendezvous_server(), "::1");
  // The fallback ranks below the custom option, so setting it changes nothing here.
  RENDEZVOUS_SERVER_FALLBACK().write([](std::string& s) { s = "fallback.example"; });
  EXPECT_EQ(get_rendezvous_server(), "::1");
  // The override beats every source set above, and it replaces the list as well.
  RENDEZVOUS_SERVER_OVERRIDE().write([](std::string& s) { s = "override.example:1"; });
  EXPECT_EQ(get_rendezvous_server(), "override.example:1");
  EXPECT_EQ(get_rendezvous_servers(), std::vector<std::string>{"override.example:1"});
}

TEST_F(Rendezvous, LatencyAdoptsTheFastestPositiveResult) {
  log::CaptureLogger capture;
  // The latency table is process state outside CONFIG2, so it has to be emptied on its own.
  clear_server_latencies();
  auto m = mark2();
  // Neither a negative nor a zero result is usable, so the table fills without a server being
  // adopted.
  update_server_latency("C", -1);
  update_server_latency("Z", 0);
  EXPECT_FALSE(stored2_since(m));
  // "A" is adopted first as the only positive result, then "B" replaces it with 200 against 300.
  update_server_latency("A", 300);
  update_server_latency("B", 200);
  EXPECT_EQ(CONFIG2().read([](const Config2& c) { return c.rendezvous_server; }), "B");
  EXPECT_TRUE(capture.contains("Update rendezvous_server in config to B"));
  // The table is logged in name order, not in order of arrival: "C" and "Z" were reported first
  // but come last.
  EXPECT_TRUE(capture.contains(R"({"A": 300, "B": 200, "C": -1, "Z": 0})"));
  m = mark2();
  // "D" equals the 200 of "B" but sorts after it, and "A" at 250 is still slower. The choice stays
  // with "B", so nothing is stored.
  update_server_latency("D", 200);  // ties keep the first in table order
  update_server_latency("A", 250);
  EXPECT_FALSE(stored2_since(m));
  clear_server_latencies();
  EXPECT_TRUE(SERVER_LATENCIES().latencies.empty());
  // After the clear the table holds only this failed result. Without a positive latency the stored
  // server is kept, not blanked.
  update_server_latency("B", -1);
  EXPECT_EQ(CONFIG2().read([](const Config2& c) { return c.rendezvous_server; }), "B");
}

TEST_F(Rendezvous, LatencyRecordsEscapeTheServerTexts) {
  log::CaptureLogger capture;
  clear_server_latencies();
  // The latencies fall from 300 to 250 to 200, so each name is adopted in turn and passes through
  // the log message.
  update_server_latency("q\"uote.test", 300);
  update_server_latency("back\\slash.test", 250);
  update_server_latency("line\u2028sep.test\r\n[forged]", 200);
  // U+2028 is a line separator. Written raw, it or the CR LF pair could make one record look like
  // several lines.
  EXPECT_TRUE(
      capture.contains("Update rendezvous_server in config to line\\u{2028}sep.test"
                       "\\r\\n[forged]"));
  // In the table the names are quoted, so quotes and backslashes are escaped too. The raw string
  // literals show those escapes exactly as they appear in the log.
  EXPECT_TRUE(capture.contains(R"({"back\\slash.test": 250, "line\u{2028}sep.test\r\n[forged]": )"
                               R"(200, "q\"uote.test": 300})"));
  // Goes through all captured records, so a line break in some message other than the two matched
  // above is found too.
  for (const auto& e : capture.entries()) {
    EXPECT_EQ(e.message.find_first_of("\r\n"), std::string::npos) << e.message;
    EXPECT_EQ(e.message.find("\u2028"), std::string::npos) << e.message;
  }
}

TEST_F(Rendezvous, NatTypeAndSerialStoreOnlyChanges) {
  EXPECT_EQ(get_serial(), 3);
  // A stored serial that is not above 3 reads as 3, whether it is lower, equal or negative; 4
  // below reads as itself.
  for (int32_t stored : {0, 3, -7}) {
    set_serial(stored);
    EXPECT_EQ(get_serial(), 3) << stored;
  }
  set_serial(4);
  EXPECT_EQ(get_serial(), 4);
  set_nat_type(2);
  EXPECT_EQ(get_nat_type(), 2);
  // Setting both values again must not store, since neither differs from what the record holds.
  auto m = mark2();
  set_serial(4);
  set_nat_type(2);
  EXPECT_FALSE(stored2_since(m));
}

// ---- trusted devices

using TrustedDevicesStore = ConfigServicesTest;

// A fixed time in milliseconds lets the tests place entries exactly on either side of the expiry
// limit.
constexpr int64_t kNow = 1'718'000'000'000;
int64_t fixed_clock() { return kNow; }

// The hardware identifier is a list of bytes; this helper makes it one byte long, so devices made
// with the same number share it even when their ids differ.
TrustedDevice device(uint8_t hw, int64_t time, std::string id = "id") {
  return TrustedDevice{{hw}, time, std::move(id), "name", "mac"};
}

TEST_F(TrustedDevicesStore, StoresEncryptedAndPrunesAtTheBoundary) {
  set_trusted_devices_clock(fixed_clock);
  // An age of exactly the lifetime is still accepted, and one millisecond more is not: device 1
  // stays and device 2 goes.
  set_trusted_devices({device(1, kNow - kTrustedDeviceLifetimeMs),
                       device(2, kNow - kTrustedDeviceLifetimeMs - 1), device(3, kNow)});
  const TrustedDevices expected = {device(1, kNow - kTrustedDeviceLifetimeMs), device(3, kNow)};
  EXPECT_EQ(get_trusted_devices(), expected);
  const std::string stored = CONFIG2().read([](const Config2& c) { return c.trusted_devices; });
  ASSERT_TRUE(stored.starts_with("00"));
  EXPECT_NE(read_file(config_path("2")).find("trusted_devices = '" + stored + "'"),
            std::string::npos);
  // The function hands back its input when it cannot decrypt, so the flag has to be checked before
  // the text means anything.
  auto opened = ps::decrypt_str_or_original(stored);
  ASSERT_TRUE(opened.decrypted);
  // The sealed JSON is the pruned list, so the expired device 2 never reaches the record.
  EXPECT_EQ(opened.text, trusted_devices_to_json(expected));
  EXPECT_EQ(get_trusted_devices_json(), trusted_devices_to_json(expected));
}

TEST_F(TrustedDevicesStore, ReadPrunesExpiredEntriesAndStoresTheRest) {
  set_trusted_devices_clock(fixed_clock);
  const std::string json = trusted_devices_to_json({device(1, 0), device(2, kNow)});
  // Written straight into the record, past set_trusted_devices, so the list is not cached or
  // pruned yet and the getter has to decode it.
  CONFIG2().write([&](Config2& c) { c.trusted_devices = ps::encrypt_str_or_original(json); });
  auto m = mark2();
  // Reading has a side effect here: dropping the expired device 1 makes the getter store the
  // shortened list.
  EXPECT_EQ(get_trusted_devices(), TrustedDevices{device(2, kNow)});
  EXPECT_TRUE(stored2_since(m));
  auto opened = ps::decrypt_str_or_original(
      CONFIG2().read([](const Config2& c) { return c.trusted_devices; }));
  EXPECT_EQ(opened.text, trusted_devices_to_json({device(2, kNow)}));
}

TEST_F(TrustedDevicesStore, UndecryptableTextIsNotCachedButMalformedListIs) {
  EXPECT_TRUE(get_trusted_devices().empty());  // empty field
  CONFIG2().write([](Config2& c) { c.trusted_devices = "not encrypted"; });
  EXPECT_TRUE(get_trusted_devices().empty());
  // Not cached: a readable list put there now is found.
  const std::string good = ps::encrypt_str_or_original(trusted_devices_to_json({device(5, kNow)}));
  set_trusted_devices_clock(fixed_clock);
  CONFIG2().write([&](Config2& c) { c.trusted_devices = good; });
  // One entry proves that the failed read before left no empty list in the cache.
  EXPECT_EQ(get_trusted_devices().size(), 1u);

  // The good list is cached by now, and without this call the broken text below would not be
  // looked at.
  invalidate_trusted_devices_cache();
  // This text decrypts, but its entry carries four fields where TrustedDevice has five, so the
  // failure comes from decoding the list and not from the encryption.
  const std::string broken =
      ps::encrypt_str_or_original(R"([{"hwid":[1],"time":1,"id":"","name":""}])");
  CONFIG2().write([&](Config2& c) { c.trusted_devices = broken; });
  EXPECT_TRUE(get_trusted_devices().empty());
  // Cached as empty: the good list is not seen until the next set.
  CONFIG2().write([&](Config2& c) { c.trusted_devices = good; });
  EXPECT_TRUE(get_trusted_devices().empty());
}

TEST_F(TrustedDevicesStore, SizeLimitIsOneMebibyteOfJson) {
  set_trusted_devices_clock(fixed_clock);
  // One entry whose JSON text is exactly the limit long.
  TrustedDevice d = device(1, kNow, "");
  // Measured with an empty id. Each 'x' needs no escape and adds one byte to the JSON, so filling
  // up with the difference hits the limit exactly.
  const size_t base = trusted_devices_to_json({d}).size();
  d.id.assign(kMaxTrustedDevicesJsonLen - base, 'x');
  ASSERT_EQ(trusted_devices_to_json({d}).size(), kMaxTrustedDevicesJsonLen);
  set_trusted_devices({d});
  EXPECT_EQ(get_trusted_devices(), TrustedDevices{d});

  log::CaptureLogger capture;
  auto m = mark2();
  TrustedDevice bigger = d;
  // One more character makes 1048577 bytes, one above the limit of 1048576.
  bigger.id += 'x';
  set_trusted_devices({bigger});
  EXPECT_FALSE(stored2_since(m));
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"Trusted devices too large: 1048577"});
  // A refused list leaves both the stored field and the list in force as they were, instead of
  // clearing or cutting them.
  EXPECT_EQ(get_trusted_devices(), TrustedDevices{d});
}

TEST_F(TrustedDevicesStore, RemoveByHwidAlwaysStoresAgain) {
  set_trusted_devices_clock(fixed_clock);
  // This identifier begins with the byte 1 as well. It must survive the removal of {1} below,
  // which shows that identifiers are compared whole and not by prefix.
  TrustedDevice long_hw{{1, 2}, kNow, "long", "", ""};
  set_trusted_devices({device(1, kNow, "a"), long_hw, device(2, kNow, "b"), device(1, kNow, "c")});
  const std::string before = CONFIG2().read([](const Config2& c) { return c.trusted_devices; });
  // No device has this identifier, yet the list is sealed and stored anew.
  remove_trusted_devices({{9}});
  const std::string after = CONFIG2().read([](const Config2& c) { return c.trusted_devices; });
  EXPECT_NE(before, after);  // a fresh ciphertext of the same list
  EXPECT_EQ(get_trusted_devices().size(), 4u);
  // {1} removes both "a" and "c", so duplicates go together, and the empty identifier matches
  // nothing.
  remove_trusted_devices({{1}, {}});
  EXPECT_EQ(get_trusted_devices(), (TrustedDevices{long_hw, device(2, kNow, "b")}));
}

TEST_F(TrustedDevicesStore, ClearedByAPasswordChange) {
  set_trusted_devices_clock(fixed_clock);
  set_trusted_devices({device(1, kNow)});
  ASSERT_EQ(get_trusted_devices().size(), 1u);
  ASSERT_TRUE(set_permanent_password("new password"));
  EXPECT_TRUE(get_trusted_devices().empty());
  auto opened = ps::decrypt_str_or_original(
      CONFIG2().read([](const Config2& c) { return c.trusted_devices; }));
  EXPECT_TRUE(opened.decrypted);
  // The cleared list is stored as an encrypted empty JSON array, not as an empty field.
  EXPECT_EQ(opened.text, "[]");
}

// Whether `stored` is a CryptBox sealed under the all-zero key.
bool opens_under_zero_key(const std::string& stored) {
  // At least one character must follow the two-character prefix that is cut off before decoding.
  if (stored.size() < 3) return false;
  auto raw = base64_decode(stored.substr(2));
  if (!raw || raw->size() < 41 || (*raw)[0] != 0x01) return false;
  const unsigned char key[crypto_secretbox_KEYBYTES] = {};
  // The 41 bytes of overhead are the leading 0x01, the 24-byte nonce and the 16-byte
  // authenticator. The extra byte keeps the buffer from being empty when the message is.
  Bytes out(raw->size() - 41 + 1);
  // The nonce starts at byte 1 and the box at byte 25. libsodium returns 0 only if the
  // authenticator fits the key.
  return crypto_secretbox_open_easy(out.data(), raw->data() + 25, raw->size() - 25, raw->data() + 1,
                                    key) == 0;
}

TEST_F(TrustedDevicesStore, FirstSealWithoutTheIdentifierIsBoundToAStoredKeyPair) {
  // Static, so the lambda below can use it without a capture and it still exists if the installed
  // source is called after the test body ends.
  static std::atomic<bool> uid_readable{false};
  uid_readable = false;  // also when the test is run again in this process
  ps::MachineUidSource m;
  m.read = []() -> Result<std::string> {
    if (!uid_readable) return Err("no identifier");
    return std::string("5E1F3C2A-0B4D-4E6F-8A9B-C0D1E2F3A4B5");
  };
  // Does nothing, so waits that go through this source cost the test no time.
  m.sleep = [](std::chrono::milliseconds) {};
  m.effective_user_name = []() { return std::optional<std::string>("tester"); };
  ps::set_machine_uid_source(std::move(m));
  set_trusted_devices_clock(fixed_clock);

  // The very first use of the store: nothing may be sealed under a key made
  // of no identifier bytes, and nothing stored in clear.
  set_trusted_devices({device(1, kNow)});
  // Loaded from the file, not from memory, because the claim is about what reaches the disk.
  std::string stored = load_config2().trusted_devices;
  EXPECT_FALSE(opens_under_zero_key(stored));
  // "hwid" is a field name of the JSON, so finding it would mean the list was stored unencrypted.
  EXPECT_EQ(stored.find("hwid"), std::string::npos);
  // A list sealed under the key pair is stored only once the pair is.
  for (int i = 0; i < 2000 && load_config().key_pair.first.empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The loop above waits at most 2000 times 5 ms, about ten seconds; this check turns a timeout
  // into a clear failure.
  ASSERT_FALSE(load_config().key_pair.first.empty());
  set_trusted_devices({device(2, kNow)});
  stored = load_config2().trusted_devices;
  ASSERT_FALSE(stored.empty());
  // From here on the identifier can be read. Text sealed while it was missing must still open, so
  // decryption cannot depend on the identifier alone.
  uid_readable = true;
  auto opened = ps::decrypt_str_or_original(stored);
  EXPECT_TRUE(opened.decrypted);
  EXPECT_EQ(opened.text, trusted_devices_to_json({device(2, kNow)}));
}

TEST_F(TrustedDevicesStore, InvalidationMakesTheNextReadDecodeAgain) {
  set_trusted_devices_clock(fixed_clock);
  set_trusted_devices({device(1, kNow)});
  ASSERT_EQ(get_trusted_devices().size(), 1u);
  const std::string two =
      ps::encrypt_str_or_original(trusted_devices_to_json({device(1, kNow), device(2, kNow)}));
  // Invalidating inside the write leaves no moment in which a reader could pair the new text with
  // the old cache. It also requires that the call works while CONFIG2 is held for writing.
  CONFIG2().write([&](Config2& c) {
    c.trusted_devices = two;
    invalidate_trusted_devices_cache();
  });
  EXPECT_EQ(get_trusted_devices().size(), 2u);
}

TEST_F(TrustedDevicesStore, ReplacedRecordIsDecodedAgain) {
  set_trusted_devices_clock(fixed_clock);
  set_trusted_devices({device(1, kNow)});
  ASSERT_EQ(get_trusted_devices().size(), 1u);
  // Starting from a copy of the current record makes the device list the only field that differs
  // in the first replacement.
  Config2 next = get_config2();
  next.trusted_devices =
      ps::encrypt_str_or_original(trusted_devices_to_json({device(7, kNow), device(8, kNow)}));
  // No explicit invalidation is made: set_config2 itself has to notice the changed list, or the
  // getter would go on returning device 1.
  ASSERT_EQ(set_config2(next), SetOutcome::kStored);
  EXPECT_EQ(get_trusted_devices(), (TrustedDevices{device(7, kNow), device(8, kNow)}));
  // A replacement that leaves the list alone keeps the cache.
  next.rendezvous_server = "x.example";
  ASSERT_EQ(set_config2(next), SetOutcome::kStored);
  EXPECT_EQ(get_trusted_devices().size(), 2u);
}

// A clear that lands while a reader is decoding the older list (here: from
// inside the reader's look at the clock) must not be undone by that reader.
std::atomic<bool> g_clear_on_next_tick{false};
int64_t clock_that_clears() {
  // The exchange lowers the flag before the nested call, so the clear happens once and cannot
  // recurse if set_trusted_devices asks the clock too. As this runs inside a read, the reader must
  // not hold a lock that the setter needs.
  if (g_clear_on_next_tick.exchange(false)) set_trusted_devices({});
  return kNow;
}

TEST_F(TrustedDevicesStore, ClearDuringADecodeIsNotUndone) {
  set_trusted_devices_clock(fixed_clock);
  set_trusted_devices({device(1, kNow)});
  // Without a cached list the next read has to decode the stored text, which is where the clock is
  // asked.
  invalidate_trusted_devices_cache();
  set_trusted_devices_clock(clock_that_clears);
  // Raised last, so that none of the setup calls uses up the single clear.
  g_clear_on_next_tick = true;
  EXPECT_TRUE(get_trusted_devices().empty());
  // A lowered flag proves that the clear really ran during the read.
  EXPECT_FALSE(g_clear_on_next_tick);
  // The second read would expose a reader that had put its older list back into the cache or the
  // record.
  EXPECT_TRUE(get_trusted_devices().empty());
}

// The same from several threads.
TEST_F(TrustedDevicesStore, ConcurrentClearIsNeverUndone) {
  set_trusted_devices_clock(fixed_clock);
  // The interleaving is left to chance, so the race is tried repeatedly, each time from a stored
  // but uncached list.
  for (int round = 0; round < 30; ++round) {
    set_trusted_devices({device(1, kNow)});
    invalidate_trusted_devices_cache();
    std::atomic<bool> go{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
      readers.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        // The results are ignored because a reader may rightly see the list as it was before the
        // clear.
        for (int k = 0; k < 5; ++k) (void)get_trusted_devices();
      });
    }
    // Releases the waiting readers together, just before the clear, so that decoding and clearing
    // overlap as much as possible.
    go = true;
    set_trusted_devices({});
    for (auto& t : readers) t.join();
    // Checked only after the joins, when no reader is left that could still write an older list
    // back.
    ASSERT_TRUE(get_trusted_devices().empty()) << "round " << round;
  }
}

// ---- permanent password

using PermanentPassword = ConfigServicesTest;

// Copies the whole record in one read, so the password and salt compared later belong to the same
// moment.
Config config_copy() {
  return CONFIG().read([](const Config& c) { return c; });
}

TEST_F(PermanentPassword, StorageShapeAndSalt) {
  auto m = mark1();
  ASSERT_TRUE(set_permanent_password("secret"));
  EXPECT_TRUE(stored1_since(m));
  const Config c = config_copy();
  // The sealed hash has a fixed length, whatever the length of the password.
  EXPECT_EQ(c.password.size(), 118u);
  EXPECT_NE(read_file(config_path("")).find("password = '" + c.password + "'"), std::string::npos);
  EXPECT_TRUE(c.password.starts_with("01"));
  ASSERT_EQ(c.salt.size(), kSaltLength);
  for (char ch : c.salt) EXPECT_NE(kPasswordAlphabet.find(ch), std::string_view::npos);
  auto digest = ps::decode_permanent_password_hash(c.password);
  ASSERT_TRUE(digest.has_value());
  // The hash must be made with the very salt stored beside it, or the password could not be
  // checked later.
  EXPECT_EQ(*digest, ps::hash_password_with_salt("secret", c.salt));
  EXPECT_TRUE(has_permanent_password());
  EXPECT_EQ(get_permanent_password_storage(),
            (std::pair<std::string, std::string>(c.password, c.salt)));

  // The same password again: a new sealed text, stored again, salt kept.
  m = mark1();
  ASSERT_TRUE(set_permanent_password("secret"));
  EXPECT_TRUE(stored1_since(m));
  // The sealed text differs on each call even for an equal password, so stored texts cannot be
  // compared to find out whether the password changed.
  EXPECT_NE(config_copy().password, c.password);
  EXPECT_EQ(config_copy().salt, c.salt);

  // Removing keeps the salt; removing again stores nothing.
  ASSERT_TRUE(set_permanent_password(""));
  EXPECT_EQ(config_copy().password, "");
  EXPECT_EQ(config_copy().salt, c.salt);
  EXPECT_FALSE(has_permanent_password());
  m = mark1();
  EXPECT_TRUE(set_permanent_password(""));
  EXPECT_FALSE(stored1_since(m));
}

TEST_F(PermanentPassword, RefusedWhenChangesAreDisabled) {
  set_map(BUILTIN_SETTINGS(), {{"disable-change-permanent-password", "Y"}});
  auto m = mark1();
  // The refusal is reported through the return value, and the record stays untouched.
  EXPECT_FALSE(set_permanent_password("secret"));
  EXPECT_FALSE(stored1_since(m));
  EXPECT_EQ(config_copy().password, "");
}

TEST_F(PermanentPassword, PresetPasswordStaysInForceUntilOneIsStored) {
  // No salt is given, so the preset is compared as plain text.
  set_map(PRESET_SETTINGS(), {{"password", "preset"}});
  EXPECT_TRUE(has_permanent_password());
  EXPECT_TRUE(uses_preset_password());
  auto m = mark1();
  // Reports success without storing, since the preset already grants this password.
  EXPECT_TRUE(set_permanent_password("preset"));
  EXPECT_FALSE(stored1_since(m));
  EXPECT_EQ(config_copy().password, "");
  ASSERT_TRUE(set_permanent_password("other"));
  EXPECT_FALSE(uses_preset_password());
  m = mark1();
  // Skipping this as already preset would be wrong now: "other" is stored and would stay in force.
  ASSERT_TRUE(set_permanent_password("preset"));  // now stored like any password
  EXPECT_TRUE(stored1_since(m));
  EXPECT_EQ(*ps::decode_permanent_password_hash(config_copy().password),
            ps::hash_password_with_salt("preset", config_copy().salt));
}

TEST_F(PermanentPassword, SaltedPresetMatchesByDigest) {
  auto d = ps::hash_password_with_salt("preset", "pepper");
  set_map(PRESET_SETTINGS(),
          {{"password", "00" + base64_encode(ByteView(d.data(), d.size()))}, {"salt", "pepper"}});
  EXPECT_TRUE(uses_preset_password());
  auto m = mark1();
  // The plain input is hashed with the preset's salt and found equal, so nothing needs storing, as
  // with an unsalted preset.
  EXPECT_TRUE(set_permanent_password("preset"));
  EXPECT_FALSE(stored1_since(m));
  EXPECT_TRUE(set_permanent_password("not the preset"));
  EXPECT_TRUE(stored1_since(m));
}

TEST_F(PermanentPassword, HasPermanentPasswordByStoredForm) {
  struct Case {
    const char* name;
    std::string password;
    std::string salt;
    bool has;
  };
  const std::string plain_sealed = ps::encrypt_str_or_original("legacy");
  // Properly sealed, but the content is not a password digest, so the "01" prefix alone must not
  // count as a password.
  auto box = ps::symmetric_crypt(as_bytes(std::string_view("not a digest")), true);
  const std::string bad01 = "01" + base64_encode(*box);
  // Text that is not in the "01" form counts as a password even without a salt. The "01" form
  // needs both a readable digest and a salt.
  const Case cases[] = {
      {"plain", "legacy", "", true},
      {"one character", "x", "", true},
      {"sealed plain", plain_sealed, "", true},
      {"01 without salt", "", "", false},
      {"01 not a digest", bad01, "s", false},
  };
  for (const auto& c : cases) {
    std::string pw = c.password;
    // This row takes a genuine hash from the setter, and the write below then pairs it with the
    // row's empty salt, so the missing salt is the only reason to fail.
    if (std::string_view(c.name) == "01 without salt") {
      ASSERT_TRUE(set_permanent_password("x"));
      pw = config_copy().password;
    }
    CONFIG().write([&](Config& cfg) {
      cfg.password = pw;
      cfg.salt = c.salt;
    });
    EXPECT_EQ(has_permanent_password(), c.has) << c.name;
  }
}

TEST_F(PermanentPassword, GetSaltGeneratesAndStoresOnce) {
  auto m = mark1();
  // This getter can write: with no salt in the record it generates one and stores it before
  // returning.
  const std::string salt = get_salt();
  EXPECT_TRUE(stored1_since(m));
  EXPECT_EQ(salt.size(), kSaltLength);
  EXPECT_EQ(config_copy().salt, salt);
  m = mark1();
  EXPECT_EQ(get_salt(), salt);
  set_salt(salt);
  EXPECT_FALSE(stored1_since(m));
}

TEST_F(PermanentPassword, SaltIsKeptWhileAHashIsStored) {
  ASSERT_TRUE(set_permanent_password("secret"));
  const Config before = config_copy();
  log::CaptureLogger capture;
  auto m = mark1();
  // A hash fits only the salt it was made with, so accepting a new one would make the stored
  // password impossible to match.
  set_salt("other");
  EXPECT_FALSE(stored1_since(m));
  EXPECT_EQ(config_copy().salt, before.salt);
  EXPECT_TRUE(capture.contains("Refusing to set salt because permanent password is hashed"));

  // A hash left without its salt may get one, with a warning.
  CONFIG().write([](Config& c) { c.salt = ""; });
  capture.clear();
  set_salt("fresh");
  EXPECT_TRUE(stored1_since(m));
  EXPECT_EQ(config_copy().salt, "fresh");
  EXPECT_TRUE(capture.contains("Salt is empty but permanent password is hashed and salt is empty"));

  // Neither a plain password nor a one-character one counts as hashed.
  for (const char* pw : {"plain", "x", "01"}) {
    CONFIG().write([&](Config& c) { c.password = pw; });
    // Each pass uses its own salt, so a refused change shows as the previous value being kept.
    const std::string salt = std::string("s-") + pw;
    set_salt(salt);
    // "01" alone is refused: the prefix is enough to be treated as hashed here, even with nothing
    // behind it.
    EXPECT_EQ(config_copy().salt == salt, std::string_view(pw) != "01") << pw;
  }
}

TEST_F(PermanentPassword, FailedStoreKeepsPasswordSaltAndTrustedDevices) {
  set_trusted_devices_clock(fixed_clock);
  ASSERT_TRUE(set_permanent_password("first"));
  set_trusted_devices({device(1, kNow)});
  const Config former = config_copy();
  const std::string dir = config_dir();
  std::filesystem::rename(dir, dir + ".away");
  // A plain file under the directory's name makes storing fail, while the real files wait unharmed
  // under the other name.
  write_file(dir, "not a directory");
  EXPECT_FALSE(set_permanent_password("second"));
  // The change has to be undone in memory too; otherwise the process would accept "second" until a
  // restart brought "first" back.
  EXPECT_EQ(config_copy().password, former.password);
  EXPECT_EQ(config_copy().salt, former.salt);
  // The devices are cleared only by a password change that was really stored.
  EXPECT_EQ(get_trusted_devices().size(), 1u);
  // Also when the salt was made for this change.
  std::filesystem::remove(dir);
  std::filesystem::rename(dir + ".away", dir);
  ASSERT_TRUE(set_permanent_password(""));
  // Allowed because the password was just removed, so no hash depends on the salt. This leaves the
  // next change to generate one.
  set_salt("");
  ASSERT_EQ(config_copy().salt, "");
  std::filesystem::rename(dir, dir + ".away");
  write_file(dir, "not a directory");
  EXPECT_FALSE(set_permanent_password("third"));
  EXPECT_EQ(config_copy().password, "");
  // The salt made for "third" must be withdrawn along with the password.
  EXPECT_EQ(config_copy().salt, "");
}

// ---- temporary password

using TemporaryPassword = ConfigServicesTest;

TEST_F(TemporaryPassword, LengthAndAlphabetFollowTheOptions) {
  struct Case {
    const char* length;
    const char* numeric;
    size_t n;
    bool digits;
  };
  // Only the exact texts "8" and "10" change the length; "12", "08" and an empty value fall back
  // to 6. Digits alone need an upper-case "Y", so "y" keeps the full alphabet.
  const Case cases[] = {{"", "", 6, false},    {"10", "", 10, false}, {"8", "Y", 8, true},
                        {"12", "", 6, false},  {"6", "", 6, false},   {"08", "", 6, false},
                        {"10", "y", 10, false}};
  for (const auto& c : cases) {
    CONFIG2().write([&](Config2& cfg) {
      cfg.options = {{"temporary-password-length", c.length},
                     {"allow-numeric-one-time-password", c.numeric}};
    });
    const std::string p = generate_temporary_password();
    EXPECT_EQ(p.size(), c.n) << c.length;
    const std::string_view table = c.digits ? "0123456789" : kPasswordAlphabet;
    for (char ch : p) EXPECT_NE(table.find(ch), std::string_view::npos) << c.length << " " << ch;
  }
}

TEST_F(TemporaryPassword, StableUntilUpdated) {
  const std::string first = get_temporary_password();
  EXPECT_EQ(first.size(), 6u);
  EXPECT_EQ(get_temporary_password(), first);
  CONFIG2().write([](Config2& c) { c.options["temporary-password-length"] = "10"; });
  // The new length takes effect through this call. As it goes from 6 to 10, the second password is
  // certain to differ from the first.
  update_temporary_password();
  const std::string second = get_temporary_password();
  EXPECT_EQ(second.size(), 10u);
  EXPECT_EQ(get_temporary_password(), second);
}

TEST_F(TemporaryPassword, HideCmNeedsAllThreeOptions) {
  struct Case {
    const char* approve;
    const char* method;
    const char* hide;
    bool allowed;
  };
  // Each refused row differs from the first in a single option, so every one of the three is shown
  // to be necessary. The empty method also shows that leaving it unset does not count as
  // permanent.
  const Case cases[] = {
      {"password", "use-permanent-password", "Y", true},
      {"password", "use-temporary-password", "Y", false},
      {"password", "", "Y", false},
      {"password", "use-permanent-password", "y", false},
      {"click", "use-permanent-password", "Y", false},
  };
  for (const auto& c : cases) {
    CONFIG2().write([&](Config2& cfg) {
      cfg.options = {{"approve-mode", c.approve},
                     {"verification-method", c.method},
                     {"allow-hide-cm", c.hide}};
    });
    EXPECT_EQ(hide_cm_allowed(), c.allowed) << c.approve << " " << c.method << " " << c.hide;
  }
}

}  // namespace
}  // namespace wyt_common::config
