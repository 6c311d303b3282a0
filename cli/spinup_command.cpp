// quillmoss spinup: the periodic equilibrium of either model, with its error and stability.
#include "cli/spinup_command.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/number_text.hpp"
#include "cli/options.hpp"
#include "cli/run_output.hpp"
#include "engine/check_run.hpp"
#include "engine/finite_values.hpp"
#include "cli/sidecar.hpp"
#include "engine/inputs.hpp"

namespace quillmoss::cli {

// Works in memory and writes no file; spinup_command saves the text once the spin-up has converged
// without a failure. result.state must hold one value per pool in the order of model.pools, since
// one index i picks the name, the unit and the value.
std::string spinup_state_toml(const engine::model_description& model,
                              const engine::spinup_result& result) {
  std::string t = "# Spun-up pools of " + std::string(model.program) + " (--model " +
                  std::string(model.name) + "): " + std::string(model.title) + "\n";
  t += "# The periodic equilibrium found by `quillmoss spinup`; largest relative estimated "
       "error " + shortest_real_text(result.max_relative_error) + ".\n";
  t += "# One `pool = value` per pool, in the model's pool order; the unit in brackets.\n";
  // The descriptions around this key start with # and are comments to a TOML reader, so the data
  // are this quoted model name and the bare number of each pool.
  t += "\n" + std::string(engine::model_key) + " = \"" + std::string(model.name) + "\"\n";
  for (std::size_t i = 0; i < model.pools.size(); ++i) {
    t += "\n# " + std::string(model.pools[i].long_name) + " [" +
         std::string(model.pools[i].units) + "]\n";
    t += std::string(model.pools[i].name) + " = " + shortest_real_text(result.state[i]) + "\n";
  }
  return t;
}

// Walks model.initial_file_order rather than the model's pool order, because in a positional file
// the place of a number is its meaning. With an order of {2, 0} the line would hold state[2] and
// then state[0], and the names after them follow the same order.
std::string spinup_initial_state_file(const engine::model_description& model,
                                      const engine::spinup_result& result) {
  std::string line;
  std::string names;
  for (const std::size_t pool : model.initial_file_order) {
    // One byte more than the longest number leaves room for a separator. append_real returns the
    // end of what it wrote, and the range up to there is copied, so the buffer needs no
    // terminating zero.
    char buffer[1 + max_real_chars];
    line.append(buffer, append_real(buffer, result.state[pool]));
    names += " " + std::string(model.pools[pool].name);
  }
  return line + "   " + names + ", spun up by quillmoss spinup\n";
}

std::string spinup_sensitivity_path(const std::string& output) {
  const std::string_view toml = ".toml";
  // The comparison is strict so that a file named just ".toml" keeps its name and becomes
  // ".toml.sensitivity.csv". A name such as "run.txt" is kept whole and gives
  // "run.txt.sensitivity.csv".
  const bool has_toml = output.size() > toml.size() && output.ends_with(toml);
  return output.substr(0, has_toml ? output.size() - toml.size() : output.size()) +
         ".sensitivity.csv";
}

// s.values is row-major with a row per pool and a column per name, so both loops must keep this
// order. With 3 names, pool 2 and name 1 (from 0) are read at 2 * 3 + 1 = 7.
std::string spinup_sensitivity_csv(const engine::model_description& model,
                                   const engine::equilibrium_sensitivity& s) {
  std::string t = "pool";
  for (const std::string& name : s.names) t += "," + name;
  t += "\n";
  for (std::size_t i = 0; i < model.pools.size(); ++i) {
    t += std::string(model.pools[i].name);
    for (std::size_t k = 0; k < s.names.size(); ++k) {
      t += "," + real_text(s.values[i * s.names.size() + k]);
    }
    t += "\n";
  }
  return t;
}

namespace {

// The names of --sensitivity: comma-separated, "all" for every parameter, each once.
std::vector<std::string> sensitivity_names(const engine::model_description& model,
                                           std::string_view list) {
  std::vector<std::string> names;
  auto add = [&](std::string name) {
    // The first mention of a name fixes its column and later ones are dropped: "b,a,b" gives b, a.
    // This also lets a parameter be listed beside "all" without a second column.
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  };
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    std::string_view name = list.substr(0, comma);
    // The test for npos is needed: npos + 1 wraps to 0, so the last name would be cut from the
    // same list again without end. A trailing comma adds no name, while "a,,b" yields an empty
    // one, which spinup_command refuses.
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    // "all" stands for the parameters; a derivative by a pool has to be asked for by the pool's
    // name.
    if (name == "all") {
      for (const auto& p : model.parameters) add(std::string(p.name));
    } else {
      add(std::string(name));
    }
  }
  return names;
}

// Builds the JSON by hand, so each piece carries its own comma and the order of the statements is
// the order of the keys. `sensitivity` may be null, which means that no derivatives were computed.
std::string report_json(const spinup_options& o, const engine::model_description& model,
                        const engine::spinup_result& r,
                        const engine::equilibrium_sensitivity* sensitivity) {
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
  // These figures share one loop because each is a double that goes through json_number; the
  // whole-number counts further down use to_string instead. Each entry ends in a comma, so more
  // keys must follow the loop.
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
  j += "  \"lane_maps\": " + std::to_string(r.lane_maps) + ",\n";
  j += "  \"answer_maps\": " + std::to_string(r.answer_maps) + ",\n";
  j += "  \"restarts\": " + std::to_string(r.restarts) + ",\n";
  j += "  \"fallbacks\": " + std::to_string(r.fallbacks) + ",\n";
  j += "  \"microbe_restarts\": " + std::to_string(r.microbe_restarts) + ",\n";
  j += std::string("  \"microbe_free\": ") + (r.microbe_free ? "true" : "false") + ",\n";
  j += "  \"verification_years\": " + std::to_string(r.verification_years) + ",\n";
  j += std::string("  \"noise_floor\": ") + (r.noise_floor ? "true" : "false") + ",\n";
  // This line has no trailing comma, because it is the last key when no sensitivities were asked
  // for; the block below brings its own comma. Without a noise floor the value is null, so a
  // reader does not take the field for a measured figure.
  j += "  \"noise_floor_value\": " +
       (r.noise_floor ? json_number(r.noise_floor_value) : std::string("null"));
  // The request decides whether the key exists, and the result decides whether it is null. A
  // reader can so tell "not asked for" (no key) from "asked for but not available" (null).
  if (!o.sensitivity.empty()) {
    j += ",\n  \"sensitivity\": ";
    if (sensitivity == nullptr || !sensitivity->failure.empty()) {
      j += "null";
    } else {
      j += "{";
      for (std::size_t i = 0; i < model.pools.size(); ++i) {
        j += std::string(i == 0 ? "\n" : ",\n") + "    " + json_string(model.pools[i].name) + ": {";
        for (std::size_t k = 0; k < sensitivity->names.size(); ++k) {
          j += (k == 0 ? "" : ", ") + json_string(sensitivity->names[k]) + ": " +
               json_number(sensitivity->values[i * sensitivity->names.size() + k]);
        }
        j += "}";
      }
      j += "\n  }";
    }
  }
  return j + "\n}\n";
}

// The report on standard output: one `name: value` line per figure, the pools as a table.
std::string report_text(const spinup_options& o, const engine::model_description& model,
                        const engine::spinup_result& r,
                        const engine::equilibrium_sensitivity* sensitivity) {
  // Unlike the JSON report, this text leaves out what does not apply: the noise-floor line, the
  // microbe-free line and the sensitivity table appear only when they have something to say.
  // Figures use the shortest text, the sensitivities real_text as in the CSV file.
  std::string t;
  t += "model: " + std::string(model.name) + "\n";
  t += "method: " + o.method + "\n";
  t += "start: " + (o.initial.empty() ? std::string("neutral (every pool one year of carbon input)")
                                       : o.initial) + "\n";
  t += "tolerance: " + shortest_real_text(r.tolerance) + "\n";
  t += "annual_input: " + shortest_real_text(r.annual_input) + "\n";
  t += "pool value residual relative_residual estimated_error relative_estimated_error\n";
  for (const engine::spinup_pool& p : r.pools) {
    t += std::string(p.name) + " " + shortest_real_text(p.value) + " " + shortest_real_text(p.residual) + " " +
         shortest_real_text(p.relative_residual) + " " + shortest_real_text(p.estimated_error) + " " +
         shortest_real_text(p.relative_estimated_error) + "\n";
  }
  if (r.noise_floor) t += "noise floor reached at " + shortest_real_text(r.noise_floor_value) + "\n";
  t += "converged: " + std::string(r.converged ? "yes" : "no") + "\n";
  t += "verdict: " + std::string(engine::verdict_name(r.verdict)) + "\n";
  t += "spectral_radius: " + shortest_real_text(r.spectral_radius) + "\n";
  t += "e_folding_years: " + shortest_real_text(r.e_folding_years) + "\n";
  t += "year_maps: " + std::to_string(r.year_maps) + "\n";
  t += "jacobian_maps: " + std::to_string(r.jacobian_maps) + "\n";
  t += "lane_maps: " + std::to_string(r.lane_maps) + "\n";
  t += "answer_maps: " + std::to_string(r.answer_maps) + "\n";
  t += "restarts: " + std::to_string(r.restarts) + "\n";
  t += "fallbacks: " + std::to_string(r.fallbacks) + "\n";
  t += "microbe_restarts: " + std::to_string(r.microbe_restarts) + "\n";
  if (r.microbe_free) {
    t += "microbe-free: no microbe-positive stable equilibrium was found; the answer has no "
         "microbes\n";
  }
  t += "wall_seconds: " + shortest_real_text(r.wall_seconds) + "\n";
  t += "brute_force_years: " + shortest_real_text(r.brute_force_years) + "\n";
  t += "verification_years: " + std::to_string(r.verification_years) + "\n";
  t += "largest_yearly_change: " + shortest_real_text(r.largest_yearly_change) + "\n";
  t += "verification_drift: " + shortest_real_text(r.verification_drift) + "\n";
  // A null pointer means that the derivatives were not computed, a failure text that they were
  // tried in vain. Both cases skip the table, and spinup_command reports the failure as a warning.
  if (sensitivity != nullptr && sensitivity->failure.empty()) {
    t += "sensitivity pool";
    for (const std::string& name : sensitivity->names) t += " " + name;
    t += "\n";
    for (std::size_t i = 0; i < model.pools.size(); ++i) {
      t += std::string(model.pools[i].name);
      for (std::size_t k = 0; k < sensitivity->names.size(); ++k) {
        t += " " + real_text(sensitivity->values[i * sensitivity->names.size() + k]);
      }
      t += "\n";
    }
  }
  return t;
}

}  // namespace

// Checks options and input files first, so that bad input is refused before the long computation,
// then spins up, reports and writes the files. The order at the end matters: the report goes out
// even when the state is unusable, and the state files are reached only with a converged result.
// The exit status tells bad input, an untrusted answer and a failed save apart.
int spinup_command(const spinup_options& o) {
  const std::optional<engine::generation> chosen = model_of("spinup", o.model, model_files(o));
  if (!chosen) return exit_bad_input;
  const engine::generation generation = *chosen;
  const engine::model_description& model = engine::describe(generation);

  // Written as !(x >= 0) because a NaN fails each comparison and would slip through x < 0. A
  // tolerance of 0 is accepted and 1 is refused.
  if (!(o.tolerance >= 0.0) || !std::isfinite(o.tolerance) || o.tolerance >= 1.0) {
    return refuse("spinup", exit_bad_input,
                  "--tolerance: expected a number between 0 and 1, found " +
                      real_text(o.tolerance));
  }
  if (o.max_years <= 0) {
    return refuse("spinup", exit_bad_input,
                  "--max-years: expected a positive number of one-year maps, found " +
                      std::to_string(o.max_years));
  }
  auto parameters = engine::load_parameters(model, o.parameters);
  if (!parameters) return refuse_input(parameters.error);
  // The empty third argument stands for the pools, which are checked separately below so that the
  // message can name the initial-state file.
  if (const auto negative = engine::check_values(generation, *parameters.value, {})) {
    return refuse_input(o.parameters + ": " + engine::negative_value_text(generation, *negative));
  }
  // Stays empty without --initial and is handed to the engine like that; report_text describes
  // this case as the neutral start.
  std::vector<double> start;
  if (!o.initial.empty()) {
    auto initial = engine::load_initial_state(model, o.initial);
    if (!initial) return refuse_input(initial.error);
    start = *initial.value;
    for (std::size_t i = 0; i < start.size(); ++i) {
      if (start[i] < 0.0) {
        return refuse_input(o.initial + ": pool " + std::string(model.pools[i].name) + " = " +
                      real_text(start[i]) + ": a spin-up starts from pools that are not negative");
      }
    }
  }
  auto forcing = engine::load_forcing(o.forcing, forcing_selection(o));
  if (!forcing) return refuse_input(forcing.error);
  const auto& cycle = forcing.value->series.days;
  // Checks one pass of the forcing cycle as the whole run, with the last field marking a spun-up
  // start. That mark brings in the whole-year rule: a cycle of 730 days is two years and passes,
  // one of 731 is refused below.
  const auto problem = engine::check_run(
      {generation, *parameters.value, cycle, static_cast<std::int64_t>(cycle.size()), true});
  if (problem && problem->kind == engine::run_problem_kind::partial_year_cycle) {
    return refuse_input(o.forcing + ": holds " + std::to_string(problem->cycle_days) +
                  " days of forcing; a spin-up cycle is a whole number of 365-day years");
  }
  // --allow-oversaturation lifts this refusal alone; the partial-year test above holds with or
  // without it.
  if (problem && problem->refuses() && !o.allow_oversaturation) {
    return refuse_input(above_saturation_text(o.forcing, *forcing.value, *problem) + " of " +
                  o.parameters +
                  ", which makes scalar_wb NaN (give --allow-oversaturation to try anyway)");
  }

  const std::vector<std::string> names = sensitivity_names(model, o.sensitivity);
  for (const std::string& name : names) {
    // index_of returns the size of the list for a name it does not find, so a name is unknown when
    // both lookups give their list's size.
    if (engine::index_of(model.parameters, name) == model.parameters.size() &&
        engine::index_of(model.pools, name) == model.pools.size()) {
      return refuse("spinup", exit_bad_input,
                    "--sensitivity: " + (name.empty() ? std::string("an empty name") : name) +
                        " is neither a parameter nor a pool of " + std::string(model.name) +
                        " (or all)");
    }
  }
  if (!o.sensitivity.empty() && names.empty()) {
    return refuse("spinup", exit_bad_input, "--sensitivity: expected parameter or pool names");
  }
  // Empty when no derivatives were asked for or when there is no --output to derive a name from.
  // In the second case the sensitivities still appear on standard output and in the JSON report.
  const std::string sensitivity_file =
      names.empty() || o.output.empty() ? std::string() : spinup_sensitivity_path(o.output);

  // Never write over what the spin-up reads.
  std::vector<named_input> inputs = {{"parameter", o.parameters}, {"forcing", o.forcing}};
  if (!o.initial.empty()) inputs.push_back({"initial-state", o.initial});
  // The sensitivity path is derived and never typed by the user, so it is listed here to be
  // compared with the inputs like the paths given as options.
  const named_output outputs[] = {{"--output", o.output},
                                  {"--initial-state-file", o.initial_state_file},
                                  {"--report", o.report},
                                  {"--sensitivity", sensitivity_file}};
  if (const int status = refuse_output_over_input("spinup", "spin-up", inputs, outputs);
      status != exit_completed) {
    return status;
  }

  engine::spinup_settings settings;
  settings.tolerance = o.tolerance;
  settings.max_year_maps = o.max_years;
  // Only "brute" is compared; any other text selects the Anderson method, so the accepted
  // spellings have to be enforced before this function.
  settings.method = o.method == "brute" ? engine::spinup_method::brute : engine::spinup_method::anderson;
  settings.keep_zero_microbes = o.keep_zero_microbes;
  const engine::spinup_result r =
      engine::spinup(generation, *parameters.value, start, forcing.value->series, settings);

  for (const std::string& w : r.warnings) report("spinup", "warning: " + w);
  // Reaching the noise floor is not worth a warning by itself. With a tolerance of 1e-12, an
  // estimated error of 3e-12 warns, while 5e-13 has met the tolerance and stays silent.
  if (r.noise_floor && r.max_relative_error > r.tolerance) {
    report("spinup", "warning: the tolerance " + shortest_real_text(r.tolerance) +
                         " is below what this model's floating-point noise allows; the "
                         "answer's estimated error is " + shortest_real_text(r.max_relative_error));
  }
  // The sensitivities of an answer that can be used, from one year with derivatives.
  std::optional<engine::equilibrium_sensitivity> sensitivity;
  // Derivatives of an equilibrium mean nothing at a state that is not one, hence the test for
  // convergence. A failure here is a warning: the state is still written and the exit status does
  // not change.
  if (!names.empty() && r.failure.empty() && r.converged) {
    sensitivity = engine::spinup_sensitivity(generation, *parameters.value, r.state,
                                             forcing.value->series, names);
    if (!sensitivity->failure.empty()) report("spinup", "warning: " + sensitivity->failure);
  }
  // Points into the optional above, which must stay alive and unassigned while the reports and the
  // CSV file are made.
  const engine::equilibrium_sensitivity* s = sensitivity ? &*sensitivity : nullptr;

  // The report is written in every case; the state only when it can be used. A report that
  // standard output cannot take is told, and the files are still written.
  std::string error;
  // A failed print is remembered rather than returned at once, so the files are still saved and
  // the status at the end can tell of it.
  const bool printed = write_standard_output(report_text(o, model, r, s), error);
  if (!printed) report("spinup", error);
  if (!o.report.empty() && !write_text_file(o.report, report_json(o, model, r, s), error)) {
    return refuse("spinup", exit_output_not_saved, error);
  }
  // Comes after both reports so that a run without an answer still leaves its diagnostics behind.
  // This status also wins over a failed print.
  if (!r.failure.empty() || !r.converged) {
    report("spinup", r.failure.empty() ? "no convergence" : r.failure);
    if (!o.output.empty() || !o.initial_state_file.empty()) {
      report("spinup", "the state was not written");
    }
    return exit_untrusted;
  }
  // The files are saved one after another and the first failure ends the command, so files written
  // before it stay in place.
  if (!o.output.empty() && !write_text_file(o.output, spinup_state_toml(model, r), error)) {
    return refuse("spinup", exit_output_not_saved, error);
  }
  if (!o.initial_state_file.empty() &&
      !write_text_file(o.initial_state_file, spinup_initial_state_file(model, r), error)) {
    return refuse("spinup", exit_output_not_saved, error);
  }
  if (!sensitivity_file.empty() && s != nullptr && s->failure.empty() &&
      !write_text_file(sensitivity_file, spinup_sensitivity_csv(model, *s), error)) {
    return refuse("spinup", exit_output_not_saved, error);
  }
  return printed ? exit_completed : exit_output_not_saved;
}

}  // namespace quillmoss::cli
