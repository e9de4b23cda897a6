#include "src/ipc/message/json_write.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "libs/wyt_common/src/base/utf8.h"
#include "libs/wyt_common/src/codec/json_write.h"
#include "src/ipc/message/fields.h"

namespace libtessarel::ipc {
namespace {

using wyt_common::codec::json_write_byte_list;
using wyt_common::codec::json_write_f32;
using wyt_common::codec::json_write_integer;
using wyt_common::codec::json_write_string;
using Out = wyt_common::codec::JsonOut;

// Writes one value of the model in its JSON form. The overloads are members so
// that each can use every other, whatever the order of declaration.
struct ValueWriter {
  Out& out;

  void v(bool b) { out.put(b ? std::string_view("true") : std::string_view("false")); }
  void v(int32_t n) { json_write_integer(n, out); }
  void v(int64_t n) { json_write_integer(n, out); }
  void v(uint32_t n) { json_write_integer(n, out); }
  void v(uint64_t n) { json_write_integer(n, out); }
  void v(float x) { json_write_f32(x, out); }
  void v(const std::string& s) { json_write_string(s, out); }
  void v(const Bytes& b) { json_write_byte_list(b, out); }
  void v(const SharedBytes& b) { json_write_byte_list(b.view(), out); }
  void v(MouseButton b) { json_write_string(mouse_button_name(b), out); }

  // An enum whose variants carry nothing, written like any tagged enum.
  void v(PrivacyModeState s) {
    out.put("{\"t\":\"");
    out.put(privacy_mode_state_name(s));
    out.put("\"}");
  }

  void v(const Key& k) {
    switch (k.kind()) {
      case KeyKind::Layout: {
        out.put("{\"Layout\":");
        char utf8[4];
        json_write_string(std::string_view(utf8, wyt_common::encode_utf8(k.chr(), utf8)), out);
        out.put('}');
        return;
      }
      case KeyKind::Raw:
        out.put("{\"Raw\":");
        json_write_integer(k.code(), out);
        out.put('}');
        return;
      default:
        out.put('"');
        out.put(k.name());
        out.put('"');
    }
  }

  void v(const ByteResult& r) {
    if (const Bytes* ok = std::get_if<0>(&r)) {
      out.put("{\"Ok\":");
      v(*ok);
    } else {
      out.put("{\"Err\":");
      v(std::get<1>(r));
    }
    out.put('}');
  }

  template <class T>
  void v(const std::optional<T>& o) {
    if (o) {
      v(*o);
    } else {
      out.put("null");
    }
  }
  template <class T>
  void v(const BoxedOptional<T>& o) {
    if (o) {
      v(*o);
    } else {
      out.put("null");
    }
  }
  template <class A, class B>
  void v(const std::pair<A, B>& p) {
    out.put('[');
    v(p.first);
    out.put(',');
    v(p.second);
    out.put(']');
  }
  template <class... T>
  void v(const std::tuple<T...>& t) {
    out.put('[');
    std::apply(
        [&](const auto&... e) {
          bool first = true;
          ((first ? void(first = false) : out.put(','), v(e)), ...);
        },
        t);
    out.put(']');
  }
  template <class T>
  void v(const std::vector<T>& list) {
    out.put('[');
    for (size_t i = 0; i < list.size(); ++i) {
      if (i) out.put(',');
      v(list[i]);
    }
    out.put(']');
  }
  template <class T>
  void v(const std::map<std::string, T>& map) {
    out.put('{');
    bool first = true;
    for (const auto& [key, value] : map) {
      if (!first) out.put(',');
      first = false;
      json_write_string(key, out);
      out.put(':');
      v(value);
    }
    out.put('}');
  }

  // A tagged enum (Data, the nested enums, FS): "t" with the variant's name,
  // then "c" with its payload unless it carries nothing.
  template <class... Ts>
  void v(const std::variant<Ts...>& var) {
    std::visit(
        [&](const auto& alt) {
          using A = std::decay_t<decltype(alt)>;
          out.put("{\"t\":\"");
          out.put(A::kName);
          out.put('"');
          if constexpr (A::kPayload != PayloadKind::Unit) {
            out.put(",\"c\":");
            if constexpr (A::kPayload == PayloadKind::Fields) {
              object(alt);
            } else {
              v(alt.value);
            }
          }
          out.put('}');
        },
        var);
  }

  void v(const Socks5Server& s) { object(s); }
  void v(const Config2& c) { object(c); }
  // An empty id is left out of the text.
  void v(const Config& c) { object(c, "{", /*skip_empty_id=*/true); }
  // The cursor object names its own type once more, ahead of its fields.
  void v(const Cursor& c) { object(c, "{\"t\":\"Cursor\""); }

  // A record: its JSON members in order, after `open` (which already holds the
  // first member when it is longer than "{").
  template <class T>
  void object(const T& x, std::string_view open = "{", bool skip_empty_id = false) {
    out.put(open);
    bool first = open.size() == 1;
    for_each_json_field<T>([&](const auto& f) {
      if constexpr (std::is_same_v<T, Config>) {
        if (skip_empty_id && f.name == "id" && x.id.empty()) return;
      }
      if (!first) out.put(',');
      first = false;
      out.put('"');
      out.put(f.name);
      out.put("\":");
      v(x.*f.member);
    });
    out.put('}');
  }
};

}  // namespace

Bytes json_write_data(const Data& value) {
  Bytes out;
  out.reserve(128);
  json_append_data(value, out);
  return out;
}

void json_append_data(const Data& value, Bytes& out) {
  Out o(out);
  ValueWriter{o}.v(value);
}

void json_append_record(const Config& record, Bytes& out) {
  Out o(out);
  ValueWriter{o}.v(record);
}

void json_append_record(const Config2& record, Bytes& out) {
  Out o(out);
  ValueWriter{o}.v(record);
}

}  // namespace libtessarel::ipc
