// Scenarios: changes of the forcing by a step or a linear ramp from a given year of a run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/inputs.hpp"
#include "engine/model.hpp"
#include "engine/run.hpp"

namespace quillmoss::engine {

enum class forcing_variable { temperature, moisture, carbon_input };
enum class change_kind { offset, scale };

// One `[[change]]` of a scenario file:
//   variable = "temperature"   # or "moisture", "carbon_input"
//   offset = 2.0               # v + offset; or scale = 1.1: v * scale
//   from_year = 1              # 1 is the run's first year (default 1)
//   ramp_years = 0             # 0: a step; N: a linear ramp, full after N years (default 0)
struct forcing_change {
  forcing_variable variable = forcing_variable::temperature;
  change_kind kind = change_kind::offset;
  double amount = 0.0;          // the offset or the scale
  std::int64_t from_year = 1;
  std::int64_t ramp_years = 0;
};

// The changes in file order; those of one variable apply one after the other.
struct scenario {
  std::vector<forcing_change> changes;
  bool empty() const { return changes.empty(); }
};

// Returns "temperature", "moisture" or "carbon_input".
std::string_view variable_name(forcing_variable variable);

// The share of a change reached in run year `year` (1-based): 0 before from_year; then
// f = min(1, (year - from_year + 1) / ramp_years), the division one double operation on the two
// whole numbers; 1 for a step (ramp_years = 0).
//   {offset 2, from_year 11, ramp_years 4}: year 10 -> 0, 11 -> 0.25, 12 -> 0.5, 14 -> 1, 99 -> 1
double change_fraction(const forcing_change& change, std::int64_t year);

// The forcing value `v` after `change` at share `f` of it, one operation at a time:
//   f = 0: v;  f = 1: v + offset, or v * scale (a step is exactly that);
//   0 < f < 1: v + (offset * f), or v * (1 + ((scale - 1) * f)).
double changed_value(const forcing_change& change, double f, double v);

// The day's forcing in run year `year` after every change, in file order.
day_forcing changed_day(const scenario& s, day_forcing day, std::int64_t year);

// The forcing a run of `span.days` days from `span.first_day` reads, changed day by day: day d
// (0-based) of the result is forcing.on_day(span.first_day + d) changed in run year
// d / 365 + 1. Run it from its day 0; the result holds span.days records.
//   apply_scenario(+2 degC step, one-year forcing, {730}) -> 730 days, each 2 degC warmer
forcing_series apply_scenario(const scenario& s, const forcing_series& forcing,
                              const run_span& span);

// A forcing table of apply_scenario's days, each day keeping the file line of the record it
// changes (for errors about a day); the carried columns are left behind.
forcing_table changed_forcing_table(const scenario& s, const forcing_table& forcing,
                                    const run_span& span);

// The changes as a JSON array (numbers in 17 significant digits), as the sidecar and the NetCDF
// attribute `scenario` record them:
//   [{"variable": "temperature", "offset": 2.0000000000000000e+00, "from_year": 1, "ramp_years": 0}]
std::string scenario_json(const scenario& s);

// Parses a scenario file: `[[change]]` tables and nothing else, each with `variable`, one of
// `offset` or `scale` (a finite number), and optionally `from_year` (a whole number >= 1) and
// `ramp_years` (a whole number >= 0). A file without changes changes nothing. `file_name` only
// labels the errors, which name the line and column:
//   "[[change]]\nvariable = \"temp\"\noffset = 2\n"
//     -> "s.toml:2:12: unknown variable 'temp': expected temperature, moisture or carbon_input"
loaded<scenario> parse_scenario(std::string_view text, const std::string& file_name);

// Reads and parses the scenario file at `path`.
loaded<scenario> load_scenario(const std::string& path);

}  // namespace quillmoss::engine
