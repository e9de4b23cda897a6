// The one load and the one atomic store of the configuration files.
//
// A load never fails and never writes: a missing file gives the record's
// default silently; any other failure gives the default and one Error line
// "Failed to load config '<path>': <text>", where <text> names only the kind of
// failure. Such a file is remembered as unreadable, and the first store to it
// moves it aside (to "<path>.bad-<ns>", with a Warn line) before replacing it,
// so a damaged or momentarily unreadable file is never lost; if it cannot be
// moved, the store fails.
//
// A store replaces the target whole or not at all: a temporary file next to it,
// created with mode 0600 and never reused, synced, renamed over the target, and
// removed again on any failure.
#pragma once

#include <string>
#include <string_view>

#include "libs/wyt_common/src/result.h"
#include "libs/wyt_common/src/toml_doc.h"

namespace wyt_common::config {

// Failure texts, exactly as logged.
inline constexpr std::string_view kLoadOpenFailed = "Failed to load configuration file";
inline constexpr std::string_view kLoadReadFailed = "Failed to read configuration file";
inline constexpr std::string_view kBadToml = "Bad TOML data";
inline constexpr std::string_view kCreateDirFailed = "Failed to create directory";
inline constexpr std::string_view kSerializeFailed =
    "Failed to serialize configuration data into TOML";
inline constexpr std::string_view kOpenFailed = "Failed to open configuration file";
inline constexpr std::string_view kPermissionsFailed =
    "Failed to set configuration file permissions";
inline constexpr std::string_view kWriteFailed = "Failed to write configuration file";
// No key to seal a secret under: neither the identifier nor a key pair.
inline constexpr std::string_view kSealFailed = "Failed to encrypt configuration secret";
// Secrets sealed under a key pair that is not in the Config file yet.
inline constexpr std::string_view kKeyPairNotStored = "Key pair not stored yet";
inline constexpr std::string_view kMoveAsideFailed =
    "Failed to move aside unreadable configuration file";

// Turns a record into the document it is written as.
template <class T>
using RecordWriter = TomlTable (*)(const T&);
// Reads a record from a parsed document; an error means the document cannot be
// read as the record ("Bad TOML data").
template <class T>
using RecordReader = Result<T> (*)(const TomlTable&);

// The content of a configuration file as a document: fails with "Failed to read
// configuration file" when it is not valid UTF-8 and "Bad TOML data" when it is
// not valid TOML. One leading byte-order mark is skipped.
Result<TomlTable> parse_config_text(std::string_view content);

// parse_config_text followed by the record reader.
template <class T>
Result<T> read_config_text(std::string_view content, RecordReader<T> reader) {
  auto doc = parse_config_text(content);
  if (!doc) return doc.error();
  return reader(*doc);
}

namespace detail {
enum class LoadState { Missing, Failed, Loaded };
// Reads and parses the file at `path`; logs and remembers a failure.
LoadState load_document(const std::string& path, TomlTable& doc);
void report_load_failure(const std::string& path, std::string_view text);
}  // namespace detail

// Loads the record stored at `path` (see the top of this file).
template <class T>
T load_config_file_at(const std::string& path, RecordReader<T> reader) {
  TomlTable doc;
  if (detail::load_document(path, doc) != detail::LoadState::Loaded) return T{};
  auto record = reader(doc);
  if (!record) {
    detail::report_load_failure(path, record.error().message);
    return T{};
  }
  return std::move(*record);
}

// The path of the configuration file for `suffix` ("" Config, "2" Config2,
// "_local" LocalConfig, "_hwcodec"), as text.
std::string config_file_path_text(std::string_view suffix);

// Loads the configuration file of `suffix`.
template <class T>
T load_config_file(std::string_view suffix, RecordReader<T> reader) {
  return load_config_file_at(config_file_path_text(suffix), reader);
}

// Writes `doc` to `target` atomically. The error is one of the texts above, or
// "Bad configuration directory: <target> is a root or prefix" when the target
// has no parent directory.
Result<void> atomic_write_file(const std::string& target, const TomlTable& doc);

// Writes `record` to the configuration file of `suffix`; on failure logs
// "Failed to store <suffix> config: <text>" and returns false.
template <class T>
bool store_config_file(std::string_view suffix, const T& record, RecordWriter<T> writer);

namespace detail {
bool store_document(std::string_view suffix, const TomlTable& doc);
}

template <class T>
bool store_config_file(std::string_view suffix, const T& record, RecordWriter<T> writer) {
  return detail::store_document(suffix, writer(record));
}

// The temporary file name for a target file name: the name with its extension
// replaced by "<pid>_ThreadId(<thread>)_<stamp>". Exposed for tests.
std::string temporary_file_name(std::string_view target_file_name, long pid, uint64_t thread,
                                uint64_t stamp);

// A small number for the calling thread, given out in order of first use from 1.
uint64_t current_thread_number();

}  // namespace wyt_common::config
