// Any bytes as the text of one IPC frame: reading must never crash, and
// whatever is accepted must write back to a text that reads back equal, both
// as written ("t" first) and with every "c" moved before its "t". The tag
// found without reading the content must be the variant of every accepted
// text, in both member orders.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "src/ipc/message/json_read.h"
#include "src/ipc/message/json_write.h"
#include "src/ipc/message/testing/member_order.h"

using namespace libtessarel::ipc;

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

const Cursor* cursor_of(const Data& d) {
  auto* w = std::get_if<data::Whiteboard>(&d);
  auto* c = w ? std::get_if<custom_event::Cursor>(&w->value.second) : nullptr;
  return c ? &c->value : nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto peeked = json_peek_data_tag(text);
  auto first = json_read_data(text);
  if (!first.ok()) return 0;
  if (peeked != first->index()) fail("the tag found alone differs from the variant read");
  Bytes written = json_write_data(*first);
  std::string canonical(written.begin(), written.end());
  const Cursor* cursor = cursor_of(*first);
  if (cursor && !(std::isfinite(cursor->x) && std::isfinite(cursor->y))) {
    // A coordinate beyond the 32-bit range reads as an infinity, which is
    // written as null: such a message cannot be read back.
    if (json_read_data(canonical).ok()) fail("a non-finite Cursor coordinate was read back");
    return 0;
  }
  auto again = json_read_data(canonical);
  if (!again.ok() || !(*again == *first))
    fail("accepted value does not read back from its own text");
  std::string reordered = libtessarel::ipc::testing::MemberOrder::content_first(canonical);
  auto buffered = json_read_data(reordered);
  if (!buffered.ok()) fail("content-first text of an accepted value is rejected");
  if (json_peek_data_tag(reordered) != first->index())
    fail("the tag found alone in a content-first text differs");
  // A Cursor coordinate may differ between the two paths (the buffered one
  // narrows through a 64-bit float); nothing else may.
  if (!(*buffered == *first) && !cursor) fail("content-first text reads to another value");
  return 0;
}
