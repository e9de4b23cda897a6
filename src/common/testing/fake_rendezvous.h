// A rendezvous server on two adjacent ports (P and P - 1) of a local address
// (127.0.0.1 unless given), on a given runtime, that reads one envelope per connection and answers
// as its script says. It records what each connection sent and where it came from.
#pragma once

#include <sys/socket.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libs/wyt_common/src/base/asio.h"
#include "libs/wyt_common/src/base/byte_buffer.h"
#include "libs/wyt_common/src/base/runtime.h"
#include "libs/wyt_common/src/codec/bytes_codec.h"
#include "libs/wyt_common/src/codec/rendezvous_envelope.h"
#include "libs/wyt_common/src/net/stream.h"

namespace libtessarel::common::testing {

using asio::ip::tcp;
namespace envelope = wyt_common::rendezvous_envelope;

class FakeRendezvous {
 public:
  struct Seen {
    int index;  // 0: port P, 1: port P - 1
    tcp::endpoint from;
    std::optional<envelope::RendezvousEnvelope> request;
  };
  // The reply to one request, or nothing to close the connection unanswered.
  using Script = std::function<std::optional<envelope::RendezvousEnvelope>(const Seen&)>;

  FakeRendezvous(wyt_common::runtime::Runtime& rt, Script script,
                 const std::string& host = "127.0.0.1")
      : state_(std::make_shared<State>(std::move(script))) {
    const auto lo = asio::ip::make_address(host);
    for (int tries = 0; tries < 100 && !state_->acceptors[1]; ++tries) {
      state_->acceptors[0].emplace(rt.context(), tcp::endpoint(lo, 0));
      const uint16_t p = state_->acceptors[0]->local_endpoint().port();
      boost::system::error_code ec;
      tcp::acceptor below(rt.context());
      below.open(lo.is_v6() ? tcp::v6() : tcp::v4(), ec);
      if (!ec && p > 1) below.bind(tcp::endpoint(lo, static_cast<uint16_t>(p - 1)), ec);
      if (!ec && p > 1) below.listen(16, ec);
      if (ec || p <= 1) continue;
      state_->acceptors[1].emplace(std::move(below));
    }
    for (int i = 0; i < 2; ++i) wyt_common::runtime::spawn(rt.executor(), serve(state_, i));
  }
  ~FakeRendezvous() {
    boost::system::error_code ignored;
    for (auto& a : state_->acceptors)
      if (a) a->close(ignored);
  }

  // Connections to port `index` get no reply: they are held open, unanswered,
  // until the client closes them.
  void stay_silent_on(int index) { state_->silent[index] = true; }
  // The server writes each reply and its end of the connection in one step,
  // without giving the runtime back in between, so its FIN is on the way
  // before the client can have read the reply and closed (by default the
  // server waits for the client to close first).
  void close_after_reply() { state_->close_first = true; }
  // Stops listening on port P - 1, so connections there are refused.
  void close_below() {
    boost::system::error_code ignored;
    state_->acceptors[1]->close(ignored);
  }
  bool ok() const { return state_->acceptors[1].has_value(); }
  uint16_t port() const { return state_->acceptors[0]->local_endpoint().port(); }
  // "a.b.c.d:P" or "[v6]:P".
  std::string address() const {
    const auto a = state_->acceptors[0]->local_endpoint().address();
    const std::string host = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
    return host + ":" + std::to_string(port());
  }
  const std::vector<Seen>& seen() const { return state_->seen; }

  static envelope::RendezvousEnvelope nat_response(int32_t port) {
    envelope::RendezvousEnvelope e;
    envelope::NatResponse r;
    r.port = port;
    e.set<envelope::kNatResponseField>(std::move(r));
    return e;
  }

 private:
  struct State {
    explicit State(Script s) : script(std::move(s)) {}
    Script script;
    std::optional<tcp::acceptor> acceptors[2];
    bool silent[2] = {false, false};
    bool close_first = false;
    std::vector<Seen> seen;
  };
  // One frame with the reply, written straight to the socket (a small frame
  // fits its send buffer at once), then both directions shut.
  static void write_and_shut(int fd, const envelope::RendezvousEnvelope& reply) {
    auto payload = envelope::envelope_write_to_bytes(reply);
    if (!payload) return;
    wyt_common::ByteBuffer frame;
    if (!wyt_common::BytesCodec::encode_header(payload->size(), frame)) return;
    std::vector<uint8_t> bytes(frame.data(), frame.data() + frame.size());
    bytes.insert(bytes.end(), payload->begin(), payload->end());
    (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_RDWR);
  }
  static asio::awaitable<void> serve(std::shared_ptr<State> state, int index) {
    if (!state->acceptors[index]) co_return;
    for (;;) {
      tcp::socket s(state->acceptors[index]->get_executor());
      boost::system::error_code ec;
      co_await state->acceptors[index]->async_accept(s,
                                                     asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      Seen seen{index, s.remote_endpoint(ec), std::nullopt};
      const int fd = s.native_handle();
      auto stream = wyt_common::stream::Stream::tcp(std::move(s));
      if (!stream) continue;
      seen.request = co_await wyt_common::stream::stream_next_timeout(*stream, 2000);
      state->seen.push_back(seen);
      if (state->silent[index]) {
        while (co_await wyt_common::stream::stream_next_timeout(*stream, 600000)) {
        }
        continue;
      }
      auto reply = state->script(seen);
      if (!reply) continue;
      if (state->close_first) {
        write_and_shut(fd, *reply);
        continue;
      }
      auto sent = co_await wyt_common::stream::stream_send(*stream, *reply);
      if (!sent) continue;
      // Held open until the client closes it.
      (void)co_await wyt_common::stream::stream_next_timeout(*stream, 2000);
    }
  }
  std::shared_ptr<State> state_;
};

}  // namespace libtessarel::common::testing
