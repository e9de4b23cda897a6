// The IPC connection of the product: a MessageConnection whose messages are
// `Data` values in their compact JSON text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "src/ipc/connection.h"
#include "src/ipc/data.h"
#include "src/ipc/json_read.h"
#include "src/ipc/json_write.h"

namespace libtessarel::ipc {

struct DataText {
  static void write(const Data& value, std::string& out) {
    Bytes text = json_write_data(value);
    out.append(reinterpret_cast<const char*>(text.data()), text.size());
  }
  // The reader's rejection is dropped: a frame that is no `Data` text is the
  // outcome "no message".
  static std::optional<Data> read(std::string_view text) {
    auto value = json_read_data(text);
    if (!value) return std::nullopt;
    return std::move(*value);
  }
};

using IpcConnection = MessageConnection<Data, DataText>;

}  // namespace libtessarel::ipc
