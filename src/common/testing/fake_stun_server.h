// A STUN server on a loopback UDP port, run by a thread of its own, for the
// tests of the public-address discovery. It answers binding requests as its
// mode says and counts them; nothing it does leaves this machine.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libs/wyt_common/src/base/bytes.h"
#include "libs/wyt_common/src/net/stun.h"

namespace libtessarel::common::testing {

class FakeStunServer {
 public:
  enum class Mode {
    ReflectSource,  // XOR-MAPPED-ADDRESS = the request's source address
    AnswerIpv4,     // XOR-MAPPED-ADDRESS = 192.0.2.1:32853
    Silent,         // never answers
    ForgedFirst,    // a wrong-ID answer and a garbled one, then the true one
    AnswerGiven,    // XOR-MAPPED-ADDRESS = what answer_with set ([::]:0 unless set)
  };

  // Binds to `address` ("::1" unless given) port 0; check ok() before use.
  explicit FakeStunServer(Mode mode, int answer_from_request = 1, const char* address = "::1")
      : mode_(mode), answer_from_(answer_from_request) {
    fd_ = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    if (fd_ < 0 || ::inet_pton(AF_INET6, address, &a.sin6_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      return;
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin6_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeStunServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }

  // The IPv6 address and port that AnswerGiven reports.
  void answer_with(const char* address, uint16_t port) {
    std::lock_guard lock(mu_);
    ::inet_pton(AF_INET6, address, given_ip_);
    given_port_ = port;
  }

  bool ok() const { return port_ != 0; }
  uint16_t port() const { return port_; }
  std::string server() const { return "[::1]:" + std::to_string(port_); }
  int requests() const { return requests_; }
  std::vector<wyt_common::Bytes> received() const {
    std::lock_guard lock(mu_);
    return received_;
  }

  // True when this machine has an IPv6 loopback address to bind to.
  static bool ipv6_loopback_available() {
    FakeStunServer probe(Mode::Silent);
    return probe.ok();
  }

  // A binding success response to the request `req` whose mapped address is
  // `ip` (16 or 4 bytes) and `port`.
  static wyt_common::Bytes answer(const wyt_common::Bytes& req, const uint8_t* ip, size_t ip_len,
                                  uint16_t port) {
    wyt_common::Bytes m(req.begin(), req.begin() + wyt_common::stun::kHeaderSize);
    m[0] = 0x01;
    m[1] = 0x01;
    const uint16_t vlen = ip_len == 16 ? 20 : 8;
    m.push_back(0x00);
    m.push_back(0x20);
    m.push_back(0);
    m.push_back(static_cast<uint8_t>(vlen));
    m.push_back(0);
    m.push_back(ip_len == 16 ? 2 : 1);
    const uint16_t xport = port ^ 0x2112;
    m.push_back(static_cast<uint8_t>(xport >> 8));
    m.push_back(static_cast<uint8_t>(xport));
    for (size_t i = 0; i < ip_len; ++i) m.push_back(ip[i] ^ req[4 + i]);
    m[2] = 0;
    m[3] = static_cast<uint8_t>(m.size() - wyt_common::stun::kHeaderSize);
    return m;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      uint8_t buf[1500];
      sockaddr_in6 from{};
      socklen_t len = sizeof from;
      const ssize_t n =
          ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < static_cast<ssize_t>(wyt_common::stun::kHeaderSize)) continue;
      wyt_common::Bytes req(buf, buf + n);
      {
        std::lock_guard lock(mu_);
        received_.push_back(req);
      }
      const int count = ++requests_;
      if (mode_ == Mode::Silent || count < answer_from_) continue;
      auto send = [&](const wyt_common::Bytes& m) {
        ::sendto(fd_, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      };
      if (mode_ == Mode::AnswerIpv4) {
        const uint8_t v4[4] = {192, 0, 2, 1};
        send(answer(req, v4, 4, 32853));
        continue;
      }
      if (mode_ == Mode::AnswerGiven) {
        std::lock_guard lock(mu_);
        send(answer(req, given_ip_, 16, given_port_));
        continue;
      }
      if (mode_ == Mode::ForgedFirst) {
        const uint8_t forged[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x66};
        wyt_common::Bytes other = req;
        other[19] ^= 0xff;
        send(answer(other, forged, 16, 1));  // another transaction
        wyt_common::Bytes cut = answer(req, forged, 16, 1);
        cut.resize(cut.size() - 2);  // length no longer matches
        send(cut);
      }
      send(answer(req, from.sin6_addr.s6_addr, 16, ntohs(from.sin6_port)));
    }
  }

  Mode mode_;
  int answer_from_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  mutable std::mutex mu_;
  std::vector<wyt_common::Bytes> received_;
  uint8_t given_ip_[16] = {};  // guarded by mu_
  uint16_t given_port_ = 0;    // guarded by mu_
  std::thread thread_;
};

}  // namespace libtessarel::common::testing
