// Small pieces of the table readers: CSV fields with their columns, blank lines, name distance.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace quillmoss::engine {

// A field of a CSV line and the 1-based column of its first character.
struct csv_field {
  std::string_view text;
  std::size_t column;
};

// Splits one line at its commas; blanks and tabs around a field, and a final carriage return,
// are not part of it. Quotes have no meaning.
//   "a, b ,c\r" -> {"a", 1}, {"b", 4}, {"c", 8}
std::vector<csv_field> split_csv_line(std::string_view line);

// True for a line of nothing but blanks, tabs and carriage returns.
bool is_blank_line(std::string_view line);

// The number of single-character insertions, deletions and substitutions that turn `a` into
// `b`, for suggesting the valid name nearest to a misspelt one.
//   edit_distance("lmcw", "lmwc") -> 2
std::size_t edit_distance(std::string_view a, std::string_view b);

}  // namespace quillmoss::engine
