/*
 * Pins the wire format byte by byte and checks that decoding survives arbitrary cuts, long header
 * forms, refusals and large announcements. Most tests build a stream in a ByteBuffer, by hand or
 * with the encoder, then compare the frames, the decode state and the bytes left over. Buffer
 * sizes are chosen on purpose, since some tests need growth and others need its absence.
 */
#include "libs/wyt_common/src/codec/bytes_codec.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <string>
#include <vector>

namespace wyt_common {
namespace {

Bytes held(const ByteBuffer& b) { return Bytes(b.data(), b.data() + b.size()); }

// Steps of 7 run through all 256 byte values before repeating, so a shifted, lost or swapped
// stretch shows up in a comparison; the seed tells payloads of equal length apart.
Bytes filled(size_t n, uint8_t seed = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

TEST(BytesCodecTest, HeaderIsTheShortestForEveryLength) {
  const struct {
    uint64_t len;
    // The lengths sit on both sides of each limit: 63 and 64, 16383 and 16384, 4194303 and
    // 4194304, then the largest of all.
    Bytes header;
  } cases[] = {
      {0, {0x00}},
      {1, {0x04}},
      {63, {0xFC}},
      {64, {0x01, 0x01}},
      {300, {0xB1, 0x04}},
      {16383, {0xFD, 0xFF}},
      {16384, {0x02, 0x00, 0x01}},
      {4194303, {0xFE, 0xFF, 0xFF}},
      {4194304, {0x03, 0x00, 0x00, 0x01}},
      {1073741823, {0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    ByteBuffer out(8);
    ASSERT_TRUE(BytesCodec::encode_header(c.len, out).ok()) << c.len;
    EXPECT_EQ(held(out), c.header) << c.len;
    // Every header reads back as the length it was written for.
    BytesCodec codec;
    // Only length 0 completes here, as an empty frame that resets the state to length 0. For the
    // other lengths no payload follows, so the announced length stays in the state and can be
    // compared.
    EXPECT_FALSE(codec.decode_view(out).has_value() && c.len > 0);
    EXPECT_EQ(codec.state().payload_len, c.len);
  }
}

TEST(BytesCodecTest, EncodeWritesHeaderThenPayload) {
  for (size_t len : {0u, 1u, 63u, 64u, 300u, 16384u, 70000u}) {
    BytesCodec codec;
    // 70000 bytes do not fit in 8192, so the last length also shows that growth keeps the bytes
    // already there.
    ByteBuffer out(8192);
    out.append(as_bytes("before"));
    const Bytes payload = filled(len);
    ASSERT_TRUE(codec.encode(payload, out).ok());
    ByteBuffer header(4);
    ASSERT_TRUE(BytesCodec::encode_header(len, header).ok());
    Bytes expected = to_bytes("before");
    expected.insert(expected.end(), header.data(), header.data() + header.size());
    expected.insert(expected.end(), payload.begin(), payload.end());
    EXPECT_EQ(held(out), expected) << len;
  }
}

TEST(BytesCodecTest, OverflowAppendsNothingAndLeavesTheBufferUsable) {
  ByteBuffer out(16);
  out.append(as_bytes("ab"));
  // One more than the largest length that fits in the header's 30 bits.
  auto header = BytesCodec::encode_header(1073741824, out);
  ASSERT_FALSE(header.ok());
  EXPECT_EQ(header.error().message, "Overflow");
  EXPECT_EQ(header.error().code, ErrorCode::kInvalidArgument);
  EXPECT_EQ(held(out), to_bytes("ab"));

  // A real payload one byte over the limit, backed by untouched zero pages, so
  // nothing of its gigabyte is ever committed to memory.
  const size_t big = BytesCodec::kMaxPayload + 1;
  void* mem = mmap(nullptr, big, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  BytesCodec codec;
  auto r = codec.encode({static_cast<const uint8_t*>(mem), big}, out);
  // Unmapped before the assertions, because a failed ASSERT returns from the test at once.
  munmap(mem, big);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Overflow");
  EXPECT_EQ(r.error().code, ErrorCode::kInvalidArgument);
  EXPECT_EQ(held(out), to_bytes("ab"));

  // The same codec and buffer are used again after the failures; 0x04 is 1 << 2, the header of a
  // one-byte payload.
  ASSERT_TRUE(codec.encode(as_bytes("c"), out).ok());
  EXPECT_EQ(held(out), (Bytes{'a', 'b', 0x04, 'c'}));
}

TEST(BytesCodecTest, PartialHeaderIsKeptUntilItCompletes) {
  BytesCodec codec;
  ByteBuffer in(8192);
  // Low bits 01 announce a two-byte header, so this byte cannot be interpreted yet and must stay
  // in the buffer.
  in.append(Bytes{0x01});
  EXPECT_FALSE(codec.decode_view(in).has_value());
  EXPECT_EQ(held(in), Bytes{0x01});
  EXPECT_EQ(codec.state().kind, BytesCodec::DecodeState::Header);

  // The two bytes now read 0x0101, and 0x0101 >> 2 is 64.
  in.append(Bytes{0x01});
  EXPECT_FALSE(codec.decode_view(in).has_value());
  EXPECT_EQ(codec.state(), (BytesCodec::DecodeState{BytesCodec::DecodeState::Payload, 64}));
  const Bytes payload = filled(64);
  // One byte short of the frame, to show that nothing is handed out early.
  in.append({payload.data(), 63});
  EXPECT_FALSE(codec.decode_view(in).has_value());
  in.append({payload.data() + 63, 1});
  auto frame = codec.decode(in);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(*frame, payload);
  EXPECT_TRUE(in.empty());
  EXPECT_EQ(codec.state().kind, BytesCodec::DecodeState::Header);
}

TEST(BytesCodecTest, DecodesFramesOneAtATime) {
  BytesCodec codec;
  ByteBuffer in(8192);
  ASSERT_TRUE(codec.encode(as_bytes("first"), in).ok());
  ASSERT_TRUE(codec.encode(as_bytes(""), in).ok());
  ASSERT_TRUE(codec.encode(as_bytes("second"), in).ok());
  EXPECT_EQ(codec.decode(in), to_bytes("first"));
  // An empty frame is a value without bytes, unlike the nullopt that reports an exhausted stream
  // below.
  EXPECT_EQ(codec.decode(in), Bytes{});
  EXPECT_EQ(codec.decode(in), to_bytes("second"));
  EXPECT_EQ(codec.decode(in), std::nullopt);
  EXPECT_TRUE(in.empty());
}

TEST(BytesCodecTest, AcceptsHeadersLongerThanNeeded) {
  const struct {
    Bytes wire;
    Bytes frame;
  } cases[] = {
      {{0x00}, {}},
      {{0x05, 0x00, 'A'}, {'A'}},
      {{0x06, 0x00, 0x00, 'A'}, {'A'}},
      {{0x07, 0x00, 0x00, 0x00, 'A', 'B'}, {'A'}},
      {{0x0B, 0x00, 0x00, 0x00, 'A', 'B'}, {'A', 'B'}},
  };
  for (const auto& c : cases) {
    BytesCodec codec;
    ByteBuffer in(16);
    in.append(c.wire);
    EXPECT_EQ(codec.decode(in), c.frame);
  }
}

TEST(BytesCodecTest, HeaderIsNotReadAgainWhilePayloadIsAwaited) {
  BytesCodec codec;
  ByteBuffer in(8192);
  ASSERT_TRUE(BytesCodec::encode_header(1000, in).ok());
  // Seed 3 makes the payload begin with 03, which would pass for a four-byte header. Reading a
  // header again would consume four bytes, leaving 6 of the 10 and a different length in the
  // state.
  const Bytes payload = filled(1000, 3);
  in.append({payload.data(), 10});
  EXPECT_FALSE(codec.decode_view(in).has_value());
  const BytesCodec::DecodeState awaiting{BytesCodec::DecodeState::Payload, 1000};
  EXPECT_EQ(codec.state(), awaiting);
  EXPECT_EQ(in.size(), 10u);  // the header is gone from the buffer
  EXPECT_FALSE(codec.decode_view(in).has_value());
  EXPECT_EQ(codec.state(), awaiting);
  EXPECT_EQ(in.size(), 10u);
  in.append({payload.data() + 10, 990});
  EXPECT_EQ(codec.decode(in), payload);
}

TEST(BytesCodecTest, LargeAnnouncementReservesOnlyTheReadAhead) {
  BytesCodec codec;
  ByteBuffer in(8192);
  // All bits set: a four-byte header for the largest payload, with none of it following.
  in.append(Bytes{0xFF, 0xFF, 0xFF, 0xFF});
  EXPECT_FALSE(codec.decode_view(in).has_value());
  EXPECT_EQ(codec.state().payload_len, BytesCodec::kMaxPayload);
  // The lower bound shows that the read-ahead was reserved, the upper one that the announced
  // gigabyte was not.
  EXPECT_GE(in.spare_size(), BytesCodec::kMaxReadAhead);
  EXPECT_LE(in.capacity(), BytesCodec::kMaxReadAhead + 8192);

  // Room already there is not enlarged.
  BytesCodec small;
  ByteBuffer room(8192);
  // 100 bytes fit in the spare room, so the decode has no reason to reallocate.
  ASSERT_TRUE(BytesCodec::encode_header(100, room).ok());
  const size_t before = room.capacity();
  EXPECT_FALSE(small.decode_view(room).has_value());
  EXPECT_EQ(room.capacity(), before);
}

// A codec with a maximum takes a frame of exactly that length, and refuses a
// longer announcement from its header alone, in whatever header form: nothing
// of it is consumed or reserved, and nothing after it is ever decoded.
TEST(BytesCodecTest, AMaximumRefusesLongerFramesFromTheirHeader) {
  constexpr uint64_t kMax = 100000;
  {
    BytesCodec codec(kMax);
    ByteBuffer in(64);
    const Bytes payload = filled(kMax, 9);
    // Any codec can write this frame, since encode checks against kMaxPayload and not against the
    // codec's own maximum.
    ASSERT_TRUE(BytesCodec().encode(payload, in).ok());
    EXPECT_EQ(codec.decode(in), payload);
    EXPECT_EQ(codec.refused_length(), std::nullopt);
  }
  struct Case {
    const char* what;
    Bytes header;
    uint64_t announced;
  };
  const Case cases[] = {
      {"one more", {0x86, 0x1A, 0x06}, kMax + 1},  // 100001 << 2 | 2, three bytes
      {"four-byte form of one more", {0x87, 0x1A, 0x06, 0x00}, kMax + 1},
      {"the largest", {0xFF, 0xFF, 0xFF, 0xFF}, BytesCodec::kMaxPayload},
  };
  for (const Case& c : cases) {
    BytesCodec codec(kMax);
    ByteBuffer in(64);
    in.append(c.header);
    // Taken after the append, so that a later change could come only from the decode.
    const size_t capacity = in.capacity();
    EXPECT_FALSE(codec.decode_view(in).has_value()) << c.what;
    EXPECT_EQ(codec.refused_length(), c.announced) << c.what;
    EXPECT_EQ(held(in), c.header) << c.what;
    EXPECT_EQ(in.capacity(), capacity) << c.what;
    // The refused length is reported by refused_length alone; the state still stands before a
    // header.
    EXPECT_EQ(codec.state(), BytesCodec::DecodeState{}) << c.what;
    // A whole frame that follows is not reached.
    ASSERT_TRUE(BytesCodec().encode(filled(3), in).ok());
    EXPECT_FALSE(codec.decode_view(in).has_value()) << c.what;
    EXPECT_EQ(codec.refused_length(), c.announced) << c.what;
  }
}

TEST(BytesCodecTest, FramesSurviveAnyCutOfTheStream) {
  // The stream cut into chunks of every size from 1 to 9 gives the same frames.
  BytesCodec writer;
  ByteBuffer wire(64);
  std::vector<Bytes> sent;
  // These lengths need headers of one, two and three bytes, and the empty frames check that a
  // frame without payload is neither dropped nor merged with its neighbour.
  for (size_t len : {0u, 5u, 63u, 64u, 200u, 0u, 16384u, 1u}) {
    sent.push_back(filled(len, static_cast<uint8_t>(len)));
    ASSERT_TRUE(writer.encode(sent.back(), wire).ok());
  }
  const Bytes all = held(wire);
  // A chunk of 1 cuts inside every longer header and payload, while larger chunks let the end of
  // one frame share a chunk with the start of the next.
  for (size_t chunk = 1; chunk <= 9; ++chunk) {
    BytesCodec codec;
    // Starts far smaller than the largest frame, so the buffer has to grow and move its bytes
    // while a frame is incomplete.
    ByteBuffer in(8);
    std::vector<Bytes> got;
    for (size_t off = 0; off < all.size(); off += chunk) {
      in.append({all.data() + off, std::min(chunk, all.size() - off)});
      while (auto f = codec.decode(in)) got.push_back(*f);
    }
    // Comparing the whole list also catches extra, missing and reordered frames.
    EXPECT_EQ(got, sent) << "chunk " << chunk;
    EXPECT_TRUE(in.empty());
  }
}

}  // namespace
}  // namespace wyt_common
