// A byte stream of an outbound connection: a plain TCP connection or a tunnel
// over one (HTTP CONNECT, SOCKS5, TLS to an HTTPS proxy, TLS to a WebSocket
// server). Whoever frames messages on it owns it; dropping it closes the
// connection. At most one read and one write are outstanding at a time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "libs/wyt_common/src/base/asio.h"

namespace wyt_common {

class ByteStream {
 public:
  using IoResult = std::pair<boost::system::error_code, size_t>;
  virtual ~ByteStream() = default;
  // At least one byte, or 0 bytes with no error at the end of the stream.
  virtual asio::awaitable<IoResult> read_some(asio::mutable_buffer buf) = 0;
  virtual asio::awaitable<IoResult> write_some(asio::const_buffer buf) = 0;
  // Pushes out whatever the stream itself holds back. Plain sockets and the
  // TLS streams hold nothing, so by default this completes at once.
  virtual asio::awaitable<IoResult> flush() { co_return IoResult{}; }
  // The TCP connection underneath: its addresses, and closing it ends every
  // pending operation of the stream (how a deadline stops a layered stream).
  virtual asio::ip::tcp::socket& socket() = 0;
};

// A plain TCP connection as a ByteStream.
class TcpByteStream final : public ByteStream {
 public:
  explicit TcpByteStream(asio::ip::tcp::socket s) : socket_(std::move(s)) {}
  asio::awaitable<IoResult> read_some(asio::mutable_buffer buf) override {
    IoResult r;
    r.second =
        co_await socket_.async_read_some(buf, asio::redirect_error(asio::use_awaitable, r.first));
    if (r.first == asio::error::eof) r.first = {};
    co_return r;
  }
  asio::awaitable<IoResult> write_some(asio::const_buffer buf) override {
    IoResult r;
    r.second =
        co_await socket_.async_write_some(buf, asio::redirect_error(asio::use_awaitable, r.first));
    co_return r;
  }
  asio::ip::tcp::socket& socket() override { return socket_; }

 private:
  asio::ip::tcp::socket socket_;
};

// A stream whose first bytes were already read from `inner` by whoever set the
// connection up (what a proxy sent right behind its answer): reads hand them
// out first, then go on reading `inner`. Everything else is `inner`'s.
class PrefixedByteStream final : public ByteStream {
 public:
  PrefixedByteStream(std::unique_ptr<ByteStream> inner, std::string prefix)
      : inner_(std::move(inner)), prefix_(std::move(prefix)) {}
  asio::awaitable<IoResult> read_some(asio::mutable_buffer buf) override {
    if (offset_ == prefix_.size() || buf.size() == 0) co_return co_await inner_->read_some(buf);
    const size_t n = std::min(buf.size(), prefix_.size() - offset_);
    std::memcpy(buf.data(), prefix_.data() + offset_, n);
    offset_ += n;
    if (offset_ == prefix_.size()) {
      std::string().swap(prefix_);
      offset_ = 0;
    }
    co_return IoResult{{}, n};
  }
  asio::awaitable<IoResult> write_some(asio::const_buffer buf) override {
    co_return co_await inner_->write_some(buf);
  }
  asio::awaitable<IoResult> flush() override { co_return co_await inner_->flush(); }
  asio::ip::tcp::socket& socket() override { return inner_->socket(); }

 private:
  std::unique_ptr<ByteStream> inner_;
  std::string prefix_;
  size_t offset_ = 0;
};

// `stream`, with `prefix` handed out ahead of its own bytes when there is any.
inline std::unique_ptr<ByteStream> with_prefix(std::unique_ptr<ByteStream> stream,
                                               std::string prefix) {
  if (prefix.empty()) return stream;
  return std::make_unique<PrefixedByteStream>(std::move(stream), std::move(prefix));
}

}  // namespace wyt_common
