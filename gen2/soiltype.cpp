// Second-generation model: soil parameter record, water scalars, daily carbon step, output.
#include "gen2/soiltype.hpp"

#include <cmath>

#include "gen2/square_as_pow.hpp"
#include "shared/output_file.hpp"

namespace quillmoss::gen2 {

namespace {

// The math library's general power function, called at run time. The compiler would otherwise
// turn pow(x, 2) into x * x, which differs from the library's pow in about one case in a
// thousand, and the model is defined by the power function (square_as_pow takes its squares).
double general_power(double base, double exponent) {
  const volatile double opaque_exponent = exponent;
  return std::pow(base, opaque_exponent);
}

}  // namespace

void fill_soil_record(std::span<const double> parameter_values, Soil_type& soil) {
  double* const fields[soil_parameter_count] = {
      &soil.input_to_pom_fraction,    &soil.breakdown_to_pom_fraction,
      &soil.pom_decay_mic_half_sat,   &soil.pom_decay_rate_prefactor,
      &soil.pom_decay_activation_energy, &soil.pom_to_agg_rate,
      &soil.agg_breakdown_rate,       &soil.lmwc_leaching_rate,
      &soil.desorption_rate,          &soil.affinity_ph_slope,
      &soil.affinity_offset,          &soil.uptake_lmwc_half_sat,
      &soil.uptake_rate_prefactor,    &soil.uptake_activation_energy,
      &soil.mic_turnover_rate,        &soil.maom_to_agg_rate,
      &soil.efficiency_at_ref_temp,   &soil.efficiency_temp_slope,
      &soil.efficiency_ref_temp,      &soil.wb_exponent_a,
      &soil.wb_exponent_b,            &soil.saturation_moisture,
      &soil.wb_floor_share,           &soil.turnover_to_maom_fraction};
  for (int k = 0; k < soil_parameter_count; ++k) *fields[k] = parameter_values[static_cast<std::size_t>(k)];
  // The first factor is the single-precision 0.86, widened: it shows in param_qmax.
  soil.qmax_factor_1 = static_cast<double>(0.86f);
  soil.qmax_factor_2 = 80.0;
  soil.qmax_factor_3 = 1000.0;
  soil.soil_ph = 7.0;
  soil.gas_constant = 8.31446;
}

double daily_kaff_lm(const Soil_type& soil) {
  return std::exp(-(soil.soil_ph * soil.affinity_ph_slope) - soil.affinity_offset) *
         soil.desorption_rate;
}

double daily_param_qmax(const Soil_type& soil) {
  return (soil.qmax_factor_1 * soil.qmax_factor_3) * soil.qmax_factor_2;
}

void soilwater(const Soil_type& soil, const double& forc_sw, double& scalar_wd,
               double& scalar_wb) {
  const double s = soil.saturation_moisture;
  // pow, not sqrt: the two differ for -0 and the sign would reach every scaled flux.
  scalar_wd = general_power(forc_sw / s, 0.5);
  const double air_share = (s - forc_sw) / s;
  const double constant_factor = std::exp(soil.wb_exponent_b * (-soil.wb_exponent_a));
  const double air_term =
      general_power(air_share, 0.5) * (1.0 - soil.wb_floor_share) + soil.wb_floor_share;
  scalar_wb = (constant_factor * air_term) * scalar_wd;
}

void daily_rates(const Soil_type& soil, const double& forc_st, double& vmax_pl,
                 double& vmax_lb) {
  const double kelvin = forc_st + 273.15;
  vmax_pl = soil.pom_decay_rate_prefactor *
            std::exp(-(soil.pom_decay_activation_energy / (soil.gas_constant * kelvin)));
  vmax_lb = soil.uptake_rate_prefactor *
            std::exp(-(soil.uptake_activation_energy / (soil.gas_constant * kelvin)));
}

void carbon_step(const Soil_type& soil, const day_inputs& day, day_pools& pools,
                 day_fluxes& fluxes) {
  const double& forc_st = day.forc_st;
  const double& forc_npp = day.forc_npp;
  const double& scalar_wd = day.scalar_wd;
  const double& scalar_wb = day.scalar_wb;
  const double& kaff_lm = day.kaff_lm;
  const double& param_qmax = day.param_qmax;
  const double& vmax_pl = day.vmax_pl;
  const double& vmax_lb = day.vmax_lb;
  double& lmwc = pools.lmwc;
  double& pom = pools.pom;
  double& mic = pools.mic;
  double& maom = pools.maom;
  double& agg = pools.agg;
  double& f_ag_break = fluxes.f_ag_break;
  double& f_po_ag = fluxes.f_po_ag;
  double& f_ma_ag = fluxes.f_ma_ag;
  double& f_po_lm = fluxes.f_po_lm;
  double& f_lm_leach = fluxes.f_lm_leach;
  double& f_lm_ma = fluxes.f_lm_ma;
  double& f_lm_mb = fluxes.f_lm_mb;
  double& f_mb_turn = fluxes.f_mb_turn;
  double& f_ma_lm = fluxes.f_ma_lm;
  double& f_mb_atm = fluxes.f_mb_atm;
  f_po_lm = pom > 0.0 && mic > 0.0
                ? scalar_wd * vmax_pl * pom * mic / (mic + soil.pom_decay_mic_half_sat)
                : 0.0;
  f_po_ag = pom > 0.0 ? scalar_wd * soil.pom_to_agg_rate * pom : 0.0;
  f_ag_break = agg > 0.0 ? scalar_wd * soil.agg_breakdown_rate * agg : 0.0;
  f_lm_leach = lmwc > 0.0 ? scalar_wd * soil.lmwc_leaching_rate * lmwc : 0.0;
  f_lm_ma = lmwc > 0.0 && maom > 0.0
                ? kaff_lm * scalar_wd * lmwc * (1.0 - maom / param_qmax)
                : 0.0;
  f_ma_lm = maom > 0.0 ? maom * soil.desorption_rate / param_qmax : 0.0;
  f_lm_mb = lmwc > 0.0 && mic > 0.0
                ? scalar_wb * vmax_lb * mic * lmwc / (lmwc + soil.uptake_lmwc_half_sat)
                : 0.0;
  f_mb_turn = mic > 0.0 ? square_as_pow(mic) * soil.mic_turnover_rate : 0.0;
  f_ma_ag = maom > 0.0 ? scalar_wd * soil.maom_to_agg_rate * maom : 0.0;
  if (mic > 0.0 && lmwc > 0.0) {
    const double efficiency =
        soil.efficiency_at_ref_temp - (forc_st - soil.efficiency_ref_temp) * soil.efficiency_temp_slope;
    f_mb_atm = (1.0 - efficiency) * f_lm_mb;
  } else {
    f_mb_atm = 0.0;
  }

  // Each pool reads only its own start value and the day's fluxes.
  pom = pom + soil.input_to_pom_fraction * forc_npp + soil.breakdown_to_pom_fraction * f_ag_break -
        f_po_ag - f_po_lm;
  lmwc = lmwc + (1.0 - soil.input_to_pom_fraction) * forc_npp - f_lm_leach + f_po_lm - f_lm_ma -
         f_lm_mb + (1.0 - soil.turnover_to_maom_fraction) * f_mb_turn + f_ma_lm;
  agg = agg + f_ma_ag + f_po_ag - f_ag_break;
  maom = maom + f_lm_ma - f_ma_lm + soil.turnover_to_maom_fraction * f_mb_turn - f_ma_ag +
         (1.0 - soil.breakdown_to_pom_fraction) * f_ag_break;
  mic = mic + f_lm_mb - f_mb_turn - f_mb_atm;
}

void decomp(const Soil_type& soil, const double& forc_st, const double& forc_npp,
            const double& scalar_wd, const double& scalar_wb, const double& kaff_lm,
            const double& param_qmax, double& vmax_pl, double& vmax_lb, double& lmwc,
            double& pom, double& mic, double& maom, double& agg, double& f_ag_break,
            double& f_po_ag, double& f_ma_ag, double& f_po_lm, double& f_lm_leach,
            double& f_lm_ma, double& f_lm_mb, double& f_mb_turn, double& f_ma_lm,
            double& f_mb_atm) {
  daily_rates(soil, forc_st, vmax_pl, vmax_lb);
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
  if (annual_answer == 1) {
    // Column 11 of the annual line is a zero that the daily line does not have.
    const std::span<const double> columns[] = {
        lmwc,       pom,     mic,     maom,    agg,        scalar_wd, scalar_wb, kaff_lm,
        param_qmax, {},      vmax_pl, vmax_lb, f_ag_break, f_po_ag,   f_ma_ag,   f_po_lm,
        f_lm_leach, f_lm_ma, f_lm_mb, f_mb_turn, f_ma_lm,  f_mb_atm};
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
