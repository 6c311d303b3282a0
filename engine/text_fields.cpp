// Small pieces of the readers: lines, CSV fields with their columns, blank lines, names,
// UTF-8, TOML nesting.
#include "engine/text_fields.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace quillmoss::engine {

namespace {

// Cuts text into lines and comma-separated fields, measures how far two names differ, finds the
// first malformed UTF-8 sequence and finds where a TOML text nests deeper than a limit. Lines are
// handed out as views into the text, and a field's column is the one-based byte position of its
// first character after trimming. The TOML scan is one forward pass that never goes back: a stack
// of open brackets, the last header's level and a count of key parts together give the current
// level. It builds no values and stops at the first place beyond the limit.
std::string_view trim(std::string_view s, std::size_t& offset) {
  offset = 0;
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
    ++offset;
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

// A final line feed ends the last line without starting another: "a\nb\n" gives two lines and an
// empty text none. A carriage return before the line feed stays in the line, and number_ moves on
// only when a line is handed out.
bool text_lines::next(std::string_view& line) {
  if (pos_ >= text_.size()) return false;
  const std::size_t nl = text_.find('\n', pos_);
  const std::size_t stop = nl == std::string_view::npos ? text_.size() : nl;
  line = text_.substr(pos_, stop - pos_);
  pos_ = nl == std::string_view::npos ? text_.size() : nl + 1;
  ++number_;
  return true;
}

// Quotes have no meaning here, so each comma splits. An empty line gives one empty field at column
// 1, and a trailing comma adds an empty last field.
std::vector<csv_field> split_csv_line(std::string_view line) {
  std::vector<csv_field> fields;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = line.find(',', start);
    const std::size_t stop = comma == std::string_view::npos ? line.size() : comma;
    std::size_t offset = 0;
    const std::string_view field = trim(line.substr(start, stop - start), offset);
    // start and offset count from zero, columns from one: in "a, b" the second field has start 2
    // and offset 1, hence column 4.
    fields.push_back({field, start + offset + 1});
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return fields;
}

// An empty line counts as blank too.
bool is_blank_line(std::string_view line) {
  return std::all_of(line.begin(), line.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
}

// Levenshtein distance over bytes, kept in a single row: before pass i, row[j] is the distance
// from the first i - 1 bytes of a to the first j bytes of b. From "ab" to "b" the last entry goes
// 1, 1, 1, so the result is 1.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // Holds the previous row's entry to the left, which the loop is about to overwrite; the
    // substitution cost needs the old value.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      const std::size_t substitution = diagonal + (a[i - 1] == b[j - 1] ? 0 : 1);
      row[j] = std::min({above + 1, row[j - 1] + 1, substitution});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::string_view without_byte_order_mark(std::string_view text) {
  return text.starts_with("\xEF\xBB\xBF") ? text.substr(3) : text;
}

// Returns the index of the lead byte of the bad sequence, even when a later byte is the wrong one:
// "a" followed by E0 80 80 gives 1, since 80 is below the A0 required after E0. npos means the
// whole text is valid.
std::size_t first_invalid_utf8(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  std::size_t i = 0;
  while (i < text.size()) {
    const std::uint8_t lead = byte(i);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // The length of the sequence and the range of its second byte, which rules out overlong
    // forms, surrogates and code points above U+10FFFF; later bytes are 80..BF.
    std::size_t length = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return i;
    }
    // A sequence cut off by the end of the text is invalid; testing this first keeps the reads
    // below in bounds.
    if (i + length > text.size()) return i;
    if (byte(i + 1) < low || byte(i + 1) > high) return i;
    for (std::size_t k = 2; k < length; ++k) {
      if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return i;
    }
    i += length;
  }
  return std::string_view::npos;
}

// Returns an empty string for a valid cell. column is that of the cell's first byte, so a bad byte
// at index 2 of a cell at column 5 is reported at column 7.
std::string utf8_cell_error(std::string_view cell, const std::string& file_name, std::size_t line,
                            std::size_t column, std::string_view what) {
  const std::size_t bad = first_invalid_utf8(cell);
  if (bad == std::string_view::npos) return {};
  char byte[8];
  // Going through unsigned char keeps a byte such as 0xFF from being sign-extended to eight hex
  // digits where char is signed.
  std::snprintf(byte, sizeof byte, "0x%02X", static_cast<unsigned>(static_cast<unsigned char>(cell[bad])));
  return file_name + ":" + std::to_string(line) + ":" + std::to_string(column + bad) + ": " +
         std::string(what) + " is not valid UTF-8 (byte " + byte + ")";
}

namespace {

// One pass over a TOML text that knows only what nests: strings and comments to skip, table
// headers, keys with their dots, and brackets.
class toml_nesting_scan {
 public:
  toml_nesting_scan(std::string_view text, std::size_t limit) : text_(text), limit_(limit) {}

  // Line starts are recognised only while no bracket is open, so a line inside a multi-line array
  // is never taken for a header or a new key.
  std::optional<text_place> run() {
    while (pos_ < text_.size() && !found_) {
      if (open_.empty() && at_line_start_) {
        line_start();
        continue;
      }
      step();
    }
    return found_;
  }

 private:
  struct container {
    char kind;               // '[' or '{'
    std::size_t level;
    std::size_t value_base;  // the level its values sit in (for '{', set by each key's '=')
  };

  // Gives '\0' past the end, which a NUL in the text also gives, so loops test pos_ to detect the
  // end.
  char peek(std::size_t ahead = 0) const {
    return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0';
  }

  void advance() {
    const char c = text_[pos_++];
    if (c == '\n') {
      ++line_;
      column_ = 0;
    } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      ++column_;   // a character begins here, not a continuation byte
    }
  }

  // The place of the character at pos_, about to be consumed.
  text_place here() const {
    std::size_t column = column_;
    if (pos_ < text_.size() && (static_cast<unsigned char>(text_[pos_]) & 0xC0) != 0x80) ++column;
    return {line_, column};
  }

  void reach(std::size_t level) {
    // A level equal to the limit is allowed, and the first place found is kept. Call this before
    // advancing, or the place would be that of the next character.
    if (level > limit_ && !found_) found_ = here();
  }

  void skip_comment() {
    while (pos_ < text_.size() && peek() != '\n') advance();
  }

  // A quoted string from its opening quote; a line feed ends a one-line string.
  void skip_string() {
    const char quote = peek();
    const bool basic = quote == '"';
    // Three quotes open a multi-line string; an empty one-line string fails this test and is
    // closed by the code below.
    if (peek(1) == quote && peek(2) == quote) {
      for (int k = 0; k < 3; ++k) advance();
      while (pos_ < text_.size()) {
        if (basic && peek() == '\\') {
          advance();
          if (pos_ < text_.size()) advance();
          continue;
        }
        if (peek() == quote && peek(1) == quote && peek(2) == quote) {
          for (int k = 0; k < 3; ++k) advance();
          return;
        }
        advance();
      }
      return;
    }
    advance();
    while (pos_ < text_.size() && peek() != '\n') {
      if (basic && peek() == '\\') {
        advance();
        // A backslash does not carry a one-line string past its line feed, which is left for the
        // caller to see.
        if (pos_ < text_.size() && peek() != '\n') advance();
        continue;
      }
      const bool closing = peek() == quote;
      advance();
      if (closing) return;
    }
  }

  static bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

  // A key's part begins at pos_: its level is that of the key's table plus its parts so far.
  void key_part(std::size_t table_level) {
    ++key_parts_;
    reach(table_level + key_parts_);
    if (peek() == '"' || peek() == '\'') {
      skip_string();
      return;
    }
    while (pos_ < text_.size()) {
      const char c = peek();
      if (is_blank(c) || c == '\n' || c == '.' || c == '=' || c == '[' || c == ']' || c == '{' ||
          c == '}' || c == ',' || c == '#' || c == '"' || c == '\'') {
        return;
      }
      advance();
    }
  }

  // Leaves the first character of a key unread and only switches to key mode; step() then reads
  // it.
  void line_start() {
    while (pos_ < text_.size() && is_blank(peek())) advance();
    if (pos_ >= text_.size()) return;
    const char c = peek();
    if (c == '\n') {
      advance();
      return;
    }
    at_line_start_ = false;
    in_part_ = false;
    if (c == '#') {
      skip_comment();
      return;
    }
    if (c == '[') {
      header();
      return;
    }
    in_key_ = true;
    key_parts_ = 0;
  }

  // A table header, `[a.b]` or `[[a.b]]`: its parts count from the root.
  void header() {
    advance();
    std::size_t level = 0;
    if (peek() == '[') {
      // The array of tables takes a level of its own: [[a.b]] puts a at 2 and b at 3, while [a.b]
      // puts them at 1 and 2.
      reach(1);
      advance();
      level = 1;
    }
    key_parts_ = 0;
    bool in_part = false;
    while (pos_ < text_.size() && !found_) {
      const char c = peek();
      if (c == '\n' || c == ']' || c == '#') break;
      if (c == '.') {
        in_part = false;
        advance();
      } else if (is_blank(c)) {
        advance();
      } else if (!in_part) {
        // Set before key_part(), which consumes nothing on a character such as '='; the next round
        // then skips it, so the loop cannot stall.
        in_part = true;
        key_part(level);
      } else {
        advance();
      }
    }
    table_level_ = level + key_parts_;
    // The rest of the line: the closing brackets, a comment, or text the parser refuses.
    while (pos_ < text_.size() && peek() != '\n') {
      if (peek() == '"' || peek() == '\'') {
        skip_string();
      } else {
        advance();
      }
    }
  }

  // The level a value that starts now sits in.
  std::size_t value_level() const { return open_.empty() ? line_value_base_ : open_.back().value_base; }

  // The table a key being read now belongs to.
  std::size_t key_table_level() const { return open_.empty() ? table_level_ : open_.back().level; }

  void step() {
    const char c = peek();
    if (c == '"' || c == '\'') {
      if (in_key_) {
        key_part(key_table_level());
        in_part_ = true;
      } else {
        skip_string();
      }
      return;
    }
    if (c == '#') {
      skip_comment();
      return;
    }
    if (c == '\n') {
      advance();
      if (open_.empty()) {
        at_line_start_ = true;
        in_key_ = false;
      }
      in_part_ = false;
      return;
    }
    if (c == '[' || c == '{') {
      // With no header, a.b = [1] has its value in level 2, so the bracket opens level 3.
      const std::size_t level = value_level() + 1;
      reach(level);
      advance();
      open_.push_back({c, level, level});
      in_key_ = c == '{';
      in_part_ = false;
      key_parts_ = 0;
      return;
    }
    if (c == ']' || c == '}') {
      advance();
      if (!open_.empty()) open_.pop_back();
      in_key_ = false;
      return;
    }
    if (c == ',') {
      advance();
      // A comma returns to key mode only directly inside an inline table; in an array another
      // value follows.
      in_key_ = !open_.empty() && open_.back().kind == '{';
      in_part_ = false;
      key_parts_ = 0;
      return;
    }
    if (in_key_) {
      if (c == '=') {
        advance();
        // Dotted parts deepen the value: under [x], the value of a.b sits in level 1 + 2 = 3.
        const std::size_t base = key_table_level() + key_parts_;
        if (open_.empty()) {
          line_value_base_ = base;
        } else {
          open_.back().value_base = base;
        }
        in_key_ = false;
        return;
      }
      if (c == '.' || is_blank(c)) {
        advance();
        in_part_ = false;
        return;
      }
      if (!in_part_) {
        key_part(key_table_level());
        in_part_ = true;
        return;
      }
    }
    advance();
  }

  std::string_view text_;
  std::size_t limit_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t column_ = 0;
  std::optional<text_place> found_;
  std::vector<container> open_;
  bool at_line_start_ = true;
  bool in_key_ = false;
  bool in_part_ = false;
  std::size_t key_parts_ = 0;
  std::size_t table_level_ = 0;       // of the last header
  std::size_t line_value_base_ = 0;   // where the value of the line's key sits
};

}  // namespace

std::optional<text_place> toml_nesting_beyond(std::string_view text, std::size_t limit) {
  return toml_nesting_scan(without_byte_order_mark(text), limit).run();
}

}  // namespace quillmoss::engine
