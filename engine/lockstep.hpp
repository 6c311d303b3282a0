// Batches of members stepped together, one member a SIMD lane, each lane the scalar step's bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/model.hpp"

namespace quillmoss::engine::lockstep {

// Every batch is padded to a multiple of this many lanes, the most one vector holds (eight
// doubles of AVX-512); a padding lane repeats a member and is thrown away.
inline constexpr std::size_t lane_multiple = 8;

// What a lane carries that does not change during a run, in the order of a batch's
// `constants` (value k of lane i at constants[k * width + i]).
enum class gen2_constant : std::size_t {
  input_to_pom_fraction, breakdown_to_pom_fraction, pom_decay_mic_half_sat, pom_to_agg_rate,
  agg_breakdown_rate, lmwc_leaching_rate, desorption_rate, uptake_lmwc_half_sat,
  mic_turnover_rate, maom_to_agg_rate, efficiency_at_ref_temp, efficiency_temp_slope,
  efficiency_ref_temp, turnover_to_maom_fraction, kaff_lm, param_qmax, count
};
enum class gen1_constant : std::size_t {
  lmwc_leach_rate, sorption_affinity, sorption_capacity, uptake_max_rate, uptake_mb_half_sat,
  growth_efficiency_base, growth_efficiency_slope, growth_efficiency_ref_temp,
  pom_to_lmwc_max_rate, pom_to_lmwc_half_sat, mb_turnover_rate, pom_to_soilagg_max_rate,
  pom_to_soilagg_half_sat, mineral_to_soilagg_max_rate, mineral_to_soilagg_half_sat,
  soilagg_capacity, soilagg_breakdown_rate, count
};

// The values of a forcing record per lane (gen2: scalar_wd, scalar_wb, vmax_pl, vmax_lb of the
// lane's soil) or shared by every lane (gen1: the temperature and the moisture modifier).
inline constexpr std::size_t gen2_record_values = 4;
inline constexpr std::size_t gen1_record_values = 2;

// A batch of `width` lanes over one forcing, in structure-of-arrays form: value k of lane i
// at [k * width + i]. The caller fills every input; run_gen2/run_gen1 advance `pools` by
// `days` days from forcing day `first_day` and leave the sums.
//   gen2: records[(r * gen2_record_values + k) * width + i]; gen1: records[r * 2 + k]
struct batch {
  std::size_t width = 0;                    // a multiple of lane_multiple
  std::span<const day_forcing> forcing;     // its records, day d taking (first_day + d) mod size
  std::int64_t days = 0;
  std::int64_t first_day = 0;
  // Day outputs are summed over the days window_start <= d < window_end (0-based), from zero.
  std::int64_t window_start = 0;
  std::int64_t window_end = 0;
  std::vector<double> constants;   // gen2_constant::count or gen1_constant::count rows
  std::vector<double> records;
  std::vector<double> pools;       // pool_count rows, state order: the start, then the end
  std::vector<double> sums;        // output_count rows: the window's sums of each day output
  std::vector<double> leached;     // the budget's terms, summed over every day from zero
  std::vector<double> respired;
  std::vector<double> removed_twice;

  // Sizes every row but the records' for `lanes` lanes, padded, the sums at zero.
  void size_for(std::size_t lanes, std::size_t constant_rows, std::size_t pool_count,
                std::size_t output_count);
};

// A batch whose lanes each read their own forcing, as the columns of a grid do, and hand
// over their day (or year) lines. `forcing` stays empty: each record of each lane is in
// `records`, rows gen2_column_record_values or gen1_column_record_values (the record values of
// the lane's own forcing, then its temperature and its carbon input), value k of record r of
// lane i at records[(r * rows + k) * width + i]. Day d takes record (first_day + d) mod
// record_count; no window is summed. Lane i's line l (a day, or with `annual` the means of a
// complete 365-day year, its days summed from zero and divided by 365) goes to
// lines[i][l * output_count + output]; a lane whose pointer is null (padding) keeps none.
//   b.annual = true; b.days = 730; run_gen2_columns(b) -> two lines a lane, pools at day 730
struct column_batch : batch {
  std::size_t record_count = 0;
  bool annual = false;
  std::vector<double*> lines;   // one a lane, padding lanes included
};

// The rows of a record of a column_batch lane: its record values, temperature, carbon input.
inline constexpr std::size_t gen2_column_record_values = gen2_record_values + 2;
inline constexpr std::size_t gen1_column_record_values = gen1_record_values + 2;

// Whether this CPU has a vector unit the batches run on (AVX2 or AVX-512 here); without one
// the ensemble steps every member on its own.
bool available();

// The instruction set the batches run on: "AVX3", "AVX2", or "none".
std::string target_name();

// The lanes' square of the microbial pool, each value gen2::square_as_pow's (pow's bits), for
// every value of `x` into `out` (at least as long). Only where available().
//   square_as_pow_lanes({3.0, 0x1.d6008d6ec117ap+6}, out) -> {9.0, pow's own rounding}
void square_as_pow_lanes(std::span<const double> x, std::span<double> out);

// One batch of each generation, day by day; every lane's pools, sums and budget terms carry
// the bits of the scalar step run on that lane's member alone. Only where available().
void run_gen2(batch& b);
void run_gen1(batch& b);

// One column_batch of each generation; every lane's lines, pools and budget terms carry the
// bits of the scalar run of that lane's column alone. Only where available().
void run_gen2_columns(column_batch& b);
void run_gen1_columns(column_batch& b);

}  // namespace quillmoss::engine::lockstep
