// Reads arbitrary bytes as each of the three configuration files. Whatever
// reads must write back to a text that reads as the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "libs/wyt_common/src/config/config_file.h"
#include "libs/wyt_common/src/config/config_toml.h"

namespace {

using namespace wyt_common::config;

template <class T>
void check(std::string_view bytes, RecordReader<T> reader, RecordWriter<T> writer) {
  auto record = read_config_text<T>(bytes, reader);
  if (!record) return;
  auto text = render_pretty_toml(writer(*record));
  if (!text) return;  // only texts that are not UTF-8, which the reader never yields
  auto again = read_config_text<T>(*text, reader);
  if (!again) std::abort();
  // Config's plain `id` is read but never written.
  T expected = *record;
  if constexpr (std::is_same_v<T, Config>) expected.id.clear();
  if (!(*again == expected)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check<Config>(bytes, config_from_toml, config_to_toml);
  check<Config2>(bytes, config2_from_toml, config2_to_toml);
  check<LocalConfig>(bytes, local_config_from_toml, local_config_to_toml);
  // The store's writer, which needs no document, writes the same text.
  if (auto c2 = read_config_text<Config2>(bytes, config2_from_toml)) {
    auto direct = config2_toml_text(*c2, c2->unlock_pin, c2->socks ? c2->socks->password : "");
    auto via_doc = render_pretty_toml(config2_to_toml(*c2));
    if (direct.ok() != via_doc.ok() || (direct.ok() && *direct != *via_doc)) std::abort();
  }
  // The creation load, which reads the options apart from the document,
  // reads the same record, or fails the same way.
  {
    auto plain = read_config_text<Config2>(bytes, config2_from_toml);
    TomlStringTable options;
    options.key = "options";
    auto doc = parse_config_text_taking(std::string(bytes), options);
    auto taken =
        doc ? config2_from_toml_taking(*doc, options) : wyt_common::Result<Config2>(doc.error());
    if (plain.ok() != taken.ok()) std::abort();
    if (plain.ok() && !(*plain == *taken)) std::abort();
    if (!plain.ok() && plain.error().message != taken.error().message) std::abort();
  }
  return 0;
}
