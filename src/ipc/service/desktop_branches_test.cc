/*
 * Checks the UUID helpers, the option and permission answers, the command-line flags and the close
 * sequence, partly by direct calls and partly by sending requests through the handler fixture. The
 * request tests first seed process-wide records or configuration, then compare both the reply and
 * the state it leaves behind. The close sequence ends its process, so it runs in a death-test
 * child. There the fixture prepares a fake `open`, a PATH and an application name, the child
 * inherits them, and the parent judges the exit status, the child's standard error and the files
 * left on disk.
 */
#include "src/ipc/service/desktop_branches.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "build_settings.h"
#include "libs/macplat/testing/display_model.h"
#include "libs/macplat/testing/event_tap_model.h"
#include "libs/macplat/testing/input_model.h"
#include "libs/wyt_common/src/config/config.h"
#include "libs/wyt_common/src/config/config_options.h"
#include "libs/wyt_common/src/config/local_config.h"
#include "libs/wyt_common/src/log/log.h"
#include "src/ipc/service/testing/handler_fixture.h"
#include "src/privacy_mode.h"
#include "src/stand_ins/rendezvous_mediator.h"
#include "src/stand_ins/server/connection.h"

namespace libtessarel::ipc {
namespace {

namespace cfg = wyt_common::config;
namespace records = server::connection;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using testing::HandlerTest;
using ::testing::IsEmpty;

class DesktopBranchTest : public HandlerTest {};

TEST(Uuid, FormsThatParse) {
  const Uuid want = {0x67, 0xe5, 0x50, 0x44, 0x10, 0xb1, 0x42, 0x6f,
                     0x92, 0x47, 0xbb, 0x68, 0x0e, 0x5f, 0xe0, 0xc8};
  for (const char* text :
       {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
        "67e5504410b1426f9247bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
        "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    EXPECT_EQ(parse_uuid(text), want) << text;
  }
  // Each text breaks one rule of the accepted forms. The fourth still has 32 digits and four
  // hyphens, but its first groups are 7 and 5 long instead of 8 and 4. The braced and URN forms
  // are refused without hyphens, and "+7e5..." would slip past a parser that hands each group to a
  // number reader accepting a sign.
  for (const char* text :
       {"", "67e55044-10b1-426f-9247-bb680e5fe0c", "67e55044_10b1_426f_9247_bb680e5fe0c8",
        "67e5504-410b1-426f-9247-bb680e5fe0c8", "{67e5504410b1426f9247bb680e5fe0c8}",
        "urn:uuid:67e5504410b1426f9247bb680e5fe0c8", "g7e55044-10b1-426f-9247-bb680e5fe0c8",
        "+7e55044-10b1-426f-9247-bb680e5fe0c8", "not a uuid"}) {
    EXPECT_EQ(parse_uuid(text), std::nullopt) << text;
  }
  EXPECT_EQ(uuid_text(want), "67e55044-10b1-426f-9247-bb680e5fe0c8");
}

TEST(Uuid, NewOnesAreVersionFourAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const Uuid u = new_v4_uuid();
    // Version 4 sits in the high half of byte 6, and the standard variant fixes the top two bits
    // of byte 8 to 10, so that byte lies between 0x80 and 0xBF.
    EXPECT_EQ(u[6] >> 4, 4);
    EXPECT_EQ(u[8] & 0xC0, 0x80);
    const std::string text = uuid_text(u);
    EXPECT_EQ(parse_uuid(text), u);
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST_F(DesktopBranchTest, SwitchSidesRequestIssuesAFreshUuidPerRequest) {
  auto first = reply_of<data::SwitchSidesRequest>(data::SwitchSidesRequest{"peer-1"}).value;
  auto second = reply_of<data::SwitchSidesRequest>(data::SwitchSidesRequest{"peer-1"}).value;
  EXPECT_NE(first, second);
  // An ASSERT, because the parsed value is dereferenced below and an empty optional must stop the
  // test first.
  ASSERT_TRUE(parse_uuid(second));
  auto& m = SWITCH_SIDES_REQUEST_UUIDS();
  // Taken only after both replies are in, since storing an issued UUID needs this same mutex.
  std::lock_guard lock(m.mu);
  // Both requests used the id "peer-1", so the second UUID replaced the first and one entry
  // remains. Issuing leaves the records that checks consult untouched.
  ASSERT_EQ(m.entries.size(), 1u);
  EXPECT_EQ(m.entries.at("peer-1").second, *parse_uuid(second));
  EXPECT_TRUE(SWITCH_SIDES_UUID_RECORDS().entries.empty());
}

TEST_F(DesktopBranchTest, SwitchSidesUuidIsCheckedAgainstTheRecords) {
  const Uuid u = new_v4_uuid(), other = new_v4_uuid();
  const auto now = std::chrono::steady_clock::now();
  {
    // The block releases the mutex before the first check, which has to take it to search the map.
    // The entries are stamped with the current time, so they are far from the ten-second limit
    // while the test runs.
    auto& m = SWITCH_SIDES_UUID_RECORDS();
    std::lock_guard lock(m.mu);
    m.entries["a"] = {now, u};
    m.entries["b"] = {now, u};
  }
  auto check = [&](std::string text, std::string id) {
    // Element 2 is the verdict: the request leaves it empty and the reply fills it in.
    return std::get<2>(
        reply_of<data::SwitchSidesUuid>(data::SwitchSidesUuid{{text, id, std::nullopt}}).value);
  };
  // Text that does not parse answers false and costs no entry, so both are still there.
  EXPECT_EQ(check("not-a-uuid", "a"), false);
  EXPECT_EQ(SWITCH_SIDES_UUID_RECORDS().entries.size(), 2u);
  EXPECT_EQ(check(uuid_text(other), "a"), false);  // a different UUID stays
  EXPECT_EQ(SWITCH_SIDES_UUID_RECORDS().entries.count("a"), 1u);
  // The braced form matches because the comparison is between parsed UUIDs, not texts. A match
  // consumes the entry, so the same pair fails when it is asked again below.
  EXPECT_EQ(check("{" + uuid_text(u) + "}", "a"), true);  // matched: taken
  EXPECT_EQ(SWITCH_SIDES_UUID_RECORDS().entries.count("a"), 0u);
  EXPECT_EQ(check(uuid_text(u), "a"), false);
  EXPECT_EQ(check(uuid_text(u), "nobody"), false);
  // The reply echoes the text and the id as they came, even when the text is no UUID; only the
  // verdict is added.
  auto r = reply_of<data::SwitchSidesUuid>(data::SwitchSidesUuid{{"x", "b", std::nullopt}});
  EXPECT_EQ(r.value,
            std::make_tuple(std::string("x"), std::string("b"), std::optional<bool>(false)));
}

TEST(SwitchSidesRecords, EntriesTenWholeSecondsOldAreDropped) {
  const Uuid u = new_v4_uuid();
  const auto t0 = std::chrono::steady_clock::now();
  auto& m = SWITCH_SIDES_UUID_RECORDS();
  auto put = [&](const std::string& id, std::chrono::steady_clock::time_point at) {
    std::lock_guard lock(m.mu);
    m.entries[id] = {at, u};
  };
  put("old", t0);
  put("young", t0 + milliseconds(1));
  // Stamped 50 s later than the `now` passed below, so its age is negative and it must survive the
  // sweep.
  put("future", t0 + seconds(60));
  // Exactly 10 s after "old": it is gone and does not match; "young" is 9.999 s old.
  EXPECT_FALSE(take_switch_sides_uuid("old", u, t0 + seconds(10)));
  // The sweep runs before the lookup, so "old" fails although its UUID was the right one.
  EXPECT_EQ(m.entries.count("old"), 0u);
  EXPECT_EQ(m.entries.count("young"), 1u);
  EXPECT_EQ(m.entries.count("future"), 1u);
  // An age of 9.999 s counts as 9 whole seconds, which is below the limit of 10.
  EXPECT_TRUE(take_switch_sides_uuid("young", u, t0 + seconds(10)));
  EXPECT_TRUE(take_switch_sides_uuid("future", u, t0 + seconds(10)));
  EXPECT_TRUE(m.entries.empty());
}

TEST_F(DesktopBranchTest, ControlPermissionsTable) {
  struct Case {
    std::vector<uint8_t> values;
    std::optional<bool> want;
  };
  // A 1 anywhere outweighs a 2, whichever comes first: {2, 1} and {1, 2} both give false. Values 0
  // and 3 decide nothing, so {0, 3} gives no answer while {0, 2, 3} gives true.
  const Case cases[] = {
      {{}, std::nullopt}, {{0, 3}, std::nullopt}, {{2, 1}, false},
      {{1, 2}, false},    {{0, 2, 3}, true},
  };
  for (const auto& c : cases) {
    {
      // The block frees the mutex before the request goes out, because the answer is worked out
      // from these same records.
      auto& r = records::CONTROL_PERMISSION_RECORDS();
      std::lock_guard lock(r.mu);
      r.records.clear();
      for (uint8_t v : c.values) r.records.push_back({v});
    }
    EXPECT_EQ(reply_of<data::ControlPermissionsRemoteModify>(data::ControlPermissionsRemoteModify{})
                  .value,
              c.want)
        << c.values.size();
  }
}

TEST_F(DesktopBranchTest, VideoConnCountCountsRecordsWithoutTheFlag) {
  {
    auto& r = records::CONNECTION_RECORDS();
    std::lock_guard lock(r.mu);
    // Two of the three records have the flag unset, hence the 2 expected below.
    r.records = {{false}, {true}, {false}};
  }
  EXPECT_EQ(reply_of<data::VideoConnCount>(data::VideoConnCount{}).value, 2u);
}

TEST_F(DesktopBranchTest, DeployedClearsTheFlagAndRestarts) {
  records::DEPLOY_FLAG() = true;
  // Emptied so that the exact match below sees only what this request logs.
  log_.clear();
  EXPECT_THAT(replies(data::Deployed{}), IsEmpty());
  EXPECT_FALSE(records::DEPLOY_FLAG().load());
  EXPECT_THAT(log_.messages(), ElementsAre("server restart"));
}

TEST_F(DesktopBranchTest, LocalOptionGetAndClear) {
  cfg::set_local_option("wayland-token", "abc");
  auto got = reply_of<data::WaylandScreencastRestoreToken>(
      data::WaylandScreencastRestoreToken{{"wayland-token", "get"}});
  EXPECT_EQ(got.value, (std::pair<std::string, std::string>{"wayland-token", "abc"}));
  auto cleared = reply_of<data::WaylandScreencastRestoreToken>(
      data::WaylandScreencastRestoreToken{{"wayland-token", "clear"}});
  EXPECT_EQ(cleared.value, (std::pair<std::string, std::string>{"wayland-token", ""}));
  EXPECT_EQ(cfg::get_local_option("wayland-token"), "");
  // Action names are matched exactly, so another letter case, an empty action or an unknown one
  // gets no reply at all rather than an empty value.
  for (const char* action : {"GET", "Clear", "", "set"})
    EXPECT_THAT(replies(data::WaylandScreencastRestoreToken{{"k", action}}), IsEmpty()) << action;
}

TEST_F(DesktopBranchTest, PunchOptionsDefaultToNOffThePublicServers) {
  const std::string domain = wyt_common::build_settings::kPublicServerDomain;
  struct Case {
    std::string server;  // the custom rendezvous server
    std::string want;
  };
  // An empty result means that no default applies. The last two cases show that a scheme in front
  // is accepted, that the subdomain may be in capitals, and that a "/" after the domain is enough
  // to recognise it.
  const Case cases[] = {
      {"1.2.3.4:21116", "N"},
      {"rs." + domain + ":21116", "N"},  // neither followed by "/" nor at the end
      {"RS." + domain + "/x", ""},
      {"wss://rs." + domain + "/ws", ""},
  };
  for (const auto& c : cases) {
    cfg::set_option("custom-rendezvous-server", c.server);
    for (const char* key : {"enable-udp-punch", "enable-ipv6-punch"})
      EXPECT_EQ(local_option_with_punch_default(key), c.want) << c.server << " " << key;
  }
  // The server of the last case is still in force and gives no default, so the "Y" can only come
  // from the stored value.
  cfg::set_local_option("enable-udp-punch", "Y");
  EXPECT_EQ(local_option_with_punch_default("enable-udp-punch"), "Y");
  EXPECT_EQ(local_option_with_punch_default("other-key"), "");
}

// The token query answers the punch options with their default, as the
// local option reader gives it; clearing one answers the empty text.
TEST_F(DesktopBranchTest, TokenQueryAnswersThePunchDefaults) {
  const std::string domain = wyt_common::build_settings::kPublicServerDomain;
  struct Case {
    std::string server;  // the custom rendezvous server
    std::string key, stored, want;
  };
  const Case cases[] = {
      {"1.2.3.4:21116", "enable-udp-punch", "", "N"},
      {"1.2.3.4:21116", "enable-ipv6-punch", "", "N"},
      {"1.2.3.4:21116", "enable-udp-punch", "Y", "Y"},
      {"1.2.3.4:21116", "other-key", "", ""},
      {"rs." + domain + "/x", "enable-ipv6-punch", "", ""},
  };
  using Token = std::pair<std::string, std::string>;
  for (const auto& c : cases) {
    cfg::set_option("custom-rendezvous-server", c.server);
    cfg::set_local_option(c.key, c.stored);
    auto got = reply_of<data::WaylandScreencastRestoreToken>(
        data::WaylandScreencastRestoreToken{{c.key, "get"}});
    EXPECT_EQ(got.value, (Token{c.key, c.want})) << c.server << " " << c.key;
  }
  // With this server a "get" of an unset punch option would answer "N". The clear must still
  // answer the empty text, so it does not go through the default.
  cfg::set_option("custom-rendezvous-server", "1.2.3.4:21116");
  cfg::set_local_option("enable-udp-punch", "Y");
  auto cleared = reply_of<data::WaylandScreencastRestoreToken>(
      data::WaylandScreencastRestoreToken{{"enable-udp-punch", "clear"}});
  EXPECT_EQ(cleared.value, (Token{"enable-udp-punch", ""}));
  // Read with the plain getter, which adds no punch default, so the empty text shows that the
  // stored "Y" is gone.
  EXPECT_EQ(cfg::get_local_option("enable-udp-punch"), "");
}

TEST(CommandLineFlags, Table) {
  struct Case {
    std::vector<std::string> args;
    bool server, no_option;
  };
  // Only the first argument counts, and two leading hyphens make it an option: "--" alone
  // qualifies, while "-" and "-server" do not. "--server" must match in full and in lower case, so
  // "--SERVER" is an option but not the server flag.
  const Case cases[] = {
      {{}, false, true},
      {{"--server"}, true, false},
      {{"--server", "x"}, true, false},
      {{"--SERVER"}, false, false},
      {{"--tray"}, false, false},
      {{"--"}, false, false},
      {{"-"}, false, true},
      {{"x"}, false, true},
      {{"-server"}, false, true},
      {{""}, false, true},
  };
  for (const auto& c : cases) {
    auto f = command_line_flags_of(c.args);
    const std::string name = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(f.is_server_process, c.server) << name;
    EXPECT_EQ(f.has_no_option_argument, c.no_option) << name;
  }
}

// ---- The close request, in a child process each.

// Writes every log record to standard error, where the death test reads it.
class StderrLogger : public wyt_common::log::Logger {
 public:
  bool enabled(wyt_common::log::Level, std::string_view) const override { return true; }
  void log(const wyt_common::log::Record& r) override {
    // Target and message are printed with explicit lengths because a view need not end in a NUL.
    // The death tests match the resulting "[LEVEL target] message" shape, so a change here must be
    // made in their patterns too.
    std::fprintf(stderr, "[%s %.*s] %.*s\n", std::string(level_name(r.level)).c_str(),
                 static_cast<int>(r.target.size()), r.target.data(),
                 static_cast<int>(r.message.size()), r.message.data());
  }
};

// Gives the empty string when the file cannot be opened, so a missing file shows up as a failed
// comparison in the caller.
std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class CloseTest : public HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    // The child is forked from this process, so it shares the paths made here.
    GTEST_FLAG_SET(death_test_style, "fast");
    // The main channel's socket lies under /tmp, outside HOME: a name of this
    // test's own keeps it apart from anything else on the machine.
    cfg::APP_NAME().write(
        [](std::string& n) { n = "wyt-close-test-" + std::to_string(::getpid()); });
    bin_ = home() + "/bin";
    ASSERT_EQ(::mkdir(bin_.c_str(), 0755), 0);
    out_ = home() + "/open-args";
    // The fake `open` writes its arguments one per line to a temporary name and then renames it.
    // The final name therefore appears only with complete content, which wait_for_open_args relies
    // on.
    std::ofstream(bin_ + "/open") << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$FAKE_OPEN_OUT.tmp\"\n"
                                     "mv \"$FAKE_OPEN_OUT.tmp\" \"$FAKE_OPEN_OUT\"\n";
    ASSERT_EQ(::chmod((bin_ + "/open").c_str(), 0755), 0);
    ::setenv("FAKE_OPEN_OUT", out_.c_str(), 1);
    // Put back in TearDown: a test that empties PATH would otherwise leave the
    // fake `open` of every later test without the tools it runs.
    const char* path = std::getenv("PATH");
    // Keeps an unset PATH apart from an empty one, so that TearDown can unset it again instead of
    // leaving it empty.
    saved_path_ = path ? std::optional<std::string>(path) : std::nullopt;
    ::setenv("PATH", (bin_ + ":" + saved_path_.value_or("")).c_str(), 1);
    // Has to follow the renaming above, because the path depends on the application name.
    socket_ = cfg::ipc_socket_path("");
  }

  // In the child: the close sequence with `flags`, its log on standard error,
  // and at exit how many relaunches it started (each one run for real) and how
  // many "terminate:" requests the application object got.
  void close_in_child(CommandLineFlags flags) {
    static StderrLogger logger;
    wyt_common::log::set_logger(&logger, wyt_common::log::Level::Trace);
    // Static because the lambdas below capture nothing: one becomes a plain function pointer and
    // the other an exit handler, and such lambdas can reach only variables of static storage.
    static int relaunches = 0;
    // Counts before calling the real function, so a relaunch that fails to start is counted as
    // well. Nothing is restored, since the child ends with this sequence.
    close_entry_points().relaunch_application = [] {
      ++relaunches;
      return relaunch_application();
    };
    // The sequence never returns, so the totals can only be printed while the process exits.
    std::atexit([] {
      std::fprintf(stderr, "relaunch attempts: %d\nterminate requests: %d\n", relaunches,
                   macplat::model::terminate_requests());
    });
    rt_.block_on(run_close_sequence(flags));
  }

  void TearDown() override {
    if (saved_path_)
      ::setenv("PATH", saved_path_->c_str(), 1);
    else
      ::unsetenv("PATH");
    ::unsetenv("FAKE_OPEN_OUT");
    // The directory lies outside HOME and is removed by hand. The error-code overload keeps a
    // failed removal from throwing out of TearDown.
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(socket_).parent_path(), ignored);
    HandlerTest::TearDown();
  }

  std::string wait_for_open_args() {
    // The child does not wait for `open`, so the file may appear after the child has exited.
    // Polling gives up after 300 rounds of 10 ms, about 3 s, and the caller then compares against
    // an empty string.
    for (int i = 0; i < 300 && ::access(out_.c_str(), F_OK) != 0; ++i)
      std::this_thread::sleep_for(milliseconds(10));
    return slurp(out_);
  }

  // An empty ordinary file is enough, because the tests ask only whether the path still exists.
  void make_main_socket() {
    std::filesystem::create_directories(std::filesystem::path(socket_).parent_path());
    std::ofstream(socket_) << "";
  }

  std::string bin_, out_, socket_;
  std::optional<std::string> saved_path_;
};

// Privacy mode is turned on inside the child for connection 5, and a failure there leaves with
// status 3, which cannot be mistaken for the expected 255. That 255 is the exit status -1 cut to
// its low eight bits. The pattern also fixes the order: the close message, the key release, then
// the totals and the restored display state.
TEST_F(CloseTest, ServerProcessReleasesKeysTurnsPrivacyOffAndExits) {
  make_main_socket();
  EXPECT_EXIT(
      {
        namespace model = macplat::model;
        model::DisplaySpec screen;
        screen.id = 1;
        screen.uuid = "U1";
        model::add_display(screen);
        {
          auto& pm = privacy_mode::PRIVACY_MODE();
          std::lock_guard lock(pm.mu);
          if (!pm.current->turn_on_privacy(5).ok()) std::_Exit(3);
        }
        std::fprintf(stderr, "privacy before close: black=%d taps=%zu\n", model::is_black(1),
                     model::live_taps());
        std::atexit([] {
          // Exit handlers run in reverse order of registration. This one is registered before the
          // one in close_in_child, so its line comes after "terminate requests", as the pattern
          // expects.
          auto& pm = privacy_mode::PRIVACY_MODE();
          std::lock_guard lock(pm.mu);
          std::fprintf(
              stderr, "privacy after close: black=%d restored=%d taps=%zu callbacks=%d owner=%d\n",
              model::is_black(1), model::current_tables(1) == model::profile_tables(1),
              model::live_taps(), model::callbacks_registered(), pm.current->owner_conn_id());
        });
        close_in_child({true, false});
      },
      ::testing::ExitedWithCode(255),
      "privacy before close: black=1 taps=1\n"
      "\\[INFO libtessarel::ipc\\] Receive close message\n"
      "(.*\n)*.*fix_key_down_timeout_at_exit\n(.*\n)*terminate requests: 0\n"
      "privacy after close: black=0 restored=1 taps=0 callbacks=0 owner=0\n");
  // The parent sees the same file system as the child. The main socket is still there and the fake
  // `open` left no output, so a server process neither clears the socket nor relaunches.
  EXPECT_TRUE(std::filesystem::exists(socket_));
  EXPECT_NE(::access(out_.c_str(), F_OK), 0);
}

TEST_F(CloseTest, OtherOptionArgumentJustExits) {
  make_main_socket();
  EXPECT_EXIT(close_in_child({false, false}), ::testing::ExitedWithCode(255),
              "Receive close message\n(.*\n)*relaunch attempts: 0\nterminate requests: 0");
  EXPECT_TRUE(std::filesystem::exists(socket_));
}

TEST_F(CloseTest, WithoutOptionArgumentRemovesTheSocketRelaunchesAndTerminates) {
  make_main_socket();
  EXPECT_EXIT(close_in_child({false, true}), ::testing::ExitedWithCode(255),
              "Receive close message\n(.*\n)*relaunch attempts: 1\nterminate requests: 1");
  EXPECT_FALSE(std::filesystem::exists(socket_));
  // One argument per line, so this also proves that "-n" and the bundle path were passed as two
  // separate arguments.
  EXPECT_EQ(wait_for_open_args(), "-n\n/Applications/" + cfg::APP_NAME().copy() + ".app\n");
}

TEST_F(CloseTest, AFailedRelaunchStillTerminatesAndExits) {
  ::setenv("PATH", "/nonexistent", 1);
  // No `open` can be found on this PATH, so the relaunch cannot start. The count is still 1
  // because it is raised before the attempt, and the terminate request must follow regardless.
  EXPECT_EXIT(close_in_child({false, true}), ::testing::ExitedWithCode(255),
              "relaunch attempts: 1\nterminate requests: 1");
}

TEST_F(CloseTest, AnExceptionFromTerminateIsFatal) {
  // The exception is armed inside the child, so the parent's model of the application object stays
  // as it was.
  EXPECT_DEATH(
      {
        macplat::model::raise_in_terminate("NSInternalInconsistencyException", "no app");
        close_in_child({false, true});
      },
      "NSInternalInconsistencyException: no app");
}

// Here the flags come from the process's own command line, whereas the tests above pass them in.
TEST_F(CloseTest, TheCloseMessageEndsTheProcessThroughTheHandler) {
  // Under the test runner the first argument is an option: no relaunch.
  EXPECT_EXIT(
      {
        static StderrLogger logger;
        wyt_common::log::set_logger(&logger, wyt_common::log::Level::Trace);
        handle(data::Close{});
      },
      ::testing::ExitedWithCode(255), "Receive close message");
}

}  // namespace
}  // namespace libtessarel::ipc
