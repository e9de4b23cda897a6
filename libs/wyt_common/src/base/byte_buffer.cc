/*
 * Holds bytes between head_ and tail_ of one malloc block: commit and append move the tail,
 * consume moves the head, and resize_storage changes the block. Callers make room with
 * reserve_spare, fill spare(), then commit what they wrote. Committing or consuming more than
 * there is ends the process.
 */
#include "libs/wyt_common/src/base/byte_buffer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace wyt_common {

void ByteBuffer::Free::operator()(uint8_t* p) const { std::free(p); }

ByteBuffer::ByteBuffer(size_t capacity) { resize_storage(capacity); }

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : storage_(std::move(other.storage_)),
      capacity_(std::exchange(other.capacity_, 0)),
      head_(std::exchange(other.head_, 0)),
      tail_(std::exchange(other.tail_, 0)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this != &other) {
    storage_ = std::move(other.storage_);
    capacity_ = std::exchange(other.capacity_, 0);
    head_ = std::exchange(other.head_, 0);
    tail_ = std::exchange(other.tail_, 0);
  }
  return *this;
}

void ByteBuffer::commit(size_t n) {
  if (n > spare_size()) {
    std::fprintf(stderr, "fatal: ByteBuffer::commit past its capacity\n");
    std::abort();
  }
  tail_ += n;
}

void ByteBuffer::consume(size_t n) {
  if (n > size()) {
    std::fprintf(stderr, "fatal: ByteBuffer::consume past its end\n");
    std::abort();
  }
  head_ += n;
  // An emptied buffer starts again at the front for free.
  if (head_ == tail_) head_ = tail_ = 0;
}

void ByteBuffer::reserve_spare(size_t n, size_t limit) {
  if (spare_size() >= n) return;
  const size_t held = size();
  // Moving is enough when the consumed front makes up the room: with capacity 8, head 5 and tail
  // 7, asking for 4 moves 2 bytes and leaves 6 spare.
  if (capacity_ - held >= n) {
    std::memmove(storage_.get(), data(), held);
    head_ = 0;
    tail_ = held;
    return;
  }
  // Capacity 8 holding 6, asked for 4, grows by 8 to 14; with a limit of 5 it grows to 11.
  const size_t step = std::max(n, std::min(capacity_, limit));
  resize_storage(held + step);
}

void ByteBuffer::shrink_to(size_t capacity) {
  const size_t wanted = std::max(capacity, size());
  if (wanted < capacity_) resize_storage(wanted);
}

void ByteBuffer::resize_storage(size_t capacity) {
  const size_t held = size();
  // Done before realloc, which would cut off the end of the held bytes when shrinking.
  if (held && head_) std::memmove(storage_.get(), data(), held);
  head_ = 0;
  tail_ = held;
  if (capacity == 0) {
    storage_.reset();
    capacity_ = 0;
    return;
  }
  // On failure the old block stays owned and intact; on success it is gone, so storage_ must drop
  // its pointer without freeing it.
  void* grown = std::realloc(storage_.get(), capacity);
  if (!grown) throw std::bad_alloc();
  (void)storage_.release();
  storage_.reset(static_cast<uint8_t*>(grown));
  capacity_ = capacity;
}

void ByteBuffer::append(ByteView bytes) {
  if (bytes.empty()) return;
  reserve_spare(bytes.size());
  std::memcpy(storage_.get() + tail_, bytes.data(), bytes.size());
  tail_ += bytes.size();
}

}  // namespace wyt_common
