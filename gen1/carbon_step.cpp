// First-generation daily carbon step and output writer.
#include "gen1/carbon_step.hpp"

#include <math.h>  // atanf, expf, logf, powf: the single-precision functions themselves

#include "shared/output_file.hpp"

namespace quillmoss::gen1 {

namespace {

// Single-precision constants that take part in double arithmetic, widened exactly.
constexpr double reference_temp_15_4 = static_cast<double>(15.4f);
constexpr double temperature_scale = static_cast<double>(0.0973893627f);
constexpr double sorption_offset = static_cast<double>(0.0015f);
constexpr double mb_sorption_share = static_cast<double>(0.15f);
constexpr double cap_share = static_cast<double>(0.9f);

// Limits a flux to 0.9 of its source pool; a zero flux is limited too.
double cap_at_pool_share(double flux, double pool) {
  const double cap = cap_share * pool;
  return flux > cap ? cap : flux;
}

}  // namespace

void carbon_step(global_block& global, const day_inputs& day, day_pools& pools,
                 day_fluxes& fluxes) {
  const double& forc_st = day.forc_st;
  const double& forc_sw = day.forc_sw;
  const double& forc_npp = day.forc_npp;
  const float& clay_fraction = day.clay_fraction;
  double& lmwc = pools.lmwc;
  double& pom = pools.pom;
  double& mb = pools.mb;
  double& mineral = pools.mineral;
  double& soilagg = pools.soilagg;
  double& f_lm_leaching = fluxes.f_lm_leaching;
  double& f_mi_lm_des = fluxes.f_mi_lm_des;
  double& f_lm_mi_sor = fluxes.f_lm_mi_sor;
  double& f_lm_mb_uptake = fluxes.f_lm_mb_uptake;
  double& f_po_lm_dep = fluxes.f_po_lm_dep;
  double& f_mb_mi_sor = fluxes.f_mb_mi_sor;
  double& f_po_so_agg = fluxes.f_po_so_agg;
  double& f_mi_so_agg = fluxes.f_mi_so_agg;
  double& f_so_po_break = fluxes.f_so_po_break;
  double& f_so_mi_break = fluxes.f_so_mi_break;
  double& f_mb_atm = fluxes.f_mb_atm;
  // 1. Temperature modifier, an arctangent curve in single precision.
  const float t = static_cast<float>((forc_st - reference_temp_15_4) * temperature_scale);
  const float a = atanf(t);
  const double temperature_modifier =
      static_cast<double>((a * 9.453804f + 11.75f) / 20.805462f);

  // 2. Moisture modifier, a logistic curve in single precision.
  const float m = static_cast<float>(9.0 * forc_sw);
  const float moisture_modifier = 1.0f / (1.0f + 30.0f * expf(-m));
  const double moisture = static_cast<double>(moisture_modifier);

  // 3. Leaching.
  f_lm_leaching = lmwc > 0.0 ? (global.lmwc_leach_rate * lmwc) * temperature_modifier : 0.0;

  // 4 and 5. Sorption affinity and capacity, rewritten on every day.
  global.sorption_affinity =
      static_cast<double>(powf(10.0f, -(0.186f * 7.0f) - 0.216f) / 24.0f);
  const float capacity_exponent = ((logf(clay_fraction * 100.0f) * 0.297f) + 2.355f) + 0.5f;
  global.sorption_capacity = static_cast<double>(powf(10.0f, capacity_exponent));

  // 6. Sorption toward equilibrium; the cap keeps NaN apart from the other caps.
  const double sorption_equilibrium =
      (lmwc * (global.sorption_affinity * global.sorption_capacity)) /
      (2.0 + lmwc * global.sorption_affinity);
  const float sorption_deficit = static_cast<float>(sorption_equilibrium - mineral);
  f_lm_mi_sor = moisture * (((lmwc * (static_cast<double>(sorption_deficit) /
                                          global.sorption_capacity +
                                      sorption_offset)) /
                             50.0) *
                            temperature_modifier);
  if (!(cap_share * lmwc > f_lm_mi_sor)) f_lm_mi_sor = cap_share * lmwc;

  // 7. Microbial uptake and its respiration share.
  float uptake_respiration = 0.0f;
  if (lmwc > 0.0) {
    const double gross_uptake =
        (lmwc * ((mb * (((global.uptake_max_rate * lmwc) * temperature_modifier) * moisture)) /
                 (global.uptake_mb_half_sat + mb))) /
        (20.0 + lmwc);
    const double growth_efficiency =
        global.growth_efficiency_base +
        (forc_st - global.growth_efficiency_ref_temp) * global.growth_efficiency_slope;
    uptake_respiration = static_cast<float>((1.0 - growth_efficiency) * gross_uptake);
    if (uptake_respiration < 0.0f) uptake_respiration = 0.0f;
    f_lm_mb_uptake = gross_uptake - static_cast<double>(uptake_respiration);
  } else {
    f_lm_mb_uptake = 0.0;
  }
  const double respiration = static_cast<double>(uptake_respiration);
  fluxes.uptake_respiration = respiration;

  // 8. pom to lmwc.
  f_po_lm_dep = pom > 0.0 ? moisture * (((global.pom_to_lmwc_max_rate * pom) /
                                         (global.pom_to_lmwc_half_sat + pom)) *
                                        temperature_modifier)
                          : 0.0;
  f_po_lm_dep = cap_at_pool_share(f_po_lm_dep, pom);

  // 9. mb to mineral, only while the mineral pool is below capacity.
  f_mb_mi_sor = mb > 0.0 && global.sorption_capacity > mineral
                    ? moisture * ((mb_sorption_share * (mb * global.mb_turnover_rate)) *
                                  temperature_modifier)
                    : 0.0;
  f_mb_mi_sor = cap_at_pool_share(f_mb_mi_sor, mb);
  if (f_mb_mi_sor < 0.0) f_mb_mi_sor = 0.0;

  // 10. mb to the atmosphere: the full turnover plus the respiration share.
  f_mb_atm = mb > 0.0
                 ? moisture * ((global.mb_turnover_rate * mb) * temperature_modifier) + respiration
                 : 0.0;

  // 11. pom to soilagg.
  f_po_so_agg = pom > 0.0 ? moisture * (((1.0 - soilagg / global.soilagg_capacity) *
                                         ((global.pom_to_soilagg_max_rate * pom) /
                                          (global.pom_to_soilagg_half_sat + pom))) *
                                        temperature_modifier)
                          : 0.0;
  f_po_so_agg = cap_at_pool_share(f_po_so_agg, pom);

  // 12. mineral to soilagg, with neither modifier.
  f_mi_so_agg = mineral > 0.0 ? (1.0 - soilagg / global.soilagg_capacity) *
                                    ((global.mineral_to_soilagg_max_rate * mineral) /
                                     (global.mineral_to_soilagg_half_sat + mineral))
                              : 0.0;
  f_mi_so_agg = cap_at_pool_share(f_mi_so_agg, mineral);

  // 13. Breakdown of soilagg, split in two equal single-precision halves.
  if (soilagg > 0.0) {
    const float soilagg_breakdown = static_cast<float>(
        moisture * ((global.soilagg_breakdown_rate * soilagg) * temperature_modifier));
    const float half = (1.5f * soilagg_breakdown) / 3.0f;
    f_so_po_break = static_cast<double>(half);
    f_so_mi_break = static_cast<double>(half);
  } else {
    f_so_po_break = 0.0;
    f_so_mi_break = 0.0;
  }

  // 14. The two outflows of pom together never exceed it, to single precision.
  if (f_po_so_agg + f_po_lm_dep > pom) {
    const float pom_outflow_scale = static_cast<float>(pom / (f_po_so_agg + f_po_lm_dep));
    f_po_lm_dep = static_cast<double>(pom_outflow_scale) * f_po_lm_dep;
    f_po_so_agg = static_cast<double>(pom_outflow_scale) * f_po_so_agg;
  }

  // 15. No separate desorption in this generation.
  f_mi_lm_des = 0.0;

  // 16. Pool update; the respiration share leaves lmwc here and mb again through f_mb_atm.
  lmwc = forc_npp / 3.0 +
         (lmwc + (((((f_mi_lm_des + f_po_lm_dep) - f_lm_leaching) - f_lm_mi_sor) - f_lm_mb_uptake) -
                  respiration));
  pom = (forc_npp + forc_npp) / 3.0 + (pom + ((f_so_po_break - f_po_lm_dep) - f_po_so_agg));
  mb = ((f_lm_mb_uptake - f_mb_mi_sor) - f_mb_atm) + mb;
  mineral = (((f_so_mi_break + (f_lm_mi_sor + f_mb_mi_sor)) - f_mi_lm_des) - f_mi_so_agg) + mineral;
  soilagg = (((f_mi_so_agg + f_po_so_agg) - f_so_po_break) - f_so_mi_break) + soilagg;
}

void decomp(global_block& global, const double& forc_st, const double& forc_sw,
            const double& forc_npp, const float& clay_fraction, double& lmwc, double& pom,
            double& mb, double& mineral, double& soilagg, double& f_lm_leaching,
            double& f_mi_lm_des, double& f_lm_mi_sor, double& f_lm_mb_uptake,
            double& f_po_lm_dep, double& f_mb_mi_sor, double& f_po_so_agg, double& f_mi_so_agg,
            double& f_so_po_break, double& f_so_mi_break, double& f_mb_atm) {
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
  f_mb_atm = fluxes.f_mb_atm;
}

bool writeoutput(console& con, output_file& file, std::int32_t annual_answer,
                 std::int32_t day_count, std::span<const double> lmwc, std::span<const double> pom,
                 std::span<const double> mb, std::span<const double> mineral,
                 std::span<const double> soilagg, const std::string& output_file_name) {
  if (!open_output_file(con, output_file_name, file)) return false;
  const std::span<const double> columns[] = {lmwc, pom, mb, mineral, soilagg};
  if (annual_answer == 1) {
    write_annual_lines(file, day_count, columns);
  } else {
    write_daily_lines(file, day_count, columns);
  }
  close_output_file(file);
  return true;
}

}  // namespace quillmoss::gen1
