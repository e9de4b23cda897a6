/*
 * Records the outcome of a connection's reads and writes, wakes the task waiting on them, and
 * holds the coroutine bodies that carry a stream's operations. Each body holds the stream by
 * shared_ptr, so the stream stays alive while its operation is suspended.
 */
#include "libs/wyt_common/src/net/outliving_io.h"

namespace wyt_common {

void PendingIo::complete(PendingOp& op, const boost::system::error_code& ec, size_t n) {
  op.done = true;
  op.ec = ec;
  op.bytes = n;
  boost::system::error_code ignored;
  wake_.cancel(ignored);
}

asio::awaitable<bool> PendingIo::wait_for(PendingOp& op, runtime::Deadline deadline) {
  // The timer is shared by the read and the write, so a wake-up may belong to the other one;
  // `done` is checked again each time, ahead of the deadline.
  while (!op.done) {
    if (deadline.passed()) co_return false;
    wake_.expires_at(deadline.is_never() ? runtime::Clock::time_point::max() : deadline.when());
    boost::system::error_code ec;
    co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return true;
}

void SharedByteStream::close() {
  // Null once this owner has been moved from.
  if (!stream_) return;
  boost::system::error_code ignored;
  stream_->socket().close(ignored);
}

asio::awaitable<ByteStream::IoResult> SharedByteStream::read_task(
    std::shared_ptr<ByteStream> stream, asio::mutable_buffer buffer) {
  IoResult r = co_await stream->read_some(buffer);
  if (!r.first && r.second == 0) r.first = asio::error::eof;
  co_return r;
}

asio::awaitable<ByteStream::IoResult> SharedByteStream::write_task(
    std::shared_ptr<ByteStream> stream, asio::const_buffer buffer,
    std::shared_ptr<const void> keep) {
  IoResult r = co_await stream->write_some(buffer);
  keep.reset();
  co_return r;
}

asio::awaitable<ByteStream::IoResult> SharedByteStream::flush_task(
    std::shared_ptr<ByteStream> stream) {
  co_return co_await stream->flush();
}

}  // namespace wyt_common
