// quillmoss1: the first-generation soil-carbon model, run from a console dialogue.
#include <new>

#include "gen1/carbon_step.hpp"
#include "gen1/global_block.hpp"
#include "shared/run_start.hpp"

using namespace quillmoss;
using namespace quillmoss::gen1;

namespace {

int run_quillmoss1(console& con) {
  std::optional<started_run> run = start_run(con, 19);
  if (!run) return exit_ended_early;
  const run_settings& settings = run->settings;
  const std::int32_t day_count = settings.day_count;
  const series_block& block = run->series;
  // The day series the run reads back, in the order the run creates its 19. The other 11 are
  // the fluxes, which no output holds: one day's fluxes are kept instead, so that their series
  // are created (and counted against the memory limit) as before but never touched, and their
  // pages, whose first-touch zeroing was the larger part of a long run, are never faulted in.
  const std::span<double> forc_st = block.series(0), forc_sw = block.series(1),
                          forc_npp = block.series(2), lmwc = block.series(3),
                          pom = block.series(4), mb = block.series(5),
                          mineral = block.series(6), soilagg = block.series(7);
  double f_lm_leaching = 0.0, f_mi_lm_des = 0.0, f_lm_mi_sor = 0.0, f_lm_mb_uptake = 0.0,
         f_po_lm_dep = 0.0, f_mb_mi_sor = 0.0, f_po_so_agg = 0.0, f_mi_so_agg = 0.0,
         f_so_po_break = 0.0, f_so_mi_break = 0.0, f_mb_atm = 0.0;

  const std::optional<std::vector<double>> parameter_values =
      read_parameter_file(con, settings.parameter_file_name, global_parameter_count);
  if (!parameter_values) return end_early(con);
  global_block global{};
  float clay_fraction = 0.0f;
  float saturated_water_content = 0.0f;
  fill_global_block(*parameter_values, global, clay_fraction, saturated_water_content);

  const std::optional<initial_values> initial = read_initial_state(con);
  if (!initial) return end_early(con);

  if (!load_forcing(con, day_count, forc_st, forc_sw, forc_npp)) return end_early(con);

  pom[0] = initial->values[0];
  lmwc[0] = initial->values[1];
  mb[0] = initial->values[2];
  mineral[0] = initial->values[3];
  soilagg[0] = initial->values[4];

  const std::size_t days = static_cast<std::size_t>(day_count);
  for (std::size_t d = 0; d < days; ++d) {
    const float moisture = static_cast<float>(forc_sw[d]);
    soilpsi(con, moisture, saturated_water_content);
    decomp(global, forc_st[d], forc_sw[d], forc_npp[d], clay_fraction, lmwc[d], pom[d], mb[d],
           mineral[d], soilagg[d], f_lm_leaching, f_mi_lm_des, f_lm_mi_sor, f_lm_mb_uptake,
           f_po_lm_dep, f_mb_mi_sor, f_po_so_agg, f_mi_so_agg, f_so_po_break, f_so_mi_break,
           f_mb_atm);
    if (d + 1 < days) {
      lmwc[d + 1] = lmwc[d];
      pom[d + 1] = pom[d];
      mb[d + 1] = mb[d];
      mineral[d + 1] = mineral[d];
      soilagg[d + 1] = soilagg[d];
    }
  }

  if (settings.save_answer == 1 &&
      !writeoutput(con, run->output, settings.annual_answer, day_count, lmwc, pom, mb, mineral,
                   soilagg, settings.output_file_name)) {
    return end_early(con);
  }
  return finish_run(con);
}

}  // namespace

int main() {
  install_output_signal_handling();
  console con = standard_console("quillmoss1");
  // Every large allocation comes before the day loop and is checked first; should one still
  // fail, the run ends the way a refused one does, before any output file is touched.
  try {
    return run_quillmoss1(con);
  } catch (const std::bad_alloc&) {
    report_message(con, allocation_failure_message);
    return exit_ended_early;
  }
}
