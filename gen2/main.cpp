// quillmoss2: the second-generation soil-carbon model, run from a console dialogue.
#include <new>

#include "gen2/soiltype.hpp"
#include "shared/run_start.hpp"

using namespace quillmoss;
using namespace quillmoss::gen2;

namespace {

int run_quillmoss2(console& con) {
  std::optional<started_run> run = start_run(con, 24);
  if (!run) return exit_ended_early;
  const run_settings& settings = run->settings;
  const std::int32_t day_count = settings.day_count;
  const series_block& block = run->series;
  // The 24 day series, in the order the run creates them. The first three are the forcing, the
  // year repeated, which no output holds: the run reads the year itself, and those series are
  // created (and counted against the memory limit) as before but their pages never touched.
  const std::span<double> scalar_wd = block.series(3),
                          scalar_wb = block.series(4), kaff_lm = block.series(5),
                          param_qmax = block.series(6), vmax_pl = block.series(7),
                          vmax_lb = block.series(8), lmwc = block.series(9),
                          pom = block.series(10), mic = block.series(11),
                          maom = block.series(12), agg = block.series(13),
                          f_ag_break = block.series(14), f_po_ag = block.series(15),
                          f_ma_ag = block.series(16), f_po_lm = block.series(17),
                          f_lm_leach = block.series(18), f_lm_ma = block.series(19),
                          f_lm_mb = block.series(20), f_mb_turn = block.series(21),
                          f_ma_lm = block.series(22), f_mb_atm = block.series(23);

  const std::optional<std::vector<double>> parameter_values =
      read_parameter_file(con, settings.parameter_file_name, soil_parameter_count);
  if (!parameter_values) return end_early(con);
  Soil_type soil{};
  fill_soil_record(*parameter_values, soil);

  const std::optional<initial_values> initial = read_initial_state(con);
  if (!initial) return end_early(con);

  forcing_year year;
  if (!load_forcing_year(con, year)) return end_early(con);

  pom[0] = initial->values[0];
  lmwc[0] = initial->values[1];
  agg[0] = initial->values[2];
  mic[0] = initial->values[3];
  maom[0] = initial->values[4];

  const std::size_t days = static_cast<std::size_t>(day_count);
  for (std::size_t d = 0; d < days; ++d) {
    const std::size_t k = d % year.st.size();
    kaff_lm[d] = daily_kaff_lm(soil);
    param_qmax[d] = daily_param_qmax(soil);
    soilwater(soil, year.sw[k], scalar_wd[d], scalar_wb[d]);
    decomp(soil, year.st[k], year.npp[k], scalar_wd[d], scalar_wb[d], kaff_lm[d], param_qmax[d],
           vmax_pl[d], vmax_lb[d], lmwc[d], pom[d], mic[d], maom[d], agg[d], f_ag_break[d],
           f_po_ag[d], f_ma_ag[d], f_po_lm[d], f_lm_leach[d], f_lm_ma[d], f_lm_mb[d],
           f_mb_turn[d], f_ma_lm[d], f_mb_atm[d]);
    if (d + 1 < days) {
      lmwc[d + 1] = lmwc[d];
      pom[d + 1] = pom[d];
      mic[d + 1] = mic[d];
      maom[d + 1] = maom[d];
      agg[d + 1] = agg[d];
    }
  }

  if (settings.save_answer == 1 &&
      !writeoutput(con, run->output, settings.annual_answer, day_count, scalar_wd, scalar_wb,
                   kaff_lm, param_qmax, vmax_pl, vmax_lb, lmwc, pom, mic, maom, agg, f_ag_break,
                   f_po_ag, f_ma_ag, f_po_lm, f_lm_leach, f_lm_ma, f_lm_mb, f_mb_turn, f_ma_lm,
                   f_mb_atm, settings.output_file_name)) {
    return end_early(con);
  }
  say(con, "write output finished !");
  return finish_run(con);
}

}  // namespace

int main() {
  install_output_signal_handling();
  console con = standard_console("quillmoss2");
  // Every large allocation comes before the day loop and is checked first; should one still
  // fail, the run ends the way a refused one does, before any output file is touched.
  try {
    return run_quillmoss2(con);
  } catch (const std::bad_alloc&) {
    report_message(con, allocation_failure_message);
    return exit_ended_early;
  }
}
