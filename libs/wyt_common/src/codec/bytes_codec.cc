/*
 * Turns payloads into length-prefixed frames and takes frames back out of a stream that arrives in
 * arbitrary pieces. Decoding has two steps: the header is consumed and its length kept in state_,
 * then later calls wait for the payload alone, so a codec must stay with the buffer it began on. A
 * length above the maximum sets refused_, which nothing clears. reserve_read sizes the next read
 * from the same state_.
 */
#include "libs/wyt_common/src/codec/bytes_codec.h"

#include <algorithm>

namespace wyt_common {

size_t BytesCodec::header_of(uint64_t n, uint8_t (&header)[4]) {
  if (n <= 0x3F) {
    header[0] = static_cast<uint8_t>(n << 2);
    return 1;
  }
  if (n <= 0x3FFF) {
    // 300 gives 300 << 2 | 1 = 0x4B1, written low byte first as B1 04.
    const uint32_t h = static_cast<uint32_t>(n << 2) | 1;
    header[0] = static_cast<uint8_t>(h);
    header[1] = static_cast<uint8_t>(h >> 8);
    return 2;
  }
  if (n <= 0x3FFFFF) {
    const uint32_t h = static_cast<uint32_t>(n << 2) | 2;
    header[0] = static_cast<uint8_t>(h);
    header[1] = static_cast<uint8_t>(h >> 8);
    // The same bits as h >> 16, because h is n shifted up by two.
    header[2] = static_cast<uint8_t>(n >> 14);
    return 3;
  }
  if (n <= kMaxPayload) {
    const uint32_t h = static_cast<uint32_t>(n << 2) | 3;
    header[0] = static_cast<uint8_t>(h);
    header[1] = static_cast<uint8_t>(h >> 8);
    header[2] = static_cast<uint8_t>(h >> 16);
    header[3] = static_cast<uint8_t>(h >> 24);
    return 4;
  }
  return 0;
}

Result<void> BytesCodec::encode_header(uint64_t n, ByteBuffer& out) {
  uint8_t header[4];
  const size_t len = header_of(n, header);
  if (len == 0) return Err(ErrorCode::kInvalidArgument, "Overflow");
  out.append({header, len});
  return Ok();
}

Result<void> BytesCodec::encode(ByteView payload, ByteBuffer& out) {
  // Checked before the reservation, so an oversized payload leaves the buffer untouched.
  if (payload.size() > kMaxPayload) return Err(ErrorCode::kInvalidArgument, "Overflow");
  // One reservation for header and payload, so a frame never grows the buffer twice.
  out.reserve_spare(payload.size() + 4);
  auto header = encode_header(payload.size(), out);
  if (!header) return header;
  out.append(payload);
  return Ok();
}

std::optional<ByteView> BytesCodec::decode_view(ByteBuffer& in) {
  if (refused_) return std::nullopt;
  if (state_.kind == DecodeState::Header) {
    if (in.empty()) return std::nullopt;
    const uint8_t* p = in.data();
    const size_t k = (p[0] & 3u) + 1;
    if (in.size() < k) return std::nullopt;
    uint32_t h = 0;
    for (size_t i = 0; i < k; ++i) h |= static_cast<uint32_t>(p[i]) << (8 * i);
    const uint64_t n = h >> 2;
    if (n > max_payload_) {
      // The header is not consumed and state_ stays at Header; the check at the top of the
      // function stops later calls.
      refused_ = n;
      return std::nullopt;
    }
    in.consume(k);
    // Bytes that came along with the header count toward the payload, so only the rest needs room.
    // An announced gigabyte asks for 256 KiB of it at first.
    const uint64_t missing = n > in.size() ? n - in.size() : 0;
    in.reserve_spare(static_cast<size_t>(std::min<uint64_t>(missing, kMaxReadAhead)),
                     static_cast<size_t>(missing));
    state_ = {DecodeState::Payload, n};
  }
  // A payload length of 0 passes at once and yields an empty frame, which is not the same as no
  // frame.
  if (in.size() < state_.payload_len) return std::nullopt;
  const size_t n = static_cast<size_t>(state_.payload_len);
  // The view is taken before consume, which may move the buffer's start past these bytes.
  ByteView frame{in.data(), n};
  in.consume(n);
  state_ = {};
  return frame;
}

void BytesCodec::reserve_read(ByteBuffer& in, size_t base_capacity) const {
  if (state_.kind == DecodeState::Payload && state_.payload_len > in.size()) {
    // An eighth of what is held (at least the read-ahead) keeps the number
    // of resizes logarithmic while the room ahead stays small beside the
    // bytes that came.
    const uint64_t missing = state_.payload_len - in.size();
    // With 8 MiB held the step is 1 MiB; below 2 MiB held it is the 256 KiB read-ahead.
    const uint64_t ahead = std::max<uint64_t>(kMaxReadAhead, in.size() / 8);
    const size_t room = static_cast<size_t>(std::min(missing, ahead));
    in.reserve_spare(1, room);
    return;
  }
  // Between frames only part of a header can be held, so a grown buffer has
  // nothing left to keep.
  if (in.capacity() > base_capacity) in.shrink_to(base_capacity);
  in.reserve_spare(1);
}

std::optional<Bytes> BytesCodec::decode(ByteBuffer& in) {
  auto frame = decode_view(in);
  if (!frame) return std::nullopt;
  return Bytes(frame->begin(), frame->end());
}

}  // namespace wyt_common
