// quillmoss spinup: the periodic equilibrium of either model, with its error and stability.
#include "cli/spinup_command.hpp"

#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/commands.hpp"
#include "cli/sidecar.hpp"
#include "cli/number_text.hpp"
#include "cli/run_output.hpp"
#include "engine/check_run.hpp"
#include "engine/inputs.hpp"
#include "shared/file_identity.hpp"

namespace quillmoss::cli {

std::string spinup_state_toml(const engine::model_description& model,
                              const engine::spinup_result& result) {
  std::string t = "# Spun-up pools of " + std::string(model.program) + " (--model " +
                  std::string(model.name) + "): " + std::string(model.title) + "\n";
  t += "# The periodic equilibrium found by `quillmoss spinup`; largest relative estimated "
       "error " + real_text(result.max_relative_error) + ".\n";
  t += "# One `pool = value` per pool, in the model's pool order; the unit in brackets.\n";
  for (std::size_t i = 0; i < model.pools.size(); ++i) {
    t += "\n# " + std::string(model.pools[i].long_name) + " [" +
         std::string(model.pools[i].units) + "]\n";
    t += std::string(model.pools[i].name) + " = " + real_text(result.state[i]) + "\n";
  }
  return t;
}

std::string spinup_initial_state_file(const engine::model_description& model,
                                      const engine::spinup_result& result) {
  std::string line;
  std::string names;
  for (const std::size_t pool : model.initial_file_order) {
    char buffer[1 + max_real_chars];
    line.append(buffer, append_real(buffer, result.state[pool]));
    names += " " + std::string(model.pools[pool].name);
  }
  return line + "   " + names + ", spun up by quillmoss spinup\n";
}

namespace {

struct spinup_options {
  std::string model = "gen2";
  std::string parameters;
  std::string forcing;
  std::string initial;
  double tolerance = 0.0;
  long long max_years = 20000;
  std::string method = "anderson";
  bool keep_zero_microbes = false;
  bool allow_oversaturation = false;
  std::string output;
  std::string initial_state_file;
  std::string report;
};

int refuse(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return exit_bad_input;
}

std::string report_json(const spinup_options& o, const engine::model_description& model,
                        const engine::spinup_result& r) {
  std::string j = "{\n";
  j += "  \"quillmoss\": " + json_string(QUILLMOSS_VERSION) + ",\n";
  j += "  \"model\": " + json_string(model.name) + ",\n";
  j += "  \"method\": " + json_string(o.method) + ",\n";
  j += "  \"inputs\": {\"parameters\": " + json_string(o.parameters) + ", \"forcing\": " +
       json_string(o.forcing) + ", \"initial\": " +
       (o.initial.empty() ? std::string("null") : json_string(o.initial)) + "},\n";
  j += std::string("  \"converged\": ") + (r.converged ? "true" : "false") + ",\n";
  j += "  \"verdict\": " + json_string(engine::verdict_name(r.verdict)) + ",\n";
  j += "  \"failure\": " + json_string(r.failure) + ",\n";
  j += "  \"warnings\": [";
  for (std::size_t i = 0; i < r.warnings.size(); ++i) {
    j += (i == 0 ? "" : ", ") + json_string(r.warnings[i]);
  }
  j += "],\n";
  j += "  \"tolerance\": " + json_number(r.tolerance) + ",\n";
  j += "  \"annual_input\": " + json_number(r.annual_input) + ",\n";
  j += "  \"pools\": [";
  for (std::size_t i = 0; i < r.pools.size(); ++i) {
    const engine::spinup_pool& p = r.pools[i];
    j += std::string(i == 0 ? "\n" : ",\n") + "    {\"name\": " + json_string(p.name) +
         ", \"value\": " + json_number(p.value) + ", \"residual\": " + json_number(p.residual) +
         ", \"relative_residual\": " + json_number(p.relative_residual) +
         ", \"estimated_error\": " + json_number(p.estimated_error) +
         ", \"relative_estimated_error\": " + json_number(p.relative_estimated_error) + "}";
  }
  j += "\n  ],\n";
  const std::pair<const char*, double> figures[] = {
      {"max_relative_residual", r.max_relative_residual},
      {"max_relative_error", r.max_relative_error},
      {"spectral_radius", r.spectral_radius},
      {"e_folding_years", r.e_folding_years},
      {"brute_force_years", r.brute_force_years},
      {"largest_yearly_change", r.largest_yearly_change},
      {"verification_drift", r.verification_drift},
      {"wall_seconds", r.wall_seconds},
  };
  for (const auto& [name, value] : figures) {
    j += std::string("  \"") + name + "\": " + json_number(value) + ",\n";
  }
  j += "  \"year_maps\": " + std::to_string(r.year_maps) + ",\n";
  j += "  \"jacobian_maps\": " + std::to_string(r.jacobian_maps) + ",\n";
  j += "  \"restarts\": " + std::to_string(r.restarts) + ",\n";
  j += "  \"fallbacks\": " + std::to_string(r.fallbacks) + ",\n";
  j += "  \"verification_years\": " + std::to_string(r.verification_years) + ",\n";
  j += std::string("  \"noise_floor\": ") + (r.noise_floor ? "true" : "false") + ",\n";
  j += "  \"noise_floor_value\": " +
       (r.noise_floor ? json_number(r.noise_floor_value) : std::string("null")) + "\n";
  return j + "}\n";
}

// The report on standard output: one `name: value` line per figure, the pools as a table.
std::string report_text(const spinup_options& o, const engine::model_description& model,
                        const engine::spinup_result& r) {
  std::string t;
  t += "model: " + std::string(model.name) + "\n";
  t += "method: " + o.method + "\n";
  t += "start: " + (o.initial.empty() ? std::string("neutral (every pool one year of carbon input)")
                                       : o.initial) + "\n";
  t += "tolerance: " + real_text(r.tolerance) + "\n";
  t += "annual_input: " + real_text(r.annual_input) + "\n";
  t += "pool value residual relative_residual estimated_error relative_estimated_error\n";
  for (const engine::spinup_pool& p : r.pools) {
    t += std::string(p.name) + " " + real_text(p.value) + " " + real_text(p.residual) + " " +
         real_text(p.relative_residual) + " " + real_text(p.estimated_error) + " " +
         real_text(p.relative_estimated_error) + "\n";
  }
  if (r.noise_floor) t += "noise floor reached at " + real_text(r.noise_floor_value) + "\n";
  t += "converged: " + std::string(r.converged ? "yes" : "no") + "\n";
  t += "verdict: " + std::string(engine::verdict_name(r.verdict)) + "\n";
  t += "spectral_radius: " + real_text(r.spectral_radius) + "\n";
  t += "e_folding_years: " + real_text(r.e_folding_years) + "\n";
  t += "year_maps: " + std::to_string(r.year_maps) + "\n";
  t += "jacobian_maps: " + std::to_string(r.jacobian_maps) + "\n";
  t += "restarts: " + std::to_string(r.restarts) + "\n";
  t += "fallbacks: " + std::to_string(r.fallbacks) + "\n";
  t += "wall_seconds: " + real_text(r.wall_seconds) + "\n";
  t += "brute_force_years: " + real_text(r.brute_force_years) + "\n";
  t += "verification_years: " + std::to_string(r.verification_years) + "\n";
  t += "largest_yearly_change: " + real_text(r.largest_yearly_change) + "\n";
  t += "verification_drift: " + real_text(r.verification_drift) + "\n";
  return t;
}

int spinup_command(const spinup_options& o) {
  engine::generation generation{};
  engine::generation_from_name(o.model, generation);
  const engine::model_description& model = engine::describe(generation);

  if (!(o.tolerance >= 0.0) || !std::isfinite(o.tolerance) || o.tolerance >= 1.0) {
    return refuse("quillmoss spinup: --tolerance: expected a number between 0 and 1, found " +
                  real_text(o.tolerance));
  }
  if (o.max_years <= 0) {
    return refuse("quillmoss spinup: --max-years: expected a positive number of one-year maps, "
                  "found " + std::to_string(o.max_years));
  }
  auto parameters = engine::load_parameters(model, o.parameters);
  if (!parameters) return refuse(parameters.error);
  std::vector<double> start;
  if (!o.initial.empty()) {
    auto initial = engine::load_initial_state(model, o.initial);
    if (!initial) return refuse(initial.error);
    start = *initial.value;
    for (std::size_t i = 0; i < start.size(); ++i) {
      if (start[i] < 0.0) {
        return refuse(o.initial + ": pool " + std::string(model.pools[i].name) + " = " +
                      real_text(start[i]) + ": a spin-up starts from pools that are not negative");
      }
    }
  }
  auto forcing = engine::load_forcing(o.forcing);
  if (!forcing) return refuse(forcing.error);
  const auto& cycle = forcing.value->series.days;
  const auto problem = engine::check_run(
      {generation, *parameters.value, cycle, static_cast<std::int64_t>(cycle.size()), true});
  if (problem && problem->kind == engine::run_problem_kind::partial_year_cycle) {
    return refuse(o.forcing + ": holds " + std::to_string(problem->cycle_days) +
                  " days of forcing; a spin-up cycle is a whole number of 365-day years");
  }
  if (problem && problem->refuses() && !o.allow_oversaturation) {
    return refuse(above_saturation_text(o.forcing, *forcing.value, *problem) + " of " +
                  o.parameters +
                  ", which makes scalar_wb NaN (give --allow-oversaturation to try anyway)");
  }

  // Never write over what the spin-up reads.
  std::vector<std::pair<std::string, std::string>> inputs = {{"parameter", o.parameters},
                                                             {"forcing", o.forcing}};
  if (!o.initial.empty()) inputs.push_back({"initial-state", o.initial});
  std::vector<file_identity> identities;
  std::vector<std::size_t> which;
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    if (const auto id = identity_of_path(inputs[k].second)) {
      identities.push_back(*id);
      which.push_back(k);
    }
  }
  for (const std::string* name : {&o.output, &o.initial_state_file, &o.report}) {
    if (name->empty()) continue;
    if (const auto same = find_same_regular_file(*name, identities)) {
      const auto& input = inputs[which[*same]];
      return refuse("quillmoss spinup: the output file '" + *name + "' is the " + input.first +
                    " file '" + input.second + "' of this spin-up; it was not written over");
    }
  }

  engine::spinup_settings settings;
  settings.tolerance = o.tolerance;
  settings.max_year_maps = o.max_years;
  settings.method = o.method == "brute" ? engine::spinup_method::brute : engine::spinup_method::anderson;
  settings.keep_zero_microbes = o.keep_zero_microbes;
  const engine::spinup_result r =
      engine::spinup(generation, *parameters.value, start, forcing.value->series, settings);

  for (const std::string& w : r.warnings) {
    std::fprintf(stderr, "quillmoss spinup: warning: %s\n", w.c_str());
  }
  if (r.noise_floor && r.max_relative_error > r.tolerance) {
    std::fprintf(stderr,
                 "quillmoss spinup: warning: the tolerance %s is below what this model's "
                 "floating-point noise allows; the answer's estimated error is %s\n",
                 real_text(r.tolerance).c_str(), real_text(r.max_relative_error).c_str());
  }
  const std::string text = report_text(o, model, r);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);

  // The report is written in every case; the state only when it can be used.
  std::string error;
  if (!o.report.empty() && !write_text_file(o.report, report_json(o, model, r), error)) {
    std::fprintf(stderr, "quillmoss spinup: %s\n", error.c_str());
    return exit_usage;
  }
  if (!r.failure.empty() || !r.converged) {
    std::fprintf(stderr, "quillmoss spinup: %s\n",
                 r.failure.empty() ? "no convergence" : r.failure.c_str());
    if (!o.output.empty() || !o.initial_state_file.empty()) {
      std::fprintf(stderr, "quillmoss spinup: the state was not written\n");
    }
    return exit_untrusted;
  }
  if (!o.output.empty() && !write_text_file(o.output, spinup_state_toml(model, r), error)) {
    std::fprintf(stderr, "quillmoss spinup: %s\n", error.c_str());
    return exit_usage;
  }
  if (!o.initial_state_file.empty() &&
      !write_text_file(o.initial_state_file, spinup_initial_state_file(model, r), error)) {
    std::fprintf(stderr, "quillmoss spinup: %s\n", error.c_str());
    return exit_usage;
  }
  return exit_ok;
}

}  // namespace

void add_spinup_command(CLI::App& app, int& status) {
  auto o = std::make_shared<spinup_options>();
  CLI::App* cmd = app.add_subcommand(
      "spinup",
      "find the periodic equilibrium of either model under a repeating forcing cycle, with its "
      "estimated error and stability. Without --initial the search starts from the neutral "
      "start: every pool holds one year of the forcing's carbon input. Exit status 3 when the "
      "answer cannot be trusted (unstable, not finite, or not converged within --max-years)");
  add_model_option(cmd, o->model);
  cmd->add_option("--parameters", o->parameters,
                  "parameter file: TOML of name = value, or the console program's positional file")
      ->required();
  cmd->add_option("--forcing", o->forcing,
                  "forcing of one cycle, a whole number of 365-day years: CSV with columns "
                  "temperature, moisture and carbon_input, or the console programs' 365-day file")
      ->required();
  cmd->add_option("--initial", o->initial,
                  "start: TOML of pool = value, or the console program's positional file "
                  "(default: the neutral start, every pool one year of carbon input)");
  cmd->add_option("--tolerance", o->tolerance,
                  "largest relative error accepted per pool (default: 1e-12 for gen2, 1e-8 for "
                  "gen1, whose single-precision steps leave a floating-point floor)");
  cmd->add_option("--max-years", o->max_years,
                  "one-year maps the search may use, Jacobians included")
      ->capture_default_str();
  cmd->add_option("--method", o->method,
                  "anderson (accelerated) or brute (plain years, to the same stopping rule)")
      ->check(CLI::IsMember({"anderson", "brute"}))
      ->capture_default_str();
  cmd->add_flag("--keep-zero-microbes", o->keep_zero_microbes,
                "keep a start without microbes as it is (its equilibrium is the microbe-free one, "
                "which is unstable); otherwise they start from 1 % of a year's carbon input");
  cmd->add_flag("--allow-oversaturation", o->allow_oversaturation,
                "gen2: search even when moisture exceeds saturation_moisture (scalar_wb is NaN)");
  cmd->add_option("--output", o->output,
                  "write the state as a TOML initial state for quillmoss run --initial");
  cmd->add_option("--initial-state-file", o->initial_state_file,
                  "write the state as the console program's positional initial-state file");
  cmd->add_option("--report", o->report, "write the report as JSON (also when status is 3)");
  cmd->callback([o, &status] { status = spinup_command(*o); });
}

}  // namespace quillmoss::cli
