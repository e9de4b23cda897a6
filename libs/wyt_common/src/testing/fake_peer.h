// A loopback server for network tests: accepts one connection on 127.0.0.1 and
// hands it to a scripted coroutine on the same runtime.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "libs/wyt_common/src/base/asio.h"
#include "libs/wyt_common/src/base/runtime.h"

namespace wyt_common::testing {

using asio::ip::tcp;
using PeerScript = std::function<asio::awaitable<void>(tcp::socket&)>;

class FakePeer {
 public:
  FakePeer(runtime::Runtime& rt, PeerScript script)
      : state_(std::make_shared<State>(
            tcp::acceptor(rt.context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)))) {
    runtime::spawn(rt.executor(), serve(state_, std::move(script)));
  }
  // Stops accepting; a connection being served goes on until its client ends it.
  ~FakePeer() {
    boost::system::error_code ignored;
    state_->acceptor.close(ignored);
  }
  uint16_t port() const { return state_->acceptor.local_endpoint().port(); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port()); }
  int connections() const { return state_->connections; }

 private:
  struct State {
    explicit State(tcp::acceptor a) : acceptor(std::move(a)) {}
    tcp::acceptor acceptor;
    int connections = 0;
  };
  static asio::awaitable<void> serve(std::shared_ptr<State> state, PeerScript script) {
    for (;;) {
      tcp::socket s(state->acceptor.get_executor());
      boost::system::error_code ec;
      co_await state->acceptor.async_accept(s, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      ++state->connections;
      co_await script(s);
      // The client decides when the connection ends.
      char b[256];
      while (!ec && s.is_open())
        co_await s.async_read_some(asio::buffer(b), asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  std::shared_ptr<State> state_;
};

// Reads until the text ends with "\r\n\r\n" or the peer stops sending.
inline asio::awaitable<std::string> read_head(tcp::socket& s) {
  std::string got;
  char c;
  boost::system::error_code ec;
  while (!got.ends_with("\r\n\r\n")) {
    const size_t n = co_await s.async_read_some(asio::buffer(&c, 1),
                                                asio::redirect_error(asio::use_awaitable, ec));
    if (ec || n == 0) break;
    got += c;
  }
  co_return got;
}

inline asio::awaitable<std::string> read_n(tcp::socket& s, size_t n) {
  std::string got(n, '\0');
  boost::system::error_code ec;
  const size_t r = co_await asio::async_read(s, asio::buffer(got),
                                             asio::redirect_error(asio::use_awaitable, ec));
  got.resize(r);
  co_return got;
}

inline asio::awaitable<void> write_text(tcp::socket& s, std::string text) {
  boost::system::error_code ec;
  co_await asio::async_write(s, asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
}

// Echoes everything until the client closes.
inline asio::awaitable<void> echo(tcp::socket& s) {
  char b[1024];
  boost::system::error_code ec;
  for (;;) {
    const size_t n =
        co_await s.async_read_some(asio::buffer(b), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || n == 0) co_return;
    co_await asio::async_write(s, asio::buffer(b, n),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

}  // namespace wyt_common::testing
