/*
 * Parses one JSON value by recursive descent into a flat array of nodes, with decoded texts
 * gathered in a single string. capture sets the bounds and starts add, which calls itself for
 * children; each node enters through push, and add_text picks where a text's bytes live. Texts
 * found in the frame are kept as pointers into it, so the frame must outlive the result.
 */
#include "libs/wyt_common/src/codec/json_capture.h"

#include <algorithm>
#include <limits>

namespace wyt_common::codec {

BufferedContent BufferedContent::capture(JsonReader& r) {
  BufferedContent c;
  // Done before measuring, so leading white space does not loosen the bound below. For [1,2]
  // alone, 5 bytes allow 3 nodes: the array and its two numbers.
  r.skip_ws();
  // No value of n bytes has more than (n+1)/2 nodes.
  c.max_nodes_ = std::max<size_t>(1, (r.remaining() + 1) / 2);
  c.nodes_.reserve(std::min<size_t>(c.max_nodes_, 16));
  c.add(r);
  // Hold no more than the value needs: at most 16 bytes per two input bytes
  // for nodes, and decoded texts no longer than their escaped form.
  if (c.nodes_.capacity() > c.nodes_.size() + c.nodes_.size() / 8) c.nodes_.shrink_to_fit();
  if (c.arena_.capacity() > c.arena_.size() + c.arena_.size() / 8) c.arena_.shrink_to_fit();
  return c;
}

uint32_t BufferedContent::push(const Node& n) {
  if (nodes_.size() == nodes_.capacity()) {
    // Grow geometrically but never past what the frame can still hold.
    nodes_.reserve(std::min(max_nodes_, std::max<size_t>(16, nodes_.capacity() * 2)));
  }
  // Node indices are 32 bits wide, so a larger array could not be addressed.
  if (nodes_.size() >= std::numeric_limits<uint32_t>::max()) {
    throw JsonReadError{JsonErrorKind::InvalidLength, true, 0, "content too large", false};
  }
  nodes_.push_back(n);
  return static_cast<uint32_t>(nodes_.size() - 1);
}

void BufferedContent::add_text(JsonReader& r, std::string_view s) {
  if (s.size() > std::numeric_limits<uint32_t>::max())
    r.fail_fatal(JsonErrorKind::InvalidLength, "text too long");
  Node n{};
  n.kind = Text;
  n.len = static_cast<uint32_t>(s.size());
  if (r.in_frame(s)) {
    n.b = false;
    n.frame_text = s.data();
  } else {
    n.b = true;
    // An offset and not a pointer, because the arena may move as later texts are appended.
    n.arena_off = arena_.size();
    arena_.append(s);
  }
  push(n);
}

uint32_t BufferedContent::add(JsonReader& r) {
  int c = r.peek_ws();
  Node n{};
  switch (c) {
    case -1:
      r.fail_fatal(JsonErrorKind::EndOfInput);
    case '"': {
      // Noted beforehand because add_text returns no index; the text becomes the next node.
      uint32_t at = static_cast<uint32_t>(nodes_.size());
      add_text(r, r.read_string_raw(StringMode::Text));
      return at;
    }
    case 't':
    case 'f':
      n.kind = Bool;
      n.b = r.read_bool();
      return push(n);
    case 'n':
      r.read_null();
      n.kind = Null;
      return push(n);
    case '[':
    case '{': {
      // Lives until the container is closed, so the nesting level is also given back when a child
      // throws.
      JsonReader::Level lv(r);
      r.advance();
      n.kind = c == '[' ? Seq : Map;
      // Pushed ahead of its children to keep pre-order; its count and end are not known until they
      // have been read.
      uint32_t at = push(n);
      bool first = true;
      uint32_t count = 0;
      if (c == '[') {
        while (r.next_element(first)) {
          add(r);
          ++count;
        }
        r.end_seq();
      } else {
        while (auto key = r.next_map_key(first)) {
          add_text(r, *key);
          r.expect_colon();
          add(r);
          ++count;
        }
        r.end_map();
      }
      // Reached by index, since reading the children may have moved the array. For {"a":1} the map
      // is node 0, the key 1 and the number 2, which gives len 1 and end 3.
      nodes_[at].len = count;
      nodes_[at].end = nodes_.size();
      return at;
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        JsonNumber num = r.scan_number();
        // The sign class picks the node kind, so 1 is stored as U64 and -1 as I64; what is neither
        // becomes a double.
        if (num.cls == JsonNumber::NonNegative) {
          n.kind = U64;
          n.u = num.u;
        } else if (num.cls == JsonNumber::Negative) {
          n.kind = I64;
          n.i = num.i;
        } else {
          n.kind = F64;
          n.d = r.number_to_f64(num);
        }
        return push(n);
      }
      r.fail(JsonErrorKind::ExpectedValue, "expected value");
  }
}

}  // namespace wyt_common::codec
