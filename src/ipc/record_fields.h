// Field tables of the strict records of the message model, as the readers see
// them: each field's JSON name and member, in declaration order. A record's
// fields are all required; the order decides which missing field is reported.
// `FileBlockFromCM` lists four fields: its `data` is not part of the JSON form.
#pragma once

#include <cstddef>
#include <string_view>
#include <tuple>

#include "src/ipc/data.h"

namespace libtessarel::ipc::fields {

template <class T, class M>
struct Field {
  std::string_view name;
  M T::*member;
};
template <class T, class M>
constexpr Field<T, M> f(std::string_view name, M T::*member) {
  return {name, member};
}

template <class T>
struct Record;  // specialised below: static constexpr auto kFields = std::tuple{...}

#define WYT_RECORD(T, ...)                                   \
  template <>                                                \
  struct Record<T> {                                         \
    using Self = T;                                          \
    static constexpr auto kFields = std::make_tuple(__VA_ARGS__); \
  }
#define F(name) f(#name, &Self::name)

WYT_RECORD(data::Login, F(id), F(is_file_transfer), F(is_view_camera), F(is_terminal), F(peer_id),
           F(name), F(avatar), F(authorized), F(port_forward), F(keyboard), F(clipboard), F(audio),
           F(file), F(file_transfer_enabled), F(restart), F(recording), F(block_input),
           F(privacy_mode), F(from_switch));
WYT_RECORD(data::ChatMessage, F(text));
WYT_RECORD(data::SwitchPermission, F(name), F(enabled));
WYT_RECORD(data::ReadJobInitResult, F(id), F(file_num), F(include_hidden), F(conn_id), F(result));
WYT_RECORD(data::FileBlockFromCM, F(id), F(file_num), F(compressed), F(conn_id));
WYT_RECORD(data::FileReadDone, F(id), F(file_num), F(conn_id));
WYT_RECORD(data::FileReadError, F(id), F(file_num), F(err), F(conn_id));
WYT_RECORD(data::FileDigestFromCM, F(id), F(file_num), F(last_modified), F(file_size), F(is_resume),
           F(conn_id));
WYT_RECORD(data::AllFilesResult, F(id), F(conn_id), F(path), F(result));
WYT_RECORD(data_control::Resolution, F(minx), F(maxx), F(miny), F(maxy));
WYT_RECORD(Cursor, F(x), F(y), F(argb), F(btns), F(text));
WYT_RECORD(fs_message::ReadEmptyDirs, F(dir), F(include_hidden));
WYT_RECORD(fs_message::ReadDir, F(dir), F(include_hidden));
WYT_RECORD(fs_message::RemoveDir, F(path), F(id), F(recursive));
WYT_RECORD(fs_message::RemoveFile, F(path), F(id), F(file_num));
WYT_RECORD(fs_message::CreateDir, F(path), F(id));
WYT_RECORD(fs_message::NewWrite, F(path), F(id), F(file_num), F(files), F(overwrite_detection),
           F(total_size), F(conn_id));
WYT_RECORD(fs_message::CancelWrite, F(id));
WYT_RECORD(fs_message::WriteBlock, F(id), F(file_num), F(data), F(compressed));
WYT_RECORD(fs_message::WriteDone, F(id), F(file_num));
WYT_RECORD(fs_message::WriteError, F(id), F(file_num), F(err));
WYT_RECORD(fs_message::WriteOffset, F(id), F(file_num), F(offset_blk));
WYT_RECORD(fs_message::CheckDigest, F(id), F(file_num), F(file_size), F(last_modified), F(is_upload),
           F(is_resume));
WYT_RECORD(fs_message::Rename, F(id), F(path), F(new_name));
WYT_RECORD(fs_message::ReadFile, F(path), F(id), F(file_num), F(include_hidden), F(conn_id),
           F(overwrite_detection));
WYT_RECORD(fs_message::CancelRead, F(id), F(conn_id));
WYT_RECORD(fs_message::SendConfirmForRead, F(id), F(file_num), F(skip), F(offset_blk), F(conn_id));
WYT_RECORD(fs_message::ReadAllFiles, F(path), F(id), F(include_hidden), F(conn_id));

// Tolerant configuration records: the same shape, but a field whose value
// cannot be read takes its default (see json_read.h).
WYT_RECORD(wyt_common::config::Config, F(id), F(enc_id), F(password), F(salt), F(key_pair),
           F(key_confirmed), F(keys_confirmed));
WYT_RECORD(wyt_common::config::Config2, F(rendezvous_server), F(nat_type), F(serial), F(unlock_pin),
           F(trusted_devices), F(socks), F(options));
WYT_RECORD(wyt_common::config::Socks5Server, F(proxy), F(username), F(password));

#undef F
#undef WYT_RECORD

template <class T>
inline constexpr size_t kFieldCount = std::tuple_size_v<decltype(Record<T>::kFields)>;

// Index of the field named `key`, or kFieldCount<T> when none.
template <class T>
constexpr size_t field_index(std::string_view key) {
  size_t found = kFieldCount<T>;
  size_t i = 0;
  std::apply([&](const auto&... fl) { ((found == kFieldCount<T> && fl.name == key ? found = i : 0, ++i), ...); },
             Record<T>::kFields);
  return found;
}

// Calls `fn(field)` for the field at `index`.
template <class T, class Fn>
void with_field(size_t index, Fn&& fn) {
  size_t i = 0;
  std::apply([&](const auto&... fl) { ((i++ == index ? (fn(fl), 0) : 0), ...); }, Record<T>::kFields);
}

template <class T>
constexpr std::string_view field_name(size_t index) {
  std::string_view out;
  size_t i = 0;
  std::apply([&](const auto&... fl) { ((i++ == index ? (out = fl.name, 0) : 0), ...); }, Record<T>::kFields);
  return out;
}

template <class T, class = void>
struct IsRecord : std::false_type {};
template <class T>
struct IsRecord<T, std::void_t<decltype(Record<T>::kFields)>> : std::true_type {};

}  // namespace libtessarel::ipc::fields
