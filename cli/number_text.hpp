// Numbers of the companion's text outputs, by the project's one formatter.
#pragma once

#include <charconv>
#include <cmath>
#include <cstddef>
#include <string>

#include "shared/line_format.hpp"

namespace quillmoss::cli {

// Writes `separator` and `value` at `out` and returns the end: the console programs' item with
// its leading blank replaced by the separator. Needs 1 + max_real_chars bytes.
//   (',', 0.1) -> ",1.0000000000000001e-01"; (',', -0.0) -> ",-0.0000000000000000e+00"
inline char* append_separated_real(char* out, char separator, double value) {
  char* end = append_real(out, value);
  *out = separator;
  return end;
}

// Returns `value` as the console programs write it, without their leading blank.
inline std::string real_text(double value) {
  char buffer[1 + max_real_chars];
  char* end = append_real(buffer, value);
  return std::string(buffer + 1, end);
}

// Returns `value` in the fewest digits that read back to the same double, for files and reports
// meant for people; a finite value always reads as a floating-point number in TOML, and one
// that is not finite is written as real_text writes it:
//   0.6 -> "0.6";   1e-12 -> "1e-12";   2.0e8 -> "2e+08";   10.0 -> "10.0";   NaN -> "NaN"
inline std::string shortest_real_text(double value) {
  if (!std::isfinite(value)) return real_text(value);
  char buffer[32];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, end);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

}  // namespace quillmoss::cli
