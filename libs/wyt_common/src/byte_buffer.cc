/*
 * Holds bytes in one heap block as a window from head_ to tail_: appending and committing extend
 * the tail, consuming moves the head, and reserve_spare makes room behind the tail. The offsets
 * keep head_ <= tail_ <= capacity_. Code that fills the spare room itself reserves first and
 * commits afterwards.
 */
#include "libs/wyt_common/src/byte_buffer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace wyt_common {

ByteBuffer::ByteBuffer(size_t capacity)
    : storage_(capacity ? std::make_unique_for_overwrite<uint8_t[]>(capacity) : nullptr),
      capacity_(capacity) {}

// The offsets are zeroed along with the pointer, so the source is left as a valid empty buffer
// without storage.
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
  // No byte is moved or cleared, so a view taken just before stays readable until the next write.
  head_ += n;
  // An emptied buffer starts again at the front for free.
  if (head_ == tail_) head_ = tail_ = 0;
}

void ByteBuffer::reserve_spare(size_t n) {
  if (spare_size() >= n) return;
  const size_t held = size();
  // Consumed room at the front counts too. With capacity 100, bytes 60 to 90 held and 50 wanted,
  // 10 are spare but 70 are free in total, so the bytes slide down; the ranges may overlap, hence
  // memmove.
  if (capacity_ - held >= n) {
    std::memmove(storage_.get(), data(), held);
    head_ = 0;
    tail_ = held;
    return;
  }
  const size_t wanted = std::max(held + n, capacity_ * 2);
  auto grown = std::make_unique_for_overwrite<uint8_t[]>(wanted);
  if (held) std::memcpy(grown.get(), data(), held);
  storage_ = std::move(grown);
  capacity_ = wanted;
  head_ = 0;
  tail_ = held;
}

void ByteBuffer::append(ByteView bytes) {
  if (bytes.empty()) return;
  reserve_spare(bytes.size());
  std::memcpy(storage_.get() + tail_, bytes.data(), bytes.size());
  tail_ += bytes.size();
}

}  // namespace wyt_common
