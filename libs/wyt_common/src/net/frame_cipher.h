// Seals and opens the frames of one connection with the XSalsa20-Poly1305
// secret box, one box per frame. The nonce of a frame is its direction's frame
// number (the first frame is 1), little-endian in bytes 0 to 7, bytes 8 to 23
// zero; sending and receiving count apart, so a number is never used twice in
// one direction. A sealed frame is the 16-byte authenticator followed by the
// ciphertext. The key is wiped when the cipher is released.
//
// Sealing belongs to a connection's sending side and opening to its receiving
// side; each touches only its own counter.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "libs/wyt_common/src/base/bytes.h"
#include "libs/wyt_common/src/base/result.h"

namespace wyt_common {

class FrameCipher {
 public:
  static constexpr size_t kKeySize = 32;
  static constexpr size_t kNonceSize = 24;
  static constexpr size_t kTagSize = 16;

  explicit FrameCipher(std::span<const uint8_t, kKeySize> key);
  ~FrameCipher();
  // Not copyable: two copies would seal different frames under one nonce.
  FrameCipher(const FrameCipher&) = delete;
  FrameCipher& operator=(const FrameCipher&) = delete;
  // A moved-from cipher holds a wiped key and must not be used again.
  FrameCipher(FrameCipher&& other) noexcept;
  FrameCipher& operator=(FrameCipher&& other) noexcept;

  // Steps the send counter and returns `plaintext` sealed under it
  // (plaintext length + 16 bytes). Cannot fail.
  Bytes encrypt(ByteView plaintext);

  // Replaces a received frame by its plaintext. A frame of 0 or 1 bytes is left
  // as it is and not counted. Otherwise the receive counter is stepped, and
  // stays stepped when the frame does not open: then "decryption error" is
  // returned and `frame` keeps the received bytes.
  Result<void> decrypt(Bytes& frame);

  uint64_t send_seq() const { return send_seq_; }
  uint64_t recv_seq() const { return recv_seq_; }

  // The nonce of frame number `seq`.
  static std::array<uint8_t, kNonceSize> nonce(uint64_t seq);

 private:
  std::array<uint8_t, kKeySize> key_;
  uint64_t send_seq_ = 0;
  uint64_t recv_seq_ = 0;
};

}  // namespace wyt_common
