// Frames a byte stream: a 1 to 4 byte little-endian header whose low two bits give
// its length minus one and whose other bits give the payload length, then the
// payload. The encoder writes the shortest header; the decoder takes any header
// length the low bits announce. A codec may be given a maximum below the
// header's capacity; a header announcing more is refused before any of its
// payload is taken. One codec per connection; not thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "libs/wyt_common/src/base/byte_buffer.h"
#include "libs/wyt_common/src/base/bytes.h"
#include "libs/wyt_common/src/base/result.h"

namespace wyt_common {

class BytesCodec {
 public:
  // The longest payload a header can announce.
  static constexpr uint64_t kMaxPayload = 0x3FFFFFFF;
  // How far ahead of the bytes that have arrived a decode makes room for an
  // announced payload, so a large announcement does not allocate its whole size.
  static constexpr size_t kMaxReadAhead = 0x40000;

  // Where decoding stands: before the next header, or after a header that
  // announced `payload_len` bytes which have not all arrived yet.
  struct DecodeState {
    enum Kind { Header, Payload };
    Kind kind = Header;
    uint64_t payload_len = 0;
    bool operator==(const DecodeState&) const = default;
  };

  // A decoder for frames of at most `max_payload` bytes (at most kMaxPayload).
  explicit BytesCodec(uint64_t max_payload = kMaxPayload) : max_payload_(max_payload) {}

  // Appends one frame to `out`. Fails with "Overflow", appending nothing, when the
  // payload is longer than kMaxPayload.
  Result<void> encode(ByteView payload, ByteBuffer& out);

  // Appends the shortest header for a payload of `payload_len` bytes to `out`.
  // Fails with "Overflow", appending nothing, above kMaxPayload.
  static Result<void> encode_header(uint64_t payload_len, ByteBuffer& out);
  // The same header written to `header`; its length, or 0 above kMaxPayload.
  static size_t header_of(uint64_t payload_len, uint8_t (&header)[4]);

  // Removes the next complete frame from the front of `in` and returns a view of
  // its payload, which stays valid until bytes are next written into `in`.
  // Returns nothing when `in` holds less than a whole frame; the codec then
  // remembers a header it has already consumed. At most one frame per call.
  std::optional<ByteView> decode_view(ByteBuffer& in);

  // A header that announces more than the maximum is left in `in`, unread,
  // and from then on every decode gives nothing: see refused_length.

  // As decode_view, returning a copy the caller keeps.
  std::optional<Bytes> decode(ByteBuffer& in);

  // Makes room in `in` for the next read from the stream, after a decode that
  // gave no frame. Inside a payload the room grows toward the announced length
  // as bytes arrive, never past it, and at most the larger of kMaxReadAhead
  // and an eighth of the bytes held ahead of them; so the buffer never holds
  // more than the frame's length plus a bounded step. Between frames, storage that an earlier large
  // frame needed is given back down to `base_capacity`.
  void reserve_read(ByteBuffer& in, size_t base_capacity) const;

  const DecodeState& state() const { return state_; }
  uint64_t max_payload() const { return max_payload_; }
  // The length a header announced above the maximum, once one has; the stream
  // cannot be read past it.
  std::optional<uint64_t> refused_length() const { return refused_; }

 private:
  DecodeState state_;
  uint64_t max_payload_;
  std::optional<uint64_t> refused_;
};

}  // namespace wyt_common
