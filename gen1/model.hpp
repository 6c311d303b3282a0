// The first-generation model as the drivers see it: its state, its day step, its description.
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "engine/model.hpp"
#include "gen1/carbon_step.hpp"
#include "gen1/day_step.hpp"
#include "gen1/global_block.hpp"

namespace quillmoss::gen1 {

// The pools and day outputs of the first generation by name, in the order of the program's
// state and of the day outputs: the one place that order is written.
namespace columns {

inline constexpr engine::quantity pools[] = {
    {"lmwc", "g m-2", "low-molecular-weight carbon"},
    {"pom", "g m-2", "particulate organic matter carbon"},
    {"mb", "g m-2", "microbial biomass carbon"},
    {"mineral", "g m-2", "mineral-associated carbon"},
    {"soilagg", "g m-2", "carbon held in soil aggregates"},
};

inline constexpr std::size_t initial_order[] = {1, 0, 2, 3, 4};  // pom, lmwc, mb, mineral, soilagg

// The day outputs in the program's series order: the one place that order is written.
inline constexpr engine::quantity day_outputs[] = {
    pools[0], pools[1], pools[2], pools[3], pools[4],
    {"f_lm_leaching", "g m-2 day-1", "lmwc leached out of the soil column"},
    {"f_mi_lm_des", "g m-2 day-1", "desorption of mineral to lmwc (zero in this generation)"},
    {"f_lm_mi_sor", "g m-2 day-1", "lmwc sorbed to mineral (negative: desorbed)"},
    {"f_lm_mb_uptake", "g m-2 day-1", "lmwc taken up by microbes, net of the respiration share"},
    {"f_po_lm_dep", "g m-2 day-1", "pom depolymerised to lmwc"},
    {"f_mb_mi_sor", "g m-2 day-1", "microbial carbon sorbed to mineral"},
    {"f_po_so_agg", "g m-2 day-1", "pom taken into aggregates"},
    {"f_mi_so_agg", "g m-2 day-1", "mineral carbon taken into aggregates"},
    {"f_so_po_break", "g m-2 day-1", "aggregate breakdown to pom"},
    {"f_so_mi_break", "g m-2 day-1", "aggregate breakdown to mineral"},
    {"f_mb_atm", "g m-2 day-1", "microbial turnover and respiration share to the atmosphere"},
    {"uptake_respiration", "g m-2 day-1",
     "respiration share of the uptake; the pool update removes it from lmwc besides f_mb_atm"},
};

// The index of the day output `name`.
consteval std::size_t output_index(std::string_view name) {
  const std::size_t k = engine::index_of(std::span<const engine::quantity>(day_outputs), name);
  if (k == std::size(day_outputs)) throw "not a day output";
  return k;
}

inline constexpr engine::budget_terms budget_terms{
    "f_lm_leaching", "f_mb_atm", "uptake_respiration",
    "respiration share of the microbial uptake that the pool update removes from lmwc besides "
    "the f_mb_atm that already carries it: carbon the pools lose that no reported flux "
    "accounts for"};

}  // namespace columns

// Writes the day's outputs into `out`, each by its name, over any number types.
template <class Real, class Out>
void write_outputs(const basic_day_pools<Real>& p, const basic_day_fluxes<Real>& f, Out& out) {
  out[columns::output_index("lmwc")] = p.lmwc;
  out[columns::output_index("pom")] = p.pom;
  out[columns::output_index("mb")] = p.mb;
  out[columns::output_index("mineral")] = p.mineral;
  out[columns::output_index("soilagg")] = p.soilagg;
  out[columns::output_index("f_lm_leaching")] = f.f_lm_leaching;
  out[columns::output_index("f_mi_lm_des")] = f.f_mi_lm_des;
  out[columns::output_index("f_lm_mi_sor")] = f.f_lm_mi_sor;
  out[columns::output_index("f_lm_mb_uptake")] = f.f_lm_mb_uptake;
  out[columns::output_index("f_po_lm_dep")] = f.f_po_lm_dep;
  out[columns::output_index("f_mb_mi_sor")] = f.f_mb_mi_sor;
  out[columns::output_index("f_po_so_agg")] = f.f_po_so_agg;
  out[columns::output_index("f_mi_so_agg")] = f.f_mi_so_agg;
  out[columns::output_index("f_so_po_break")] = f.f_so_po_break;
  out[columns::output_index("f_so_mi_break")] = f.f_so_mi_break;
  out[columns::output_index("f_mb_atm")] = f.f_mb_atm;
  out[columns::output_index("uptake_respiration")] = f.uptake_respiration;
}

// A run of the first generation: its own block (the step rewrites two fields of it every day)
// and the two single-precision soil values. Copies are independent runs.
struct model {
  static constexpr std::size_t pool_count = 5;
  static constexpr std::size_t output_count = 17;
  static constexpr std::size_t parameter_count = global_parameter_count;

  // lmwc, pom, mb, mineral, soilagg.
  using state = std::array<double, pool_count>;
  // The pools at the end of the day, the eleven fluxes in the program's series order, then
  // uptake_respiration.
  using day_outputs = std::array<double, output_count>;

  global_block global{};
  float clay_fraction = 0.0f;
  float saturated_water_content = 0.0f;

  // Fills the block and the soil values from the 25 values in positional order.
  static model from_parameters(std::span<const double> values);

  // One day through the program's carbon step. The saturation warning of the console program
  // is not printed; saturated() tells the same.
  void step(const engine::day_forcing& day, state& pools, day_outputs& out);

  // True when the day's moisture, in single precision, is above saturation.
  bool saturated(const engine::day_forcing& day) const {
    return static_cast<float>(day.moisture) > saturated_water_content;
  }

  // What the day brought in and took out; removed_twice is the respiration share that the
  // pool update takes from lmwc besides the f_mb_atm that carries it.
  static engine::day_budget budget(const engine::day_forcing& day, const day_outputs& out);

  // Names, units and meanings of the pools, parameters and day outputs.
  static const engine::model_description& description();
};

// One day through the carbon step over any number types, then the pools and the 17 day outputs
// in the order of model::day_outputs.
template <class Param, class Real, class Note>
void model_day(basic_global_block<Param>& global, const single_of<Param>& clay_fraction,
               const engine::day_forcing& day, std::array<Real, model::pool_count>& pools,
               std::array<Real, model::output_count>& out, Note&& note) {
  basic_day_pools<Real> start{pools[0], pools[1], pools[2], pools[3], pools[4]};
  basic_day_fluxes<Real> fluxes{};
  carbon_step(global,
              basic_day_inputs<single_of<Param>>{day.temperature, day.moisture, day.carbon_input,
                                                 clay_fraction},
              start, fluxes, note);
  pools = {start.lmwc, start.pom, start.mb, start.mineral, start.soilagg};
  write_outputs(start, fluxes, out);
}

// model_day for numbers that are costly to copy: the same carbon step, with the pools stepped
// in place and each flux written straight into its day output.
template <class Param, class Real, class Note>
void model_day_in_place(basic_global_block<Param>& global, const single_of<Param>& clay_fraction,
                        const engine::day_forcing& day, std::array<Real, model::pool_count>& pools,
                        std::array<Real, model::output_count>& out, Note&& note) {
  using columns::output_index;
  basic_day_pool_places<Real> p{pools[0], pools[1], pools[2], pools[3], pools[4]};
  basic_day_flux_places<Real> f{
      out[output_index("f_lm_leaching")], out[output_index("f_mi_lm_des")],
      out[output_index("f_lm_mi_sor")],   out[output_index("f_lm_mb_uptake")],
      out[output_index("f_po_lm_dep")],   out[output_index("f_mb_mi_sor")],
      out[output_index("f_po_so_agg")],   out[output_index("f_mi_so_agg")],
      out[output_index("f_so_po_break")], out[output_index("f_so_mi_break")],
      out[output_index("f_mb_atm")],      out[output_index("uptake_respiration")]};
  carbon_step(global,
              basic_day_inputs<single_of<Param>>{day.temperature, day.moisture, day.carbon_input,
                                                 clay_fraction},
              p, f, note);
  out[output_index("lmwc")] = p.lmwc;
  out[output_index("pom")] = p.pom;
  out[output_index("mb")] = p.mb;
  out[output_index("mineral")] = p.mineral;
  out[output_index("soilagg")] = p.soilagg;
}

}  // namespace quillmoss::gen1
