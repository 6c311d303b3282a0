// Small pieces of the table readers: lines, CSV fields with their columns, blank lines, names.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace quillmoss::engine {

// The lines of a text in turn, each without its line feed, with the 1-based number of the last
// one taken; a last line that no line feed ends counts, an empty text has none.
//   text_lines lines("a\nb"); lines.next(line) -> "a", number() 1; -> "b", 2; then false
class text_lines {
 public:
  explicit text_lines(std::string_view text, std::size_t start = 0) : text_(text), pos_(start) {}

  // Takes the next line into `line`; false at the end of the text.
  bool next(std::string_view& line);
  std::size_t number() const { return number_; }

 private:
  std::string_view text_;
  std::size_t pos_;
  std::size_t number_ = 0;
};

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
