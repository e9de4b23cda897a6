// Reads the JSON text of one IPC frame into a `Data` value.
//
// Strict and all-or-nothing: the text must be exactly one `Data` value in the
// object form {"t":tag,"c":content} (members in either order, other members
// ignored, "c" left out where the variant allows it, the tag also as a
// one-member object {"Name":null}) or the array form [tag, content], with only
// space, tab, line feed and carriage return around tokens. Any other text is
// rejected as a whole; nothing read before a rejection survives it.
//
// The only values that take a default instead of rejecting the frame are the
// fields of the configuration records and of the proxy record; how many did
// is reported in `JsonReadStats` so a caller can refuse such a value.
//
// The text is expected to be valid UTF-8 (the IPC connection checks it).
// The error's message never reaches a log: it may quote peer text.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "libs/wyt_common/src/base/result.h"
#include "src/ipc/message/data.h"

namespace libtessarel::ipc {

struct JsonReadStats {
  // Fields of Config, Config2 or Socks5Server whose value could not be read
  // as its kind and took the field's default.
  size_t defaulted_fields = 0;
};

// One frame's text → its `Data` value, or the rejection.
wyt_common::Result<Data> json_read_data(std::string_view text, JsonReadStats* stats = nullptr);

// The variant index that a frame's text names, found without reading its
// content: the tag when it comes first (or is the first element of the array
// form) is taken at once; a content given before the tag, and the value of
// every other member, are only checked for their grammar, under the nesting
// budget where the reader would hold them. Allocates nothing for a text of
// ordinary depth. Nothing when the text is not a message up to its tag (a
// text that json_read_data accepts always gives its variant's index).
std::optional<size_t> json_peek_data_tag(std::string_view text);

}  // namespace libtessarel::ipc
