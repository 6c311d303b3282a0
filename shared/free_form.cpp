// Free-form read: number and token parsing, and the line-spanning record reader.
#include "shared/free_form.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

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

bool next_line(line_source& source, std::string& line) {
  line.clear();
  if (source.at_end) return false;
  if (source.file == nullptr) {
    if (source.text_pos >= source.text.size()) {
      source.at_end = true;
      return false;
    }
    const std::size_t end = source.text.find('\n', source.text_pos);
    const std::size_t stop = end == std::string_view::npos ? source.text.size() : end;
    line.assign(source.text.substr(source.text_pos, stop - source.text_pos));
    source.text_pos = end == std::string_view::npos ? source.text.size() : end + 1;
    return true;
  }
  int c = 0;
  bool got_any = false;
  while ((c = std::getc(source.file)) != EOF) {
    got_any = true;
    if (c == '\n') return true;
    line.push_back(static_cast<char>(c));
  }
  // A last line without its line feed still counts; then the source is done.
  source.at_end = true;
  return got_any;
}

namespace {

void fill_unread_reals(std::span<const record_item> items, std::size_t from) {
  for (std::size_t i = from; i < items.size(); ++i) {
    if (double* const* real = std::get_if<double*>(&items[i])) {
      **real = std::numeric_limits<double>::quiet_NaN();
    }
  }
}

// Stores `token` into `item`; returns false when it cannot be read as that item.
bool store_item(const record_item& item, std::string_view token) {
  if (std::int32_t* const* integer = std::get_if<std::int32_t*>(&item)) {
    const std::optional<std::int32_t> value = parse_int(token);
    if (!value) return false;
    **integer = *value;
    return true;
  }
  if (double* const* real = std::get_if<double*>(&item)) {
    const std::optional<double> value = parse_real(token);
    if (!value) return false;
    **real = *value;
    return true;
  }
  const text_item& text = std::get<text_item>(item);
  text.target->assign(token.substr(0, text.width));
  return true;
}

}  // namespace

read_result read_record(line_source& source, std::span<const record_item> items) {
  std::string line;
  std::size_t filled = 0;
  while (filled < items.size()) {
    if (!next_line(source, line)) {
      fill_unread_reals(items, filled);
      return {read_failure::end_of_source, {}};
    }
    std::size_t pos = 0;
    while (filled < items.size()) {
      const std::string_view token = next_token(line, pos);
      if (token.empty()) break;
      if (!store_item(items[filled], token)) {
        fill_unread_reals(items, filled);
        return {read_failure::not_a_number, std::string(token)};
      }
      ++filled;
    }
  }
  return {};
}

}  // namespace quillmoss
