// Blocking socket helpers of the round-trip benchmarks: the raw peers they are
// measured against move bytes with nothing but these.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "libs/wyt_common/src/base/byte_buffer.h"
#include "libs/wyt_common/src/base/bytes.h"
#include "libs/wyt_common/src/codec/bytes_codec.h"

namespace bench_io {

inline bool read_full(int fd, uint8_t* p, size_t n) {
  while (n) {
    const ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

inline bool write_full(int fd, const uint8_t* p, size_t n) {
  while (n) {
    const ssize_t r = ::write(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// `payload` with its frame header in front.
inline wyt_common::Bytes framed(const wyt_common::Bytes& payload) {
  wyt_common::ByteBuffer out(16);
  wyt_common::BytesCodec codec;
  (void)codec.encode(payload, out);
  return wyt_common::Bytes(out.data(), out.data() + out.size());
}

}  // namespace bench_io
