// Numbers of the companion's text outputs, by the project's one formatter.
#pragma once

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

}  // namespace quillmoss::cli
