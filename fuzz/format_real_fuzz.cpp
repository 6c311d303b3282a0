// Fuzzes the real formatter: any bit pattern is written as the standard library writes it and reads back.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "shared/free_form.hpp"
#include "shared/line_format.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size != sizeof(double)) return 0;
  double value = 0;
  std::memcpy(&value, data, sizeof value);

  char buffer[1 + quillmoss::max_real_chars];
  const char* const end = quillmoss::append_real(buffer, value);
  const std::string_view written(buffer, static_cast<std::size_t>(end - buffer));
  if (written.size() < 2 || written[0] != ' ') std::abort();

  if (std::isfinite(value)) {
    // 17 significant digits, correctly rounded: what to_chars writes with 16 after the point.
    char reference[64];
    const auto result = std::to_chars(reference, reference + sizeof reference, value,
                                      std::chars_format::scientific,
                                      quillmoss::real_significant_digits - 1);
    if (written.substr(1) != std::string_view(reference, static_cast<std::size_t>(result.ptr - reference))) {
      std::abort();
    }
  }

  const std::optional<double> back = quillmoss::parse_real(written.substr(1));
  if (!back) std::abort();
  if (std::isnan(value) ? !std::isnan(*back) : std::memcmp(&value, &*back, sizeof value) != 0) {
    std::abort();
  }
  return 0;
}
