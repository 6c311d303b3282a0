// Fuzzes the observation reader: any bytes give observations inside the run with sigma > 0, or one error line.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "engine/calibration.hpp"

// Parses the bytes as observations of one fixed gen2 run, then holds each observation's site,
// terms and time to the bounds of that same run. An abort is what the fuzzer sees as a failure.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillmoss;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Must be the generation given to parse_observations below, or the term indices are checked
  // against the wrong lists.
  const engine::model_description& model = engine::describe(engine::generation::gen2);
  // Two sites of 730 days, one spun up, with a date column of "d1" to "d365".
  static const std::vector<engine::calibration_site> sites = [] {
    std::vector<engine::calibration_site> s(2);
    s[0].name = "a";
    s[1].name = "b";
    s[1].spinup = true;
    for (int d = 1; d <= 365; ++d) s[0].forcing_dates.push_back("d" + std::to_string(d));
    return s;
  }();
  const std::int64_t days = 730;
  const auto read = engine::parse_observations({engine::generation::gen2, days, sites}, text, "o.csv");
  if (!read) {
    if (read.error.rfind("o.csv:", 0) != 0) std::abort();
    if (read.error.find('\n') != std::string::npos) std::abort();
    return 0;
  }
  if (read.value->empty()) std::abort();
  for (const engine::observation& o : *read.value) {
    if (o.terms.empty() || o.site >= sites.size()) std::abort();
    for (const std::size_t t : o.terms) {
      if (t >= model.day_outputs.size()) std::abort();
    }
    if (!std::isfinite(o.value) || !std::isfinite(o.sigma) || !(o.sigma > 0.0)) std::abort();
    switch (o.at) {
      case engine::observed_at::day:
        if (o.day < 1 || o.day > days) std::abort();
        break;
      case engine::observed_at::period:
        if (o.first_day < 1 || o.first_day > o.day || o.day > days) std::abort();
        break;
      case engine::observed_at::year:
        // With 730 days, year 2 ends on day 730 and passes; year 3 would need 1095 days and
        // aborts.
        if (o.year < 1 || o.year * 365 > days) std::abort();
        break;
      case engine::observed_at::equilibrium:
        // Only the second site is spun up, so an equilibrium observation at site 0 aborts.
        if (!sites[o.site].spinup) std::abort();
        // These terms must index the pools too, on top of the day_outputs bound already tested
        // above.
        for (const std::size_t t : o.terms) {
          if (t >= model.pools.size()) std::abort();
        }
        break;
    }
  }
  return 0;
}
