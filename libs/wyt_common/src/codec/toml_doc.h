// A small TOML document model shared by the configuration files: the parser
// turns TOML text into it (through toml++, kept inside one unit because its
// header is heavy), and the pretty writer turns it back into the one text form
// every configuration file is written in:
//
//   key = value            one line per plain entry, in the order given
//   [name]                 tables after all plain entries, each after a blank line
//
// Keys are bare when they consist only of ASCII letters, digits, "-" and "_",
// otherwise basic-quoted. A string is written as a literal ('x', '''x'y''', or
// '''<newline>x''' when it has a line break) when it holds no control character
// but tab and line break, no "'''" and does not end in "'"; otherwise as an
// escaped basic string ("x", or """<newline>x""" when it has a line break).
// Arrays: "[]", "[x]", or one element per line four spaces in, each followed by
// ",", with "]" at the start of its own line; the indent never grows with
// nesting.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "libs/wyt_common/src/base/result.h"

namespace wyt_common::config {

struct TomlValue;
struct TomlEntry;
using TomlArray = std::vector<TomlValue>;
// Entries keep their order; the parser never yields a key twice.
using TomlTable = std::vector<TomlEntry>;

struct TomlValue {
  // Float and DateTime (date, time or date-time) come only from the parser;
  // readers care only that they are neither strings nor integers.
  enum class Kind { String, Integer, Float, Boolean, DateTime, Array, Table };

  Kind kind = Kind::String;
  std::string string;    // String
  int64_t integer = 0;   // Integer
  bool boolean = false;  // Boolean
  TomlArray array;       // Array
  TomlTable table;       // Table

  static TomlValue of_string(std::string s);
  static TomlValue of_integer(int64_t i);
  static TomlValue of_boolean(bool b);
  static TomlValue of_array(TomlArray a);
  static TomlValue of_table(TomlTable t);

  bool is_string() const { return kind == Kind::String; }
  bool is_integer() const { return kind == Kind::Integer; }
  bool is_boolean() const { return kind == Kind::Boolean; }
  bool is_array() const { return kind == Kind::Array; }
  bool is_table() const { return kind == Kind::Table; }
};

struct TomlEntry {
  std::string key;
  TomlValue value;
};

// The value of `key` in `table`, or null.
const TomlValue* toml_find(const TomlTable& table, std::string_view key);

// Parses a whole TOML document (TOML 1.0; a leading byte-order mark is not
// accepted here, the caller strips it). Fails with "Bad TOML data" on any syntax
// error, a key defined twice or an integer out of the 64-bit range.
Result<TomlTable> parse_toml(std::string_view text);

// One top-level table of strings that parse_toml_taking reads apart into a
// map of its own, as a large table of options is held.
struct TomlStringTable {
  std::string key;                             // its key in the document
  std::map<std::string, std::string> strings;  // its entries, once `taken`
  bool taken = false;
};

// As parse_toml, for a document that may hold one large table of strings:
// `text` is given back once it is parsed, each entry of the parser's own
// document once it is converted, and the table at `table.key`, when it holds
// strings only, goes into `table.strings` (`taken`) rather than into the
// result. Anything else at that key stays in the result as parse_toml gives
// it. A load then holds about the parser's document at its peak, not that
// and a TomlTable and a map of the same entries besides.
Result<TomlTable> parse_toml_taking(std::string text, TomlStringTable& table);

// Writes `doc` in the pretty form above. Fails with "Failed to serialize
// configuration data into TOML" when a key or string is not valid UTF-8, or the
// document holds what the form has no place for (floats, date-times, tables
// nested in tables or arrays).
Result<std::string> render_pretty_toml(const TomlTable& doc);

// Writes the same pretty form piece by piece, for a record that need not be
// turned into a document first: every plain entry, then each table's header
// followed by its entries. The caller keeps that order.
class TomlTextWriter {
 public:
  void reserve(size_t bytes) { out_.reserve(bytes); }
  void string_entry(std::string_view key, std::string_view value);
  void integer_entry(std::string_view key, int64_t value);
  void table_header(std::string_view key);
  // The text, or "Failed to serialize configuration data into TOML" when a key
  // or string was not valid UTF-8.
  Result<std::string> finish() &&;

 private:
  std::string out_;
  bool ok_ = true;
};

}  // namespace wyt_common::config
