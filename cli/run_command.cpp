// quillmoss run: one run of either model from named inputs to a labelled output.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/cf_metadata.hpp"
#include "cli/number_text.hpp"
#include "cli/options.hpp"
#include "cli/netcdf_sensitivity.hpp"
#include "cli/output_pair.hpp"
#include "cli/run_output.hpp"
#include "cli/sidecar.hpp"
#include "cli/spinup_command.hpp"
#include "cli/table_output.hpp"
#include "engine/check_run.hpp"
#include "engine/finite_values.hpp"
#include "engine/inputs.hpp"
#include "engine/run.hpp"
#include "engine/run_sensitivity.hpp"
#include "engine/scenario.hpp"
#include "shared/memory_budget.hpp"

namespace quillmoss::cli {

namespace {

// Checks what the readers cannot know alone: the run's length against the forcing, and the
// moisture of the days the run uses against the model's saturation.
int check_run_inputs(const run_options& o, const engine::model_description& model,
                     const std::vector<double>& parameters, const engine::forcing_table& forcing,
                     const engine::forcing_series* changed, long long days) {
  const auto forcing_days = static_cast<long long>(forcing.series.days.size());
  // A run of exactly as many days as there are records passes: 730 records serve 730 days, while
  // 731 days are refused unless the table repeats by design or the user asked for the repeat.
  if (!forcing.repeats_by_design && !o.repeat_forcing && days > forcing_days) {
    return refuse_input(o.forcing + ": holds " + std::to_string(forcing_days) +
                  " days of forcing, the run needs " + std::to_string(days) +
                  " (give --repeat-forcing to repeat the file)");
  }
  // The check reads the days the run will step through, so a scenario's changed series stands in
  // for the file's when there is one. The table is still needed afterwards, for its line numbers.
  auto problem = engine::check_run({model.generation, parameters,
                                    changed != nullptr ? changed->days : forcing.series.days,
                                    static_cast<std::int64_t>(days)});
  // A changed forcing holds one record per run day; the error names the file's line.
  if (problem && changed != nullptr) problem->day = forcing.series.record_of(problem->day);
  // Two kinds of problem come back: one that refuses() would make scalar_wb NaN, the other only
  // earns a warning. A refusing problem that the user allowed matches neither branch, so the run
  // goes on with nothing said here.
  if (problem && problem->refuses() && !o.allow_oversaturation) {
    return refuse_input(above_saturation_text(o.forcing, forcing, *problem) + " of " + o.parameters +
                  ", which makes scalar_wb NaN (give --allow-oversaturation to run anyway)");
  }
  // problem->day must already be a record of the file, as the mapping above leaves it, because it
  // indexes day_lines.
  if (problem && !problem->refuses()) {
    std::fprintf(stderr,
                 "%s:%zu: warning: moisture above %s on %zu of the %zu "
                 "forcing days used (the console program warns on each; the run goes on)\n",
                 o.forcing.c_str(), forcing.day_lines[problem->day],
                 std::string(problem->limit_name).c_str(), problem->count, problem->checked);
  }
  // The caller takes exit_completed as leave to go on and returns anything else as the command's
  // status.
  return exit_completed;
}

// True when the run's forcing holds moisture above the saturation that makes scalar_wb NaN.
bool allowed_above_saturation(const engine::model_description& model,
                              const std::vector<double>& parameters,
                              const engine::forcing_table& forcing, long long days) {
  const auto problem = engine::check_run(
      {model.generation, parameters, forcing.series.days, static_cast<std::int64_t>(days)});
  // A problem that only warns gives false, so it cannot excuse results that are not finite.
  return problem && problem->refuses();
}

}  // namespace

// A step that fails returns its own exit status, and the order matters: options first, then the
// input files and their values, then the spin-up, and only then the output files. A refused input
// therefore leaves an existing output untouched. With a sidecar both files are committed here
// after the run; without one run_to_output has already saved the output itself.
int run_command(const run_options& o) {
  // Taken before the input files are loaded, so the wall time in the sidecar covers loading,
  // checks and spin-up as well as the run.
  const auto started = std::chrono::steady_clock::now();
  const std::optional<engine::generation> chosen = model_of("run", o.model, model_files(o));
  if (!chosen) return exit_bad_input;
  const engine::generation generation = *chosen;
  const engine::model_description& model = engine::describe(generation);

  const std::optional<long long> length = days_of("run", o, 1, "a positive number of days");
  if (!length) return exit_bad_input;
  const long long days = *length;

  // An annual run has one row per complete year, days / 365 rounded down: 364 days would give no
  // row at all, 365 give one.
  if (o.annual && days < engine::days_per_model_year) {
    return refuse("run", exit_bad_input,
                  "--annual: expected at least 365 days, one complete year, found " +
                      std::to_string(days));
  }

  // The names stay empty without --sensitivity, and run_to_output takes an empty list as a plain
  // run.
  engine::sensitivity_names sensitivity;
  if (!o.sensitivity.empty()) {
    sensitivity = engine::parse_sensitivity_names(model, o.sensitivity);
    if (!sensitivity.error.empty()) {
      return refuse("run", exit_bad_input, "--sensitivity: " + sensitivity.error);
    }
    // The derivatives are variables over (time, parameter): a CSV has no place for them.
    if (!is_netcdf_name(o.output)) {
      return refuse("run", exit_bad_input,
                    "--sensitivity: expected an --output ending in .nc, where the derivatives "
                    "are written as NetCDF variables, found " +
                        (is_standard_output(o.output) ? std::string("standard output")
                                                      : "'" + o.output + "'"));
    }
  }

  auto parameters = engine::load_parameters(model, o.parameters);
  if (!parameters) return refuse_input(parameters.error);
  const bool spun_up = o.initial == "spinup";
  // The spin-up can only start once the forcing is loaded and checked, so an empty state holds its
  // place, passes the tests below and is replaced by the equilibrium. Only the exact word spinup
  // selects this; ./spinup is loaded as a file.
  auto initial = spun_up ? engine::loaded<std::vector<double>>{std::vector<double>{}, ""}
                         : engine::load_initial_state(model, o.initial);
  if (!initial) return refuse_input(initial.error);
  auto forcing = engine::load_forcing(o.forcing, forcing_selection(o));
  if (!forcing) return refuse_input(forcing.error);
  // Parameters and state are checked by separate calls, each with the other list empty, so that
  // the message can name the file which holds the negative value.
  if (const auto negative = engine::check_values(generation, *parameters.value, {})) {
    return refuse_input(o.parameters + ": " + engine::negative_value_text(generation, *negative));
  }
  if (const auto negative = engine::check_values(generation, {}, *initial.value)) {
    return refuse_input(o.initial + ": " + engine::negative_value_text(generation, *negative));
  }
  // The scenario changes the run's days; a spin-up below keeps the unchanged forcing.
  engine::loaded<engine::scenario> scenario{engine::scenario{}, ""};
  if (!o.scenario.empty()) scenario = engine::load_scenario(o.scenario);
  if (!scenario) return refuse_input(scenario.error);
  std::optional<engine::forcing_series> changed;
  if (!o.scenario.empty()) {
    // The changed days differ from year to year: the run holds one record per day.
    const double bytes = static_cast<double>(days) * sizeof(engine::day_forcing);
    // The size is compared before apply_scenario builds the series, so a run too long for memory
    // ends with a message instead of a failed allocation. It is worked out in double, where a huge
    // day count does not overflow. The message cuts to whole MiB: 48,000,000 bytes are told as 45.
    if (const std::uint64_t usable = usable_memory_bytes(); bytes > static_cast<double>(usable)) {
      return refuse("run", exit_bad_input,
                    "--scenario: the changed forcing of " + std::to_string(days) +
                        " days needs about " + std::to_string(static_cast<long long>(bytes / 1048576.0)) +
                        " MiB, more than the " + std::to_string(usable / 1048576) +
                        " MiB this process may use (give fewer --years)");
    }
    changed = engine::apply_scenario(*scenario.value, forcing.value->series, {days, o.annual, 0});
  }
  if (const int status = check_run_inputs(o, model, *parameters.value, *forcing.value,
                                          changed ? &*changed : nullptr, days);
      status != exit_completed) {
    return status;
  }
  std::string spun_up_from;
  if (spun_up) {  // the equilibrium of the forcing's cycle, from the neutral start
    const auto& cycle = forcing.value->series.days;
    // This asks about the cycle itself, not about a run's days: the equilibrium is sought over
    // whole years, so 730 records pass and 731 are refused.
    if (const auto problem = engine::check_run({generation, *parameters.value, cycle, 0, true})) {
      return refuse_input(o.forcing + ": holds " + std::to_string(problem->cycle_days) +
                    " days of forcing; --initial spinup needs a whole number of 365-day years");
    }
    const engine::spinup_result r =
        engine::spinup(generation, *parameters.value, {}, forcing.value->series, {});
    // A result that did not converge is refused even when no failure was told: starting from it
    // would label an unfinished state as the equilibrium.
    if (!r.failure.empty() || !r.converged) {
      return refuse("run", exit_untrusted,
                    "--initial spinup: " + (r.failure.empty() ? "no convergence" : r.failure));
    }
    initial.value = r.state;
    spun_up_from = "spinup: the periodic equilibrium of the forcing's cycle from the neutral "
                   "start (largest relative residual " + real_text(r.max_relative_residual) +
                   ", spectral radius " + real_text(r.spectral_radius) + ", " +
                   std::to_string(r.year_maps) + " one-year maps)";
  }

  calendar_day start;
  if (is_netcdf_name(o.output) || !o.start_date.empty()) {
    // A CSV run without a start date skips this step, so a forcing file that gives no usable start
    // cannot refuse such a run.
    const calendar_day_parse axis = time_axis_start(o.start_date, o.forcing, &*forcing.value, 0);
    if (!axis.day) {
      return o.start_date.empty() ? refuse_input(axis.problem)
                                  : refuse("run", exit_bad_input, axis.problem);
    }
    start = *axis.day;
  }

  // Never write over what the run reads: the output, or its sidecar, naming an input file.
  const bool with_sidecar = takes_sidecar(o.output);
  if (!is_standard_output(o.output)) {
    // An empty path stands for an input this run does not read: the word spinup names no file to
    // protect.
    const named_input inputs[] = {
        {"parameter", o.parameters}, {"initial-state", spun_up ? "" : o.initial},
        {"forcing", o.forcing}, {"scenario", o.scenario}};
    std::vector<named_output> outputs = {{"--output", o.output}};
    if (with_sidecar) outputs.push_back({"the sidecar of --output", sidecar_name(o.output)});
    if (const int status = refuse_output_over_input("run", "run", inputs, outputs);
        status != exit_completed) {
      return status;
    }
  }
  // Both files are made before the run: an output whose sidecar cannot be made is refused.
  output_pair pair;
  if (with_sidecar) {
    std::string error;
    if (!pair.begin(o.output, error)) {
      // The two failures differ in status: a sidecar that cannot be made is told as bad input, a
      // data file that cannot be made as output not saved.
      return pair.sidecar_failed
                 ? refuse("run", exit_bad_input,
                          "the sidecar '" + pair.sidecar_name + "' of the output file '" +
                              o.output + "' cannot be made (" + pair.reason + "); nothing was run")
                 : refuse("run", exit_output_not_saved, error);
    }
  }

  // The request borrows the forcing, changed series, scenario and target by pointer, so these
  // locals must stay alive and in place until run_to_output returns.
  run_request request;
  request.model = &model;
  request.parameters = *parameters.value;
  request.initial_state = *initial.value;
  request.forcing = &*forcing.value;
  request.span = {days, o.annual, 0};
  request.output = o.output;
  request.workers = o.threads;
  request.start = start;
  request.deflate_level = o.deflate;
  if (changed) {
    request.changed_forcing = &*changed;
    request.scenario = &*scenario.value;
    request.scenario_file = o.scenario;
  }
  // A given target makes run_to_output write into this file and leave the commit to pair.commit,
  // so that data and sidecar are settled together.
  if (with_sidecar) request.target = &pair.data;
  request.sensitivity = sensitivity.names;

  run_record record;
  record.model = &model;
  record.parameters = request.parameters;
  record.initial_state = request.initial_state;
  record.initial_source = spun_up_from;
  if (changed) record.scenario_json = engine::scenario_json(*scenario.value);
  // The digests of the bytes the readers read, so a pipe or a file changed since is told true.
  record.inputs.push_back({"parameters", o.parameters, parameters.sha256});
  // A spun-up state came from no file, so it has no digest to record; initial_source describes it
  // instead.
  if (!spun_up) record.inputs.push_back({"initial_state", o.initial, initial.sha256});
  record.inputs.push_back({"forcing", o.forcing, forcing.sha256, o.select});
  if (changed) record.inputs.push_back({"scenario", o.scenario, scenario.sha256});

  const run_result result = run_to_output(request);
  if (!result.error.empty()) {
    return refuse("run", result.bad_input ? exit_bad_input : exit_output_not_saved, result.error);
  }
  // Results that are not finite are kept as written (as the ensemble keeps a failed member's
  // row) and told, unless moisture above saturation was allowed to make them NaN.
  const bool nan_allowed = o.allow_oversaturation && allowed_above_saturation(model, *parameters.value,
                                                                              *forcing.value, days);
  const bool not_finite = !result.not_finite.empty() && !nan_allowed;
  // Called last on both paths, so that the files are saved before the status exit_not_finite is
  // given.
  const auto finish = [&] {
    return not_finite ? refuse("run", exit_not_finite, result.not_finite) : exit_completed;
  };
  if (!with_sidecar) return finish();

  record.output_path = o.output;
  record.output_format = is_netcdf_name(o.output) ? "netcdf" : "csv";
  record.annual = o.annual;
  record.days_run = days;
  record.rows_written = result.rows;
  record.forcing_days = static_cast<long long>(forcing.value->series.days.size());
  record.forcing_repeated = days > record.forcing_days;
  record.budget = result.budget;
  if (!request.sensitivity.empty()) {
    record.sensitivity_names = request.sensitivity;
    record.end_derivatives = result.sensitivity.end_derivatives;
    record.branch_switches = result.sensitivity.branch_switches;
    record.branch_switches_by_site = branch_switches_json(result.sensitivity);
  }
  std::string error;
  // The sidecar quotes the digest and size of the data file, so its text can only be made once the
  // data is complete. The clock is read here too, and so takes in the writing of the rows.
  const auto sidecar_text = [&](const data_digest& digest) {
    record.output_sha256 = digest.sha256;
    record.output_bytes = digest.bytes;
    record.wall_time_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return sidecar_json(record);
  };
  if (!pair.commit(sidecar_text, error)) return refuse("run", exit_output_not_saved, error);
  return finish();
}

}  // namespace quillmoss::cli
