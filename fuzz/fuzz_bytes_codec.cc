// Feeds arbitrary bytes, cut into arbitrary chunks, to BytesCodec::decode and
// checks the frames against a plain splitter of the whole stream.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "libs/wyt_common/src/codec/bytes_codec.h"

namespace {

using wyt_common::Bytes;

struct Split {
  std::vector<Bytes> frames;
  bool partial = false;  // the stream ends inside a frame
};

// The frames of `s`, up to the first header that announces more than `max`
// bytes (its length goes to `refused`).
Split reference_split(const Bytes& s, uint64_t max = UINT64_MAX,
                      std::optional<uint64_t>* refused = nullptr) {
  Split out;
  size_t at = 0;
  while (at < s.size()) {
    const size_t k = (s[at] & 3u) + 1;
    if (s.size() - at < k) break;
    uint64_t h = 0;
    for (size_t i = 0; i < k; ++i) h |= static_cast<uint64_t>(s[at + i]) << (8 * i);
    const uint64_t n = h >> 2;
    if (n > max) {
      if (refused != nullptr) *refused = n;
      break;
    }
    if (s.size() - at - k < n) break;
    out.frames.emplace_back(s.begin() + at + k, s.begin() + at + k + n);
    at += k + n;
  }
  out.partial = at < s.size();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  const Bytes stream =
      fdp.ConsumeBytes<uint8_t>(fdp.ConsumeIntegralInRange<size_t>(0, fdp.remaining_bytes()));
  const Split want = reference_split(stream);

  wyt_common::BytesCodec codec;
  wyt_common::ByteBuffer in(fdp.ConsumeIntegralInRange<size_t>(0, 64));
  std::vector<Bytes> got;
  size_t at = 0;
  while (at < stream.size()) {
    size_t chunk =
        fdp.remaining_bytes() ? fdp.ConsumeIntegralInRange<size_t>(1, 512) : stream.size() - at;
    if (chunk > stream.size() - at) chunk = stream.size() - at;
    in.append({stream.data() + at, chunk});
    at += chunk;
    while (auto f = codec.decode(in)) got.push_back(std::move(*f));
    // However large the announcement, room is made only a bounded way ahead.
    if (in.capacity() > 2 * (stream.size() + wyt_common::BytesCodec::kMaxReadAhead) + 64)
      std::abort();
  }
  if (got != want.frames) std::abort();
  const bool partial =
      !in.empty() || codec.state().kind == wyt_common::BytesCodec::DecodeState::Payload;
  if (partial != want.partial) std::abort();

  // The whole stream at once through a codec with a small maximum: the frames
  // before the first longer announcement, which is refused, then nothing.
  constexpr uint64_t kMax = 300;
  std::optional<uint64_t> refused;
  const Split limited_want = reference_split(stream, kMax, &refused);
  wyt_common::BytesCodec limited(kMax);
  wyt_common::ByteBuffer all(stream.size() + 1);
  all.append({stream.data(), stream.size()});
  std::vector<Bytes> limited_got;
  while (auto f = limited.decode(all)) limited_got.push_back(std::move(*f));
  if (limited_got != limited_want.frames || limited.refused_length() != refused) std::abort();
  return 0;
}
