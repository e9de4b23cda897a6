// The file-transfer requests carried by the FS message. Plain data: any text
// and any number in range is a valid field value. The alternative index of FS
// is the request's fixed index (0 to 17); each alternative's kName is its tag
// in the JSON form and its members are in the order they are written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "src/ipc/message/values.h"

namespace libtessarel::ipc {

namespace fs_message {
struct ReadEmptyDirs {
  static constexpr std::string_view kName = "ReadEmptyDirs";
  // Fields means that "c" holds an object with the members below. The reader picks its branch from
  // this constant at compile time, so it has to agree with the shape of the struct.
  static constexpr PayloadKind kPayload = PayloadKind::Fields;
  std::string dir;
  // The initializer is what a default-constructed request holds. It does not make the member
  // optional in JSON, since a request that lacks one of its fields is refused with "missing
  // field".
  bool include_hidden = false;
  // Compares the data members and leaves out the static constants. The variant's own == first
  // compares the alternative index and then calls this, so ReadEmptyDirs and ReadDir with equal
  // members are still different requests.
  bool operator==(const ReadEmptyDirs&) const = default;
};
struct ReadDir {
  static constexpr std::string_view kName = "ReadDir";
  static constexpr PayloadKind kPayload = PayloadKind::Fields;
  std::string dir;
  bool include_hidden = false;
  bool operator==(const ReadDir&) const = default;
};
struct RemoveDir {
  static constexpr std::string_view kName = "RemoveDir";
  static constexpr PayloadKind kPayload = PayloadKind::Fields;
  std::string path;
  int32_t id = 0;
  bool recursive = false;
  bool operator==(const RemoveDir&) const = default;
};
struct RemoveFile {
  static constexpr std::string_view kName = "RemoveFile";
  static constexpr PayloadKind kPayload = PayloadKind::Fields;
  std::string path;
  int32_t id = 0;
  int32_t file_num = 0;
  bool operator==(const RemoveFile&) const = default;
};
struct CreateDir {
  static constexpr std::string_view kName = "CreateDir";
  static constexpr PayloadKind kPayload = PayloadKind::Fields;
  std::string path;
  int32_t id = 0;
  bool operator==(const CreateDir&) const = default;
};
struct NewWrite {
  static constexpr std::string_view kName = "NewWrite";
  static constexpr PayloadKind kPayload = PayloadKind::Fields;
  std::string path;
  int32_t id = 0;
  int32_t file_num = 0;
  // In JSON this is an array of two-element arrays, such as [["a",3]]. An inner array of another
  // length is refused, and so is an element that is not an array.
  std::vector<std::pair<std::string, uint64_t>> files;
  bool overwrite_detection = false;
  uint64_t total_size = 0;
  int32_t conn_id = 0;
  bool operator==(const NewWrite&) const = default;
};
struct CancelWrite {
  static constexpr std::string_view kName = "CancelWrite";
  static constexpr PayloadKind kPayload = PayloadKind::Fields;
  int32_t id = 0;
  bool operator==(const CancelWrite&) const = default;
};
struct WriteBlock {
  static constexpr std::string_view kName = "WriteBlock";
  static constexpr PayloadKind kPayload = PayloadKind::Fields;
  int32_t id = 0;
  int32_t file_num = 0;
  // Written as an array of numbers from 0 to 255; 256 is refused as out of range for u8. This type
  // goes through another reader call than Bytes, so a wrong kind is reported with "expected byte
  // array".
  SharedBytes data;
  bool compressed = false;
  bool operator==(const WriteBlock&) const = default;
};
struct WriteDone {
  static constexpr std::string_view kName = "WriteDone";
  static constexpr PayloadKind kPayload = PayloadKind::Fields;
  int32_t id = 0;
  int32_t file_num = 0;
  bool operator==(const WriteDone&) const = default;
};
struct WriteError {
  static constexpr std::string_view kName = "WriteError";
  static constexpr PayloadKind kPayload = PayloadKind::Fields;
  int32_t id = 0;
  int32_t file_num = 0;
  std::string err;
  bool operator==(const WriteError&) const = default;
};
struct WriteOffset {
  static constexpr std::string_view kName = "WriteOffset";
  static constexpr PayloadKind kPayload = PayloadKind::Fields;
  int32_t id = 0;
  int32_t file_num = 0;
  // Unsigned, unlike the ids beside it: -1 is refused here with "expected u32".
  uint32_t offset_blk = 0;
  bool operator==(const WriteOffset&) const = default;
};
struct CheckDigest {
  static constexpr std::string_view kName = "CheckDigest";
  static constexpr PayloadKind kPayload = PayloadKind::Fields;
  int32_t id = 0;
  int32_t file_num = 0;
  // Takes integers up to 18446744073709551615. One more no longer fits 64 bits, is treated as a
  // floating point number and refused, and 1e3 is refused too although it is a whole number.
  uint64_t file_size = 0;
  uint64_t last_modified = 0;
  bool is_upload = false;
  bool is_resume = false;
  bool operator==(const CheckDigest&) const = default;
};
struct SendConfirm {
  static constexpr std::string_view kName = "SendConfirm";
  // With Value, "c" is the value itself and not an object around it. The reader fills the member
  // by the name `value`, so that name has to stay.
  static constexpr PayloadKind kPayload = PayloadKind::Value;
  Bytes value;
  bool operator==(const SendConfirm&) const = default;
};
struct Rename {
  static constexpr std::string_view kName = "Rename";
  static constexpr PayloadKind kPayload = PayloadKind::Fields;
  // Here id comes before path, while the other requests that have both put path first. The order
  // matters to what is written; reading takes the members in any order.
  int32_t id = 0;
  std::string path;
  std::string new_name;
  bool operator==(const Rename&) const = default;
};
struct ReadFile {
  static constexpr std::string_view kName = "ReadFile";
  static constexpr PayloadKind kPayload = PayloadKind::Fields;
  std::string path;
  int32_t id = 0;
  int32_t file_num = 0;
  bool include_hidden = false;
  int32_t conn_id = 0;
  bool overwrite_detection = false;
  bool operator==(const ReadFile&) const = default;
};
struct CancelRead {
  static constexpr std::string_view kName = "CancelRead";
  static constexpr PayloadKind kPayload = PayloadKind::Fields;
  int32_t id = 0;
  // A signed 32-bit number, so 2147483647 is the largest accepted value and 2147483648 is refused.
  int32_t conn_id = 0;
  bool operator==(const CancelRead&) const = default;
};
struct SendConfirmForRead {
  static constexpr std::string_view kName = "SendConfirmForRead";
  static constexpr PayloadKind kPayload = PayloadKind::Fields;
  int32_t id = 0;
  int32_t file_num = 0;
  bool skip = false;
  uint32_t offset_blk = 0;
  int32_t conn_id = 0;
  bool operator==(const SendConfirmForRead&) const = default;
};
struct ReadAllFiles {
  static constexpr std::string_view kName = "ReadAllFiles";
  static constexpr PayloadKind kPayload = PayloadKind::Fields;
  std::string path;
  int32_t id = 0;
  bool include_hidden = false;
  int32_t conn_id = 0;
  bool operator==(const ReadAllFiles&) const = default;
};
}  // namespace fs_message

using FS =
    std::variant<fs_message::ReadEmptyDirs, fs_message::ReadDir, fs_message::RemoveDir,
                 fs_message::RemoveFile, fs_message::CreateDir, fs_message::NewWrite,
                 fs_message::CancelWrite, fs_message::WriteBlock, fs_message::WriteDone,
                 fs_message::WriteError, fs_message::WriteOffset, fs_message::CheckDigest,
                 fs_message::SendConfirm, fs_message::Rename, fs_message::ReadFile,
                 fs_message::CancelRead, fs_message::SendConfirmForRead, fs_message::ReadAllFiles>;
// Catches an alternative that is added or dropped, but not two that change places. A swap would
// still compile and change the meaning of a buffered tag given as a number, where 1 selects
// ReadDir.
static_assert(std::variant_size_v<FS> == 18);

}  // namespace libtessarel::ipc
