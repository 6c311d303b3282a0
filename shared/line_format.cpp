// Free-form line: the one formatter of console messages and output-file records.
#include "shared/line_format.hpp"

#include "shared/digits17.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace quillmoss {

// Each append function writes a blank and its item at the given position and returns the new end,
// so calls chain without measuring or terminating the text. The callers for reals and records
// reserve room for the longest items first, then chain the calls and close with a line feed.
char* append_real(char* out, double value) {
  *out++ = ' ';
  if (std::isfinite(value)) [[likely]] {
    return write_scientific_17(out, value);
  }
  // NaN must be tested first: its comparison with zero is false, so it would come out as
  // "-Infinity".
  const std::string_view text = std::isnan(value) ? "NaN" : value > 0 ? "Infinity" : "-Infinity";
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

char* append_int(char* out, std::int32_t value) {
  *out++ = ' ';
  return std::to_chars(out, out + max_int_chars, value).ptr;
}

std::string text_line(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 2);
  line += ' ';
  line += text;
  line += '\n';
  return line;
}

std::string real_line(double value) {
  char buffer[1 + max_real_chars + 1];
  char* end = append_real(buffer, value);
  *end++ = '\n';
  return std::string(buffer, end);
}

std::string record_line(std::int32_t number, std::span<const double> values) {
  // Sized for the longest items, then cut to what was written: two values reserve 1 + 11 + 2 * 25
  // + 1 = 63 characters.
  std::string line(1 + max_int_chars + values.size() * (1 + max_real_chars) + 1, '\0');
  char* end = append_int(line.data(), number);
  for (const double value : values) end = append_real(end, value);
  *end++ = '\n';
  line.resize(static_cast<std::size_t>(end - line.data()));
  return line;
}

}  // namespace quillmoss
