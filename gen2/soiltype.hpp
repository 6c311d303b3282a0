// Second-generation model: soil parameter record, water scalars, daily carbon step, output.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "shared/console.hpp"
#include "shared/output_file.hpp"

namespace quillmoss::gen2 {

// Every constant of the second-generation model. Fields 1 to 24 come from the parameter
// file by position; 25, 26, 28, 29 and 30 are set by fill_soil_record; 27 is never set.
// `Real` is double in the programs, or a number carrying derivatives (gen2/day_step.hpp).
template <class Real>
struct basic_soil_type {
  Real input_to_pom_fraction;         // 1
  Real breakdown_to_pom_fraction;     // 2
  Real pom_decay_mic_half_sat;        // 3
  Real pom_decay_rate_prefactor;      // 4
  Real pom_decay_activation_energy;   // 5, J/mol
  Real pom_to_agg_rate;               // 6
  Real agg_breakdown_rate;            // 7
  Real lmwc_leaching_rate;            // 8
  Real desorption_rate;               // 9
  Real affinity_ph_slope;             // 10
  Real affinity_offset;               // 11
  Real uptake_lmwc_half_sat;          // 12
  Real uptake_rate_prefactor;         // 13
  Real uptake_activation_energy;      // 14, J/mol
  Real mic_turnover_rate;             // 15
  Real maom_to_agg_rate;              // 16
  Real efficiency_at_ref_temp;        // 17
  Real efficiency_temp_slope;         // 18, per degree C
  Real efficiency_ref_temp;           // 19, degrees C
  Real wb_exponent_a;                 // 20
  Real wb_exponent_b;                 // 21
  Real saturation_moisture;           // 22
  Real wb_floor_share;                // 23
  Real turnover_to_maom_fraction;     // 24
  Real qmax_factor_1;                 // 25
  Real qmax_factor_2;                 // 26
  Real reserved_slot;                 // 27
  Real qmax_factor_3;                 // 28
  Real soil_ph;                       // 29
  Real gas_constant;                  // 30, J/(mol K)
};

using Soil_type = basic_soil_type<double>;

inline constexpr int soil_parameter_count = 24;

// Sets fields 1 to 24 from the 24 values in file order, then the fixed constants: 0.86 at
// single precision (0.8600000143051147), 80, 1000, pH 7 and 8.31446. Field 27 keeps its value.
void fill_soil_record(std::span<const double> parameter_values, Soil_type& soil);

// The day's sorption affinity: exp(-(pH x slope) - offset) x desorption rate.
double daily_kaff_lm(const Soil_type& soil);

// The day's sorption capacity: (0.86f x 1000) x 80 = 68800.00114440918 for every record.
double daily_param_qmax(const Soil_type& soil);

// Turns the day's moisture into the two water scalars. Moisture above saturation makes
// scalar_wb NaN; negative moisture makes both NaN; nothing is checked.
void soilwater(const Soil_type& soil, const double& forc_sw, double& scalar_wd,
               double& scalar_wb);

// The day's two maximum rates, Arrhenius terms of the soil temperature; decomp computes them
// first. They depend on the temperature and the record alone.
void daily_rates(const Soil_type& soil, const double& forc_st, double& vmax_pl,
                 double& vmax_lb);

// What the carbon step reads of a day: its forcing, water scalars, sorption values and rates;
// all but the forcing are of the record's number type.
template <class Real>
struct basic_day_inputs {
  double forc_st, forc_npp;
  Real scalar_wd, scalar_wb, kaff_lm, param_qmax, vmax_pl, vmax_lb;
};
using day_inputs = basic_day_inputs<double>;

// The five pools, read at the start of the day and replaced by their end-of-day values.
template <class Real>
struct basic_day_pools {
  Real lmwc, pom, mic, maom, agg;
};
using day_pools = basic_day_pools<double>;

// The ten fluxes of a day, in the order of the output file's columns.
template <class Real>
struct basic_day_fluxes {
  Real f_ag_break, f_po_ag, f_ma_ag, f_po_lm, f_lm_leach, f_lm_ma, f_lm_mb, f_mb_turn, f_ma_lm,
      f_mb_atm;
};
using day_fluxes = basic_day_fluxes<double>;

// The pools and the fluxes as places held elsewhere, for a step that works where its caller
// keeps them: a derivative-carrying day, whose numbers are costly to copy, steps its state in
// place and writes each flux straight into its day outputs.
//   basic_day_pool_places<number> p{x[0], x[1], x[2], x[3], x[4]};   // lmwc ... agg of state x
template <class Real>
struct basic_day_pool_places {
  Real &lmwc, &pom, &mic, &maom, &agg;
};
template <class Real>
struct basic_day_flux_places {
  Real &f_ag_break, &f_po_ag, &f_ma_ag, &f_po_lm, &f_lm_leach, &f_lm_ma, &f_lm_mb, &f_mb_turn,
      &f_ma_lm, &f_mb_atm;
};

// The fluxes of a day from the pools' start values, then the pool updates: decomp after its
// two rates. A caller that has the rates of a temperature already may step with them.
//   pools {10, 300, 40, 1500, 500} -> the end-of-day pools and the ten fluxes.
void carbon_step(const Soil_type& soil, const day_inputs& day, day_pools& pools,
                 day_fluxes& fluxes);

// Advances the five pools of one day in place from the fluxes of their start values, and
// writes the day's two maximum rates and ten fluxes. A guarded flux whose guard fails is 0.
void decomp(const Soil_type& soil, const double& forc_st, const double& forc_npp,
            const double& scalar_wd, const double& scalar_wb, const double& kaff_lm,
            const double& param_qmax, double& vmax_pl, double& vmax_lb, double& lmwc,
            double& pom, double& mic, double& maom, double& agg, double& f_ag_break,
            double& f_po_ag, double& f_ma_ag, double& f_po_lm, double& f_lm_leach,
            double& f_lm_ma, double& f_lm_mb, double& f_mb_turn, double& f_ma_lm,
            double& f_mb_atm);

// Writes the output file: daily lines of the day and 21 values, or, when annual_answer is 1,
// lines of the year and 22 yearly means with a 0 in column 11, through `file` (its block
// reserved before the day loop). Returns false, after an error report, when the file cannot be
// opened or names an input of the run; failed lines are noted on the console.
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
                 std::span<const double> f_mb_atm, const std::string& output_file_name);

}  // namespace quillmoss::gen2
