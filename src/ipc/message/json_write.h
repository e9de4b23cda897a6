// The compact JSON text of IPC messages. No whitespace anywhere; object
// members in declaration order ("t" before "c"); no "c" for variants that
// carry nothing; null for absent values and for non-finite floats; byte
// sequences as arrays of decimal numbers; maps in their own iteration order;
// texts, numbers and byte lists as the codec layer writes them. Every value of
// the message model has a text form, so nothing here fails. The writer keeps
// no state between calls and may run on any thread.
#pragma once

#include "libs/wyt_common/src/base/bytes.h"
#include "src/ipc/message/data.h"

namespace libtessarel::ipc {

// Returns the JSON text of `value`; the value is left unchanged.
Bytes json_write_data(const Data& value);
// Appends the JSON text of `value` to `out`.
void json_append_data(const Data& value, Bytes& out);
// Appends the JSON text of one record as it stands inside a message, so that
// a message can be written from records it does not own.
void json_append_record(const wyt_common::config::Config& record, Bytes& out);
void json_append_record(const wyt_common::config::Config2& record, Bytes& out);

}  // namespace libtessarel::ipc
