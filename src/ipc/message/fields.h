// The JSON members of every record and struct variant of the message model:
// for each, its member names in written order with the field each names.
// JsonFields<T>::kFields is a tuple of Field values. The data of a
// FileBlockFromCM is not a member of its JSON form, so it is not listed; the
// id of a Config is listed although the writer leaves an empty one out.
#pragma once

#include <string_view>
#include <tuple>

#include "src/ipc/message/data.h"

namespace libtessarel::ipc {

// Pairs a JSON name with a pointer to member. No object is involved: the code that walks the list
// applies the pointer to its own T, as in object.*member. M differs from entry to entry, which is
// why the lists are tuples and not arrays.
template <class T, class M>
struct Field {
  // A view that does not own its text. The entries below pass string literals, which live for the
  // whole program.
  std::string_view name;
  M T::*member;
};

// Deduces T and M from the member pointer, so the lists need not spell out types. The compiler
// cannot check that the text matches the member, so a renamed member needs its JSON name
// considered separately.
template <class T, class M>
constexpr Field<T, M> field(std::string_view name, M T::*member) {
  return {name, member};
}

// Declared without a definition on purpose of lookup: asking for the list of a type that has no
// specialization stops the build instead of yielding an empty list.
template <class T>
struct JsonFields;

template <>
struct JsonFields<Socks5Server> {
  // A static constexpr data member is implicitly inline, so this header can be included from
  // several source files without duplicate definitions. The position in the tuple is the written
  // position, so moving an entry changes the order of the output.
  static constexpr auto kFields = std::make_tuple(field("proxy", &Socks5Server::proxy),
                                                  field("username", &Socks5Server::username),
                                                  field("password", &Socks5Server::password));
};

template <>
struct JsonFields<Config> {
  // The list holds no mark for the id that may be left out; the writer has to treat that entry
  // itself. kJsonFieldCount stays 7 for this type even when only six members are written.
  static constexpr auto kFields = std::make_tuple(
      field("id", &Config::id), field("enc_id", &Config::enc_id),
      field("password", &Config::password), field("salt", &Config::salt),
      field("key_pair", &Config::key_pair), field("key_confirmed", &Config::key_confirmed),
      field("keys_confirmed", &Config::keys_confirmed));
};

template <>
struct JsonFields<Config2> {
  // Seven entries, as for Config, but bound to another class, so a Field from one list cannot be
  // applied to an object of the other.
  static constexpr auto kFields =
      std::make_tuple(field("rendezvous_server", &Config2::rendezvous_server),
                      field("nat_type", &Config2::nat_type), field("serial", &Config2::serial),
                      field("unlock_pin", &Config2::unlock_pin),
                      field("trusted_devices", &Config2::trusted_devices),
                      field("socks", &Config2::socks), field("options", &Config2::options));
};

template <>
struct JsonFields<Cursor> {
  // The names are the exact member spellings, including the short btns; a longer spelling here
  // would change the JSON form.
  static constexpr auto kFields =
      std::make_tuple(field("x", &Cursor::x), field("y", &Cursor::y), field("argb", &Cursor::argb),
                      field("btns", &Cursor::btns), field("text", &Cursor::text));
};

template <>
struct JsonFields<data_control::Resolution> {
  // The order goes axis by axis, minx and maxx before miny and maxy, not corner by corner. Keep
  // each name next to its own member, since members of one type could be swapped without a compile
  // error.
  static constexpr auto kFields = std::make_tuple(field("minx", &data_control::Resolution::minx),
                                                  field("maxx", &data_control::Resolution::maxx),
                                                  field("miny", &data_control::Resolution::miny),
                                                  field("maxy", &data_control::Resolution::maxy));
};

template <>
struct JsonFields<data::Login> {
  // The longest list here, with 19 entries. Three similar names stand for separate members:
  // is_file_transfer, file and file_transfer_enabled. Mixing them up may still compile if their
  // types agree.
  static constexpr auto kFields = std::make_tuple(
      field("id", &data::Login::id), field("is_file_transfer", &data::Login::is_file_transfer),
      field("is_view_camera", &data::Login::is_view_camera),
      field("is_terminal", &data::Login::is_terminal), field("peer_id", &data::Login::peer_id),
      field("name", &data::Login::name), field("avatar", &data::Login::avatar),
      field("authorized", &data::Login::authorized),
      field("port_forward", &data::Login::port_forward), field("keyboard", &data::Login::keyboard),
      field("clipboard", &data::Login::clipboard), field("audio", &data::Login::audio),
      field("file", &data::Login::file),
      field("file_transfer_enabled", &data::Login::file_transfer_enabled),
      field("restart", &data::Login::restart), field("recording", &data::Login::recording),
      field("block_input", &data::Login::block_input),
      field("privacy_mode", &data::Login::privacy_mode),
      field("from_switch", &data::Login::from_switch));
};

template <>
struct JsonFields<data::ChatMessage> {
  // With a single entry make_tuple still gives a tuple of one Field, so for_each_json_field needs
  // no special case and calls f once.
  static constexpr auto kFields = std::make_tuple(field("text", &data::ChatMessage::text));
};

template <>
struct JsonFields<data::SwitchPermission> {
  // The name member is itself called "name" in JSON; that text is unrelated to Field::name, which
  // holds the key of each entry.
  static constexpr auto kFields =
      std::make_tuple(field("name", &data::SwitchPermission::name),
                      field("enabled", &data::SwitchPermission::enabled));
};

template <>
struct JsonFields<data::ReadJobInitResult> {
  // The result member comes last, after the values that identify the job, and it is one entry
  // whatever its own structure is; the list does not descend into it.
  static constexpr auto kFields =
      std::make_tuple(field("id", &data::ReadJobInitResult::id),
                      field("file_num", &data::ReadJobInitResult::file_num),
                      field("include_hidden", &data::ReadJobInitResult::include_hidden),
                      field("conn_id", &data::ReadJobInitResult::conn_id),
                      field("result", &data::ReadJobInitResult::result));
};

template <>
struct JsonFields<data::FileBlockFromCM> {
  // Code that walks these four entries does not touch the block's data, so anything that must
  // cover the whole message has to handle the data separately. WriteBlock below differs: it does
  // list its data.
  static constexpr auto kFields = std::make_tuple(
      field("id", &data::FileBlockFromCM::id), field("file_num", &data::FileBlockFromCM::file_num),
      field("compressed", &data::FileBlockFromCM::compressed),
      field("conn_id", &data::FileBlockFromCM::conn_id));
};

template <>
struct JsonFields<data::FileReadDone> {
  // Shares the leading id and file_num with the neighbouring read results, but the position of
  // conn_id varies from type to type, so look entries up by name and not by a fixed index.
  static constexpr auto kFields = std::make_tuple(field("id", &data::FileReadDone::id),
                                                  field("file_num", &data::FileReadDone::file_num),
                                                  field("conn_id", &data::FileReadDone::conn_id));
};

template <>
struct JsonFields<data::FileReadError> {
  // Here err sits between file_num and conn_id, which puts conn_id at index 3 instead of the 2 it
  // has in FileReadDone.
  static constexpr auto kFields = std::make_tuple(
      field("id", &data::FileReadError::id), field("file_num", &data::FileReadError::file_num),
      field("err", &data::FileReadError::err), field("conn_id", &data::FileReadError::conn_id));
};

template <>
struct JsonFields<data::FileDigestFromCM> {
  // last_modified precedes file_size, the reverse of CheckDigest below. The two lists cannot be
  // copied from one another without changing the written order.
  static constexpr auto kFields =
      std::make_tuple(field("id", &data::FileDigestFromCM::id),
                      field("file_num", &data::FileDigestFromCM::file_num),
                      field("last_modified", &data::FileDigestFromCM::last_modified),
                      field("file_size", &data::FileDigestFromCM::file_size),
                      field("is_resume", &data::FileDigestFromCM::is_resume),
                      field("conn_id", &data::FileDigestFromCM::conn_id));
};

template <>
struct JsonFields<data::AllFilesResult> {
  // conn_id follows id directly here, ahead of path, and there is no file_num.
  static constexpr auto kFields = std::make_tuple(
      field("id", &data::AllFilesResult::id), field("conn_id", &data::AllFilesResult::conn_id),
      field("path", &data::AllFilesResult::path), field("result", &data::AllFilesResult::result));
};

template <>
struct JsonFields<fs_message::ReadEmptyDirs> {
  static constexpr auto kFields =
      std::make_tuple(field("dir", &fs_message::ReadEmptyDirs::dir),
                      field("include_hidden", &fs_message::ReadEmptyDirs::include_hidden));
};

template <>
struct JsonFields<fs_message::ReadDir> {
  // The same two names as ReadEmptyDirs, yet a list of its own is needed: a pointer to a member of
  // one struct does not apply to the other.
  static constexpr auto kFields =
      std::make_tuple(field("dir", &fs_message::ReadDir::dir),
                      field("include_hidden", &fs_message::ReadDir::include_hidden));
};

template <>
struct JsonFields<fs_message::RemoveDir> {
  // path is written before id in this type and in several of the file operations that follow;
  // Rename puts id first.
  static constexpr auto kFields = std::make_tuple(
      field("path", &fs_message::RemoveDir::path), field("id", &fs_message::RemoveDir::id),
      field("recursive", &fs_message::RemoveDir::recursive));
};

template <>
struct JsonFields<fs_message::RemoveFile> {
  static constexpr auto kFields = std::make_tuple(
      field("path", &fs_message::RemoveFile::path), field("id", &fs_message::RemoveFile::id),
      field("file_num", &fs_message::RemoveFile::file_num));
};

template <>
struct JsonFields<fs_message::CreateDir> {
  static constexpr auto kFields = std::make_tuple(field("path", &fs_message::CreateDir::path),
                                                  field("id", &fs_message::CreateDir::id));
};

template <>
struct JsonFields<fs_message::NewWrite> {
  // Seven entries, with conn_id at the end. The files entry covers the whole member, so how its
  // contents are written is decided by the code that handles that member's type.
  static constexpr auto kFields = std::make_tuple(
      field("path", &fs_message::NewWrite::path), field("id", &fs_message::NewWrite::id),
      field("file_num", &fs_message::NewWrite::file_num),
      field("files", &fs_message::NewWrite::files),
      field("overwrite_detection", &fs_message::NewWrite::overwrite_detection),
      field("total_size", &fs_message::NewWrite::total_size),
      field("conn_id", &fs_message::NewWrite::conn_id));
};

template <>
struct JsonFields<fs_message::CancelWrite> {
  // Only the id is listed, while CancelRead further down also carries a conn_id.
  static constexpr auto kFields = std::make_tuple(field("id", &fs_message::CancelWrite::id));
};

template <>
struct JsonFields<fs_message::WriteBlock> {
  // data is an ordinary entry at index 2, so a walk over the list reaches it like the numbers
  // around it.
  static constexpr auto kFields =
      std::make_tuple(field("id", &fs_message::WriteBlock::id),
                      field("file_num", &fs_message::WriteBlock::file_num),
                      field("data", &fs_message::WriteBlock::data),
                      field("compressed", &fs_message::WriteBlock::compressed));
};

template <>
struct JsonFields<fs_message::WriteDone> {
  static constexpr auto kFields = std::make_tuple(
      field("id", &fs_message::WriteDone::id), field("file_num", &fs_message::WriteDone::file_num));
};

template <>
struct JsonFields<fs_message::WriteError> {
  // Ends with err and has no conn_id, unlike FileReadError.
  static constexpr auto kFields =
      std::make_tuple(field("id", &fs_message::WriteError::id),
                      field("file_num", &fs_message::WriteError::file_num),
                      field("err", &fs_message::WriteError::err));
};

template <>
struct JsonFields<fs_message::WriteOffset> {
  static constexpr auto kFields =
      std::make_tuple(field("id", &fs_message::WriteOffset::id),
                      field("file_num", &fs_message::WriteOffset::file_num),
                      field("offset_blk", &fs_message::WriteOffset::offset_blk));
};

template <>
struct JsonFields<fs_message::CheckDigest> {
  // file_size comes before last_modified here, and the two flags is_upload and is_resume close the
  // list.
  static constexpr auto kFields =
      std::make_tuple(field("id", &fs_message::CheckDigest::id),
                      field("file_num", &fs_message::CheckDigest::file_num),
                      field("file_size", &fs_message::CheckDigest::file_size),
                      field("last_modified", &fs_message::CheckDigest::last_modified),
                      field("is_upload", &fs_message::CheckDigest::is_upload),
                      field("is_resume", &fs_message::CheckDigest::is_resume));
};

template <>
struct JsonFields<fs_message::Rename> {
  static constexpr auto kFields = std::make_tuple(field("id", &fs_message::Rename::id),
                                                  field("path", &fs_message::Rename::path),
                                                  field("new_name", &fs_message::Rename::new_name));
};

template <>
struct JsonFields<fs_message::ReadFile> {
  // overwrite_detection comes after conn_id, whereas in NewWrite it comes before total_size and
  // conn_id.
  static constexpr auto kFields = std::make_tuple(
      field("path", &fs_message::ReadFile::path), field("id", &fs_message::ReadFile::id),
      field("file_num", &fs_message::ReadFile::file_num),
      field("include_hidden", &fs_message::ReadFile::include_hidden),
      field("conn_id", &fs_message::ReadFile::conn_id),
      field("overwrite_detection", &fs_message::ReadFile::overwrite_detection));
};

template <>
struct JsonFields<fs_message::CancelRead> {
  static constexpr auto kFields = std::make_tuple(
      field("id", &fs_message::CancelRead::id), field("conn_id", &fs_message::CancelRead::conn_id));
};

template <>
struct JsonFields<fs_message::SendConfirmForRead> {
  // skip and offset_blk are separate entries and a walk visits both, skip first; the list itself
  // expresses no choice between them.
  static constexpr auto kFields =
      std::make_tuple(field("id", &fs_message::SendConfirmForRead::id),
                      field("file_num", &fs_message::SendConfirmForRead::file_num),
                      field("skip", &fs_message::SendConfirmForRead::skip),
                      field("offset_blk", &fs_message::SendConfirmForRead::offset_blk),
                      field("conn_id", &fs_message::SendConfirmForRead::conn_id));
};

template <>
struct JsonFields<fs_message::ReadAllFiles> {
  static constexpr auto kFields = std::make_tuple(
      field("path", &fs_message::ReadAllFiles::path), field("id", &fs_message::ReadAllFiles::id),
      field("include_hidden", &fs_message::ReadAllFiles::include_hidden),
      field("conn_id", &fs_message::ReadAllFiles::conn_id));
};

// Calls f(field) for each JSON member of T in written order.
template <class T, class F>
constexpr void for_each_json_field(F&& f) {
  // The comma fold fixes the order of the calls from left to right: for Rename, f sees id, path,
  // new_name. Each entry may have a different Field type, so f has to be generic. The same f is
  // used throughout and can keep state such as a separator flag; its results are dropped, so it
  // cannot stop the walk early.
  std::apply([&](const auto&... fl) { (f(fl), ...); }, JsonFields<T>::kFields);
}

// Taken from the tuple's type alone, at compile time: 1 for ChatMessage, 4 for FileBlockFromCM, 19
// for Login. It counts listed entries, so it follows an added or removed field without further
// edits.
template <class T>
inline constexpr size_t kJsonFieldCount = std::tuple_size_v<decltype(JsonFields<T>::kFields)>;

}  // namespace libtessarel::ipc
