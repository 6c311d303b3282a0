// First-generation daily carbon step and output writer.
#include "gen1/carbon_step.hpp"

#include "gen1/day_step.hpp"
#include "shared/output_file.hpp"

namespace quillmoss::gen1 {

// Binds the templated day step to plain doubles and writes the finished series. Both carbon_step
// and decomp reach the same arithmetic, so their results agree; decomp only repacks its references
// into structs and back. The writer expects series already filled by the day loop.
void carbon_step(global_block& global, const day_inputs& day, day_pools& pools,
                 day_fluxes& fluxes) {
  // The extra unlogged argument selects the template; it returns each branch condition unchanged,
  // so noting has no effect on the numbers.
  carbon_step(global, day, pools, fluxes, unlogged{});
}

void decomp(global_block& global, const double& forc_st, const double& forc_sw,
            const double& forc_npp, const float& clay_fraction, double& lmwc, double& pom,
            double& mb, double& mineral, double& soilagg, double& f_lm_leaching,
            double& f_mi_lm_des, double& f_lm_mi_sor, double& f_lm_mb_uptake,
            double& f_po_lm_dep, double& f_mb_mi_sor, double& f_po_so_agg, double& f_mi_so_agg,
            double& f_so_po_break, double& f_so_mi_break, double& f_mb_atm) {
  // The step works on copies, so the caller's pools keep their start-of-day values until the
  // assignments below.
  day_pools pools{lmwc, pom, mb, mineral, soilagg};
  day_fluxes fluxes{};
  carbon_step(global, day_inputs{forc_st, forc_sw, forc_npp, clay_fraction}, pools, fluxes);
  lmwc = pools.lmwc;
  pom = pools.pom;
  mb = pools.mb;
  mineral = pools.mineral;
  soilagg = pools.soilagg;
  f_lm_leaching = fluxes.f_lm_leaching;
  f_mi_lm_des = fluxes.f_mi_lm_des;
  f_lm_mi_sor = fluxes.f_lm_mi_sor;
  f_lm_mb_uptake = fluxes.f_lm_mb_uptake;
  f_po_lm_dep = fluxes.f_po_lm_dep;
  f_mb_mi_sor = fluxes.f_mb_mi_sor;
  f_po_so_agg = fluxes.f_po_so_agg;
  f_mi_so_agg = fluxes.f_mi_so_agg;
  f_so_po_break = fluxes.f_so_po_break;
  f_so_mi_break = fluxes.f_so_mi_break;
  // The respiration share in fluxes.uptake_respiration is not handed out; a caller closing the
  // carbon balance needs carbon_step instead.
  f_mb_atm = fluxes.f_mb_atm;
}

bool writeoutput(console& con, output_file& file, std::int32_t annual_answer,
                 std::int32_t day_count, std::span<const double> lmwc, std::span<const double> pom,
                 std::span<const double> mb, std::span<const double> mineral,
                 std::span<const double> soilagg, const std::string& output_file_name) {
  if (!open_output_file(con, output_file_name, file)) return false;
  const std::span<const double> columns[] = {lmwc, pom, mb, mineral, soilagg};
  // Only 1 selects yearly means; 0, 2 or a negative answer gives daily lines.
  if (annual_answer == 1) {
    write_annual_lines(file, day_count, columns);
  } else {
    write_daily_lines(file, day_count, columns);
  }
  close_output_file(file);
  return true;
}

}  // namespace quillmoss::gen1
