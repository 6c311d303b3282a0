// The second-generation model as the drivers see it.
#include "gen2/model.hpp"

namespace quillmoss::gen2 {

// Runs a second-generation day in two ways that share one soil record. The plain step derives the
// sorption terms, water scalars and maximum rates anew each day, while the prepared model computes
// what depends only on soil and forcing beforehand, per forcing record, and falls back to the
// plain step for a record it did not prepare. Neither step changes the soil, so the pools carry
// all that passes from one day to the next.
model model::from_parameters(std::span<const double> values) {
  model m;
  fill_soil_record(values, m.soil);
  return m;
}

void model::step(const engine::day_forcing& day, state& pools, day_outputs& out) const {
  // The four zeros are placeholders: soilwater fills the two water scalars and decomp the two
  // maximum rates.
  day_inputs in{day.temperature, day.carbon_input, 0.0, 0.0, daily_kaff_lm(soil),
                daily_param_qmax(soil), 0.0, 0.0};
  // Has to precede decomp, which scales its fluxes by these scalars. With moisture 0.25 and
  // saturation 0.5, scalar_wd is 0.5 to the power 0.5, about 0.707.
  soilwater(soil, day.moisture, in.scalar_wd, in.scalar_wb);
  day_pools p{pools[0], pools[1], pools[2], pools[3], pools[4]};
  day_fluxes f{};
  // The arguments are matched by position and share one type, so a swapped pair would compile and
  // exchange two quantities.
  decomp(soil, in.forc_st, in.forc_npp, in.scalar_wd, in.scalar_wb, in.kaff_lm, in.param_qmax,
         in.vmax_pl, in.vmax_lb, p.lmwc, p.pom, p.mic, p.maom, p.agg, f.f_ag_break, f.f_po_ag,
         f.f_ma_ag, f.f_po_lm, f.f_lm_leach, f.f_lm_ma, f.f_lm_mb, f.f_mb_turn, f.f_ma_lm,
         f.f_mb_atm);
  pools = {p.lmwc, p.pom, p.mic, p.maom, p.agg};
  // Comes after decomp so that the row holds the filled-in rates and the end-of-day pools.
  write_outputs(in, p, f, out);
}

// The last term is zero because the pool updates take respiration once, from mic: with input 2,
// leaching 0.1 and respiration 0.5 the pools together gain 1.4, up to rounding.
engine::day_budget model::budget(const engine::day_forcing& day, const day_outputs& out) {
  return {day.carbon_input, out[columns::output_index(columns::budget_terms.leached)],
          out[columns::output_index(columns::budget_terms.respired)], 0.0};
}

// The sorption affinity and capacity depend on the soil alone, so one value of each serves all
// records.
prepared_model::prepared_model(const model& m, std::span<const engine::day_forcing> forcing,
                               std::int64_t first_day, std::int64_t days)
    : plain(m),
      kaff_lm(daily_kaff_lm(m.soil)),
      param_qmax(daily_param_qmax(m.soil)),
      record_values(forcing.size()),
      ready(forcing.size(), 0) {
  const std::size_t records = forcing.size();
  // A negative day count becomes zero here; cast directly, it would turn into a huge unsigned
  // number.
  const std::size_t reached = static_cast<std::size_t>(days > 0 ? days : 0);
  // Stopping at the record count avoids preparing a record twice on runs longer than the forcing,
  // and with empty forcing it keeps the remainder below from dividing by zero.
  for (std::size_t j = 0; j < reached && j < records; ++j) {
    // Days wrap around the forcing: with 365 records, first_day 360 and 10 days, records 360 to
    // 364 and then 0 to 4 are prepared. first_day must not be negative, since the cast would wrap
    // it.
    const std::size_t r = (static_cast<std::size_t>(first_day) + j) % records;
    record_values[r] = record_values_of(plain.soil, forcing[r]);
    ready[r] = 1;
  }
}

// The record index must be below the forcing size, and day must be the forcing of that record,
// because the prepared values were computed from it.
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
using engine::rate_parameter;

// Rows follow the field order of fill_record, which sets soil pH, the gas constant and the
// capacity factors itself. The efficiency slope is subtracted, so a positive value means a fall:
// at 25 degrees the values here give 0.5 - 10 * 0.012 = 0.38.
constexpr parameter_info parameters[] = {
    {"input_to_pom_fraction", "1", "share of the carbon input added to pom; the rest goes to lmwc", 0.6},
    {"breakdown_to_pom_fraction", "1", "share of aggregate breakdown added to pom; the rest goes to maom", 0.5},
    {"pom_decay_mic_half_sat", "g m-2", "half-saturation constant, in mic, of pom breakdown", 50.0},
    rate_parameter({"pom_decay_rate_prefactor", "day-1", "prefactor of the Arrhenius rate of pom breakdown", 2.0e8}),
    {"pom_decay_activation_energy", "J mol-1", "activation energy of pom breakdown", 57000.0},
    rate_parameter({"pom_to_agg_rate", "day-1", "rate constant of pom taken into aggregates", 0.002}),
    rate_parameter({"agg_breakdown_rate", "day-1", "rate constant of aggregate breakdown", 0.004}),
    rate_parameter({"lmwc_leaching_rate", "day-1", "rate constant of lmwc leaching", 0.001}),
    rate_parameter({"desorption_rate", "day-1", "rate constant of maom desorption; multiplier of the sorption affinity", 0.5}),
    {"affinity_ph_slope", "1", "coefficient of soil pH in the exponent of the sorption affinity", 0.186},
    {"affinity_offset", "1", "constant term of the exponent of the sorption affinity", 0.216},
    {"uptake_lmwc_half_sat", "g m-2", "half-saturation constant, in lmwc, of microbial uptake", 10.0},
    rate_parameter({"uptake_rate_prefactor", "day-1", "prefactor of the Arrhenius rate of microbial uptake", 1.7e7}),
    {"uptake_activation_energy", "J mol-1", "activation energy of microbial uptake", 47000.0},
    rate_parameter({"mic_turnover_rate", "m2 g-1 day-1", "rate constant of microbial turnover, times mic squared", 0.0001}),
    rate_parameter({"maom_to_agg_rate", "day-1", "rate constant of maom taken into aggregates", 0.0005}),
    {"efficiency_at_ref_temp", "1", "microbial carbon use efficiency at the reference temperature", 0.5},
    {"efficiency_temp_slope", "degC-1", "fall of that efficiency per degree above the reference temperature", 0.012},
    {"efficiency_ref_temp", "degC", "reference temperature of the carbon use efficiency", 15.0},
    {"wb_exponent_a", "1", "first factor of the exponent of the constant factor of scalar_wb", 1.0},
    {"wb_exponent_b", "1", "second factor of that exponent", 0.5},
    {"saturation_moisture", "m3 m-3", "soil moisture at saturation", 0.5},
    {"wb_floor_share", "1", "lower bound of the air-space term of scalar_wb", 0.3},
    {"turnover_to_maom_fraction", "1", "share of microbial turnover added to maom; the rest goes to lmwc", 0.4},
};

constexpr double example_state[] = {10.0, 300.0, 40.0, 1500.0, 500.0};

// Moisture above saturation makes the air share negative, and its power 0.5 is not a number, which
// reaches scalar_wb and through it the microbial uptake.
constexpr engine::model_description gen2_description{
    engine::generation::gen2, "gen2", "second-generation soil carbon model (pools lmwc, pom, mic, maom, agg)", "quillmoss2",
    columns::pools, columns::initial_order, parameters, columns::day_outputs, example_state, 2,
    {"saturation_moisture", engine::oversaturation_effect::not_a_number}, columns::budget_terms};

static_assert(std::size(parameters) == model::parameter_count);
static_assert(std::size(columns::day_outputs) == model::output_count);

}  // namespace

const engine::model_description& model::description() { return gen2_description; }

}  // namespace quillmoss::gen2
