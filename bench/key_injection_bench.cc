// What a character's key code costs once its layout's map is built (beside a
// bare hash-map lookup, its floor, since the platform's source lookup comes on
// top), and what building one layout's map costs.
#include <benchmark/benchmark.h>

#include <unordered_map>

#include "libs/macplat/src/text_input_sources.h"
#include "libs/macplat/testing/input_model.h"
#include "libs/tastvik/src/macos/macos_impl.h"

namespace {

namespace impl = tastvik::macos::macos_impl;
namespace model = macplat::model;

void BM_HashMapLookupPeer(benchmark::State& state) {
  std::unordered_map<char32_t, uint16_t> map;
  for (char32_t c = 0; c < 128; ++c) map[c] = static_cast<uint16_t>(c);
  char32_t c = 'k';
  for (auto _ : state) benchmark::DoNotOptimize(map.find(c));
}
BENCHMARK(BM_HashMapLookupPeer);

void BM_CachedLayoutKeycode(benchmark::State& state) {
  model::use_layout("com.model.bench.US", model::us_layout());
  impl::Tastvik t = impl::Tastvik::create();
  impl::get_layout_keycode(t, U'k');  // builds the map
  for (auto _ : state) benchmark::DoNotOptimize(impl::get_layout_keycode(t, U'k'));
}
BENCHMARK(BM_CachedLayoutKeycode);

void BM_FixedCharacterKeycode(benchmark::State& state) {
  impl::Tastvik t = impl::Tastvik::create();
  for (auto _ : state) benchmark::DoNotOptimize(impl::get_layout_keycode(t, U'5'));
}
BENCHMARK(BM_FixedCharacterKeycode);

void BM_KeyboardMapBuild(benchmark::State& state) {
  model::use_layout("com.model.bench.build", model::us_layout());
  TISInputSourceRef src = TISCopyCurrentKeyboardLayoutInputSource();
  auto data =
      static_cast<CFDataRef>(TISGetInputSourceProperty(src, kTISPropertyUnicodeKeyLayoutData));
  auto layout = reinterpret_cast<const UCKeyboardLayout*>(CFDataGetBytePtr(data));
  for (auto _ : state) benchmark::DoNotOptimize(impl::create_keyboard_map("bench", layout));
  CFRelease(src);
}
BENCHMARK(BM_KeyboardMapBuild);

}  // namespace
