// A growable byte buffer that is filled at its end and consumed from its front,
// as a connection's read and write buffers are. Consuming bytes only moves the
// front; the remaining bytes are moved only when the buffer has to make room.
// Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "libs/wyt_common/src/base/bytes.h"

namespace wyt_common {

class ByteBuffer {
 public:
  explicit ByteBuffer(size_t capacity = 0);
  ByteBuffer(ByteBuffer&& other) noexcept;
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  // The bytes held, front first.
  const uint8_t* data() const { return storage_.get() + head_; }
  size_t size() const { return tail_ - head_; }
  bool empty() const { return head_ == tail_; }
  ByteView view() const { return {data(), size()}; }

  // Bytes that can be appended without growing: the free room after the end
  // plus the consumed room at the front.
  size_t capacity() const { return capacity_; }
  // The free room after the end, to be filled and then committed.
  std::span<uint8_t> spare() { return {storage_.get() + tail_, capacity_ - tail_}; }
  size_t spare_size() const { return capacity_ - tail_; }

  // Takes the first `n` bytes of spare() as held bytes.
  void commit(size_t n);
  // Drops the first `n` held bytes. Views of the dropped bytes stay readable
  // until bytes are next written into spare() or the buffer makes room.
  void consume(size_t n);
  // Makes spare() at least `n` bytes long, first by moving the held bytes to
  // the front, else by growing (at least doubling, so filling a buffer in
  // small steps stays linear, but to no more than `limit` bytes of spare room,
  // `limit` being at least `n`). Nothing changes when there is room already.
  void reserve_spare(size_t n, size_t limit = SIZE_MAX);
  // Gives back storage beyond max(`capacity`, size()), moving the held bytes
  // to the front.
  void shrink_to(size_t capacity);
  void append(ByteView bytes);
  void clear() { head_ = tail_ = 0; }

 private:
  struct Free {
    void operator()(uint8_t* p) const;
  };
  // Resize the block to exactly `capacity` bytes, held bytes first.
  void resize_storage(size_t capacity);

  std::unique_ptr<uint8_t, Free> storage_;
  size_t capacity_ = 0;
  size_t head_ = 0;
  size_t tail_ = 0;
};

}  // namespace wyt_common
