// Feeds arbitrary bytes, cut into arbitrary chunks, to BytesCodec::decode and
// checks the frames against a plain splitter of the whole stream.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "libs/wyt_common/src/codec/bytes_codec.h"

namespace {

using wyt_common::Bytes;

struct Split {
  std::vector<Bytes> frames;
  bool partial = false;  // the stream ends inside a frame
};

Split reference_split(const Bytes& s) {
  Split out;
  size_t at = 0;
  while (at < s.size()) {
    const size_t k = (s[at] & 3u) + 1;
    if (s.size() - at < k) break;
    uint64_t h = 0;
    for (size_t i = 0; i < k; ++i) h |= static_cast<uint64_t>(s[at + i]) << (8 * i);
    const uint64_t n = h >> 2;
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
  return 0;
}
