#pragma once
// A TOML document editor that keeps what it copies.
//
// Packaged TOML libraries rewrite a document when they save it: they reorder keys,
// reflow arrays, turn inline tables into sections and move comments. A user's
// config file copied through them comes out as someone else's file. This editor
// therefore splits a document into its top-level items, each with its exact
// source text and the comments that belong to it, and renders a new document from
// those pieces plus the few values the program adds. toml++ decides whether the
// input is valid TOML at all.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "shared/lib.hpp"

namespace corvane {

// A plain value the program writes: a string or a boolean.
using TomlScalar = std::variant<std::string, bool>;

// A table the program builds. An implicit table gets no header line of its own:
// its sub-tables are written under dotted headers ("[a.b]").
struct TomlTable {
  bool implicit = false;
  std::vector<std::pair<std::string, TomlScalar>> values;
  std::vector<std::pair<std::string, TomlTable>> tables;

  // Replaces the value of `key` or appends it.
  void set(std::string_view key, TomlScalar value);
  // The sub-table `key`, appended when missing.
  TomlTable& table(std::string_view key);
};

// How a top-level item is written.
enum class TomlItemKind {
  value,            // key = value (strings, numbers, dates, arrays)
  inline_table,     // key = { ... }
  table,            // [key] and/or [key.sub] sections
  dotted_table,     // key.sub = value lines at the top level (and maybe [key.sub] sections)
  array_of_tables,  // [[key]] sections
};

class TomlDocument {
 public:
  TomlDocument() = default;

  // Splits a document into its items. Fails (ErrorKind::parse) when the text is not
  // valid TOML.
  [[nodiscard]] static Result<TomlDocument> parse(std::string_view text);

  bool contains(std::string_view key) const { return find(key) != nullptr; }
  std::optional<TomlItemKind> kind(std::string_view key) const;
  // A table written with a header line or through dotted keys.
  bool is_table(std::string_view key) const;

  // Sets a top-level plain value; an existing item of that key is replaced in place.
  void set(std::string_view key, TomlScalar value);
  // Sets a top-level table; an existing item of that key is replaced in place.
  void set(std::string_view key, TomlTable table);
  // Copies the item `key` of `from` as it stands (its source text and comments);
  // false when `from` has no such item. An existing item of that key is replaced.
  bool copy_item(const TomlDocument& from, std::string_view key);
  // Sets `key` = `value` inside the top-level table `table_key`, replacing every
  // definition of `key` there (a plain value, dotted keys below it, sub-tables).
  // Does nothing unless is_table(table_key).
  void set_in_table(std::string_view table_key, std::string_view key, TomlScalar value);

  // The document as TOML text: every top-level value first, then the tables, each
  // group in item order.
  std::string render() const;

  // A text as a TOML basic string, and a key as a bare or quoted key.
  static std::string quote(std::string_view text);
  static std::string key_text(std::string_view key);

 private:
  struct Stmt {
    enum class Type { blank, comment, keyval, header };
    Type type = Type::blank;
    std::string text;               // exact source, line break(s) included
    std::vector<std::string> path;  // keyval: its key; header: the table's key
    bool array = false;             // header of an array of tables
    bool inline_table = false;      // keyval whose value is an inline table
  };
  struct Section {
    std::vector<Stmt> stmts;  // leading comments, the header, the body
  };
  struct Item {
    std::string key;
    TomlItemKind kind = TomlItemKind::value;
    std::vector<Stmt> root;           // lines in front of every table header
    std::vector<Section> sections;    // table sections, in source order
    std::optional<TomlScalar> value;  // a value the program set
    std::optional<TomlTable> table;   // a table the program set
  };

  const Item* find(std::string_view key) const;
  Item* find(std::string_view key);
  void put(Item item);

  std::vector<Item> items_;
};

}  // namespace corvane
