// Each generation's day step over dual numbers: values with their derivatives, and their seeding.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "engine/dual.hpp"
#include "gen1/model.hpp"
#include "gen2/model.hpp"

namespace quillmoss::forward {

// The numbers of `values`, constants except values[at[k]], which becomes the variable of slot
// first_slot + k. Every slot must be below Number::size.
//   with_variables<dual<2>>(parameters, {13}) -> parameter 13 in slot 0, the rest constants
//   with_variables<dual<2>>(pools, {2}, 1)    -> pool 2 (mic) in slot 1
template <class Number>
std::vector<Number> with_variables(std::span<const double> values,
                                   std::span<const std::size_t> at, std::size_t first_slot = 0) {
  std::vector<Number> numbers(values.begin(), values.end());
  for (std::size_t k = 0; k < at.size(); ++k) {
    numbers[at[k]] = Number::variable(values[at[k]], first_slot + k);
  }
  return numbers;
}

}  // namespace quillmoss::forward

namespace quillmoss::gen2 {

// The second generation with derivatives: the soil record of `Param` (double to differentiate
// with respect to pools only, or Real to include parameters) and pools and day outputs of
// `Real`, a forward::dual. Every value has the bits of model and prepared_model on the same
// inputs; the record values of every forcing record are computed once, as prepared_model does.
// Each day's choices go to the branch log, which counts where the derivatives jump.
//   using number = forward::dual<2>;
//   const std::size_t k = engine::index_of(model::description().parameters, "uptake_activation_energy");
//   const std::size_t at[] = {k};
//   const derivative_model<number, number> m(forward::with_variables<number>(values, at),
//                                            forcing.days);
//   derivative_model<number, number>::state x{start[0], start[1], start[2], start[3], start[4]};
//   x[2] = number::variable(start[2], 1);                 // mic at the start in slot 1
//   forward::branch_log log;
//   for (d = 0; d < days; ++d) m.step_record(forcing.record_of(d), forcing.on_day(d), x, out, log);
//   x[2].value() -> mic, bit for bit; x[2].derivative(0) -> d mic / d uptake_activation_energy;
//   x[2].derivative(1) -> d mic / d mic at the start; log.switches() -> branch switches
template <class Param, class Real>
struct derivative_model {
  static constexpr std::size_t pool_count = model::pool_count;
  static constexpr std::size_t output_count = model::output_count;
  static constexpr std::size_t parameter_count = model::parameter_count;
  using state = std::array<Real, pool_count>;
  using day_outputs = std::array<Real, output_count>;

  basic_soil_type<Param> soil{};
  Param kaff_lm{};
  Param param_qmax{};
  // Each forcing record, and the carbon step's inputs and record factors of it.
  std::vector<engine::day_forcing> records;
  std::vector<basic_day_inputs<Param>> record_inputs;
  std::vector<basic_record_factors<Param>> factors;

  // The record of the 24 values in positional order, prepared for every record of `forcing`.
  derivative_model(std::span<const Param> parameters, std::span<const engine::day_forcing> forcing) {
    fill_record(parameters, soil);
    kaff_lm = sorption_affinity(soil);
    param_qmax = sorption_capacity(soil);
    records.assign(forcing.begin(), forcing.end());
    record_inputs.reserve(forcing.size());
    factors.reserve(forcing.size());
    for (const engine::day_forcing& day : forcing) {
      record_inputs.push_back(inputs_of(day));
      factors.push_back(record_factors(soil, record_inputs.back()));
    }
  }

  // The same for the soil of `prepared`, taking the record values it holds (the same
  // computation on the same soil, so the same bits) instead of computing them again; a
  // record it did not prepare is computed here.
  //   derivative_model<double, dual<5>> m(prepared(model::from_parameters(p), year, {365}), year.days)
  derivative_model(const prepared_model& prepared, std::span<const engine::day_forcing> forcing)
    requires std::is_same_v<Param, double>
      : soil(prepared.plain.soil), kaff_lm(prepared.kaff_lm), param_qmax(prepared.param_qmax) {
    records.assign(forcing.begin(), forcing.end());
    record_inputs.reserve(forcing.size());
    factors.reserve(forcing.size());
    for (std::size_t r = 0; r < forcing.size(); ++r) {
      const engine::day_forcing& day = forcing[r];
      const bool ready = r < prepared.ready.size() && prepared.ready[r] != 0;
      record_inputs.push_back(
          inputs_with(day, ready ? prepared.record_values[r] : record_values_of(soil, day)));
      factors.push_back(record_factors(soil, record_inputs.back()));
    }
  }

  // One day of forcing record `record` (which is `day`; a day that is not the record's own
  // is stepped as step does).
  void step_record(std::size_t record, const engine::day_forcing& day, state& pools,
                   day_outputs& out, forward::branch_log& log) const {
    if (same_bits(records[record], day)) {
      prepared_day_in_place(soil, record_inputs[record], factors[record], pools, out, log);
      log.end_day();
    } else {
      step(day, pools, out, log);
    }
  }

  // One day of any forcing, its record values computed on the day.
  void step(const engine::day_forcing& day, state& pools, day_outputs& out,
            forward::branch_log& log) const {
    const basic_day_inputs<Param> in = inputs_of(day);
    prepared_day_in_place(soil, in, record_factors(soil, in), pools, out, log);
    log.end_day();
  }

 private:
  static bool same_bits(const engine::day_forcing& a, const engine::day_forcing& b) {
    using std::bit_cast;
    return bit_cast<std::uint64_t>(a.temperature) == bit_cast<std::uint64_t>(b.temperature) &&
           bit_cast<std::uint64_t>(a.moisture) == bit_cast<std::uint64_t>(b.moisture) &&
           bit_cast<std::uint64_t>(a.carbon_input) == bit_cast<std::uint64_t>(b.carbon_input);
  }

  basic_day_inputs<Param> inputs_of(const engine::day_forcing& day) const {
    return inputs_with(day, record_values_of(soil, day));
  }

  // The carbon step's inputs of `day` from its record values (record_values_of).
  basic_day_inputs<Param> inputs_with(const engine::day_forcing& day,
                                      const std::array<Param, 4>& v) const {
    return {day.temperature, day.carbon_input, v[0], v[1], kaff_lm, param_qmax, v[2], v[3]};
  }
};

}  // namespace quillmoss::gen2

namespace quillmoss::gen1 {

// The first generation with derivatives: the block of `Param` (double, or Real to include
// parameters), the clay fraction in its single-precision form, pools and day outputs of `Real`.
// Every value has the bits of model on the same inputs, the single-precision ones included;
// the derivatives are carried in double, and each rounding to single precision counts as
// slope 1. Like model, it rewrites two fields of its block every day.
//   using number = forward::dual<1>;
//   const std::size_t at[] = {0};                          // clay_fraction in slot 0
//   derivative_model<number, number> m(forward::with_variables<number>(values, at));
//   m.step(day, x, out, log) each day; x[3].derivative(0) -> d mineral / d clay_fraction
template <class Param, class Real>
struct derivative_model {
  static constexpr std::size_t pool_count = model::pool_count;
  static constexpr std::size_t output_count = model::output_count;
  static constexpr std::size_t parameter_count = model::parameter_count;
  using state = std::array<Real, pool_count>;
  using day_outputs = std::array<Real, output_count>;

  basic_global_block<Param> global{};
  single_of<Param> clay_fraction{};
  single_of<Param> saturated_water_content{};

  // The block and soil values of the 25 values in positional order.
  explicit derivative_model(std::span<const Param> parameters) {
    fill_block(parameters, global, clay_fraction, saturated_water_content);
  }

  void step(const engine::day_forcing& day, state& pools, day_outputs& out,
            forward::branch_log& log) {
    model_day_in_place(global, clay_fraction, day, pools, out, log);
    log.end_day();
  }
};

}  // namespace quillmoss::gen1
