// Fuzzes the --select parser: any text gives a selection of distinct names, or an error.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/column_selection.hpp"

// Hands the raw bytes to parse_column_selection and aborts, which the fuzzer reports as a crash,
// when a refusal has no message or an accepted selection breaks one of the rules tested here.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillmoss::engine;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const parsed_selection parsed = parse_column_selection(text);
  if (!parsed.value) {
    if (parsed.error.empty()) std::abort();
    return 0;
  }
  const column_selection& s = *parsed.value;
  if (s.empty() || s.text != text) std::abort();
  for (std::size_t a = 0; a < s.indices.size(); ++a) {
    if (s.indices[a].dimension.empty() || s.indices[a].dimension == "lat" ||
        s.indices[a].dimension == "lon") {
      std::abort();
    }
    for (std::size_t b = 0; b < a; ++b) {
      if (s.indices[a].dimension == s.indices[b].dimension) std::abort();
    }
  }
  // The finite tests are needed beside the range test, since NaN > 90.0 is false. Latitudes of
  // exactly 90 and -90 pass.
  if (s.nearest && (!std::isfinite(s.nearest->lat) || !std::isfinite(s.nearest->lon) ||
                    std::fabs(s.nearest->lat) > 90.0)) {
    std::abort();
  }
  return 0;
}
