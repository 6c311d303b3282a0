// Small pieces of the readers: lines, CSV fields with their columns, blank lines, names,
// UTF-8, TOML nesting.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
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

// The text after a UTF-8 byte-order mark at its start (as spreadsheets and some editors write
// one), else the whole text. Every reader of the companion skips it alike.
//   "\xEF\xBB\xBFrun,pom\n" -> "run,pom\n"
std::string_view without_byte_order_mark(std::string_view text);

// The offset of the first byte of `text` that is not part of well-formed UTF-8 (no overlong
// form, no surrogate, nothing above U+10FFFF, no sequence cut short), or npos when there is
// none. Text that a NetCDF string, xarray and pandas must read is checked with it.
//   first_invalid_utf8("caf\xC3\xA9") -> npos    first_invalid_utf8("caf\xE9") -> 3
std::size_t first_invalid_utf8(std::string_view text);

// The error about a CSV cell that must be UTF-8 and is not, naming the file, the line and the
// column of its first bad byte and `what` the cell is; "" for a cell of valid UTF-8.
//   utf8_cell_error("caf\xE9", "runs.csv", 3, 1, "run label")
//     -> "runs.csv:3:4: run label is not valid UTF-8 (byte 0xE9)"
std::string utf8_cell_error(std::string_view cell, const std::string& file_name, std::size_t line,
                            std::size_t column, std::string_view what);

// A place in a text: 1-based line, and 1-based column counted in characters.
struct text_place {
  std::size_t line = 0;
  std::size_t column = 0;
};

// Where the nesting of a TOML text first goes deeper than `limit` levels, or nullopt. A level
// is each part of a table header's name (`[a.b]` is two; `[[a.b]]`, an array of tables, three),
// each part of a key's dotted name, counted from the table it is in, and each array and inline
// table of a value, nested as they are written. The place is that of the part or bracket that
// goes deeper. Strings and comments are skipped; any text is scanned, TOML or not, in one pass.
// Headers on the path of an array of tables may add a level each beyond this count.
//   toml_nesting_beyond("[a.b]\nc = [[1]]\n", 4) -> {2, 6} (the second '[' of c, level 5)
std::optional<text_place> toml_nesting_beyond(std::string_view text, std::size_t limit);

}  // namespace quillmoss::engine
