// Free-form read: number and token parsing, and the line-spanning record reader.
#pragma once

#include <cfloat>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

// The model's arithmetic is only reproducible on IEEE single and double evaluated at their own
// precision, so refuse any other target at compile time.
static_assert(std::numeric_limits<float>::is_iec559 && sizeof(float) == 4, "float must be IEEE single");
static_assert(std::numeric_limits<double>::is_iec559 && sizeof(double) == 8, "double must be IEEE double");
static_assert(FLT_EVAL_METHOD == 0, "floating-point expressions must be evaluated in their own type");

namespace quillmoss {

// Field widths of text items: a longer token is cut to its first characters.
inline constexpr std::size_t file_name_width = 256;
inline constexpr std::size_t parameter_label_width = 40;

// Returns true for the characters that separate items: blank, tab, comma, carriage return and
// line feed. Runs of separators count as one.
constexpr bool is_separator(char c) {
  return c == ' ' || c == '\t' || c == ',' || c == '\r' || c == '\n';
}

// Returns the next token of `line` at or after `pos` and moves `pos` just past it; returns an
// empty view, with `pos` at the end, when only separators are left.
//   line "  ab,c", pos 0 -> "ab", pos 4; then "c", pos 6; then "", pos 6.
std::string_view next_token(std::string_view line, std::size_t& pos);

// Parses a whole token as a 32-bit signed integer: optional sign, then decimal digits.
// Returns nullopt for anything else or a value out of range.
//   "42" -> 42, "-0" -> 0, "+7" -> 7; "5." "1e3" "" "2147483648" -> nullopt.
std::optional<std::int32_t> parse_int(std::string_view token);

// Parses a whole token as a double, correctly rounded: optional sign, digits with or without a
// decimal point ("5", "5.", ".5"), an optional exponent letter e, E, d or D with optional sign
// and at least one digit; or NaN, Inf, Infinity in any case, with optional sign. Magnitudes
// beyond the double range give an infinity, below it a zero or subnormal.
// Returns nullopt when the token is not wholly such a number.
//   "1.5d-3" -> 0.0015, "-inf" -> -infinity, "NaN" -> NaN; "1.5abc" "." "e5" "1.5e" -> nullopt.
std::optional<double> parse_real(std::string_view token);

// The longest number token that a record read takes; a longer one fails its read. It leaves
// room for the exact decimal expansion of every double (1077 characters at most, leading zeros
// of the smallest subnormal included). With the field widths above, it bounds the memory of a
// read whatever the length of a line: the rest of a line is consumed without being kept.
inline constexpr std::size_t max_number_chars = 2048;

// A source of lines: standard input, an open file, or text held in memory (for tests).
// Holds no line: a read keeps only the tokens its items take, so an endless line (/dev/zero)
// is read on in constant memory. A file is taken a line, or a block of a long line, at a time
// (fgets), so a terminal hands over each answer as it is typed.
struct line_source {
  std::FILE* file = nullptr;   // read when set
  std::string_view text;       // read from here when `file` is null
  std::size_t text_pos = 0;
  std::string block;           // what was last taken from `file`
  std::size_t block_pos = 0;   // the next character of it to read
  std::size_t block_size = 0;  // its characters taken
  bool at_end = false;         // set once the source has no more lines
  int read_error = 0;          // errno of a failed read of `file`, which ends the source
};

line_source source_from_file(std::FILE* file);
line_source source_from_text(std::string_view text);

// One item of a record: where a read puts its value. A text item also names its field width.
struct text_item {
  std::string* target;
  std::size_t width;
};
using record_item = std::variant<std::int32_t*, double*, text_item>;

// Why a record read failed.
enum class read_failure { none, end_of_source, not_a_number };

// Result of one record read: `failure` is none on success; `bad_token` holds the token that
// could not be read as its item (empty at the end of the source).
struct read_result {
  read_failure failure = read_failure::none;
  std::string bad_token;
  std::size_t items_read = 0;   // items filled before the failure; all of them on success
  explicit operator bool() const { return failure == read_failure::none; }
};

// One free-form read: fills `items` in order from the tokens of as many lines as it needs,
// starting on a new line and skipping empty ones; whatever follows the last item on its line is
// skipped, so the next read starts on the line after it.
// A number token longer than max_number_chars is not a number (its bad_token holds its first
// max_number_chars + 1 characters); a text token is cut to its item's width as it is read.
// On failure (the source ends, or a token is not a number where one is expected) the rest of
// the failing line is skipped, the items read before it keep their values, and every real item
// not filled holds NaN; integer and text items not filled are left unchanged.
//   lines "k1" / "1.5 # note" / "2" with items (text, real) -> "k1", 1.5; the note is skipped
//   and the next read starts at "2". Lines "x" / "1.5abc 3" -> fails at "1.5abc"; the real is NaN.
read_result read_record(line_source& source, std::span<const record_item> items);

}  // namespace quillmoss
