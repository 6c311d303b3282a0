// First-generation daily carbon step and output writer.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "gen1/global_block.hpp"
#include "shared/console.hpp"
#include "shared/output_file.hpp"

namespace quillmoss::gen1 {

// The day's inputs of the carbon step: the forcing of day d and the single-precision clay
// fraction (float, or a single-precision number carrying derivatives).
template <class Single>
struct basic_day_inputs {
  double forc_st;        // soil temperature, degrees C
  double forc_sw;        // soil moisture
  double forc_npp;       // carbon input of the day
  Single clay_fraction;
};
using day_inputs = basic_day_inputs<float>;

// The five pools, read at the start of the day and replaced by their end-of-day values.
template <class Real>
struct basic_day_pools {
  Real lmwc, pom, mb, mineral, soilagg;
};
using day_pools = basic_day_pools<double>;

// The eleven fluxes of a day, in the program's series order, and the respiration share of the
// uptake. The share leaves lmwc in the pool update and, when mb > 0, leaves mb a second time
// inside f_mb_atm, so the pools lose f_mb_atm + uptake_respiration to the atmosphere.
template <class Real>
struct basic_day_fluxes {
  Real f_lm_leaching, f_mi_lm_des, f_lm_mi_sor, f_lm_mb_uptake, f_po_lm_dep, f_mb_mi_sor,
      f_po_so_agg, f_mi_so_agg, f_so_po_break, f_so_mi_break, f_mb_atm;
  Real uptake_respiration;  // widened from single precision; 0 on a day without uptake
};
using day_fluxes = basic_day_fluxes<double>;

// The pools and the fluxes as places held elsewhere, for a step that works where its caller
// keeps them: a derivative-carrying day, whose numbers are costly to copy, steps its state in
// place and writes each flux straight into its day outputs.
//   basic_day_pool_places<number> p{x[0], x[1], x[2], x[3], x[4]};   // lmwc ... soilagg of x
template <class Real>
struct basic_day_pool_places {
  Real &lmwc, &pom, &mb, &mineral, &soilagg;
};
template <class Real>
struct basic_day_flux_places {
  Real &f_lm_leaching, &f_mi_lm_des, &f_lm_mi_sor, &f_lm_mb_uptake, &f_po_lm_dep, &f_mb_mi_sor,
      &f_po_so_agg, &f_mi_so_agg, &f_so_po_break, &f_so_mi_break, &f_mb_atm;
  Real& uptake_respiration;
};

// Advances the pools of one day and hands out every flux; decomp is this step in the
// program's form of twenty references.
//   pools {10, 300, 40, 1500, 500} -> the end-of-day pools, and fluxes with f_mi_lm_des = 0.
void carbon_step(global_block& global, const day_inputs& day, day_pools& pools,
                 day_fluxes& fluxes);

// Advances the five pools of one day in place: single-precision temperature and moisture
// modifiers, the sorption constants rewritten into `global`, eleven fluxes with their guards
// and 90 % caps, the joint cap on the outflows of pom, then the pool updates.
void decomp(global_block& global, const double& forc_st, const double& forc_sw,
            const double& forc_npp, const float& clay_fraction, double& lmwc, double& pom,
            double& mb, double& mineral, double& soilagg, double& f_lm_leaching,
            double& f_mi_lm_des, double& f_lm_mi_sor, double& f_lm_mb_uptake,
            double& f_po_lm_dep, double& f_mb_mi_sor, double& f_po_so_agg, double& f_mi_so_agg,
            double& f_so_po_break, double& f_so_mi_break, double& f_mb_atm);

// Writes the output file: daily lines of the day and the five pools, or, when annual_answer
// is 1, lines of the year and the five yearly means, through `file` (its block reserved before
// the day loop). Returns false, after an error report, when the file cannot be opened or names
// an input of the run; failed lines are noted on the console.
bool writeoutput(console& con, output_file& file, std::int32_t annual_answer,
                 std::int32_t day_count, std::span<const double> lmwc, std::span<const double> pom,
                 std::span<const double> mb, std::span<const double> mineral,
                 std::span<const double> soilagg, const std::string& output_file_name);

}  // namespace quillmoss::gen1
