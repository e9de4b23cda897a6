/*
 * Wraps libsodium's secret box with a key and two frame counters. Sealing and opening each step
 * their own counter before building the nonce from it, so both peers must handle frames in the
 * same order and without gaps. Moving a cipher hands over key and counters and wipes the source's
 * key.
 */
#include "libs/wyt_common/src/net/frame_cipher.h"

#include <sodium.h>

#include <cstring>

#include "libs/wyt_common/src/base/sodium_init.h"

namespace wyt_common {

// Ties the sizes written out in the header to the library's: a difference stops the build.
static_assert(FrameCipher::kKeySize == crypto_secretbox_KEYBYTES);
static_assert(FrameCipher::kNonceSize == crypto_secretbox_NONCEBYTES);
static_assert(FrameCipher::kTagSize == crypto_secretbox_MACBYTES);

FrameCipher::FrameCipher(std::span<const uint8_t, kKeySize> key) {
  ensure_sodium();
  std::memcpy(key_.data(), key.data(), kKeySize);
}

// A plain memset just before the object's life ends may be optimised away; sodium_memzero is not.
FrameCipher::~FrameCipher() { sodium_memzero(key_.data(), key_.size()); }

FrameCipher::FrameCipher(FrameCipher&& other) noexcept
    : key_(other.key_), send_seq_(other.send_seq_), recv_seq_(other.recv_seq_) {
  sodium_memzero(other.key_.data(), other.key_.size());
}

FrameCipher& FrameCipher::operator=(FrameCipher&& other) noexcept {
  if (this != &other) {
    key_ = other.key_;
    send_seq_ = other.send_seq_;
    recv_seq_ = other.recv_seq_;
    sodium_memzero(other.key_.data(), other.key_.size());
  }
  return *this;
}

std::array<uint8_t, FrameCipher::kNonceSize> FrameCipher::nonce(uint64_t seq) {
  std::array<uint8_t, kNonceSize> n{};
  // Lowest byte first: 0x0102 gives n[0] = 2 and n[1] = 1, and the rest stays zero.
  for (size_t i = 0; i < 8; ++i) n[i] = static_cast<uint8_t>(seq >> (8 * i));
  return n;
}

Bytes FrameCipher::encrypt(ByteView plaintext) {
  ++send_seq_;
  const auto n = nonce(send_seq_);
  Bytes sealed(plaintext.size() + kTagSize);
  crypto_secretbox_easy(sealed.data(), plaintext.data(), plaintext.size(), n.data(), key_.data());
  return sealed;
}

Result<void> FrameCipher::decrypt(Bytes& frame) {
  if (frame.size() < 2) return Ok();
  ++recv_seq_;
  // Tested after the step, so a 5-byte frame fails but still uses up its number.
  if (frame.size() < kTagSize) return Err("decryption error");
  const auto n = nonce(recv_seq_);
  // Opening in place is safe: the authenticator is checked before anything is
  // written, so a frame that does not open keeps its bytes.
  if (crypto_secretbox_open_easy(frame.data(), frame.data(), frame.size(), n.data(), key_.data()) !=
      0) {
    return Err("decryption error");
  }
  frame.resize(frame.size() - kTagSize);
  return Ok();
}

}  // namespace wyt_common
