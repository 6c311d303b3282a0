// Fuzzes the scenario reader: any bytes give changes within their bounds, or one error line.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/scenario.hpp"

// Checks the error text of a refused scenario, or the bounds of each parsed change and its
// fraction at chosen years.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillmoss;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = engine::parse_scenario(text, "s.toml");
  if (!parsed) {
    if (parsed.error.rfind("s.toml:", 0) != 0) std::abort();
    if (parsed.error.find('\n') != std::string::npos) std::abort();
    return 0;
  }
  for (const engine::forcing_change& c : parsed.value->changes) {
    if (!std::isfinite(c.amount) || c.from_year < 1 || c.ramp_years < 0) std::abort();
    // For from_year 10 and ramp_years 5, the years tried are 1, 10 and 15.
    for (const std::int64_t year : {std::int64_t{1}, c.from_year, c.from_year + c.ramp_years}) {
      const double f = engine::change_fraction(c, year);
      // The negated range also catches NaN, which fails both comparisons.
      if (!(f >= 0.0 && f <= 1.0)) std::abort();
    }
  }
  engine::scenario_json(*parsed.value);
  return 0;
}
