#include "src/ipc/service/service_channel.h"

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

#include "libs/wyt_common/src/base/no_destructor.h"
#include "libs/wyt_common/src/base/rw_locked.h"
#include "libs/wyt_common/src/config/config2.h"
#include "libs/wyt_common/src/config/config_record.h"
#include "libs/wyt_common/src/log/limited.h"
#include "libs/wyt_common/src/log/log.h"
#include "src/ipc/message/json_write.h"
#include "src/ipc/service/options_snapshot.h"
#include "src/ipc/service/request_handler.h"

namespace libtessarel::ipc {
namespace {

constexpr const char* kTarget = "libtessarel::ipc";
constexpr std::string_view kServicePostfix = "_service";

// "Some(501)" or "None": a fixed record format that log lines show as it stands.
std::string uid_text(std::optional<uint32_t> uid) {
  return uid ? fmt::format("Some({})", *uid) : std::string("None");
}

constexpr size_t kSyncConfigIndex = [] {
  for (size_t i = 0; i < kVariantNames<Data>.size(); ++i)
    if (kVariantNames<Data>[i] == data::SyncConfig::kName) return i;
  return kVariantNames<Data>.size();
}();
static_assert(kSyncConfigIndex == 18);

// Every record below is one a peer can repeat at will, once per message or
// connection: each kind goes through its own limiter.

void warn_rejected(const std::string& postfix, size_t kind, IpcConnection& conn) {
  LOG_WARN_LIMITED(kTarget,
                   "Rejected non-sync data on protected _service IPC channel: postfix={}, "
                   "data_kind=Discriminant({}), peer_uid={}",
                   postfix, kind, uid_text(conn.peer_uid()));
}

void log_unavailable(const wyt_common::Error& error, IpcConnection& conn) {
  LOG_WARN_LIMITED(
      kTarget,
      "Ended SyncConfig connection, configuration could not be read: error={}, peer_uid={}",
      error.message, uid_text(conn.peer_uid()));
}

void warn_refused_frame(const std::string& postfix, uint64_t announced,
                        std::optional<uint32_t> uid) {
  LOG_WARN_LIMITED(kTarget,
                   "Ended ipc '{}' connection, frame too large: announced={}, limit={}, "
                   "peer_uid={}",
                   postfix, announced, FrameStream::kMaxFrame, uid_text(uid));
}

void warn_out_of_memory(const std::string& postfix, std::optional<uint32_t> uid) {
  LOG_WARN_LIMITED(kTarget,
                   "Ended ipc '{}' connection, out of memory while reading or handling a "
                   "message: peer_uid={}",
                   postfix, uid_text(uid));
}

// The reply to a fetch, framed, with the stamps of the two records it was
// written from.
struct FetchReply {
  uint64_t config_stamp = 0;
  uint64_t config2_stamp = 0;
  Bytes buf;         // room for the header, then the text
  size_t start = 0;  // where the frame begins in `buf`
  ByteView frame() const { return {buf.data() + start, buf.size() - start}; }
};

// Replies longer than this are written for each fetch rather than kept: the
// service would otherwise hold a large record twice between changes.
constexpr size_t kMaxKeptReply = 256 * 1024;

// The last reply written. While neither record has been written since (their
// stamps are the same), a fetch gets the same bytes, so they go out again as
// they stand.
class LastFetchReply {
 public:
  std::shared_ptr<const FetchReply> get(uint64_t config_stamp, uint64_t config2_stamp) {
    std::lock_guard lock(mu_);
    if (last_ && last_->config_stamp == config_stamp && last_->config2_stamp == config2_stamp)
      return last_;
    return nullptr;
  }
  void keep(std::shared_ptr<const FetchReply> reply) {
    std::lock_guard lock(mu_);
    last_ = std::move(reply);
  }

 private:
  std::mutex mu_;
  std::shared_ptr<const FetchReply> last_;
};

LastFetchReply& last_fetch_reply() {
  static wyt_common::NoDestructor<LastFetchReply> last;
  return *last;
}

// The text of `Data::SyncConfig` carrying both records, written from each
// record under its own read lock, one after the other, with no copy of either.
Result<std::shared_ptr<const FetchReply>> write_fetch_reply(
    const wyt_common::RwLocked<wyt_common::config::Config>& config,
    const wyt_common::RwLocked<wyt_common::config::Config2>& config2) {
  auto reply = std::make_shared<FetchReply>();
  Bytes& b = reply->buf;
  b.resize(FrameStream::kHeaderRoom);
  const auto put = [&b](std::string_view s) { b.insert(b.end(), s.begin(), s.end()); };
  put("{\"t\":\"");
  put(data::SyncConfig::kName);
  put("\",\"c\":[");
  config.read_stamped([&](const wyt_common::config::Config& c, uint64_t stamp) {
    reply->config_stamp = stamp;
    json_append_record(c, b);
  });
  put(",");
  config2.read_stamped([&](const wyt_common::config::Config2& c, uint64_t stamp) {
    reply->config2_stamp = stamp;
    json_append_record(c, b);
  });
  put("]}");
  auto start = FrameStream::seal_frame(b);
  if (!start) return start.error();
  reply->start = *start;
  return std::shared_ptr<const FetchReply>(std::move(reply));
}

// False when the connection is to end with nothing sent: the records could
// not be read (the load already logged why; the next request reads again), or
// a replacement could not be stored.
asio::awaitable<bool> handle_sync_config(data::SyncConfig request, IpcConnection& conn) {
  if (!request.value) {
    auto config = wyt_common::config::try_CONFIG();
    if (!config) {
      log_unavailable(config.error(), conn);
      co_return false;
    }
    // A secret that does not open is never sent as if its sealed text were
    // the secret: the configuration is unavailable until it opens.
    auto config2 = wyt_common::config::try_open_CONFIG2();
    if (!config2) {
      log_unavailable(config2.error(), conn);
      co_return false;
    }
    std::shared_ptr<const FetchReply> reply =
        last_fetch_reply().get((*config)->stamp(), (*config2)->stamp());
    if (!reply) {
      auto written = write_fetch_reply(**config, **config2);
      if (!written) {
        log_unsent(written.error());
        co_return true;
      }
      reply = std::move(*written);
      if (reply->buf.size() <= kMaxKeptReply) last_fetch_reply().keep(reply);
    }
    auto sent = co_await conn.stream().send_frame(reply->frame());
    if (!sent) log_unsent(sent.error());
    co_return true;
  }
  // Both records exist before the snapshot reads options and before either is
  // replaced, so that a replacement is taken whole or not at all.
  if (auto c = wyt_common::config::try_CONFIG(); !c) {
    log_unavailable(c.error(), conn);
    co_return false;
  }
  // A record holding a secret that does not open is not replaced by one built
  // on what the client could not have been served.
  if (auto c = wyt_common::config::try_open_CONFIG2(); !c) {
    log_unavailable(c.error(), conn);
    co_return false;
  }
  // Named members rather than a structured binding, which a lambda below may
  // not capture in every compiler this tree is built with.
  wyt_common::config::Config config = std::move(request.value->first);
  wyt_common::config::Config2 config2 = std::move(request.value->second);
  // Released when this frame ends, on every path (a failed acknowledgement, or
  // the runtime discarding this task mid-send): the reactions then compare the
  // options as they stand after both records were stored.
  OptionsSnapshot snapshot = OptionsSnapshot::capture();
  using wyt_common::config::SetOutcome;
  // The acknowledgement promises that both records survive a restart. A store
  // that failed has been logged and undone in memory; Config2 is left alone
  // when Config could not be stored, and Config is put back when Config2
  // could not be, so nothing half-applied is served.
  const auto store_config2 = [&] {
    return wyt_common::config::set_config2(std::move(config2)) != SetOutcome::kNotStored;
  };
  if (wyt_common::config::set_config_and(std::move(config), store_config2) ==
      SetOutcome::kNotStored) {
    LOG_WARN_LIMITED(kTarget, "SyncConfig replacement not stored; closing the connection");
    co_return false;
  }
  static const wyt_common::NoDestructor<Data> kAck(data::SyncConfig{});
  auto sent = co_await conn.send(*kAck);
  if (!sent) log_unsent(sent.error());
  co_return true;
}

}  // namespace

asio::awaitable<bool> handle_ipc_data(Data data, IpcConnection& conn) {
  if (auto* sync = std::get_if<data::SyncConfig>(&data)) {
    co_return co_await handle_sync_config(std::move(*sync), conn);
  }
  co_await handle_request(std::move(data), conn);
  co_return true;
}

namespace {

// How a connection ended: with whatever was to be said about it said, or out
// of memory, which is reported only once the connection and everything it
// held are gone.
enum class Ending { Reported, OutOfMemory };

// The text every client writes for a fetch: what json_write_data gives for
// `Data::SyncConfig` without payload. Reading it gives that value, always.
constexpr std::string_view kFetchText = "{\"t\":\"SyncConfig\",\"c\":null}";

asio::awaitable<Ending> serve_connection(IpcConnection conn, const std::string& postfix) {
  const bool service = postfix == kServicePostfix;
  for (;;) {
    if (auto held = co_await conn.next_frame(); !held) {
      if (auto announced = conn.refused_length()) {
        warn_refused_frame(postfix, *announced, conn.peer_uid());
      } else {
        LOG_TRACE(kTarget, "ipc '{}' connection closed: {}", postfix, held.error().message);
      }
      co_return Ending::Reported;
    }
    // A fetch in the form every client writes is known without reading it.
    if (service && conn.frame_text() == kFetchText) {
      if (!co_await handle_sync_config(data::SyncConfig{}, conn)) co_return Ending::Reported;
      continue;
    }
    if (service) {
      // Whatever is not SyncConfig is refused by its tag, before anything of
      // its content is built: read in full, some variants hold many times
      // their frame.
      const auto tag = conn.peek_tag();
      if (!tag) co_return Ending::Reported;  // not a valid message: dropped, silently
      if (*tag != kSyncConfigIndex) {
        warn_rejected(postfix, *tag, conn);
        co_return Ending::Reported;
      }
    }
    // A replacement's frame is not kept while it is stored: the record read
    // from it, and the text written from that, are about as large again.
    IpcConnection::Read read = conn.read_frame();
    if (read.out_of_memory) co_return Ending::OutOfMemory;
    std::optional<Data>& message = read.message;
    if (!message) {
      if (service) co_return Ending::Reported;  // not a valid message: dropped, silently
      continue;
    }
    if (!service) {
      if (!co_await handle_ipc_data(std::move(*message), conn)) co_return Ending::Reported;
      continue;
    }
    const auto* sync = std::get_if<data::SyncConfig>(&*message);
    if (!sync) {
      warn_rejected(postfix, message->index(), conn);
      co_return Ending::Reported;
    }
    // A record field that could not be read would be stored as its default,
    // wiping the key pair, password storage or PIN while the peer is told all
    // went well. Such a replacement is refused like an invalid frame.
    if (sync->value && read.stats.defaulted_fields > 0) {
      LOG_WARN_LIMITED(
          kTarget,
          "Rejected SyncConfig with unreadable fields on protected _service IPC channel: "
          "postfix={}, fields={}, peer_uid={}",
          postfix, read.stats.defaulted_fields, uid_text(conn.peer_uid()));
      co_return Ending::Reported;
    }
    if (!co_await handle_ipc_data(std::move(*message), conn)) co_return Ending::Reported;
  }
}

}  // namespace

asio::awaitable<void> ipc_connection_task(IpcConnection conn, std::string postfix) {
  // Read now: the connection is gone by the time an allocation failure is
  // reported, so that what it held is free again first.
  const std::optional<uint32_t> uid = conn.peer_uid();
  Ending ending = Ending::Reported;
  // One message that cannot be held (a large replacement read, copied and
  // stored costs many times its frame) ends its own connection, never the
  // process. Every record is left as it was: the setters put back what they
  // replaced before the failure passes on.
  try {
    ending = co_await serve_connection(std::move(conn), postfix);
  } catch (const std::bad_alloc&) {
    ending = Ending::OutOfMemory;
  }
  if (ending == Ending::OutOfMemory) warn_out_of_memory(postfix, uid);
}

}  // namespace libtessarel::ipc
