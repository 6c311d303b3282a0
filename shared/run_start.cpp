// The opening of a run that both programs share: dialogue, day series, forcing.
#include "shared/run_start.hpp"

#include "shared/forcing.hpp"

namespace quillmoss {

std::optional<started_run> start_run(console& con, std::size_t series_count) {
  std::optional<run_settings> settings = ask_run_settings(con);
  if (!settings) return std::nullopt;
  // A run needs a day 1 to hold the initial pools; refuse before any file is touched.
  if (settings->day_count < 1) {
    report_error(con, "the number of simulation steps must be at least 1, not " +
                          std::to_string(settings->day_count));
    return std::nullopt;
  }
  const bool saving = settings->save_answer == 1;
  const std::uint64_t other_bytes =
      3 * days_per_year * sizeof(double) + (saving ? output_buffer_bytes : 0);
  std::optional<series_block> series = create_series(series_count, settings->day_count, other_bytes);
  if (!series) {
    report_message(con, allocation_failure_message);
    return std::nullopt;
  }
  std::optional<started_run> run{std::in_place};
  run->settings = std::move(*settings);
  run->series = std::move(*series);
  if (saving) reserve_output_block(run->output);
  return run;
}

bool load_forcing(console& con, std::int32_t day_count, std::span<double> forc_st,
                  std::span<double> forc_sw, std::span<double> forc_npp) {
  say(con, "read data start");
  if (!readdata(con, day_count, forc_st, forc_sw, forc_npp)) return false;
  say(con, "read data end");
  return true;
}

bool load_forcing_year(console& con, forcing_year& year) {
  say(con, "read data start");
  if (!read_forcing_year(con, year)) return false;
  say(con, "read data end");
  return true;
}

}  // namespace quillmoss
