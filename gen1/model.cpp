// The first-generation model as the drivers see it.
#include "gen1/model.hpp"

namespace quillmoss::gen1 {

// Binds the first-generation carbon step to the interface the drivers use. A run starts from a
// block filled from the positional values, and each day step then works on that same block and
// changes it, so separate runs need separate model objects. The budget reads a finished output row
// and therefore follows the step. The constant tables further down label the values and outputs,
// and can be read without a model object.
model model::from_parameters(std::span<const double> values) {
  model m;
  fill_global_block(values, m.global, m.clay_fraction, m.saturated_water_content);
  return m;
}

// On entry pools holds the day's start values, on return its end values, which the first five
// outputs repeat. It cannot be const, because model_day takes the block by mutable reference.
void model::step(const engine::day_forcing& day, state& pools, day_outputs& out) {
  model_day(global, clay_fraction, day, pools, out, unlogged{});
}

// The names become indexes at compile time, here 5, 15 and 16, so a term that is not a day output
// stops the build.
engine::day_budget model::budget(const engine::day_forcing& day, const day_outputs& out) {
  return {day.carbon_input, out[columns::output_index(columns::budget_terms.leached)],
          out[columns::output_index(columns::budget_terms.respired)], out[columns::output_index(columns::budget_terms.removed_twice)]};
}

namespace {

using engine::parameter_info;
using engine::rate_parameter;

// Entry k labels value k of the span given to from_parameters, so rows without effect must stay to
// hold their place: without unused_2, saturated_water_content would label the fourth value instead
// of the fifth.
constexpr parameter_info parameters[] = {
    {"clay_fraction", "1", "clay fraction of the soil, used in single precision", 0.25},
    {"unused_2", "1", "takes part in no computation", 0.45, false},
    {"unused_3", "1", "takes part in no computation", 1.3, false},
    {"unused_4", "1", "takes part in no computation", 6.5, false},
    {"saturated_water_content", "m3 m-3", "moisture at saturation, for the saturation warning only", 0.5},
    {"unused_6", "1", "takes part in no computation", 0.35, false},
    rate_parameter({"lmwc_leach_rate", "day-1", "rate constant of lmwc leaching", 0.0015}),
    {"sorption_affinity", "1", "no effect: the day step replaces it before use", 0.25, false},
    {"sorption_capacity", "g m-2", "no effect: the day step replaces it before use", 1000.0, false},
    rate_parameter({"uptake_max_rate", "day-1", "maximum rate of microbial uptake", 0.5}),
    {"uptake_mb_half_sat", "g m-2", "half-saturation constant, in mb, of microbial uptake", 100.0},
    {"growth_efficiency_base", "1", "microbial growth efficiency at the reference temperature", 0.6},
    {"growth_efficiency_slope", "degC-1", "change of growth efficiency per degree above the reference", -0.012},
    {"growth_efficiency_ref_temp", "degC", "reference temperature of the growth efficiency", 15.0},
    rate_parameter({"pom_to_lmwc_max_rate", "g m-2 day-1", "maximum rate of pom depolymerisation to lmwc", 15.0}),
    {"pom_to_lmwc_half_sat", "g m-2", "half-saturation constant, in pom, of depolymerisation", 150.0},
    {"spare_constant_1", "1", "no effect: read by no step", 0.0, false},
    {"spare_constant_2", "1", "no effect: read by no step", 0.0, false},
    rate_parameter({"mb_turnover_rate", "day-1", "rate constant of microbial turnover", 0.02}),
    rate_parameter({"pom_to_soilagg_max_rate", "g m-2 day-1", "maximum rate of pom taken into aggregates", 2.0}),
    {"pom_to_soilagg_half_sat", "g m-2", "half-saturation constant, in pom, of aggregation", 200.0},
    rate_parameter({"mineral_to_soilagg_max_rate", "g m-2 day-1", "maximum rate of mineral carbon taken into aggregates", 0.2}),
    {"mineral_to_soilagg_half_sat", "g m-2", "half-saturation constant, in mineral, of aggregation", 1000.0},
    {"soilagg_capacity", "g m-2", "aggregate capacity before the clay factor scales it", 5000.0},
    rate_parameter({"soilagg_breakdown_rate", "day-1", "rate constant of aggregate breakdown", 0.001}),
};

constexpr double example_state[] = {10.0, 300.0, 40.0, 1500.0, 800.0};

// The effect is a warning because the step is never handed the saturation value; only saturated()
// compares against it.
constexpr engine::model_description gen1_description{
    engine::generation::gen1, "gen1", "first-generation soil carbon model (pools lmwc, pom, mb, mineral, soilagg)",
    "quillmoss1", columns::pools, columns::initial_order, parameters, columns::day_outputs, example_state, 2,
    {"saturated_water_content", engine::oversaturation_effect::warning}, columns::budget_terms};

// This checks the number of rows, not their order: two swapped rows still compile and mislabel
// both values.
static_assert(std::size(parameters) == model::parameter_count);
static_assert(std::size(columns::day_outputs) == model::output_count);

}  // namespace

const engine::model_description& model::description() { return gen1_description; }

}  // namespace quillmoss::gen1
