// A request handler under test: a fresh HOME and configuration store, one end
// of a socket pair handed to handle_ipc_data, and the other end read back as
// the peer. The probe entry points are replaced by recorders.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "libs/vidmora/src/common/hwcodec_relay.h"
#include "libs/wyt_common/src/base/no_destructor.h"
#include "libs/wyt_common/src/base/runtime.h"
#include "libs/wyt_common/src/testing/config_store_fixture.h"
#include "src/ipc/channel/connection.h"
#include "src/ipc/service/desktop_branches.h"
#include "src/ipc/service/handler_seams.h"
#include "src/ipc/service/service_channel.h"
#include "src/stand_ins/rendezvous_mediator.h"
#include "src/stand_ins/server/audio_service.h"
#include "src/stand_ins/server/connection.h"
#include "src/stand_ins/wyts_http/sync.h"

namespace libtessarel::ipc::testing {

struct ProbeCalls {
  std::vector<bool> nat_tests;  // the flag of each test_nat_type call
  std::function<void(bool)> on_nat_test;
  std::atomic<int> codec_probes{0};
  std::atomic<int> latency_tests{0};
  std::atomic<bool> latency_test_on_caller_thread{false};
  std::thread::id caller;
};
inline ProbeCalls& probe_calls() {
  static wyt_common::NoDestructor<ProbeCalls> c;
  return *c;
}

// Puts back what the request handler reads and sets beyond the configuration
// as a fresh process has it: the desktop side's records, the restart flags, no
// voice-call device, no hardware-codec report or check, the API sync flag, no
// switch-sides UUIDs. Any record it logs goes to the logger of the moment.
inline void reset_service_state() {
  namespace records = server::connection;
  records::CLICK_TIME() = 0;
  records::MOUSE_MOVE_TIME() = 0;
  records::DEPLOY_FLAG() = false;
  {
    auto& r = records::CONNECTION_RECORDS();
    std::lock_guard lock(r.mu);
    r.records.clear();
  }
  {
    auto& r = records::CONTROL_PERMISSION_RECORDS();
    std::lock_guard lock(r.mu);
    r.records.clear();
  }
  server::audio_service::set_voice_call_input_device(std::nullopt, true);
  server::audio_service::AUDIO_RESTART_FLAG() = false;
  for (int i = 0; i < 2; ++i) rendezvous_mediator::RENDEZVOUS_RESTART_FLAGS()[i] = false;
  {
    auto& f = wyts_http::sync::API_SYNC_FLAG();
    std::lock_guard lock(f.mu);
    f.value = false;
  }
  for (SwitchSidesUuids* m : {&SWITCH_SIDES_REQUEST_UUIDS(), &SWITCH_SIDES_UUID_RECORDS()}) {
    std::lock_guard lock(m->mu);
    m->entries.clear();
  }
  vidmora::common::hwcodec::forget_process_state();
}

class HandlerTest : public wyt_common::config::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    reset_service_state();
    log_.clear();
    ::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    server_.emplace(UnixSocket(rt_.context(), asio::local::stream_protocol(), fds[0]));
    client_.emplace(UnixSocket(rt_.context(), asio::local::stream_protocol(), fds[1]));
    auto& calls = probe_calls();
    calls.nat_tests.clear();
    calls.on_nat_test = nullptr;
    calls.codec_probes = 0;
    calls.latency_tests = 0;
    calls.latency_test_on_caller_thread = false;
    calls.caller = std::this_thread::get_id();
    ProbeEntryPoints points;
    points.test_nat_type = [](bool was_direct) {
      probe_calls().nat_tests.push_back(was_direct);
      if (probe_calls().on_nat_test) probe_calls().on_nat_test(was_direct);
    };
    points.rendezvous_test_thread = [] {
      probe_calls().latency_test_on_caller_thread =
          std::this_thread::get_id() == probe_calls().caller;
      ++probe_calls().latency_tests;
    };
    points.launch_codec_probe = [] { ++probe_calls().codec_probes; };
    probe_entry_points() = points;
  }
  void TearDown() override {
    probe_entry_points() = default_probe_entry_points();
    reset_service_state();
    StoreTest::TearDown();
  }

  void handle(Data message) { rt_.block_on(handle_ipc_data(std::move(message), *server_)); }

  // Handles `message` and gives every reply it sent, in order. A marker sent
  // after the handler returns tells "no more replies" without waiting.
  std::vector<Data> replies(Data message) {
    handle(std::move(message));
    EXPECT_TRUE(rt_.block_on(server_->send(Data(data::Test{}))).ok());
    std::vector<Data> out;
    for (;;) {
      auto next = rt_.block_on(client_->next_timeout(2000));
      if (!next || !next->has_value()) {
        ADD_FAILURE() << "no marker";
        return out;
      }
      if (std::holds_alternative<data::Test>(**next)) return out;
      out.push_back(std::move(**next));
    }
  }

  // The one reply of `message`, as alternative T.
  template <class T>
  T reply_of(Data message) {
    auto all = replies(std::move(message));
    EXPECT_EQ(all.size(), 1u);
    if (all.size() != 1 || !std::holds_alternative<T>(all[0])) {
      ADD_FAILURE() << "not the expected reply";
      return T{};
    }
    return std::get<T>(std::move(all[0]));
  }

  // True when a reply is already waiting at the peer.
  bool reply_waiting() {
    char b;
    return ::recv(client_->native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
  }

  // Closes the peer so that every reply fails to send.
  void close_peer() { client_.reset(); }

  std::vector<std::string> messages() const { return log_.messages(); }

  wyt_common::runtime::Runtime rt_;
  std::optional<IpcConnection> server_;
  std::optional<IpcConnection> client_;
};

}  // namespace libtessarel::ipc::testing
