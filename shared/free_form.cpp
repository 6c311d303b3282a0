// Free-form read: number and token parsing, and the line-spanning record reader.
#include "shared/free_form.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <algorithm>
#include <cstring>

namespace quillmoss {

std::string_view next_token(std::string_view line, std::size_t& pos) {
  while (pos < line.size() && is_separator(line[pos])) ++pos;
  const std::size_t start = pos;
  while (pos < line.size() && !is_separator(line[pos])) ++pos;
  return line.substr(start, pos - start);
}

std::optional<std::int32_t> parse_int(std::string_view token) {
  // from_chars takes a minus but not a plus; "+-5" must still fail.
  if (!token.empty() && token.front() == '+') {
    token.remove_prefix(1);
    if (token.empty() || token.front() == '-') return std::nullopt;
  }
  std::int32_t value = 0;
  const char* last = token.data() + token.size();
  const auto [end, ec] = std::from_chars(token.data(), last, value);
  if (ec != std::errc() || end != last) return std::nullopt;
  return value;
}

namespace {

bool equals_ignoring_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Checks the decimal grammar and returns the position of the exponent letter (or npos).
bool is_decimal_number(std::string_view body, std::size_t& exponent_at) {
  std::size_t i = 0;
  std::size_t digits = 0;
  while (i < body.size() && is_digit(body[i])) { ++i; ++digits; }
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) { ++i; ++digits; }
  }
  if (digits == 0) return false;
  exponent_at = std::string_view::npos;
  if (i == body.size()) return true;
  const char letter = body[i];
  if (letter != 'e' && letter != 'E' && letter != 'd' && letter != 'D') return false;
  exponent_at = i++;
  if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
  std::size_t exponent_digits = 0;
  while (i < body.size() && is_digit(body[i])) { ++i; ++exponent_digits; }
  return exponent_digits > 0 && i == body.size();
}

}  // namespace

std::optional<double> parse_real(std::string_view token) {
  bool negative = false;
  std::string_view body = token;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (equals_ignoring_case(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  std::size_t exponent_at = 0;
  if (!is_decimal_number(body, exponent_at)) return std::nullopt;

  // from_chars knows neither a plus sign nor the d exponent: hand it "-digits...e..." instead.
  // Tokens are short in practice; a long one takes the heap once.
  std::array<char, 128> small;
  std::string large;
  char* text = small.data();
  const std::size_t length = body.size() + (negative ? 1 : 0);
  if (length + 1 > small.size()) {
    large.resize(length + 1);
    text = large.data();
  }
  std::size_t n = 0;
  if (negative) text[n++] = '-';
  for (std::size_t i = 0; i < body.size(); ++i) text[n++] = i == exponent_at ? 'e' : body[i];
  text[n] = '\0';

  double value = 0.0;
  const auto [end, ec] = std::from_chars(text, text + n, value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Beyond the double range: strtod rounds correctly to an infinity or to zero.
    value = std::strtod(text, nullptr);
  } else if (ec != std::errc() || end != text + n) {
    return std::nullopt;
  }
  return value;
}

line_source source_from_file(std::FILE* file) {
  line_source source;
  source.file = file;
  return source;
}

line_source source_from_text(std::string_view text) {
  line_source source;
  source.text = text;
  return source;
}

namespace {

constexpr int end_of_source = EOF;

// A long line comes in blocks of this size.
constexpr std::size_t file_block_chars = 4096;

// Takes the next line, or block of a long line, of a file into source.block. Returns false at
// the end of the file, or on a read error, which is kept in read_error.
bool refill(line_source& source) {
  if (source.file == nullptr) return false;
  // fgets ends what it takes with a NUL, and the line may hold NULs of its own: in a block
  // whose other bytes are no NUL, the last NUL is the end. What fgets wrote last time is all
  // that needs filling again.
  if (source.block.size() != file_block_chars) {
    source.block.assign(file_block_chars, '\n');
  } else {
    std::memset(source.block.data(), '\n', std::min(source.block_size + 1, file_block_chars));
  }
  source.block_pos = source.block_size = 0;
  if (std::fgets(source.block.data(), static_cast<int>(file_block_chars), source.file) == nullptr) {
    if (std::ferror(source.file) && source.read_error == 0) {
      source.read_error = errno != 0 ? errno : EIO;
    }
    source.block.clear();   // a failed fgets may leave anything in it
    return false;
  }
  const void* end = ::memrchr(source.block.data(), '\0', file_block_chars);
  source.block_size = static_cast<std::size_t>(static_cast<const char*>(end) - source.block.data());
  return true;
}

// Returns what is taken but not yet read; empty when the source must be refilled.
std::string_view pending(const line_source& source) {
  if (source.file == nullptr) return source.text.substr(source.text_pos);
  return std::string_view(source.block).substr(source.block_pos, source.block_size - source.block_pos);
}

void advance(line_source& source, std::size_t count) {
  (source.file == nullptr ? source.text_pos : source.block_pos) += count;
}

// Returns the characters not yet read, refilling first when none are; empty at the end.
std::string_view available(line_source& source) {
  std::string_view rest = pending(source);
  while (rest.empty() && refill(source)) rest = pending(source);
  return rest;
}

// Returns the next character of the source, or end_of_source.
int read_char(line_source& source) {
  const std::string_view rest = available(source);
  if (rest.empty()) return end_of_source;
  advance(source, 1);
  return static_cast<unsigned char>(rest.front());
}

// Returns the next character without reading it, or end_of_source.
int peek_char(line_source& source) {
  const std::string_view rest = available(source);
  return rest.empty() ? end_of_source : static_cast<unsigned char>(rest.front());
}

// Returns true when a line starts here; false, for good, at the end of the source.
bool start_line(line_source& source) {
  if (source.at_end) return false;
  if (peek_char(source) == end_of_source) {
    source.at_end = true;
    return false;
  }
  return true;
}

// Consumes the rest of the current line and its line feed, a block at a time.
void skip_line(line_source& source) {
  for (std::string_view rest = available(source); !rest.empty(); rest = available(source)) {
    const std::size_t end = rest.find('\n');
    if (end != std::string_view::npos) {
      advance(source, end + 1);
      return;
    }
    advance(source, rest.size());
  }
}

// Takes the next token of the current line, keeping its first `keep` characters in `token`
// and its full length in `length`. Returns false, with the rest of the line and its line feed
// consumed, when the line has no more tokens. A line feed right after a token stays unread.
bool take_token(line_source& source, std::size_t keep, std::string& token, std::size_t& length) {
  token.clear();
  length = 0;
  int c = 0;
  do {
    c = read_char(source);
    if (c == end_of_source || c == '\n') return false;
  } while (is_separator(static_cast<char>(c)));
  token.push_back(static_cast<char>(c));
  length = 1;
  // The rest of the token, a block at a time: a token of 1 GB is scanned, not stored.
  for (std::string_view rest = available(source); !rest.empty(); rest = available(source)) {
    std::size_t n = 0;
    while (n < rest.size() && !is_separator(rest[n])) ++n;
    if (token.size() < keep) token.append(rest.substr(0, std::min(n, keep - token.size())));
    length += n;
    advance(source, n);
    if (n < rest.size()) {
      if (rest[n] != '\n') advance(source, 1);
      break;
    }
  }
  if (token.size() > keep) token.resize(keep);
  return true;
}

void fill_unread_reals(std::span<const record_item> items, std::size_t from) {
  for (std::size_t i = from; i < items.size(); ++i) {
    if (double* const* real = std::get_if<double*>(&items[i])) {
      **real = std::numeric_limits<double>::quiet_NaN();
    }
  }
}

// How many characters of a token `item` needs: its width for a text; for a number, one more
// than the longest taken, so that a longer one is seen to be too long.
std::size_t kept_chars(const record_item& item) {
  if (const text_item* text = std::get_if<text_item>(&item)) return text->width;
  return max_number_chars + 1;
}

// Stores `token`, whose full length is `length`, into `item`; returns false when it cannot be
// read as that item.
bool store_item(const record_item& item, std::string_view token, std::size_t length) {
  if (const text_item* text = std::get_if<text_item>(&item)) {
    text->target->assign(token.substr(0, text->width));
    return true;
  }
  if (length > max_number_chars) return false;
  if (std::int32_t* const* integer = std::get_if<std::int32_t*>(&item)) {
    const std::optional<std::int32_t> value = parse_int(token);
    if (!value) return false;
    **integer = *value;
    return true;
  }
  const std::optional<double> value = parse_real(token);
  if (!value) return false;
  *std::get<double*>(item) = *value;
  return true;
}

}  // namespace

read_result read_record(line_source& source, std::span<const record_item> items) {
  std::string token;
  std::size_t length = 0;
  std::size_t filled = 0;
  while (filled < items.size()) {
    if (!start_line(source)) {
      fill_unread_reals(items, filled);
      return {read_failure::end_of_source, {}, filled};
    }
    while (filled < items.size()) {
      if (!take_token(source, kept_chars(items[filled]), token, length)) break;
      if (!store_item(items[filled], token, length)) {
        fill_unread_reals(items, filled);
        skip_line(source);
        return {read_failure::not_a_number, token, filled};
      }
      if (++filled == items.size()) skip_line(source);
    }
  }
  return {read_failure::none, {}, filled};
}

}  // namespace quillmoss
