// A stand-in for the user's main IPC channel: a Unix-domain socket in a test
// directory whose connections are served by a scripted coroutine on a given
// runtime. Tests of the proxy query and of the NAT-type test use it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "libs/wyt_common/src/base/asio.h"
#include "libs/wyt_common/src/base/runtime.h"
#include "src/ipc/channel/connection.h"

namespace libtessarel::ipc::testing {

class FakeMainChannel {
 public:
  using Script = std::function<asio::awaitable<void>(IpcConnection&)>;

  FakeMainChannel(wyt_common::runtime::Runtime& rt, std::string path, Script script)
      : state_(std::make_shared<State>(rt.context(), path)), path_(std::move(path)) {
    wyt_common::runtime::spawn(rt.executor(), serve(state_, std::move(script)));
  }
  ~FakeMainChannel() {
    boost::system::error_code ignored;
    state_->acceptor.close(ignored);
  }
  const std::string& path() const { return path_; }
  int connections() const { return state_->connections; }

  // Answers the first message with `reply`.
  static Script answer(Data reply) {
    return [reply](IpcConnection& c) -> asio::awaitable<void> {
      auto got = co_await c.next();
      if (!got) co_return;
      auto sent = co_await c.send(reply);
      (void)sent;
    };
  }
  // Answers the first message with the raw frame text `text`.
  static Script answer_text(std::string text) {
    return [text](IpcConnection& c) -> asio::awaitable<void> {
      auto got = co_await c.next();
      if (!got) co_return;
      auto sent = co_await c.stream().send(wyt_common::as_bytes(text));
      (void)sent;
    };
  }

 private:
  struct State {
    State(asio::io_context& ctx, const std::string& path)
        : acceptor(ctx, asio::local::stream_protocol::endpoint(path)) {}
    asio::local::stream_protocol::acceptor acceptor;
    int connections = 0;
  };
  static asio::awaitable<void> serve(std::shared_ptr<State> state, Script script) {
    for (;;) {
      UnixSocket s(state->acceptor.get_executor());
      boost::system::error_code ec;
      co_await state->acceptor.async_accept(s, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      ++state->connections;
      IpcConnection conn(std::move(s));
      co_await script(conn);
      // Held open until the client lets go.
      for (;;) {
        auto more = co_await conn.next();
        if (!more) break;
      }
    }
  }
  std::shared_ptr<State> state_;
  std::string path_;
};

}  // namespace libtessarel::ipc::testing
