// Feeds arbitrary proxy replies, cut into arbitrary chunks, to the CONNECT
// response reader and the SOCKS5 client, and arbitrary texts to the proxy URL
// splitter and the target parser. None may crash, read past its input or keep
// more than the response limit.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "libs/wyt_common/src/base/runtime.h"
#include "libs/wyt_common/src/net/proxy.h"
#include "libs/wyt_common/src/net/proxy_url.h"

namespace {

using namespace wyt_common;

// Replies from a script of chunks; writes vanish.
class ScriptedStream final : public ByteStream {
 public:
  ScriptedStream(asio::io_context& ctx, std::vector<std::string> chunks)
      : socket_(ctx), chunks_(std::move(chunks)) {}
  asio::awaitable<IoResult> read_some(asio::mutable_buffer buf) override {
    if (next_ >= chunks_.size()) co_return IoResult{{}, 0};
    std::string& c = chunks_[next_];
    const size_t n = std::min(c.size() - offset_, buf.size());
    std::memcpy(buf.data(), c.data() + offset_, n);
    offset_ += n;
    if (offset_ == c.size()) {
      ++next_;
      offset_ = 0;
    }
    co_return IoResult{{}, n};
  }
  asio::awaitable<IoResult> write_some(asio::const_buffer buf) override {
    co_return IoResult{{}, buf.size()};
  }
  asio::ip::tcp::socket& socket() override { return socket_; }

 private:
  asio::ip::tcp::socket socket_;
  std::vector<std::string> chunks_;
  size_t next_ = 0;
  size_t offset_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const int mode = in.ConsumeIntegralInRange<int>(0, 2);
  if (mode == 2) {
    const std::string text = in.ConsumeRemainingBytesAsString();
    (void)proxy::parse_url(text);
    (void)proxy::parse_target(text);
    return 0;
  }
  std::vector<std::string> chunks;
  while (in.remaining_bytes() > 0) {
    // Empty chunks are skipped: a read of 0 bytes means the end of the stream.
    std::string c = in.ConsumeRandomLengthString(600);
    if (!c.empty()) chunks.push_back(std::move(c));
  }
  runtime::Runtime rt;
  ScriptedStream stream(rt.context(), std::move(chunks));
  const proxy::TargetAddr target = proxy::DomainTarget{"relay.test", 21116};
  if (mode == 0) {
    proxy::Proxy p{proxy::HttpProxy{"proxy.test", std::nullopt}, 1000};
    auto rest = rt.block_on(proxy::http_connect_handshake(stream, p, target));
    // What came behind the answer is at most what one read could hold.
    if (rest && rest->size() > 8192) std::abort();
  } else {
    (void)rt.block_on(proxy::socks5_handshake(stream, target, proxy::ProxyAuth{"alice", "secret"}));
  }
  return 0;
}
