/*
 * Turns TOML text into a tree of TomlValue nodes and writes such data back as text. Reading goes
 * through toml++: convert_table and convert_node call each other down the parsed document and copy
 * it into our own types. parse_toml_taking does the same while freeing the document piece by
 * piece, and diverts one table of strings into a separate map. Writing either walks a finished
 * tree (render_pretty_toml) or is driven entry by entry (TomlTextWriter); both share the same key
 * and string quoting. Reading accepts more than writing: floats, dates and tables nested below the
 * top level can be read but make rendering fail.
 */
#include "libs/wyt_common/src/codec/toml_doc.h"

#include <toml++/toml.h>

#include <exception>
#include <utility>

#include "libs/wyt_common/src/base/utf8.h"

namespace wyt_common::config {

TomlValue TomlValue::of_string(std::string s) {
  TomlValue v;
  v.kind = Kind::String;
  v.string = std::move(s);
  return v;
}
TomlValue TomlValue::of_integer(int64_t i) {
  TomlValue v;
  v.kind = Kind::Integer;
  v.integer = i;
  return v;
}
TomlValue TomlValue::of_boolean(bool b) {
  TomlValue v;
  v.kind = Kind::Boolean;
  v.boolean = b;
  return v;
}
TomlValue TomlValue::of_array(TomlArray a) {
  TomlValue v;
  v.kind = Kind::Array;
  v.array = std::move(a);
  return v;
}
TomlValue TomlValue::of_table(TomlTable t) {
  TomlValue v;
  v.kind = Kind::Table;
  v.table = std::move(t);
  return v;
}

// Linear search in which the first match wins. The returned pointer refers into `table`, so it
// must not be used after the table is changed or destroyed.
const TomlValue* toml_find(const TomlTable& table, std::string_view key) {
  for (const auto& e : table)
    if (e.key == key) return &e.value;
  return nullptr;
}

// ---------------------------------------------------------------------------
// Parsing

namespace {

TomlTable convert_table(const toml::table& t);

// The as_*() pointers are dereferenced unchecked because the switch on type() has already settled
// which one is non-null.
TomlValue convert_node(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::table:
      return TomlValue::of_table(convert_table(*n.as_table()));
    case toml::node_type::array: {
      TomlArray out;
      const toml::array& a = *n.as_array();
      out.reserve(a.size());
      for (const toml::node& e : a) out.push_back(convert_node(e));
      return TomlValue::of_array(std::move(out));
    }
    case toml::node_type::string:
      return TomlValue::of_string(std::string(n.as_string()->get()));
    case toml::node_type::integer:
      return TomlValue::of_integer(n.as_integer()->get());
    case toml::node_type::boolean:
      return TomlValue::of_boolean(n.as_boolean()->get());
    // Just the kind is kept and the number is dropped. A reader can still tell that the key holds
    // a float, but append_value has nothing to write and refuses it.
    case toml::node_type::floating_point: {
      TomlValue v;
      v.kind = TomlValue::Kind::Float;
      return v;
    }
    // Dates, times and date-times all end up here, again without their value.
    default: {
      TomlValue v;
      v.kind = TomlValue::Kind::DateTime;
      return v;
    }
  }
}

TomlTable convert_table(const toml::table& t) {
  TomlTable out;
  out.reserve(t.size());
  for (const auto& [k, v] : t) out.push_back({std::string(k.str()), convert_node(v)});
  return out;
}

// Moves the entries of `node` into `into` when it is a table of strings only,
// each one given back to the parser's document as soon as it was moved.
bool take_string_table(toml::node& node, TomlStringTable& into) {
  toml::table* t = node.as_table();
  if (t == nullptr) return false;
  // Look at every value before moving the first one: on false the node must still be whole,
  // because the caller then converts it the ordinary way.
  for (const auto& [k, v] : *t)
    if (!v.is_string()) return false;
  // Both maps order their keys as std::string does: each entry goes at the
  // end.
  for (auto it = t->begin(); it != t->end(); it = t->erase(it))
    into.strings.emplace_hint(into.strings.end(), it->first.str(),
                              std::move(*it->second.as_string()).get());
  into.taken = true;
  return true;
}

}  // namespace

// `table.key` is input, while `strings` and `taken` are reset and filled. A table such as {x =
// "1", y = 2} under that key is not all strings, so it lands complete in the returned tree and
// `taken` stays false. An empty table does count as taken, which sets it apart from a missing one.
Result<TomlTable> parse_toml_taking(std::string text, TomlStringTable& table) {
  table.strings.clear();
  table.taken = false;
  if (std::string_view(text).substr(0, 3) == "\xEF\xBB\xBF") return Err("Bad TOML data");
  try {
    toml::table doc = toml::parse(text);
    // The document owns its strings, so the source can go now. Swapping with an empty string
    // releases the buffer, where clear() would keep its capacity.
    std::string().swap(text);
    TomlTable out;
    out.reserve(doc.size());
    // Erasing each entry after its conversion avoids holding two full copies of the data at the
    // end.
    for (auto it = doc.begin(); it != doc.end(); it = doc.erase(it)) {
      if (it->first.str() == table.key && take_string_table(it->second, table)) continue;
      out.push_back({std::string(it->first.str()), convert_node(it->second)});
    }
    return out;
  } catch (const std::exception&) {
    // An exception may arrive after entries were already moved, so drop them: a failed call leaves
    // no partial result.
    table.strings.clear();
    table.taken = false;
    return Err("Bad TOML data");
  }
}

Result<TomlTable> parse_toml(std::string_view text) {
  // toml++ skips a leading byte-order mark by itself; the caller decides.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return Err("Bad TOML data");
  try {
    toml::table t = toml::parse(text);
    return convert_table(t);
  } catch (const std::exception&) {
    // The parser's own message may quote the file's content; it is never shown.
    return Err("Bad TOML data");
  }
}

// ---------------------------------------------------------------------------
// Writing

namespace {

constexpr std::string_view kSerializeFailed = "Failed to serialize configuration data into TOML";
constexpr std::string_view kIndent = "    ";

// The ranges are ASCII whatever the locale. An empty key is legal TOML but has to be quoted.
bool is_bare_key(std::string_view k) {
  if (k.empty()) return false;
  for (unsigned char c : k) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Unicode control characters (general category Cc): C0, DEL and C1. The text
// is valid UTF-8, so C1 shows up as 0xC2 followed by 0x80..0x9F.
bool has_disqualifying_control(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Literal strings may hold these two as they are. A carriage return is not exempt, so it
    // forces the escaped form.
    if (c == '\t' || c == '\n') continue;
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < s.size()) {
      unsigned char d = static_cast<unsigned char>(s[i + 1]);
      if (d >= 0x80 && d <= 0x9F) return true;
    }
  }
  return false;
}

// Literal strings have no escapes, so the text must not contain the closing delimiter, and a final
// quote would run into it. "it's" qualifies, "its'" does not.
bool literal_qualifies(std::string_view s) {
  return !has_disqualifying_control(s) && s.find("'''") == std::string_view::npos &&
         !(!s.empty() && s.back() == '\'');
}

void append_basic_escaped(std::string& out, std::string_view s, bool keep_newlines) {
  static const char kHex[] = "0123456789ABCDEF";
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        if (keep_newlines)
          out += '\n';
        else
          out += "\\n";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
}

// Returns false before touching `out` when the key is not valid UTF-8.
bool append_key(std::string& out, std::string_view k) {
  if (!is_valid_utf8(k)) return false;
  if (is_bare_key(k)) {
    out += k;
  } else {
    out += '"';
    append_basic_escaped(out, k, false);
    out += '"';
  }
  return true;
}

bool append_string(std::string& out, std::string_view s) {
  if (!is_valid_utf8(s)) return false;
  bool multiline = s.find('\n') != std::string_view::npos;
  if (literal_qualifies(s)) {
    if (multiline) {
      // TOML drops a newline directly after the opening quotes. Writing one here means a value
      // that itself begins with a newline keeps it.
      out += "'''\n";
      out += s;
      out += "'''";
    } else if (s.find('\'') != std::string_view::npos) {
      out += "'''";
      out += s;
      out += "'''";
    } else {
      out += '\'';
      out += s;
      out += '\'';
    }
  } else if (multiline) {
    out += "\"\"\"\n";
    append_basic_escaped(out, s, true);
    out += "\"\"\"";
  } else {
    out += '"';
    append_basic_escaped(out, s, false);
    out += '"';
  }
  return true;
}

// On false `out` may already hold part of the value, so the caller has to discard the whole text.
bool append_value(std::string& out, const TomlValue& v) {
  switch (v.kind) {
    case TomlValue::Kind::String:
      return append_string(out, v.string);
    case TomlValue::Kind::Integer:
      out += std::to_string(v.integer);
      return true;
    case TomlValue::Kind::Boolean:
      out += v.boolean ? "true" : "false";
      return true;
    case TomlValue::Kind::Array:
      if (v.array.empty()) {
        out += "[]";
      } else if (v.array.size() == 1) {
        out += '[';
        if (!append_value(out, v.array[0])) return false;
        out += ']';
      } else {
        // Two or more elements go one per line with a trailing comma. The indent does not grow
        // with depth, so the inner lines of a nested array get the same four spaces.
        out += "[\n";
        for (const auto& e : v.array) {
          out += kIndent;
          if (!append_value(out, e)) return false;
          out += ",\n";
        }
        out += ']';
      }
      return true;
    case TomlValue::Kind::Float:
    case TomlValue::Kind::DateTime:
    case TomlValue::Kind::Table:
      break;
  }
  return false;
}

// Tables are skipped here, not rejected; the caller must deal with them.
bool append_plain_entries(std::string& out, const TomlTable& t) {
  for (const auto& e : t) {
    if (e.value.is_table()) continue;
    if (!append_key(out, e.key)) return false;
    out += " = ";
    if (!append_value(out, e.value)) return false;
    out += '\n';
  }
  return true;
}

}  // namespace

void TomlTextWriter::string_entry(std::string_view key, std::string_view value) {
  // Once ok_ is false it stays false. Later calls still add punctuation, which is harmless because
  // finish() then returns the error instead of the text.
  ok_ = ok_ && append_key(out_, key);
  out_ += " = ";
  ok_ = ok_ && append_string(out_, value);
  out_ += '\n';
}

void TomlTextWriter::integer_entry(std::string_view key, int64_t value) {
  ok_ = ok_ && append_key(out_, key);
  out_ += " = ";
  out_ += std::to_string(value);
  out_ += '\n';
}

// Entries written after this belong to the named table, so top-level entries must come before the
// first header.
void TomlTextWriter::table_header(std::string_view key) {
  out_ += "\n[";
  ok_ = ok_ && append_key(out_, key);
  out_ += "]\n";
}

// Moves the text out, so the writer is spent afterwards.
Result<std::string> TomlTextWriter::finish() && {
  if (!ok_) return Err(std::string(kSerializeFailed));
  return std::move(out_);
}

// Plain entries go first because a key after a header would belong to that table. {t = {b = "x"},
// a = 1} becomes "a = 1", a blank line, "[t]" and "b = 'x'".
Result<std::string> render_pretty_toml(const TomlTable& doc) {
  std::string out;
  if (!append_plain_entries(out, doc)) return Err(std::string(kSerializeFailed));
  for (const auto& e : doc) {
    if (!e.value.is_table()) continue;
    out += "\n[";
    if (!append_key(out, e.key)) return Err(std::string(kSerializeFailed));
    out += "]\n";
    // Without this check append_plain_entries would silently leave the nested table out of the
    // result.
    for (const auto& inner : e.value.table)
      if (inner.value.is_table()) return Err(std::string(kSerializeFailed));
    if (!append_plain_entries(out, e.value.table)) return Err(std::string(kSerializeFailed));
  }
  return out;
}

}  // namespace wyt_common::config
