// First-generation model constants: the block `global`, the two soil values, the saturation check.
#pragma once

#include <span>

#include "shared/console.hpp"

namespace quillmoss::gen1 {

// The nineteen model constants of the first generation, in block order. Fields 2 and 3 are
// rewritten by every daily step before use; 11 and 12 are read by no step. `Real` is double in
// the program, or a number carrying derivatives (gen1/day_step.hpp).
template <class Real>
struct basic_global_block {
  Real lmwc_leach_rate;              // 1
  Real sorption_affinity;            // 2
  Real sorption_capacity;            // 3
  Real uptake_max_rate;              // 4
  Real uptake_mb_half_sat;           // 5
  Real growth_efficiency_base;       // 6
  Real growth_efficiency_slope;      // 7
  Real growth_efficiency_ref_temp;   // 8
  Real pom_to_lmwc_max_rate;         // 9
  Real pom_to_lmwc_half_sat;         // 10
  Real spare_constant_1;             // 11
  Real spare_constant_2;             // 12
  Real mb_turnover_rate;             // 13
  Real pom_to_soilagg_max_rate;      // 14
  Real pom_to_soilagg_half_sat;      // 15
  Real mineral_to_soilagg_max_rate;  // 16
  Real mineral_to_soilagg_half_sat;  // 17
  Real soilagg_capacity;             // 18, scaled once by the clay factor
  Real soilagg_breakdown_rate;       // 19
};

using global_block = basic_global_block<double>;

inline constexpr int global_parameter_count = 25;

// Fills the block from values 7 to 25, scales soilagg_capacity by the single-precision clay
// factor 0.1351f + (clay x 0.0265f) x 100, and sets the two single-precision soil values from
// values 1 and 5. Values 2, 3, 4 and 6 take part in nothing.
void fill_global_block(std::span<const double> parameter_values, global_block& global,
                       float& clay_fraction, float& saturated_water_content);

// Prints "vwcsat is less than vwc" when the moisture is strictly above saturation.
void soilpsi(console& con, const float& moisture, const float& saturated_water_content);

}  // namespace quillmoss::gen1
