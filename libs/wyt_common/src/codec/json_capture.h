// A JSON value captured whole from a frame's text while what it is to be read
// as is not yet known (in an IPC message: a "c" member met before its "t").
//
// Compact by design: one 16-byte node per JSON value, stored in pre-order in
// one array (a container's children follow it; each container knows where its
// subtree ends), texts without escapes as views into the frame, decoded texts
// in one byte arena. A value of n bytes has at most (n+1)/2 nodes, so storage
// grows geometrically but never past what the rest of the frame could need,
// and a finished capture holds at most 8 bytes per input byte of the value
// (plus one node).
//
// Capture follows the strict rules of the frame reader: texts as strict
// strings (a raw control character or a lone surrogate escape rejects), the
// three number classes (a float beyond the 64-bit range rejects), and one unit
// of the nesting budget per open array or object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "libs/wyt_common/src/codec/json_read.h"

namespace wyt_common::codec {

class BufferedContent {
 public:
  enum Kind : uint8_t { Null, Bool, U64, I64, F64, Text, Seq, Map };

  struct Node {
    Kind kind;
    bool b;        // Bool; for Text: the bytes live in the arena
    uint32_t len;  // Text: byte length; Seq: elements; Map: entries
    union {
      uint64_t u;
      int64_t i;
      double d;
      const char* frame_text;  // Text in the frame
      uint64_t arena_off;      // Text in the arena
      uint64_t end;            // Seq/Map: index one past the subtree
    };
  };
  static_assert(sizeof(Node) == 16);

  // Reads one value at the reader's position (whitespace first) into a new
  // tree; rejects as the frame reader would.
  static BufferedContent capture(JsonReader& r);

  static constexpr uint32_t kRoot = 0;
  const Node& node(uint32_t i) const { return nodes_[i]; }
  std::string_view text(uint32_t i) const {
    const Node& n = nodes_[i];
    return n.b ? std::string_view(arena_.data() + n.arena_off, n.len)
               : std::string_view(n.frame_text, n.len);
  }
  // Index after node i and its subtree. The children of a Seq are its
  // elements in order, those of a Map its keys and values alternately (a key
  // is always a Text), starting right after the container's own node.
  uint32_t next(uint32_t i) const {
    const Node& n = nodes_[i];
    return n.kind == Seq || n.kind == Map ? static_cast<uint32_t>(n.end) : i + 1;
  }

  // Bytes held by the capture (node storage and decoded texts), for the
  // compactness measurement.
  size_t bytes_held() const {
    // A short arena lives inside the object itself.
    size_t arena = arena_.capacity() > std::string().capacity() ? arena_.capacity() : 0;
    return nodes_.capacity() * sizeof(Node) + arena;
  }
  size_t node_count() const { return nodes_.size(); }

 private:
  uint32_t add(JsonReader& r);
  uint32_t push(const Node& n);
  void add_text(JsonReader& r, std::string_view s);

  std::vector<Node> nodes_;
  std::string arena_;
  size_t max_nodes_ = 0;
};

}  // namespace wyt_common::codec
