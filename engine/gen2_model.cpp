// The second-generation model as the drivers see it.
#include "engine/gen2_model.hpp"

namespace quillmoss::gen2 {

// Puts the second-generation soil record and its daily procedures behind the interface that the
// run driver calls. A model is filled once from positional values; each day it then overwrites the
// caller's pools and writes one output row, from which budget picks the carbon that came in and
// left. prepared_model gives the same day from values computed beforehand and hands records it did
// not prepare to the plain step. The tables at the end describe pools, parameters and outputs by
// position, so their order has to agree with the indices written in the steps.
model model::from_parameters(std::span<const double> values) {
  model m;
  fill_soil_record(values, m.soil);
  return m;
}

void model::step(const engine::day_forcing& day, state& pools, day_outputs& out) const {
  // References into the output row: assigning them fills columns 7 and 8 and gives decomp its
  // sorption operands in one go.
  double& kaff_lm = out[7];
  double& param_qmax = out[8];
  kaff_lm = daily_kaff_lm(soil);
  param_qmax = daily_param_qmax(soil);
  // Has to run before decomp, which takes the two water scalars from columns 5 and 6.
  soilwater(soil, day.moisture, out[5], out[6]);
  decomp(soil, day.temperature, day.carbon_input, out[5], out[6], kaff_lm, param_qmax, out[9],
         out[10], pools[0], pools[1], pools[2], pools[3], pools[4], out[11], out[12], out[13],
         out[14], out[15], out[16], out[17], out[18], out[19], out[20]);
  // Columns 0 to 4 report the end of the day, so the copy waits until decomp has updated the
  // pools.
  for (std::size_t p = 0; p < pool_count; ++p) out[p] = pools[p];
}

engine::day_budget model::budget(const engine::day_forcing& day, const day_outputs& out) {
  // Columns 15 and 20 are f_lm_leach and f_mb_atm. The compiler cannot notice a reordered output
  // row, so these indices must move with it.
  return {day.carbon_input, out[15], out[20], 0.0};
}

prepared_model::prepared_model(const model& m, std::span<const engine::day_forcing> forcing,
                               std::int64_t first_day, std::int64_t days)
    : plain(m),
      kaff_lm(daily_kaff_lm(m.soil)),
      param_qmax(daily_param_qmax(m.soil)),
      record_values(forcing.size()),
      ready(forcing.size(), 0) {
  const std::size_t records = forcing.size();
  // A negative day count becomes 0 before the cast, which would otherwise turn it into a huge
  // unsigned number and prepare every record.
  const std::size_t reached = static_cast<std::size_t>(days > 0 ? days : 0);
  // Wraps round the forcing but stops after one full pass. With 365 records, first_day 360 and 10
  // days, it prepares records 360 to 364 and then 0 to 4. An empty forcing skips the loop, so the
  // remainder is not taken by zero.
  for (std::size_t j = 0; j < reached && j < records; ++j) {
    const std::size_t r = (static_cast<std::size_t>(first_day) + j) % records;
    record_values[r] = record_values_of(plain.soil, forcing[r]);
    ready[r] = 1;
  }
}

// `day` has to be the forcing that `record` was prepared from: the scalars and maximum rates come
// from the stored values, temperature and carbon input from `day`. The index is not range-checked.
void prepared_model::step_record(std::size_t record, const engine::day_forcing& day,
                                 state& pools, day_outputs& out) const {
  if (ready[record] == 0) {
    plain.step(day, pools, out);
    return;
  }
  prepared_day(plain.soil, kaff_lm, param_qmax, record_values[record], day, pools, out, unlogged{});
}

namespace {

using engine::parameter_info;
using engine::quantity;

constexpr quantity pools[] = {
    {"lmwc", "g m-2", "low-molecular-weight carbon"},
    {"pom", "g m-2", "particulate organic matter carbon"},
    {"mic", "g m-2", "microbial biomass carbon"},
    {"maom", "g m-2", "mineral-associated organic matter carbon"},
    {"agg", "g m-2", "carbon held in aggregates"},
};

// Position k of the initial-state file goes to pool initial_order[k].
constexpr std::size_t initial_order[] = {1, 0, 4, 2, 3};  // pom, lmwc, agg, mic, maom

// The row number is the index used in step, prepared_day and budget.
constexpr quantity day_outputs[] = {
    pools[0], pools[1], pools[2], pools[3], pools[4],
    {"scalar_wd", "1", "water scalar of the moisture-driven fluxes"},
    {"scalar_wb", "1", "water scalar of the microbial uptake"},
    {"kaff_lm", "day-1", "sorption affinity of lmwc to minerals"},
    {"param_qmax", "g m-2", "sorption capacity of the minerals"},
    {"vmax_pl", "day-1", "maximum rate of pom breakdown to lmwc"},
    {"vmax_lb", "day-1", "maximum rate of lmwc uptake by microbes"},
    {"f_ag_break", "g m-2 day-1", "breakdown of aggregates to pom and maom"},
    {"f_po_ag", "g m-2 day-1", "pom taken into aggregates"},
    {"f_ma_ag", "g m-2 day-1", "maom taken into aggregates"},
    {"f_po_lm", "g m-2 day-1", "pom broken down to lmwc"},
    {"f_lm_leach", "g m-2 day-1", "lmwc leached out of the soil column"},
    {"f_lm_ma", "g m-2 day-1", "lmwc sorbed to minerals (maom)"},
    {"f_lm_mb", "g m-2 day-1", "lmwc taken up by microbes"},
    {"f_mb_turn", "g m-2 day-1", "microbial turnover to maom and lmwc"},
    {"f_ma_lm", "g m-2 day-1", "maom desorbed to lmwc"},
    {"f_mb_atm", "g m-2 day-1", "microbial respiration to the atmosphere"},
};

// Row order is the positional order of the values, so a row inserted in the middle shifts the
// meaning of each later number in a positional file.
constexpr parameter_info parameters[] = {
    {"input_to_pom_fraction", "1", "share of the carbon input added to pom; the rest goes to lmwc", 0.6},
    {"breakdown_to_pom_fraction", "1", "share of aggregate breakdown added to pom; the rest goes to maom", 0.5},
    {"pom_decay_mic_half_sat", "g m-2", "half-saturation constant, in mic, of pom breakdown", 50.0},
    {"pom_decay_rate_prefactor", "day-1", "prefactor of the Arrhenius rate of pom breakdown", 2.0e8},
    {"pom_decay_activation_energy", "J mol-1", "activation energy of pom breakdown", 57000.0},
    {"pom_to_agg_rate", "day-1", "rate constant of pom taken into aggregates", 0.002},
    {"agg_breakdown_rate", "day-1", "rate constant of aggregate breakdown", 0.004},
    {"lmwc_leaching_rate", "day-1", "rate constant of lmwc leaching", 0.001},
    {"desorption_rate", "day-1", "rate constant of maom desorption; multiplier of the sorption affinity", 0.5},
    {"affinity_ph_slope", "1", "coefficient of soil pH in the exponent of the sorption affinity", 0.186},
    {"affinity_offset", "1", "constant term of the exponent of the sorption affinity", 0.216},
    {"uptake_lmwc_half_sat", "g m-2", "half-saturation constant, in lmwc, of microbial uptake", 10.0},
    {"uptake_rate_prefactor", "day-1", "prefactor of the Arrhenius rate of microbial uptake", 1.7e7},
    {"uptake_activation_energy", "J mol-1", "activation energy of microbial uptake", 47000.0},
    {"mic_turnover_rate", "m2 g-1 day-1", "rate constant of microbial turnover, times mic squared", 0.0001},
    {"maom_to_agg_rate", "day-1", "rate constant of maom taken into aggregates", 0.0005},
    {"efficiency_at_ref_temp", "1", "microbial carbon use efficiency at the reference temperature", 0.5},
    {"efficiency_temp_slope", "degC-1", "fall of that efficiency per degree above the reference temperature", 0.012},
    {"efficiency_ref_temp", "degC", "reference temperature of the carbon use efficiency", 15.0},
    {"wb_exponent_a", "1", "first factor of the exponent of the constant factor of scalar_wb", 1.0},
    {"wb_exponent_b", "1", "second factor of that exponent", 0.5},
    {"saturation_moisture", "m3 m-3", "soil moisture at saturation", 0.5},
    {"wb_floor_share", "1", "lower bound of the air-space term of scalar_wb", 0.3},
    {"turnover_to_maom_fraction", "1", "share of microbial turnover added to maom; the rest goes to lmwc", 0.4},
};

// In state order, not file order: an initial-state file for the same pools reads 300 10 500 40
// 1500.
constexpr double example_state[] = {10.0, 300.0, 40.0, 1500.0, 500.0};

constexpr engine::model_description gen2_description{
    "gen2", "second-generation soil carbon model (pools lmwc, pom, mic, maom, agg)", "quillmoss2",
    pools, initial_order, parameters, day_outputs, example_state, 2};

// Compares lengths only; two swapped rows would still compile.
static_assert(std::size(parameters) == model::parameter_count);
static_assert(std::size(day_outputs) == model::output_count);

}  // namespace

const engine::model_description& model::description() { return gen2_description; }

}  // namespace quillmoss::gen2
