// The one load and the one atomic store of the configuration files.
//
// A load never writes the file. A missing file gives the record's default
// silently. A file that is unreadable for good (it was read whole and is not
// UTF-8 text or not TOML or not the record, or the path names no regular file)
// gives the default and one Error line "Failed to load config '<path>': <text>",
// where <text> names only the kind of failure; such a file is remembered, and
// the first store to it moves it aside (to "<path>.bad-<ns>", mode 0600, with a
// Warn line) before replacing it, so that what it may still hold is never lost;
// if it cannot be moved, the store fails. A file that could not be opened or
// read for a passing cause (no free descriptor, no memory, an I/O error) logs
// the same line but says nothing about its content: the try_ loads report it
// as an error, and nothing is remembered.
//
// A store replaces the target whole or not at all: a temporary file next to it,
// created with mode 0600 and never reused, synced, renamed over the target, and
// removed again on any failure. Temporary files that a process killed during a
// store left behind are removed at the next load or store of their file.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "libs/wyt_common/src/base/result.h"
#include "libs/wyt_common/src/base/retryable_lazy.h"
#include "libs/wyt_common/src/codec/toml_doc.h"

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
// A secret of a record is sealed and does not open (yet).
inline constexpr std::string_view kSecretNotOpened = "Configuration secret cannot be opened";
inline constexpr std::string_view kMoveAsideFailed =
    "Failed to move aside unreadable configuration file";

// Turns a record into the document it is written as.
template <class T>
using RecordWriter = TomlTable (*)(const T&);
// Reads a record from a parsed document; an error means the document cannot be
// read as the record ("Bad TOML data").
template <class T>
using RecordReader = Result<T> (*)(const TomlTable&);

// Reads a record from a parsed document and the table of strings the load
// read apart from it (see parse_toml_taking): the document holds that table's
// key only when it was not `taken`.
template <class T>
using TakingRecordReader = Result<T> (*)(const TomlTable&, TomlStringTable&);

// The content of a configuration file as a document: fails with "Failed to read
// configuration file" when it is not valid UTF-8 and "Bad TOML data" when it is
// not valid TOML. One leading byte-order mark is skipped.
Result<TomlTable> parse_config_text(std::string_view content);
// As parse_config_text, reading `table` apart as parse_toml_taking does.
Result<TomlTable> parse_config_text_taking(std::string content, TomlStringTable& table);

// parse_config_text followed by the record reader.
template <class T>
Result<T> read_config_text(std::string_view content, RecordReader<T> reader) {
  auto doc = parse_config_text(content);
  if (!doc) return doc.error();
  return reader(*doc);
}

// A store to a file whose record was read here refuses to write over any
// other file (one that appeared, or took its place, since: a volume mounted
// over the directory, a restore): "Failed to store <suffix> config: <this>".
inline constexpr std::string_view kFileReplaced = "Configuration file changed since it was read";

namespace detail {
enum class LoadState { Missing, Unreadable, Unavailable, Loaded };
// Reads and parses the file at `path`; logs a failure, and remembers it when
// the file is unreadable. `failure` gets the text of an Unavailable load.
// `bytes` gets the size of the file's content. With `record_source`, what was
// read (the file, or that there was none) is remembered as the file a record
// stands for, which the stores to `path` check.
// With `table`, the document is parsed as parse_config_text_taking does.
LoadState load_document(const std::string& path, TomlTable& doc, std::string& failure,
                        size_t& bytes, bool record_source = false,
                        TomlStringTable* table = nullptr);
// Counts the stores that found another file than the one their record was
// read from.
uint64_t replaced_files_found();
// Whether a file stands at `path` that is not the one its record was read
// from (or that was not there then) or last stored.
bool record_source_replaced(const std::string& path);
void report_load_failure(const std::string& path, std::string_view text);
// After a large file was read: gives the memory its text and document took
// back to the system.
void release_after_large_load(size_t bytes);
}  // namespace detail

namespace detail {
// try_load_config_file_at with a reader of the document, which `table` (when
// given) is parsed with.
template <class T, class Read>
Result<T> load_record_at(const std::string& path, bool record_source, TomlStringTable* table,
                         Read&& read) {
  TomlTable doc;
  std::string failure;
  size_t bytes = 0;
  switch (detail::load_document(path, doc, failure, bytes, record_source, table)) {
    case detail::LoadState::Loaded:
      break;
    case detail::LoadState::Unavailable:
      return Err(std::move(failure));
    case detail::LoadState::Missing:
    case detail::LoadState::Unreadable:
      return T{};
  }
  Result<T> record = read(doc);
  doc = TomlTable();
  if (table) table->strings.clear();
  detail::release_after_large_load(bytes);
  if (!record) {
    detail::report_load_failure(path, record.error().message);
    return T{};
  }
  return std::move(*record);
}
}  // namespace detail

// Loads the record stored at `path` (see the top of this file); an error only
// when the file could not be opened or read for a passing cause.
template <class T>
Result<T> try_load_config_file_at(const std::string& path, RecordReader<T> reader,
                                  bool record_source = false) {
  return detail::load_record_at<T>(path, record_source, nullptr,
                                   [reader](const TomlTable& doc) { return reader(doc); });
}

// As try_load_config_file_at, with the default record in place of the error:
// for callers that only look at the file and never store what they read.
template <class T>
T load_config_file_at(const std::string& path, RecordReader<T> reader) {
  Result<T> r = try_load_config_file_at(path, reader);
  if (!r) return T{};
  return std::move(*r);
}

// The path of the configuration file for `suffix` ("" Config, "2" Config2,
// "_local" LocalConfig, "_hwcodec"), as text.
std::string config_file_path_text(std::string_view suffix);

// Loads the configuration file of `suffix`.
template <class T>
Result<T> try_load_config_file(std::string_view suffix, RecordReader<T> reader) {
  return try_load_config_file_at(config_file_path_text(suffix), reader);
}
// The load a process-wide record is made from (see FileRecord).
template <class T>
Result<T> try_load_record_file(std::string_view suffix, RecordReader<T> reader) {
  return try_load_config_file_at(config_file_path_text(suffix), reader, true);
}
// The same, for a record that takes one large table of strings (at
// `table_key`) apart from its document as it is read.
template <class T>
Result<T> try_load_record_file(std::string_view suffix, TakingRecordReader<T> reader,
                               std::string table_key) {
  TomlStringTable table;
  table.key = std::move(table_key);
  return detail::load_record_at<T>(config_file_path_text(suffix), true, &table,
                                   [&](const TomlTable& doc) { return reader(doc, table); });
}
template <class T>
T load_config_file(std::string_view suffix, RecordReader<T> reader) {
  return load_config_file_at(config_file_path_text(suffix), reader);
}

// For the accessors of a process-wide record that cannot report failure: the
// record, waiting (with growing pauses, each try logging its failure) while its
// file cannot be read for a passing cause, since a record made from defaults
// would be stored over the file. Callers that must not wait use the try_
// accessor instead.
template <class T>
RwLocked<T>& wait_for_record(Result<RwLocked<T>*> (*try_get)()) {
  for (int pause_ms = 50;; pause_ms = std::min(pause_ms * 2, 5000)) {
    Result<RwLocked<T>*> r = try_get();
    if (r) return **r;
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
  }
}

// A process-wide record made from its configuration file by `create` (which
// loads it with try_load_record_file). A store never writes over another file
// than the one the record was read from or last stored; once one found such a
// file, the record is made again from the file that is now there at its next
// use, and until that succeeds the record is unavailable. That is done under
// the record's write lock from here, so the accessor is never called with the
// record's lock held (as for its creation, which may not call it either).
template <class T>
class FileRecord {
 public:
  template <class Create>
  Result<RwLocked<T>*> get(std::string_view suffix, Create&& create,
                           void (*after_reload)() = nullptr) {
    Result<RwLocked<T>*> r = lazy_.get(create);
    if (!r) return r;
    if (checked_.load(std::memory_order_acquire) == detail::replaced_files_found()) return r;
    std::lock_guard lock(reloading_);
    const uint64_t found = detail::replaced_files_found();
    if (checked_.load(std::memory_order_relaxed) == found) return r;
    if (detail::record_source_replaced(config_file_path_text(suffix))) {
      // Made under the record's lock: a store from the former value, which
      // the check would let through once the creation stored, cannot come
      // in between.
      Result<void> reloaded = (*r)->write([&](T& value) -> Result<void> {
        Result<T> made = create();
        if (!made) return made.error();
        value = std::move(*made);
        return Ok();
      });
      if (!reloaded) return reloaded.error();
      if (after_reload) after_reload();
    }
    checked_.store(found, std::memory_order_release);
    return r;
  }

 private:
  RetryableLazy<T> lazy_;
  std::mutex reloading_;
  std::atomic<uint64_t> checked_{0};
};

// Writes `doc` to `target` atomically. The error is one of the texts above, or
// "Bad configuration directory: <target> is a root or prefix" when the target
// has no parent directory.
Result<void> atomic_write_file(const std::string& target, const TomlTable& doc);
// The same for a text already in the pretty form.
Result<void> atomic_write_text(const std::string& target, std::string_view text);

// Writes `record` to the configuration file of `suffix`; on failure logs
// "Failed to store <suffix> config: <text>" and returns false.
template <class T>
bool store_config_file(std::string_view suffix, const T& record, RecordWriter<T> writer);

namespace detail {
bool store_document(std::string_view suffix, const TomlTable& doc);
}

// Writes `text` (a record already in the pretty form, or the error of its
// writer) to the configuration file of `suffix`, as store_config_file does.
bool store_config_text(std::string_view suffix, Result<std::string> text);

template <class T>
bool store_config_file(std::string_view suffix, const T& record, RecordWriter<T> writer) {
  return detail::store_document(suffix, writer(record));
}

// Stores `record` with `store` (true when stored), where `record` already
// stands in memory in place of `previous`. When the store fails, or ends in an
// exception (memory running out while the file is written), `previous` is put
// back, so memory never holds what the file does not; an exception passes on.
template <class T, class Store>
bool stored_or_put_back(T& record, T& previous, Store store) {
  bool stored = false;
  try {
    stored = store(record);
  } catch (...) {
    record = std::move(previous);
    throw;
  }
  if (!stored) record = std::move(previous);
  return stored;
}

// The temporary file name for a target file name: the name with its extension
// replaced by "<pid>_ThreadId(<thread>)_<stamp>". Exposed for tests.
std::string temporary_file_name(std::string_view target_file_name, long pid, uint64_t thread,
                                uint64_t stamp);

// A small number for the calling thread, given out in order of first use from 1.
uint64_t current_thread_number();

// Replaces the clock reading in temporary names (nullptr restores the clock),
// so that a test can know the next name before a store makes it.
void set_temporary_stamp_source(std::optional<uint64_t> (*source)());

}  // namespace wyt_common::config
