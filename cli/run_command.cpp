// quillmoss run: one run of either model from named inputs to a labelled output.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/commands.hpp"
#include "cli/number_text.hpp"
#include "cli/ordered_pipeline.hpp"
#include "cli/run_output.hpp"
#include "cli/sidecar.hpp"
#include "cli/spinup_command.hpp"
#include "cli/table_output.hpp"
#include "engine/check_run.hpp"
#include "engine/inputs.hpp"
#include "engine/run.hpp"
#include "engine/scenario.hpp"
#include "shared/file_identity.hpp"

namespace quillmoss::cli {

namespace {

struct run_options {
  std::string model = "gen2";
  std::string parameters;
  std::string initial;
  std::string forcing;
  long long days = 0;
  long long years = 0;
  bool annual = false;
  bool repeat_forcing = false;
  bool allow_oversaturation = false;
  std::string output = "-";
  std::string scenario;
  std::size_t threads = default_worker_count();
};

// A bad input: one line on standard error, status 1, nothing written.
int refuse(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return exit_bad_input;
}

// Checks what the readers cannot know alone: the run's length against the forcing, and the
// moisture of the days the run uses against the model's saturation.
int check_run_inputs(const run_options& o, const engine::model_description& model,
                     const std::vector<double>& parameters, const engine::forcing_table& forcing,
                     const engine::forcing_series* changed, long long days) {
  const auto forcing_days = static_cast<long long>(forcing.series.days.size());
  if (!forcing.repeats_by_design && !o.repeat_forcing && days > forcing_days) {
    return refuse(o.forcing + ": holds " + std::to_string(forcing_days) +
                  " days of forcing, the run needs " + std::to_string(days) +
                  " (give --repeat-forcing to repeat the file)");
  }
  auto problem = engine::check_run({model.generation, parameters,
                                    changed != nullptr ? changed->days : forcing.series.days,
                                    static_cast<std::int64_t>(days)});
  // A changed forcing holds one record per run day; the error names the file's line.
  if (problem && changed != nullptr) problem->day = forcing.series.record_of(problem->day);
  if (problem && problem->refuses() && !o.allow_oversaturation) {
    return refuse(above_saturation_text(o.forcing, forcing, *problem) + " of " + o.parameters +
                  ", which makes scalar_wb NaN (give --allow-oversaturation to run anyway)");
  }
  if (problem && !problem->refuses()) {
    std::fprintf(stderr,
                 "%s:%zu: warning: moisture above %s on %zu of the %zu "
                 "forcing days used (the console program warns on each; the run goes on)\n",
                 o.forcing.c_str(), forcing.day_lines[problem->day],
                 std::string(problem->limit_name).c_str(), problem->count, problem->checked);
  }
  return exit_ok;
}

int run_command(const run_options& o) {
  const auto started = std::chrono::steady_clock::now();
  engine::generation generation{};
  engine::generation_from_name(o.model, generation);
  const engine::model_description& model = engine::describe(generation);

  long long days = o.days;
  if (o.years != 0) {
    if (o.years < 0 || o.years > (1LL << 40)) {
      return refuse("quillmoss run: --years: expected a positive number of years, found " +
                    std::to_string(o.years));
    }
    days = o.years * engine::days_per_model_year;
  }
  if (days <= 0) {
    return refuse("quillmoss run: --days: expected a positive number of days, found " +
                  std::to_string(days));
  }

  if (o.annual && days < engine::days_per_model_year) {
    return refuse("quillmoss run: --annual: expected at least 365 days, one complete year, "
                  "found " + std::to_string(days));
  }

  auto parameters = engine::load_parameters(model, o.parameters);
  if (!parameters) return refuse(parameters.error);
  const bool spun_up = o.initial == "spinup";
  auto initial = spun_up ? engine::loaded<std::vector<double>>{std::vector<double>{}, ""}
                         : engine::load_initial_state(model, o.initial);
  if (!initial) return refuse(initial.error);
  auto forcing = engine::load_forcing(o.forcing);
  if (!forcing) return refuse(forcing.error);
  // The scenario changes the run's days; a spin-up below keeps the unchanged forcing.
  engine::loaded<engine::scenario> scenario{engine::scenario{}, ""};
  if (!o.scenario.empty()) scenario = engine::load_scenario(o.scenario);
  if (!scenario) return refuse(scenario.error);
  std::optional<engine::forcing_series> changed;
  if (!o.scenario.empty()) {
    changed = engine::apply_scenario(*scenario.value, forcing.value->series, {days, o.annual, 0});
  }
  if (const int status = check_run_inputs(o, model, *parameters.value, *forcing.value,
                                          changed ? &*changed : nullptr, days);
      status != exit_ok) {
    return status;
  }
  std::string spun_up_from;
  if (spun_up) {  // the equilibrium of the forcing's cycle, from the neutral start
    const auto& cycle = forcing.value->series.days;
    if (const auto problem = engine::check_run({generation, *parameters.value, cycle, 0, true})) {
      return refuse(o.forcing + ": holds " + std::to_string(problem->cycle_days) +
                    " days of forcing; --initial spinup needs a whole number of 365-day years");
    }
    const engine::spinup_result r =
        engine::spinup(generation, *parameters.value, {}, forcing.value->series, {});
    if (!r.failure.empty() || !r.converged) {
      std::fprintf(stderr, "quillmoss run: --initial spinup: %s\n",
                   r.failure.empty() ? "no convergence" : r.failure.c_str());
      return exit_untrusted;
    }
    initial.value = r.state;
    spun_up_from = "spinup: the periodic equilibrium of the forcing's cycle from the neutral "
                   "start (largest relative residual " + real_text(r.max_relative_residual) +
                   ", spectral radius " + real_text(r.spectral_radius) + ", " +
                   std::to_string(r.year_maps) + " one-year maps)";
  }

  // Never write over what the run reads: the output, or its sidecar, naming an input file.
  if (!is_standard_output(o.output)) {
    const std::pair<const char*, const std::string*> inputs[] = {
        {"parameter", &o.parameters}, {"initial-state", &o.initial}, {"forcing", &o.forcing},
        {"scenario", &o.scenario}};
    std::vector<file_identity> identities;
    std::vector<std::size_t> which;
    for (std::size_t k = 0; k < std::size(inputs); ++k) {
      if (const auto id = identity_of_path(*inputs[k].second)) {
        identities.push_back(*id);
        which.push_back(k);
      }
    }
    for (const std::string& name : {o.output, o.output + ".json"}) {
      if (const auto same = find_same_regular_file(name, identities)) {
        const auto& input = inputs[which[*same]];
        return refuse("quillmoss run: the output file '" + name + "' is the " + input.first +
                      " file '" + *input.second + "' of this run; it was not written over");
      }
    }
  }

  run_request request;
  request.model = &model;
  request.parameters = *parameters.value;
  request.initial_state = *initial.value;
  request.forcing = &*forcing.value;
  request.span = {days, o.annual, 0};
  request.output = o.output;
  request.workers = o.threads;
  if (changed) {
    request.changed_forcing = &*changed;
    request.scenario = &*scenario.value;
    request.scenario_file = o.scenario;
  }

  run_record record;
  record.model = &model;
  record.parameters = request.parameters;
  record.initial_state = request.initial_state;
  record.initial_source = spun_up_from;
  if (changed) record.scenario_json = engine::scenario_json(*scenario.value);
  for (const auto& [role, path] : {std::pair<const char*, const std::string&>{"parameters", o.parameters},
                                   {"initial_state", o.initial},
                                   {"forcing", o.forcing},
                                   {"scenario", o.scenario}}) {
    if (spun_up && std::string_view(role) == "initial_state") continue;  // not a file
    if (std::string_view(role) == "scenario" && o.scenario.empty()) continue;
    std::string error;
    std::string digest = sha256_of_file(path, error);
    if (digest.empty()) return refuse(error);
    record.inputs.push_back({role, path, std::move(digest)});
  }

  const run_result result = run_to_output(request);
  if (!result.error.empty()) {
    std::fprintf(stderr, "quillmoss run: %s\n", result.error.c_str());
    return result.bad_input ? exit_bad_input : exit_usage;
  }
  if (is_standard_output(o.output)) return exit_ok;

  record.output_path = o.output;
  record.output_format = is_netcdf_name(o.output) ? "netcdf" : "csv";
  record.annual = o.annual;
  record.days_run = days;
  record.rows_written = result.rows;
  record.forcing_days = static_cast<long long>(forcing.value->series.days.size());
  record.forcing_repeated = days > record.forcing_days;
  record.budget = result.budget;
  record.wall_time_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::string error;
  if (!write_text_file(o.output + ".json", sidecar_json(record), error)) {
    std::fprintf(stderr, "quillmoss run: %s\n", error.c_str());
    return exit_usage;
  }
  return exit_ok;
}

}  // namespace

void add_run_command(CLI::App& app, int& status) {
  auto o = std::make_shared<run_options>();
  CLI::App* run = app.add_subcommand(
      "run",
      "run either model from its inputs to a labelled output: CSV (standard output or a file) "
      "or NetCDF-4 (a name ending in .nc), with a sidecar FILE.json beside a file");
  add_model_option(run, o->model);
  run->add_option("--parameters", o->parameters,
                  "parameter file: TOML of name = value (see quillmoss parameters), or the "
                  "console program's positional file")
      ->required();
  run->add_option("--initial", o->initial,
                  "initial pools: TOML of pool = value, or the console program's positional "
                  "file; or spinup: the periodic equilibrium of the forcing's cycle (a whole "
                  "number of years), found as quillmoss spinup does from its neutral start")
      ->required();
  run->add_option("--forcing", o->forcing,
                  "forcing: CSV with columns temperature (degC), moisture (m3 m-3) and "
                  "carbon_input (g m-2 day-1), others carried to the output; or the console "
                  "programs' 365-day file, which repeats")
      ->required();
  auto* days = run->add_option("--days", o->days, "number of days to run");
  auto* years = run->add_option("--years", o->years, "number of 365-day years to run");
  days->excludes(years);
  run->add_flag("--annual", o->annual,
                "write yearly means of each complete 365-day year instead of daily values");
  run->add_flag("--repeat-forcing", o->repeat_forcing,
                "repeat a CSV forcing that is shorter than the run (otherwise refused)");
  run->add_flag("--allow-oversaturation", o->allow_oversaturation,
                "gen2: run even when moisture exceeds saturation_moisture (scalar_wb is then NaN)");
  run->add_option("--output", o->output,
                  "output file: - for standard output (CSV); a name ending in .nc for NetCDF-4; "
                  "any other name for CSV")
      ->capture_default_str();
  run->add_option("--scenario", o->scenario,
                  "scenario TOML: [[change]] tables that offset or scale temperature, moisture or "
                  "carbon_input from a year of the run, as a step or a linear ramp (see "
                  "docs/scenarios.md); with --initial spinup the spin-up keeps the unchanged "
                  "forcing");
  run->add_option("--threads", o->threads,
                  "threads that format CSV lines while the model runs (the numbers do not "
                  "depend on it)")
      ->check(CLI::Range(1, 256))
      ->capture_default_str();
  run->callback([o, days, years, &status] {
    if (days->count() == 0 && years->count() == 0) {
      throw CLI::ValidationError("run: give the length of the run, --days N or --years N");
    }
    status = run_command(*o);
  });
}

}  // namespace quillmoss::cli
