// First-generation model constants: the block `global`, the two soil values, the saturation check.
#include "gen1/global_block.hpp"

namespace quillmoss::gen1 {

void fill_global_block(std::span<const double> parameter_values, global_block& global,
                       float& clay_fraction, float& saturated_water_content) {
  clay_fraction = static_cast<float>(parameter_values[0]);
  saturated_water_content = static_cast<float>(parameter_values[4]);
  double* const fields[] = {
      &global.lmwc_leach_rate,          &global.sorption_affinity,
      &global.sorption_capacity,        &global.uptake_max_rate,
      &global.uptake_mb_half_sat,       &global.growth_efficiency_base,
      &global.growth_efficiency_slope,  &global.growth_efficiency_ref_temp,
      &global.pom_to_lmwc_max_rate,     &global.pom_to_lmwc_half_sat,
      &global.spare_constant_1,         &global.spare_constant_2,
      &global.mb_turnover_rate,         &global.pom_to_soilagg_max_rate,
      &global.pom_to_soilagg_half_sat,  &global.mineral_to_soilagg_max_rate,
      &global.mineral_to_soilagg_half_sat, &global.soilagg_capacity,
      &global.soilagg_breakdown_rate};
  for (std::size_t k = 0; k < std::size(fields); ++k) *fields[k] = parameter_values[k + 6];
  const float clay_percent_term = (clay_fraction * 0.0265f) * 100.0f;
  const float clay_factor = 0.1351f + clay_percent_term;
  global.soilagg_capacity = global.soilagg_capacity * static_cast<double>(clay_factor);
}

void soilpsi(console& con, const float& moisture, const float& saturated_water_content) {
  if (moisture > saturated_water_content) say(con, "vwcsat is less than vwc");
}

}  // namespace quillmoss::gen1
