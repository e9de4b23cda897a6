#include "src/ipc/service/service_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "libs/wyt_common/src/config/config.h"
#include "libs/wyt_common/src/config/config2.h"
#include "libs/wyt_common/src/config/config_options.h"
#include "libs/wyt_common/src/config/config_record.h"
#include "libs/wyt_common/src/config/proxy_settings.h"
#include "libs/wyt_common/src/config/rendezvous_choice.h"
#include "src/ipc/message/json_write.h"
#include "src/ipc/service/testing/handler_fixture.h"

namespace libtessarel::ipc {
namespace {

namespace cfg = wyt_common::config;
using testing::HandlerTest;
using wyt_common::Bytes;

class FetchTest : public HandlerTest {
 protected:
  // The payload of the one frame a fetch sends, as the peer reads it.
  std::string fetch() {
    // Served beside the peer's read: a reply larger than the socket's buffer
    // is written only as the peer takes it.
    wyt_common::runtime::spawn(rt_.executor(), [](IpcConnection& conn) -> asio::awaitable<void> {
      EXPECT_TRUE(co_await handle_ipc_data(Data(data::SyncConfig{}), conn));
    }(*server_));
    auto frame = rt_.block_on(client_->stream().next(Deadline::after_ms(30000)));
    if (!frame) {
      ADD_FAILURE() << frame.error().message;
      return {};
    }
    return std::string(wyt_common::as_text(*frame));
  }
  // What a fetch must send now: the text of both records as they stand.
  static std::string current() {
    const Bytes text =
        json_write_data(Data(data::SyncConfig{std::pair{cfg::get_config(), cfg::get_config2()}}));
    return std::string(text.begin(), text.end());
  }
  // The value of option `key` in a fetch's text.
  static std::string option_in(const std::string& text, const std::string& key) {
    auto read = json_read_data(text);
    if (!read) return "unreadable";
    const auto* sync = std::get_if<data::SyncConfig>(&*read);
    if (!sync || !sync->value) return "no records";
    const auto& options = sync->value->second.options;
    auto it = options.find(key);
    return it == options.end() ? "absent" : it->second;
  }
  // A replacement of both records over the channel, `change` applied to the
  // records as they stand; its acknowledgement is read off.
  void replace(const std::function<void(cfg::Config&, cfg::Config2&)>& change) {
    cfg::Config c = cfg::get_config();
    cfg::Config2 c2 = cfg::get_config2();
    change(c, c2);
    data::SyncConfig msg;
    msg.value.emplace(std::move(c), std::move(c2));
    handle(Data(std::move(msg)));
    auto ack = rt_.block_on(client_->next_timeout(30000));
    ASSERT_TRUE(ack && ack->has_value());
    ASSERT_TRUE(std::holds_alternative<data::SyncConfig>(**ack));
  }
};

// Unchanged records give the same bytes fetch after fetch; every way either
// record can change is in the very next fetch, byte for byte as the records
// are written now.
TEST_F(FetchTest, EveryChangeOfTheRecordsIsInTheNextFetch) {
  struct Case {
    std::string name;
    std::function<void()> change;
  };
  // Every change sets a value never set before in this process, so that it
  // is a change whatever earlier tests left behind.
  static int serial = 0;
  const auto fresh = [] { return std::to_string(100000 + ++serial); };
  const std::vector<Case> cases = {
      {"an option", [&] { cfg::set_option("allow-websocket", fresh()); }},
      {"the same option again", [&] { cfg::set_option("allow-websocket", fresh()); }},
      {"the key confirmation", [] { cfg::set_key_confirmed(!cfg::get_key_confirmed()); }},
      {"the ID", [&] { cfg::set_id(fresh()); }},
      {"the NAT type", [] { cfg::set_nat_type(cfg::get_nat_type() == 1 ? 2 : 1); }},
      {"the unlock PIN", [&] { cfg::set_unlock_pin(fresh()); }},
      {"a replacement of Config2 over the channel",
       [&] {
         replace([&](cfg::Config&, cfg::Config2& c2) { c2.options["from-peer"] = fresh(); });
       }},
      {"a replacement of Config over the channel",
       [&] { replace([&](cfg::Config& c, cfg::Config2&) { c.salt = "salt-" + fresh(); }); }},
      {"an option set on another thread",
       [&] {
         const std::string value = fresh();
         std::thread([&value] { cfg::set_option("from-thread", value); }).join();
       }},
      {"the ID set on another thread",
       [&] {
         const std::string id = fresh();
         std::thread([&id] { cfg::set_id(id); }).join();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = fetch();
    EXPECT_EQ(before, current());
    EXPECT_EQ(fetch(), before);
    c.change();
    const std::string after = fetch();
    EXPECT_NE(after, before);
    EXPECT_EQ(after, current());
    EXPECT_EQ(fetch(), after);
  }
}

// Over the connection task of the service's channel, a fetch in the form
// every client writes and the same request written otherwise get the same
// reply, the records as they stand, also right after a change; a text that
// only begins like a fetch is no fetch and ends the connection unanswered.
TEST_F(FetchTest, EveryFormOfAFetchGetsTheSameReplyFromTheConnectionTask) {
  wyt_common::runtime::spawn(rt_.executor(), ipc_connection_task(std::move(*server_), "_service"));
  server_.reset();
  const auto ask = [&](const std::string& text) -> std::string {
    const ByteView payload(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    if (auto sent = rt_.block_on(client_->stream().send(payload)); !sent)
      return "unsent: " + sent.error().message;
    auto frame = rt_.block_on(client_->stream().next(Deadline::after_ms(30000)));
    if (!frame) return "no reply: " + frame.error().message;
    return std::string(wyt_common::as_text(*frame));
  };
  const Bytes written = json_write_data(Data(data::SyncConfig{}));
  const std::string canonical(written.begin(), written.end());
  ASSERT_EQ(canonical, "{\"t\":\"SyncConfig\",\"c\":null}");
  static int serial = 0;
  const std::vector<std::string> forms = {
      canonical,
      canonical + " ",
      canonical + "\n",
      "{ \"t\" : \"SyncConfig\" , \"c\" : null }",
  };
  for (const std::string& form : forms) {
    SCOPED_TRACE(form);
    EXPECT_EQ(ask(form), current());
    cfg::set_option("allow-websocket", std::to_string(200000 + ++serial));
    EXPECT_EQ(ask(form), current());
    EXPECT_EQ(ask(canonical), current());
  }
  EXPECT_EQ(ask(canonical + "x"), "no reply: reset by the peer");
}

// A write that leaves the records as they were changes nothing in the reply.
TEST_F(FetchTest, AWriteThatChangesNothingGivesTheSameReply) {
  cfg::set_option("allow-websocket", "unchanged");
  const std::string before = fetch();
  cfg::set_option("allow-websocket", "unchanged");
  replace([](cfg::Config&, cfg::Config2&) {});
  EXPECT_EQ(fetch(), before);
  EXPECT_EQ(before, current());
}

// Records whose text is too long to be kept between fetches are written for
// each one, and follow every change as well.
TEST_F(FetchTest, LargeRecordsFollowEveryChange) {
  cfg::set_option("large", std::string(400 * 1024, 'a'));
  const std::string first = fetch();
  EXPECT_EQ(first, current());
  EXPECT_EQ(fetch(), first);
  cfg::set_option("large", std::string(400 * 1024, 'b'));
  const std::string second = fetch();
  EXPECT_EQ(second, current());
  EXPECT_EQ(option_in(second, "large"), std::string(400 * 1024, 'b'));
  cfg::set_option("large", "");
  EXPECT_EQ(fetch(), current());
}

// While another thread changes an option again and again, a fetch never shows
// a value older than the last change that had finished before it began.
TEST_F(FetchTest, FetchesBesideChangesOnAnotherThreadNeverGoBack) {
  constexpr int kChanges = 60;
  cfg::set_option("counter", "0");
  std::atomic<int> done{0};
  std::thread writer([&done] {
    for (int i = 1; i <= kChanges; ++i) {
      cfg::set_option("counter", std::to_string(i));
      done.store(i);
    }
  });
  for (int seen = 0; seen < kChanges;) {
    const int finished = done.load();
    const std::string value = option_in(fetch(), "counter");
    const int got = std::atoi(value.c_str());
    ASSERT_GE(got, finished) << value;
    seen = got;
  }
  writer.join();
  EXPECT_EQ(option_in(fetch(), "counter"), std::to_string(kChanges));
}

}  // namespace
}  // namespace libtessarel::ipc
