// The service as the user-side application meets it: started from its
// executable with a fresh home, spoken to over its socket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "tests/e2e_harness.h"

namespace fs = std::filesystem;
using e2e::kRequest;
using e2e::replace_once;
using e2e::reply_body;
using e2e::Service;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

constexpr const char* kDefaultConfig2 =
    R"({"rendezvous_server":"","nat_type":0,"serial":0,"unlock_pin":"","trusted_devices":"","socks":null,"options":{}})";

mode_t mode_of(const std::string& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode;
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "the service's channel admits only root and the console user";
  }
  std::string fetch() {
    auto r = svc.client({"send", kRequest, "recv"});
    EXPECT_EQ(r.lines.size(), 2u);
    return r.lines.size() == 2 ? reply_body(r.lines[1]) : std::string();
  }
  Service svc;
};

TEST_F(ServiceTest, StartsWithHardenedDirectorySocketPidFileAndLog) {
  ASSERT_GT(svc.start(), 0);
  struct stat st {};
  ASSERT_EQ(::lstat(e2e::kSocketDir, &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0711u);
  EXPECT_TRUE(S_ISSOCK(mode_of(e2e::kSocket)));
  EXPECT_EQ(mode_of(e2e::kSocket) & 0777, 0666u);
  ASSERT_TRUE(S_ISREG(mode_of(e2e::kPidFile)));
  EXPECT_EQ(mode_of(e2e::kPidFile) & 07777, 0600u);
  EXPECT_EQ(Service::read_file(e2e::kPidFile), std::to_string(svc.pid()));
  EXPECT_THAT(svc.log_text(), HasSubstr("Username: root"));
  // Starting and waiting for the socket refuses nobody.
  EXPECT_THAT(svc.log_text(), Not(HasSubstr("Rejected")));
}

TEST_F(ServiceTest, FetchReturnsBothRecordsInTheirJsonForm) {
  ASSERT_GT(svc.start(), 0);
  std::string body = fetch();
  EXPECT_THAT(body, StartsWith(R"({"t":"SyncConfig","c":[{)"));
  EXPECT_THAT(body, HasSubstr(R"("key_confirmed":false,"keys_confirmed":{}},)" +
                              std::string(kDefaultConfig2) + "]}"));
  // Every accepted request form gets the same answer; two requests, two replies.
  for (const char* req : {R"({"t":"SyncConfig"})", R"(["SyncConfig",null])"}) {
    auto r = svc.client({"send", req, "recv", "send", kRequest, "recv"});
    ASSERT_EQ(r.lines.size(), 3u) << req;
    EXPECT_EQ(reply_body(r.lines[1]), body) << req;
    EXPECT_EQ(reply_body(r.lines[2]), body) << req;
  }
}

TEST_F(ServiceTest, ReplacementIsAcknowledgedStoredEncryptedAndReturned) {
  ASSERT_GT(svc.start(), 0);
  std::string pair = fetch();
  replace_once(pair, R"("rendezvous_server":"")", R"("rendezvous_server":"rs.test")");
  replace_once(pair, R"("unlock_pin":"")", R"("unlock_pin":"4711")");
  replace_once(pair, R"("options":{})", R"("options":{"audio-input":"Mic"})");
  auto r = svc.client({"send", pair, "recv"});
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_EQ(reply_body(r.lines[1]), kRequest);

  const std::string file2 = svc.config_path("2");
  EXPECT_EQ(mode_of(file2) & 0777, 0600u);
  std::string toml = Service::read_file(file2);
  EXPECT_THAT(toml, HasSubstr("rendezvous_server = 'rs.test'"));
  EXPECT_THAT(toml, HasSubstr("audio-input = 'Mic'"));
  EXPECT_THAT(toml, HasSubstr("unlock_pin = '00"));
  EXPECT_THAT(toml, Not(HasSubstr("4711")));
  // The reactions run after the acknowledgement. The audio restart is decided
  // after the server restart, so once its record is in, a server restart would
  // be too.
  constexpr const char* kAudio = "restart the audio service, freezing now...";
  ASSERT_TRUE(svc.wait_for_log(kAudio)) << svc.log_text();
  EXPECT_THAT(svc.log_text(), Not(HasSubstr("server restart")));

  std::string again = fetch();
  EXPECT_THAT(again, HasSubstr(R"("rendezvous_server":"rs.test")"));
  EXPECT_THAT(again, HasSubstr(R"("unlock_pin":"4711")"));
  EXPECT_THAT(again, HasSubstr(R"("options":{"audio-input":"Mic"})"));

  // A change of a restart option restarts once; the same pair again changes nothing.
  std::string next = again;
  replace_once(next, R"("options":{"audio-input":"Mic"})",
               R"("options":{"api-server":"http://a.test","audio-input":"Mic"})");
  ASSERT_EQ(reply_body(svc.client({"send", next, "recv"}).lines.at(1)), kRequest);
  ASSERT_TRUE(svc.wait_for_log("server restart")) << svc.log_text();
  struct stat before {};
  ASSERT_EQ(::stat(file2.c_str(), &before), 0);
  ASSERT_EQ(reply_body(svc.client({"send", next, "recv"}).lines.at(1)), kRequest);
  struct stat after {};
  ASSERT_EQ(::stat(file2.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  // The unchanged pair reacts with nothing, which leaves no record to wait
  // for: a third replacement that only changes the audio input writes one
  // after its own reactions, and so after any of the second.
  std::string last = next;
  replace_once(last, R"("audio-input":"Mic")", R"("audio-input":"Line")");
  ASSERT_EQ(reply_body(svc.client({"send", last, "recv"}).lines.at(1)), kRequest);
  ASSERT_TRUE(svc.wait_for_log(kAudio, 2)) << svc.log_text();
  EXPECT_EQ(svc.log_count("server restart"), 1u);
}

// The 5-second windows of a limited record begun since `began`: at most one
// record of a kind in each.
size_t windows_since(std::chrono::steady_clock::time_point began) {
  const auto took = std::chrono::steady_clock::now() - began;
  return static_cast<size_t>(std::chrono::duration_cast<std::chrono::seconds>(took).count() / 5 +
                             1);
}

// A replacement that could only be read by giving some fields their default
// would wipe those fields; it is refused like a bad frame: nothing is sent,
// nothing of either record is stored, and the refusal says how many fields
// (the first one: those within the next 5 seconds are counted, not written).
TEST_F(ServiceTest, ReplacementWithUnreadableFieldsIsRefusedWithNothingStored) {
  ASSERT_GT(svc.start(), 0);
  const std::string pair = fetch();
  const std::string file = Service::read_file(svc.config_path(""));
  const std::string file2 = Service::read_file(svc.config_path("2"));
  struct Edit {
    std::string from, to;
  };
  struct Case {
    std::vector<Edit> edits;
    std::string fields;
  };
  // Each case also carries a readable change, which must not be taken either.
  const Case cases[] = {
      {{{R"("unlock_pin":"")", R"("unlock_pin":4711)"},
        {R"("rendezvous_server":"")", R"("rendezvous_server":"rs.test")"}},
       "1"},
      {{{R"("key_confirmed":false)", R"("key_confirmed":"Y")"},
        {R"("options":{})", R"("options":{"audio-input":"Mic"})"}},
       "1"},
      {{{R"("nat_type":0)", R"("nat_type":"1")"},
        {R"("unlock_pin":"")", R"("unlock_pin":4711)"},
        {R"("serial":0)", R"("serial":7)"}},
       "2"},
  };
  const auto began = std::chrono::steady_clock::now();
  for (const auto& c : cases) {
    std::string bad = pair;
    for (const auto& e : c.edits) replace_once(bad, e.from, e.to);
    auto r = svc.client({"send", bad, "eof"});
    EXPECT_THAT(r.lines, ElementsAre("connected", "closed")) << bad;
    EXPECT_EQ(fetch(), pair) << bad;
  }
  EXPECT_TRUE(
      svc.wait_for_log("Rejected SyncConfig with unreadable fields on protected _service IPC "
                       "channel: postfix=_service, fields=" +
                       cases[0].fields + ", peer_uid=Some(0)"))
      << svc.log_text();
  EXPECT_LE(svc.log_count("Rejected SyncConfig with unreadable fields"), windows_since(began))
      << svc.log_text();
  EXPECT_EQ(Service::read_file(svc.config_path("")), file);
  EXPECT_EQ(Service::read_file(svc.config_path("2")), file2);
  EXPECT_THAT(svc.log_text(), Not(HasSubstr("restart the audio service")));
}

TEST_F(ServiceTest, OtherVariantsAndBadFramesEndTheConnection) {
  ASSERT_GT(svc.start(), 0);
  struct Case {
    std::vector<std::string> steps;
    std::string warn;
  };
  const Case cases[] = {
      {{"send", R"({"t":"Close"})", "eof"}, "data_kind=Discriminant(7), peer_uid=Some(0)"},
      {{"send", R"({"t":"Test"})", "eof"}, "data_kind=Discriminant(17), peer_uid=Some(0)"},
      {{"send", R"({"t":"Options","c":null})", "eof"},
       "data_kind=Discriminant(11), peer_uid=Some(0)"},
      {{"raw", "0c6e6f74206a736f6e20617421", "eof"}, ""},  // "not json at!"
      {{"raw", "00", "eof"}, ""},
  };
  const auto began = std::chrono::steady_clock::now();
  for (const auto& c : cases) {
    auto r = svc.client(c.steps);
    EXPECT_THAT(r.lines, ElementsAre("connected", "closed")) << c.steps[1];
  }
  // The first refusal is written; the next ones, within 5 seconds, are counted.
  EXPECT_THAT(svc.log_text(), HasSubstr("Rejected non-sync data on protected _service IPC channel: "
                                        "postfix=_service, " +
                                        cases[0].warn));
  EXPECT_LE(svc.log_count("Rejected non-sync data"), windows_since(began)) << svc.log_text();
  EXPECT_THAT(fetch(), StartsWith(R"({"t":"SyncConfig","c":[)"));
}

TEST_F(ServiceTest, UnauthorizedPeersAreRefusedWithNothingSent) {
  ASSERT_GT(svc.start(), 0);
  // Another uid, with the admitted executable.
  auto r = svc.client({"send", kRequest, "recv"}, "PelVarin Remote", {"--uid", "65534"});
  EXPECT_THAT(r.lines, Not(::testing::Contains(StartsWith("recv {"))));
  EXPECT_THAT(svc.log_text(), HasSubstr("Rejected unauthorized connection on protected "
                                        "service-scoped IPC channel: postfix=_service, "
                                        "peer_uid=Some(65534)"));
  // Root, but an executable that is neither the service nor its named sibling.
  fs::copy_file(svc.bin("PelVarin Remote"), svc.bin("other"));
  r = svc.client({"send", kRequest, "recv"}, "other");
  EXPECT_THAT(r.lines, Not(::testing::Contains(StartsWith("recv {"))));
  EXPECT_THAT(svc.log_text(), HasSubstr("due to executable mismatch: postfix=_service"));
  // The sibling's name is compared without letter case.
  fs::copy_file(svc.bin("PelVarin Remote"), svc.bin("pelvarin remote"));
  r = svc.client({"send", kRequest, "recv"}, "pelvarin remote");
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_THAT(r.lines[1], StartsWith(R"(recv {"t":"SyncConfig","c":[)"));
}

TEST_F(ServiceTest, RestartAfterKillTakesOverTheStaleSocket) {
  ASSERT_GT(svc.start(), 0);
  svc.kill_service(SIGKILL);
  ASSERT_TRUE(fs::exists(e2e::kSocket));
  ASSERT_GT(svc.start(), 0);
  EXPECT_EQ(Service::read_file(e2e::kPidFile), std::to_string(svc.pid()));
  EXPECT_THAT(fetch(), StartsWith(R"({"t":"SyncConfig","c":[)"));
}

TEST_F(ServiceTest, SecondInstanceBesideALiveOneExitsWithTheError) {
  ASSERT_GT(svc.start(), 0);
  pid_t first = svc.pid();
  // The same executable with another home: the older instance admits the
  // newer one's probe only when both run the same program.
  Service second_home;
  second_home.start({}, svc.bin("service"));
  int st = second_home.wait_exit();
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_THAT(second_home.log_text(), HasSubstr("Failed to start ipc_service: "));
  EXPECT_EQ(Service::read_file(e2e::kPidFile), std::to_string(first));
  EXPECT_THAT(fetch(), StartsWith(R"({"t":"SyncConfig","c":[)"));
}

}  // namespace

namespace {

TEST_F(ServiceTest, FiveHundredClientsAtOnceAreAllAnsweredBesideAnIdleOne) {
  ASSERT_GT(svc.start(), 0);
  std::string pair = fetch();
  replace_once(pair, R"("options":{})", R"("options":{"load":"@"})");
  auto r = Service::run(svc.bin("PelVarin Remote"),
                        {"--load", "500", e2e::kSocket, kRequest, pair, "10"});
  EXPECT_THAT(r.lines, ElementsAre("answered 500 of 500"));
  // The last replacement handled is what the file and the next fetch hold.
  std::string now = fetch();
  auto p = now.find(R"("load":")");
  ASSERT_NE(p, std::string::npos);
  std::string value = now.substr(p + 8, now.find('"', p + 8) - (p + 8));
  EXPECT_THAT(Service::read_file(svc.config_path("2")), HasSubstr("load = '" + value + "'"));
}

}  // namespace
