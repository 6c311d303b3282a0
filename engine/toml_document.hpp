// TOML inputs parsed by toml++ only after a check of their nesting, for every TOML reader.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "engine/text_fields.hpp"

namespace quillmoss::engine {

// A TOML value's type with its article, as an error names what it found:
//   type_name(toml::node_type::array) -> "an array"
inline std::string type_name(toml::node_type type) {
  std::ostringstream s;
  s << type;
  const std::string name = s.str();
  const bool vowel = !name.empty() && std::string_view("aeiou").find(name.front()) != std::string_view::npos;
  return (vowel ? "an " : "a ") + name;
}

// The deepest nesting a TOML input may have, in the levels toml_nesting_beyond counts. The
// parser recurses once per level when it builds, finishes and frees its tree, so that a file
// of 100 KB nested 50 000 deep would take it past the end of the stack; the inputs of this
// project are flat (`name = value` and `name = [low, high]`), and configuration files in
// general stay within a dozen levels.
inline constexpr std::size_t max_toml_nesting = 128;

// A parsed TOML text, or where and why it is not one.
struct toml_document {
  std::optional<toml::table> table;
  std::size_t line = 0;     // of the error
  std::size_t column = 0;
  std::string reason;       // the parser's words on one line, or the nesting refusal
  bool too_deep = false;    // refused before the parser saw the text; `reason` says it whole
};

// Parses `text`, labelled `file_name` in toml++'s own errors, unless it nests deeper than
// max_toml_nesting:
//   "a = 1\n" -> table {a = 1}
//   "[a.a.a.(200 parts)]\n" -> {line 1, column 258, "nested deeper than 128 levels ...", too_deep}
inline toml_document read_toml(std::string_view text, const std::string& file_name) {
  toml_document document;
  if (const std::optional<text_place> deep = toml_nesting_beyond(text, max_toml_nesting)) {
    document.line = deep->line;
    document.column = deep->column;
    document.too_deep = true;
    document.reason = "nested deeper than " + std::to_string(max_toml_nesting) +
                      " levels (each part of a table name or of a dotted key, each array and "
                      "each inline table is one)";
    return document;
  }
  try {
    document.table = toml::parse(text, std::string_view(file_name));
  } catch (const toml::parse_error& e) {
    document.line = e.source().begin.line;
    document.column = e.source().begin.column;
    // Some of the parser's descriptions hold a line feed.
    document.reason = std::string(e.description());
    std::replace(document.reason.begin(), document.reason.end(), '\n', ' ');
  }
  return document;
}

}  // namespace quillmoss::engine
