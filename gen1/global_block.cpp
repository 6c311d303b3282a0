// First-generation model constants: the block `global`, the two soil values, the saturation check.
#include "gen1/global_block.hpp"

#include "gen1/day_step.hpp"

namespace quillmoss::gen1 {

void fill_global_block(std::span<const double> parameter_values, global_block& global,
                       float& clay_fraction, float& saturated_water_content) {
  fill_block(parameter_values, global, clay_fraction, saturated_water_content);
}

void soilpsi(console& con, const float& moisture, const float& saturated_water_content) {
  if (moisture > saturated_water_content) say(con, "vwcsat is less than vwc");
}

}  // namespace quillmoss::gen1
