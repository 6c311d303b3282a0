// Second-generation model: soil parameter record, water scalars, daily carbon step, output.
#include "gen2/soiltype.hpp"

#include "gen2/day_step.hpp"

#include "shared/output_file.hpp"

namespace quillmoss::gen2 {

// The functions below take their constants from this record, so it has to be filled before the
// first of them is called.
void fill_soil_record(std::span<const double> parameter_values, Soil_type& soil) {
  fill_record(parameter_values, soil);
}

// The affinity depends on the record alone, so one result serves a whole run. With slope 0 and
// offset 0 the exponential is exp(0) = 1 and the result is the desorption rate itself.
double daily_kaff_lm(const Soil_type& soil) { return sorption_affinity(soil); }

double daily_param_qmax(const Soil_type& soil) { return sorption_capacity(soil); }

// Both scalars are finished in a local pair before either reference is written, so an output that
// shares storage with `forc_sw` cannot alter the input halfway.
void soilwater(const Soil_type& soil, const double& forc_sw, double& scalar_wd,
               double& scalar_wb) {
  const water_scalar_pair<double> w = water_scalars(soil, forc_sw);
  scalar_wd = w.scalar_wd;
  scalar_wb = w.scalar_wb;
}

void daily_rates(const Soil_type& soil, const double& forc_st, double& vmax_pl,
                 double& vmax_lb) {
  const max_rate_pair<double> r = maximum_rates(soil, forc_st);
  vmax_pl = r.vmax_pl;
  vmax_lb = r.vmax_lb;
}

// The fifth argument, `unlogged{}`, is what selects the template of the same name. Without it the
// call would match this very function and recurse without end.
void carbon_step(const Soil_type& soil, const day_inputs& day, day_pools& pools,
                 day_fluxes& fluxes) {
  carbon_step(soil, day, pools, fluxes, unlogged{});
}

void decomp(const Soil_type& soil, const double& forc_st, const double& forc_npp,
            const double& scalar_wd, const double& scalar_wb, const double& kaff_lm,
            const double& param_qmax, double& vmax_pl, double& vmax_lb, double& lmwc,
            double& pom, double& mic, double& maom, double& agg, double& f_ag_break,
            double& f_po_ag, double& f_ma_ag, double& f_po_lm, double& f_lm_leach,
            double& f_lm_ma, double& f_lm_mb, double& f_mb_turn, double& f_ma_lm,
            double& f_mb_atm) {
  // Has to run before the carbon step: the `day_inputs` built below copies `vmax_pl` and
  // `vmax_lb`, which hold the caller's old values until this call.
  daily_rates(soil, forc_st, vmax_pl, vmax_lb);
  // The order is that of the struct's members, not that of the initial-state file (pom, lmwc, agg,
  // mic, maom). The members are all double, so a swap would still compile.
  day_pools pools{lmwc, pom, mic, maom, agg};
  day_fluxes fluxes{};
  carbon_step(soil,
              day_inputs{forc_st, forc_npp, scalar_wd, scalar_wb, kaff_lm, param_qmax, vmax_pl,
                         vmax_lb},
              pools, fluxes);
  lmwc = pools.lmwc;
  pom = pools.pom;
  mic = pools.mic;
  maom = pools.maom;
  agg = pools.agg;
  f_ag_break = fluxes.f_ag_break;
  f_po_ag = fluxes.f_po_ag;
  f_ma_ag = fluxes.f_ma_ag;
  f_po_lm = fluxes.f_po_lm;
  f_lm_leach = fluxes.f_lm_leach;
  f_lm_ma = fluxes.f_lm_ma;
  f_lm_mb = fluxes.f_lm_mb;
  f_mb_turn = fluxes.f_mb_turn;
  f_ma_lm = fluxes.f_ma_lm;
  f_mb_atm = fluxes.f_mb_atm;
}

bool writeoutput(console& con, output_file& file, std::int32_t annual_answer,
                 std::int32_t day_count, std::span<const double> scalar_wd,
                 std::span<const double> scalar_wb,
                 std::span<const double> kaff_lm, std::span<const double> param_qmax,
                 std::span<const double> vmax_pl, std::span<const double> vmax_lb,
                 std::span<const double> lmwc, std::span<const double> pom,
                 std::span<const double> mic, std::span<const double> maom,
                 std::span<const double> agg, std::span<const double> f_ag_break,
                 std::span<const double> f_po_ag, std::span<const double> f_ma_ag,
                 std::span<const double> f_po_lm, std::span<const double> f_lm_leach,
                 std::span<const double> f_lm_ma, std::span<const double> f_lm_mb,
                 std::span<const double> f_mb_turn, std::span<const double> f_ma_lm,
                 std::span<const double> f_mb_atm, const std::string& output_file_name) {
  if (!open_output_file(con, output_file_name, file)) return false;
  // The value 1 alone selects yearly lines; 0, 2 or a negative answer gives daily ones.
  if (annual_answer == 1) {
    // Column 11 of the annual line is a zero that the daily line does not have.
    const std::span<const double> columns[] = {
        lmwc,       pom,     mic,     maom,    agg,        scalar_wd, scalar_wb, kaff_lm,
        param_qmax, {},      vmax_pl, vmax_lb, f_ag_break, f_po_ag,   f_ma_ag,   f_po_lm,
        f_lm_leach, f_lm_ma, f_lm_mb, f_mb_turn, f_ma_lm,  f_mb_atm};
    // The year is column 1 and lmwc column 2, so the empty span, tenth in the list, lands in
    // column 11. `day_count` stays a count of days here too.
    write_annual_lines(file, day_count, columns);
  } else {
    const std::span<const double> columns[] = {
        lmwc,    pom,     mic,        maom,    agg,     scalar_wd,  scalar_wb,
        kaff_lm, param_qmax, vmax_pl, vmax_lb, f_ag_break, f_po_ag, f_ma_ag,
        f_po_lm, f_lm_leach, f_lm_ma, f_lm_mb, f_mb_turn, f_ma_lm, f_mb_atm};
    write_daily_lines(file, day_count, columns);
  }
  close_output_file(file);
  return true;
}

}  // namespace quillmoss::gen2
