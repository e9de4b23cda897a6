/*
 * Tests the cipher against fixed outputs, against bare libsodium calls and between peers sharing a
 * key. The peer tests pass frames from one cipher to another and watch the counters, since a frame
 * opens only when the receiver has counted as far as the sender. Short, altered, skipped and
 * repeated frames cover the failures, and the last test looks at the wiped memory.
 */
#include "libs/wyt_common/src/net/frame_cipher.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <new>
#include <string>

namespace wyt_common {
namespace {

// Consecutive bytes from `first` on: test_key(7) runs from 7 to 38, so different starts give
// different keys.
std::array<uint8_t, 32> test_key(uint8_t first = 0) {
  std::array<uint8_t, 32> k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(first + i);
  return k;
}

std::string hex(ByteView b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

TEST(FrameCipherTest, NonceIsTheSteppedNumberLittleEndian) {
  auto one = FrameCipher::nonce(1);
  EXPECT_EQ(hex(one), "01" + std::string(46, '0'));
  auto big = FrameCipher::nonce(0x0102030405060708ull);
  EXPECT_EQ(hex(big), "0807060504030201" + std::string(32, '0'));
}

TEST(FrameCipherTest, KnownAnswers) {
  const auto key = test_key();
  FrameCipher sender(key);
  EXPECT_EQ(hex(sender.encrypt(as_bytes("hello"))), "ee08d01f75845eb548d7815d0bd8d08eaa5ee64c9d");
  // Same text, other bytes: the counter went from 1 to 2 and changed the nonce. Each output has 42
  // digits, 32 for the authenticator and 10 for the five letters.
  EXPECT_EQ(hex(sender.encrypt(as_bytes("hello"))), "3732e1f93566696a02ebd07248d07d1f437bae2325");
  EXPECT_EQ(sender.send_seq(), 2u);
  EXPECT_EQ(sender.recv_seq(), 0u);

  FrameCipher fresh(key);
  EXPECT_EQ(hex(fresh.encrypt({})), "15c58daf8a39a27eb97e2b88fc37c3f1");

  // The same as bare secret boxes under the nonces 1 and 2.
  FrameCipher again(key);
  for (uint64_t seq = 1; seq <= 2; ++seq) {
    Bytes expected(5 + 16);
    const auto n = FrameCipher::nonce(seq);
    crypto_secretbox_easy(expected.data(), as_bytes("hello").data(), 5, n.data(), key.data());
    EXPECT_EQ(again.encrypt(as_bytes("hello")), expected);
  }
}

TEST(FrameCipherTest, PeersOpenEachOthersFramesInOrder) {
  const auto key = test_key(7);
  FrameCipher a(key), b(key);
  // The empty text still counts as a frame: sealed it is 16 bytes long, above the length that
  // decrypt passes through.
  for (const std::string text : {"first", "", "third frame, a little longer"}) {
    Bytes sealed = a.encrypt(as_bytes(text));
    EXPECT_EQ(sealed.size(), text.size() + 16);
    ASSERT_TRUE(b.decrypt(sealed).ok());
    EXPECT_EQ(as_text(sealed), text);
  }
  // The directions count apart: b's first sealed frame uses number 1.
  Bytes back = b.encrypt(as_bytes("back"));
  ASSERT_TRUE(a.decrypt(back).ok());
  EXPECT_EQ(as_text(back), "back");
  EXPECT_EQ(a.send_seq(), 3u);
  EXPECT_EQ(a.recv_seq(), 1u);
  EXPECT_EQ(b.send_seq(), 1u);
  EXPECT_EQ(b.recv_seq(), 3u);
}

TEST(FrameCipherTest, ShortFramesPassOrFail) {
  FrameCipher c(test_key());
  for (Bytes frame : {Bytes{}, Bytes{0x42}}) {
    const Bytes before = frame;
    EXPECT_TRUE(c.decrypt(frame).ok());
    EXPECT_EQ(frame, before);
    EXPECT_EQ(c.recv_seq(), 0u);
  }
  uint64_t seq = 0;
  // The two ends of the range that is counted but too short for an authenticator; the counter
  // reaches 1, then 2.
  for (size_t len : {2u, 15u}) {
    Bytes frame(len, 0xAB);
    const Bytes before = frame;
    auto r = c.decrypt(frame);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "decryption error");
    EXPECT_EQ(frame, before);
    EXPECT_EQ(c.recv_seq(), ++seq);
  }
}

TEST(FrameCipherTest, BadFrameKeepsItsBytesAndTheCounterMovesOn) {
  const auto key = test_key();
  FrameCipher sender(key), receiver(key);
  Bytes first = sender.encrypt(as_bytes("one"));
  first.back() ^= 1;  // altered in transit
  const Bytes altered = first;
  auto r = receiver.decrypt(first);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "decryption error");
  EXPECT_EQ(first, altered);
  EXPECT_EQ(receiver.recv_seq(), 1u);

  // Number 1 is spent, so frame 2 opens: the cipher stays usable.
  Bytes second = sender.encrypt(as_bytes("two"));
  ASSERT_TRUE(receiver.decrypt(second).ok());
  EXPECT_EQ(as_text(second), "two");

  // Under another key nothing opens.
  FrameCipher stranger(test_key(1));
  Bytes third = sender.encrypt(as_bytes("three"));
  EXPECT_FALSE(stranger.decrypt(third).ok());
}

TEST(FrameCipherTest, SkippedNumberBreaksThisAndEveryLaterFrame) {
  const auto key = test_key();
  FrameCipher sender(key), receiver(key);
  (void)sender.encrypt(as_bytes("lost"));
  // The receiver stays one number behind: it tries 1, 2 and 3 on frames sealed under 2, 3 and 4.
  for (int i = 0; i < 3; ++i) {
    Bytes frame = sender.encrypt(as_bytes("later"));
    EXPECT_FALSE(receiver.decrypt(frame).ok()) << i;
  }
  // A repeated frame fails too.
  FrameCipher s2(key), r2(key);
  Bytes once = s2.encrypt(as_bytes("x"));
  Bytes copy = once;
  ASSERT_TRUE(r2.decrypt(once).ok());
  // The copy was sealed under 1, but the receiver now tries 2.
  EXPECT_FALSE(r2.decrypt(copy).ok());
}

TEST(FrameCipherTest, KeyIsWipedOnRelease) {
  // Raw storage outlives the cipher placed in it, so its bytes can be looked at after the
  // destructor has run.
  alignas(FrameCipher) unsigned char storage[sizeof(FrameCipher)];
  // Runs from 0x80 to 0x9f, with no zero byte that could pass for a wiped one.
  const auto key = test_key(0x80);
  auto* c = new (storage) FrameCipher(key);
  (void)c->encrypt(as_bytes("x"));
  c->~FrameCipher();
  // The key is the cipher's first member.
  EXPECT_EQ(hex({storage, 32}), std::string(64, '0'));

  FrameCipher from(key);
  // The new cipher takes over the key and a send counter of 0, so its first frame has number 1, as
  // the fresh peer expects.
  FrameCipher to(std::move(from));
  Bytes sealed = to.encrypt(as_bytes("moved"));
  FrameCipher peer(key);
  EXPECT_TRUE(peer.decrypt(sealed).ok());
}

}  // namespace
}  // namespace wyt_common
