// First-generation model constants: the block `global`, the two soil values, the saturation check.
#pragma once

#include <span>

#include "shared/console.hpp"

namespace quillmoss::gen1 {

// The nineteen model constants of the first generation, in block order. Fields 2 and 3 are
// rewritten by every daily step before use; 11 and 12 are read by no step.
struct global_block {
  double lmwc_leach_rate;              // 1
  double sorption_affinity;            // 2
  double sorption_capacity;            // 3
  double uptake_max_rate;              // 4
  double uptake_mb_half_sat;           // 5
  double growth_efficiency_base;       // 6
  double growth_efficiency_slope;      // 7
  double growth_efficiency_ref_temp;   // 8
  double pom_to_lmwc_max_rate;         // 9
  double pom_to_lmwc_half_sat;         // 10
  double spare_constant_1;             // 11
  double spare_constant_2;             // 12
  double mb_turnover_rate;             // 13
  double pom_to_soilagg_max_rate;      // 14
  double pom_to_soilagg_half_sat;      // 15
  double mineral_to_soilagg_max_rate;  // 16
  double mineral_to_soilagg_half_sat;  // 17
  double soilagg_capacity;             // 18, scaled once by the clay factor
  double soilagg_breakdown_rate;       // 19
};

inline constexpr int global_parameter_count = 25;

// Fills the block from values 7 to 25, scales soilagg_capacity by the single-precision clay
// factor 0.1351f + (clay x 0.0265f) x 100, and sets the two single-precision soil values from
// values 1 and 5. Values 2, 3, 4 and 6 take part in nothing.
void fill_global_block(std::span<const double> parameter_values, global_block& global,
                       float& clay_fraction, float& saturated_water_content);

// Prints "vwcsat is less than vwc" when the moisture is strictly above saturation.
void soilpsi(console& con, const float& moisture, const float& saturated_water_content);

}  // namespace quillmoss::gen1
