// quillmoss ensemble: every member of a run table in one process, on every core.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "cli/cf_metadata.hpp"
#include "cli/netcdf_output.hpp"
#include "cli/number_text.hpp"
#include "cli/options.hpp"
#include "cli/output_pair.hpp"
#include "cli/run_output.hpp"
#include "cli/sidecar.hpp"
#include "cli/table_output.hpp"
#include "engine/check_run.hpp"
#include "engine/ensemble.hpp"
#include "engine/finite_values.hpp"
#include "engine/inputs.hpp"
#include "engine/scenario.hpp"
#include "engine/run_table.hpp"
#include "shared/atomic_output.hpp"
#include "shared/memory_budget.hpp"

namespace quillmoss::cli {

namespace {

// Inputs named by the table, each read once however many members share it.
template <class Value>
struct input_cache {
  std::vector<Value> values;
  std::map<std::string, std::size_t> index_of_path;
};

// The members of the table over the base inputs, or the first error.
struct ensemble_inputs {
  std::vector<engine::ensemble_member> members;
  std::vector<engine::forcing_table> forcings;
  std::vector<std::string> forcing_names;   // as the errors and hints name them
  std::string error;
};

std::string resolved(const std::filesystem::path& folder, const std::string& name) {
  const std::filesystem::path path(name);
  return path.is_absolute() ? name : (folder / path).lexically_normal().string();
}

ensemble_inputs gather_inputs(const ensemble_options& o, const engine::model_description& model,
                              const std::vector<double>& base_parameters,
                              const std::vector<double>* base_initial, const engine::run_table& table,
                              long long days) {
  ensemble_inputs in;
  const std::filesystem::path folder = std::filesystem::path(o.runs).parent_path();
  std::map<std::string, std::size_t> forcing_index;
  input_cache<std::vector<double>> initials;

  const auto forcing_for = [&](const std::string& path, const std::string& at) -> std::size_t {
    if (const auto it = forcing_index.find(path); it != forcing_index.end()) return it->second;
    auto loaded = engine::load_forcing(path, forcing_selection(o));
    if (!loaded) {
      in.error = at + loaded.error;
      return 0;
    }
    const auto forcing_days = static_cast<long long>(loaded.value->series.days.size());
    if (o.initial == "spinup") {
      if (const auto problem = engine::check_run(
              {model.generation, base_parameters, loaded.value->series.days, 0, true})) {
        in.error = at + path + ": holds " + std::to_string(problem->cycle_days) +
                   " days of forcing; --initial spinup needs a whole number of 365-day years";
        return 0;
      }
    }
    if (!loaded.value->repeats_by_design && !o.repeat_forcing && days > forcing_days) {
      in.error = at + path + ": holds " + std::to_string(forcing_days) +
                 " days of forcing, the run needs " + std::to_string(days) +
                 " (give --repeat-forcing to repeat the file)";
      return 0;
    }
    in.forcings.push_back(std::move(*loaded.value));
    in.forcing_names.push_back(path);
    forcing_index.emplace(path, in.forcings.size() - 1);
    return in.forcings.size() - 1;
  };

  // A scenario's forcing, one per pair of forcing and scenario file, each file read once.
  std::map<std::string, engine::scenario> scenarios;
  std::map<std::pair<std::size_t, std::string>, std::size_t> changed_index;
  const auto changed_for = [&](std::size_t forcing, const std::string& path,
                               const std::string& at) -> std::size_t {
    if (const auto it = changed_index.find({forcing, path}); it != changed_index.end()) {
      return it->second;
    }
    auto known = scenarios.find(path);
    if (known == scenarios.end()) {
      auto loaded = engine::load_scenario(path);
      if (!loaded) {
        in.error = at + loaded.error;
        return 0;
      }
      known = scenarios.emplace(path, std::move(*loaded.value)).first;
    }
    // Each changed forcing holds one record per run day.
    const double bytes = static_cast<double>(days) * sizeof(engine::day_forcing) *
                         static_cast<double>(changed_index.size() + 1);
    if (const std::uint64_t usable = usable_memory_bytes(); bytes > static_cast<double>(usable)) {
      in.error = at + path + ": the changed forcings of " + std::to_string(days) + " days, " +
                 std::to_string(changed_index.size() + 1) + " so far, need about " +
                 std::to_string(static_cast<long long>(bytes / 1048576.0)) + " MiB, more than the " +
                 std::to_string(usable / 1048576) + " MiB this process may use (give fewer --years)";
      return 0;
    }
    in.forcings.push_back(
        engine::changed_forcing_table(known->second, in.forcings[forcing], {days, o.annual, 0}));
    in.forcing_names.push_back(in.forcing_names[forcing]);
    changed_index.emplace(std::pair{forcing, path}, in.forcings.size() - 1);
    return in.forcings.size() - 1;
  };

  std::size_t base_forcing = 0;
  if (!o.forcing.empty()) {
    base_forcing = forcing_for(o.forcing, "");
    if (!in.error.empty()) return in;
  }
  for (const engine::run_row& row : table.rows) {
    engine::ensemble_member m{row.label, base_parameters, {}, base_forcing};
    for (const auto& [index, value] : row.parameters) m.parameters[index] = value;

    if (!row.forcing.empty()) {
      m.forcing = forcing_for(resolved(folder, row.forcing), engine::place_text(o.runs, row.forcing_place));
      if (!in.error.empty()) return in;
    } else if (o.forcing.empty()) {
      in.error = engine::place_text(o.runs, row.place) + "run '" + row.label +
                 "' has no forcing: give --forcing or a forcing column";
      return in;
    }
    if (const std::string scenario = !row.scenario.empty() ? resolved(folder, row.scenario) : o.scenario;
        !scenario.empty()) {
      m.spinup_forcing = m.forcing;
      m.forcing = changed_for(m.forcing, scenario,
                              row.scenario.empty() ? std::string()
                                                   : engine::place_text(o.runs, row.scenario_place));
      if (!in.error.empty()) return in;
    }

    if (!row.initial.empty()) {
      const std::string path = resolved(folder, row.initial);
      auto it = initials.index_of_path.find(path);
      if (it == initials.index_of_path.end()) {
        auto loaded = engine::load_initial_state(model, path);
        if (!loaded) {
          in.error = engine::place_text(o.runs, row.initial_place) + loaded.error;
          return in;
        }
        initials.values.push_back(std::move(*loaded.value));
        it = initials.index_of_path.emplace(path, initials.values.size() - 1).first;
      }
      m.initial_state = initials.values[it->second];
    } else if (base_initial != nullptr) {
      m.initial_state = *base_initial;
    } else if (row.pools.size() != model.pools.size()) {
      in.error = engine::place_text(o.runs, row.place) + "run '" + row.label +
                 "' has no initial state: give --initial, an initial column, or a column for "
                 "every pool";
      return in;
    } else {
      m.initial_state.assign(model.pools.size(), 0.0);
    }
    for (const auto& [index, value] : row.pools) m.initial_state[index] = value;
    const bool spun_up = o.initial == "spinup";   // its start is the spin-up's, not negative
    if (const auto negative = engine::check_values(model.generation, m.parameters,
                                                   spun_up ? std::vector<double>{} : m.initial_state)) {
      in.error = engine::place_text(o.runs, row.place) + "run '" + row.label + "': " +
                 engine::negative_value_text(model.generation, *negative);
      return in;
    }
    in.members.push_back(std::move(m));
  }
  return in;
}

// For a member that failed: the first day the run reaches whose moisture is above a
// saturation that makes the model's numbers NaN, the usual cause.
std::string oversaturation_hint(const engine::model_description& model,
                                const engine::ensemble_member& m,
                                const engine::forcing_table& forcing, const std::string& name,
                                long long days) {
  const auto problem =
      engine::check_run({model.generation, m.parameters, forcing.series.days, days});
  if (!problem || !problem->refuses()) return {};
  return "; " + above_saturation_text(name, forcing, *problem);
}

// A CSV cell of free text: quoted when it holds a comma, a quote or a line end.
std::string csv_text(const std::string& text) {
  if (text.find_first_of(",\"\n\r") == std::string::npos) return text;
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + '"';
}

// The inputs a run table gives its members, in the order SUMMARY.csv writes them: the table's
// parameters in positional order, its pools in state order, then its forcing, initial and
// scenario files.
struct table_inputs {
  std::vector<std::size_t> parameters;
  std::vector<std::size_t> pools;
  bool forcing = false;
  bool initial = false;
  bool scenario = false;
};

table_inputs inputs_of(const engine::run_table& table) {
  table_inputs in{{}, {}, table.has_forcing, table.has_initial, table.has_scenario};
  if (table.rows.empty()) return in;
  for (const auto& [index, value] : table.rows.front().parameters) in.parameters.push_back(index);
  for (const auto& [index, value] : table.rows.front().pools) in.pools.push_back(index);
  std::sort(in.parameters.begin(), in.parameters.end());
  std::sort(in.pools.begin(), in.pools.end());
  return in;
}

// The members' inputs as variables of the series over `run`, in SUMMARY.csv's order.
std::vector<run_input> series_inputs(const engine::model_description& model,
                                     const engine::run_table& table,
                                     const std::vector<engine::ensemble_member>& members) {
  const table_inputs inputs = inputs_of(table);
  std::vector<run_input> variables;
  for (const std::size_t k : inputs.parameters) {
    run_input v{std::string(model.parameters[k].name), std::string(model.parameters[k].units),
                std::string(model.parameters[k].meaning), {}, {}};
    for (const engine::ensemble_member& m : members) v.numbers.push_back(m.parameters[k]);
    variables.push_back(std::move(v));
  }
  for (const std::size_t p : inputs.pools) {
    run_input v{std::string(model.pools[p].name) + "_start", std::string(model.pools[p].units),
                std::string(model.pools[p].long_name) + " at the start", {}, {}};
    for (const engine::ensemble_member& m : members) v.numbers.push_back(m.initial_state[p]);
    variables.push_back(std::move(v));
  }
  for (const bool forcing : {true, false}) {
    if (forcing ? !inputs.forcing : !inputs.initial) continue;
    run_input v{forcing ? "forcing" : "initial", "",
                forcing ? "forcing file of the run, as the run table names it"
                        : "initial-state file of the run, as the run table names it",
                {}, {}};
    for (const engine::run_row& row : table.rows) v.texts.push_back(forcing ? row.forcing : row.initial);
    variables.push_back(std::move(v));
  }
  if (inputs.scenario) {
    run_input v{"scenario", "", "scenario file of the run, as the run table names it (empty: the "
                "ensemble's --scenario, if any)", {}, {}};
    for (const engine::run_row& row : table.rows) v.texts.push_back(row.scenario);
    variables.push_back(std::move(v));
  }
  return variables;
}

// SUMMARY.csv's header line.
std::string summary_header(const engine::model_description& model, const engine::run_table& table,
                           bool spun_up) {
  const table_inputs inputs = inputs_of(table);
  std::string text = "run,status";
  for (const std::size_t k : inputs.parameters) (text += ',') += model.parameters[k].name;
  for (const std::size_t p : inputs.pools) (text += ',') += model.pools[p].name;
  if (inputs.forcing) text += ",forcing";
  if (inputs.initial) text += ",initial";
  if (inputs.scenario) text += ",scenario";
  for (const engine::quantity& q : model.pools) (text += ",end_") += q.name;
  for (const engine::quantity& q : model.day_outputs) (text += ",mean_") += q.name;
  for (const auto& [name, value] : budget_columns({})) (text += ',') += name;
  if (spun_up) text += ",spinup_residual,spinup_error,spinup_spectral_radius,spinup_verdict";
  text += '\n';
  return text;
}

// SUMMARY.csv's lines of the members [first, last), each member's status by `status_of`.
std::string summary_lines(const engine::model_description& model, const engine::run_table& table,
                          const std::vector<engine::ensemble_member>& members,
                          std::span<const engine::member_summary> summaries,
                          const std::function<std::string(std::size_t)>& status_of, bool spun_up,
                          std::size_t first, std::size_t last) {
  const table_inputs inputs = inputs_of(table);
  std::vector<std::string> statuses(last - first);
  for (std::size_t i = first; i < last; ++i) statuses[i - first] = status_of(i);
  // Reserved at once, so that the text never holds a doubled buffer beside the old one.
  std::size_t label_bytes = 0;
  for (std::size_t i = first; i < last; ++i) {
    const engine::run_row& row = table.rows[i];
    label_bytes += members[i].label.size() + statuses[i - first].size() +
                   2 * (row.forcing.size() + row.initial.size() + row.scenario.size()) + 6;   // quoted, at worst
  }
  const std::size_t input_bytes = (inputs.parameters.size() + inputs.pools.size()) * (1 + 24);
  std::string text;
  text.reserve((last - first) * (engine::summary_line_bytes(model, spun_up) + input_bytes) +
               label_bytes);
  char buffer[1 + max_real_chars];
  const auto add = [&](double v) { text.append(buffer, append_separated_real(buffer, ',', v)); };
  for (std::size_t i = first; i < last; ++i) {
    const engine::member_summary& s = summaries[i];
    text += csv_text(members[i].label);
    text += ',';
    text += csv_text(statuses[i - first]);
    for (const std::size_t k : inputs.parameters) add(members[i].parameters[k]);
    for (const std::size_t p : inputs.pools) add(members[i].initial_state[p]);
    if (inputs.forcing) (text += ',') += csv_text(table.rows[i].forcing);
    if (inputs.initial) (text += ',') += csv_text(table.rows[i].initial);
    if (inputs.scenario) (text += ',') += csv_text(table.rows[i].scenario);
    // A member that never ran (its spin-up failed) has NaN in every column of the run.
    for (std::size_t p = 0; p < model.pools.size(); ++p) {
      add(p < s.end_state.size() ? s.end_state[p] : std::nan(""));
    }
    for (std::size_t k = 0; k < model.day_outputs.size(); ++k) {
      add(k < s.last_year_means.size() ? s.last_year_means[k] : std::nan(""));
    }
    for (const auto& [name, value] : budget_columns(s.budget)) {
      add(s.end_state.empty() ? std::nan("") : value);
    }
    if (spun_up) {
      engine::member_spinup found = s.spinup.value_or(engine::member_spinup{});
      if (found.year_maps == 0) {  // refused before its first year: nothing was measured
        found.max_relative_residual = found.max_relative_error = found.spectral_radius = std::nan("");
      }
      add(found.max_relative_residual);
      add(found.max_relative_error);
      add(found.spectral_radius);
      (text += ',') += engine::verdict_name(found.verdict);
    }
    text += '\n';
  }
  return text;
}

// What the sidecar records of the command's options and inputs; the outcome is the caller's.
ensemble_record ensemble_record_of(const ensemble_options& o,
                                   const engine::model_description& model,
                                   const std::vector<double>& parameters,
                                   const std::optional<std::vector<double>>& base_initial,
                                   long long days) {
  const bool spun_up = o.initial == "spinup";
  ensemble_record record;
  record.model = &model;
  record.parameters = parameters;
  if (!spun_up && base_initial) record.initial_state = *base_initial;
  if (spun_up) record.initial_source = "spinup";
  const std::pair<std::string, std::string> inputs[] = {
      {"runs", o.runs}, {"parameters", o.parameters},
      {"initial_state", spun_up ? std::string() : o.initial}, {"forcing", o.forcing}};
  for (const auto& [role, path] : inputs) {
    if (path.empty()) continue;
    std::string hash_error;
    record.inputs.push_back({role, path, sha256_of_file(path, hash_error)});
    if (role == "forcing") record.inputs.back().select = o.select;
  }
  record.output_path = o.output;
  record.series_path = o.series;
  record.annual = o.annual;
  record.days_run = days;
  return record;
}

// The progress line on a terminal: members done of the total, rate, time left.
struct progress_line {
  std::size_t total = 0;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();

  void operator()(std::size_t done) const {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double rate = seconds > 0.0 ? static_cast<double>(done) / seconds : 0.0;
    std::string left = "--:--";
    if (rate > 0.0) {
      const long long s = std::llround(static_cast<double>(total - done) / rate);
      char text[32];
      std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
      left = text;
    }
    std::fprintf(stderr, "\rquillmoss ensemble: %zu of %zu members, %.0f members/s, %s left\x1b[K",
                 done, total, rate, left.c_str());
    if (done == total) std::fputc('\n', stderr);
    std::fflush(stderr);
  }
};

// Writes each member's series into the NetCDF file in member order, whatever order the
// members finish in, so the file's bytes do not depend on the number of threads.
struct ordered_series_writer {
  netcdf_file* file = nullptr;
  std::size_t outputs = 0;
  std::size_t next = 0;
  std::map<std::size_t, engine::member_series> waiting;
  std::string error;

  // A member's series is kept by column, as the file stores it.
  void write(std::size_t member, const engine::member_series& lines) {
    if (!error.empty()) return;
    if (lines.values.size() != lines.lines * outputs) {
      error = file->path() + ": cannot write (member " + std::to_string(member + 1) + " handed " +
              std::to_string(lines.values.size()) + " values for " + std::to_string(lines.lines) +
              " lines of " + std::to_string(outputs) + " outputs)";
      return;
    }
    file->write_columns(member, 1, lines.lines, lines.values.data(), error);
  }

  void operator()(std::size_t member, const engine::member_series& lines) {
    if (member != next) {
      waiting.emplace(member, lines);
      return;
    }
    write(member, lines);
    for (++next; !waiting.empty() && waiting.begin()->first == next; ++next) {
      write(next, waiting.begin()->second);
      waiting.erase(waiting.begin());
    }
  }
};

// Refuses, before the table is parsed or anything runs, an ensemble that would need more
// memory than `usable`, what the process could use before it read its table (the estimate
// counts the whole process); `members_prefix` says whether the count is a bound.
//   "quillmoss ensemble: needs about 1493 MiB for up to 1000000 members on 6 threads, more
//    than the 1385 MiB this process may use (give fewer --threads, --annual or no --series)"
std::optional<int> refuse_over_memory(const engine::model_description& model,
                                      const engine::ensemble_size& size, std::uint64_t usable,
                                      std::string_view members_prefix) {
  const std::uint64_t needed = engine::ensemble_memory_bytes(model, size);
  if (needed <= usable) return std::nullopt;
  return refuse("ensemble", exit_bad_input,
                "needs about " + std::to_string(needed / 1048576) + " MiB for " +
                    std::string(members_prefix) + std::to_string(size.members) + " members on " +
                    std::to_string(size.threads) + " threads, more than the " +
                    std::to_string(usable / 1048576) + " MiB this process may use (give "
                    "fewer --threads, --annual or no --series)");
}

// Never writes over what the ensemble reads, the files its table names included, nor the
// summary and the series into one file.
int refuse_output_over_ensemble_inputs(const ensemble_options& o, const engine::run_table& table) {
  std::vector<named_input> inputs = {{"parameter", o.parameters}, {"run table", o.runs},
                                     {"forcing", o.forcing}};
  if (o.initial != "spinup") inputs.push_back({"initial-state", o.initial});
  // Each file once, however many members name it.
  const std::filesystem::path folder = std::filesystem::path(o.runs).parent_path();
  std::set<std::pair<std::string_view, std::string>> named;
  for (const engine::run_row& row : table.rows) {
    if (!row.forcing.empty()) named.emplace("forcing", resolved(folder, row.forcing));
    if (!row.initial.empty()) named.emplace("initial-state", resolved(folder, row.initial));
  }
  for (const auto& [role, path] : named) inputs.push_back({role, path});
  std::vector<named_output> outputs = {{"--output", o.output}, {"--series", o.series}};
  if (!is_standard_output(o.output)) {
    outputs.push_back({"the sidecar of --output", sidecar_name(o.output)});
  }
  return refuse_output_over_input("ensemble", "ensemble", inputs, outputs);
}

}  // namespace

int ensemble_command(const ensemble_options& o) {
  const auto started = std::chrono::steady_clock::now();
  const std::optional<engine::generation> chosen = model_of("ensemble", o.model, model_files(o));
  if (!chosen) return exit_bad_input;
  const engine::generation generation = *chosen;
  const engine::model_description& model = engine::describe(generation);

  const std::optional<long long> length =
      days_of("ensemble", o, engine::days_per_model_year,
              "at least 365 days (the summary holds the means of the last complete year)");
  if (!length) return exit_bad_input;
  const long long days = *length;
  if (o.series == "-") {
    return refuse("ensemble", exit_bad_input,
                  "--series: a NetCDF file cannot go to standard output; name a file");
  }

  auto parameters = engine::load_parameters(model, o.parameters);
  if (!parameters) return refuse_input(parameters.error);
  const bool spun_up = o.initial == "spinup";
  std::optional<std::vector<double>> base_initial;
  if (spun_up) {
    base_initial = std::vector<double>(model.pools.size(), 0.0);  // replaced by the spin-up
  } else if (!o.initial.empty()) {
    auto initial = engine::load_initial_state(model, o.initial);
    if (!initial) return refuse_input(initial.error);
    base_initial = std::move(*initial.value);
  }
  // The table's lines bound its members, so what they will need is checked before they are
  // parsed; a table too large for the memory is refused by its reader.
  auto table_text = engine::read_whole_file(o.runs, engine::input_kind::run_table);
  if (!table_text) return refuse_input(table_text.error);
  const std::string_view text = *table_text.value;
  engine::ensemble_size size;
  // Each line but the header's holds one member at most.
  const auto table_lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) +
                           (!text.empty() && text.back() != '\n' ? 1 : 0);
  size.members = std::max<std::size_t>(table_lines, 2) - 1;
  const std::string_view header = text.substr(0, text.find('\n'));
  size.table_columns = static_cast<std::size_t>(std::count(header.begin(), header.end(), ',')) + 1;
  size.table_bytes = text.size();
  size.threads = engine::ensemble_threads(o.threads, size.members);
  size.spun_up = spun_up;
  if (!o.series.empty()) {
    size.series_lines = static_cast<std::size_t>(o.annual ? days / engine::days_per_model_year : days);
  }
  // Measured once, before the parse: its threads leave address space reserved by the
  // allocator, and the table's own memory is already in the estimate.
  const std::uint64_t usable = usable_memory_bytes();
  if (const std::optional<int> refused = refuse_over_memory(model, size, usable, "up to ")) {
    return *refused;
  }
  auto table = engine::parse_run_table(model, text, o.runs);
  table_text.value.reset();
  if (!table) return refuse_input(table.error);
  if (spun_up && !table.value->first_start_column.empty()) {
    return refuse_input(engine::place_text(o.runs, table.value->first_start_place) + "column '" +
                  table.value->first_start_column + "' sets a start, which --initial spinup "
                  "replaces by the spin-up's equilibrium; leave it out or give a start file");
  }
  ensemble_inputs in = gather_inputs(o, model, *parameters.value,
                                     base_initial ? &*base_initial : nullptr, *table.value, days);
  if (!in.error.empty()) return refuse_input(in.error);
  calendar_day series_start;
  if (!o.series.empty() || !o.start_date.empty()) {
    // The base forcing, when given, is the first one read.
    const calendar_day_parse axis = time_axis_start(
        o.start_date, o.forcing, o.forcing.empty() ? nullptr : &in.forcings.front(), 0);
    if (!axis.day) {
      return o.start_date.empty() ? refuse_input(axis.problem)
                                  : refuse("ensemble", exit_bad_input, axis.problem);
    }
    series_start = *axis.day;
  }
  if (const int status = refuse_output_over_ensemble_inputs(o, *table.value);
      status != exit_completed) {
    return status;
  }

  // Refused before anything runs, now that the members and their forcings are known.
  size.members = in.members.size();
  size.threads = engine::ensemble_threads(o.threads, in.members.size());
  for (const engine::forcing_table& f : in.forcings) {
    // The table's days and lines and the copy handed to the run, and the carried cells.
    size.forcing_days = std::max(size.forcing_days, f.series.days.size());
    size.other_bytes += f.series.days.size() * (2 * sizeof(engine::day_forcing) + sizeof(std::size_t)) +
                        f.carried_names.size() * f.series.days.size() * 2 * sizeof(std::string);
  }
  if (const std::optional<int> refused = refuse_over_memory(model, size, usable, "")) return *refused;

  std::vector<engine::forcing_series> forcings;
  for (const engine::forcing_table& f : in.forcings) forcings.push_back(f.series);

  file_replacement series_target;
  netcdf_file series_file;
  ordered_series_writer series_writer;
  engine::ensemble_hooks hooks;
  std::string error;
  if (!o.series.empty()) {
    const output_layout layout = make_layout(model, o.annual, {});
    const auto rows = static_cast<std::size_t>(o.annual ? days / engine::days_per_model_year : days);
    netcdf_attributes attributes;
    attributes.start = series_start;
    attributes.deflate_level = o.deflate;
    attributes.text.emplace_back("source", "quillmoss ensemble " QUILLMOSS_VERSION);
    attributes.text.emplace_back("run_table", o.runs);
    std::vector<std::string> labels;
    for (const engine::ensemble_member& m : in.members) labels.push_back(m.label);
    if (!series_target.begin(o.series, error)) {
      return refuse("ensemble", exit_output_not_saved, o.series + ": cannot create (" + error + ")");
    }
    if (!series_file.create(series_target.reopen_path(), layout, rows, in.members.size(),
                            attributes, error) ||
        !series_file.write_runs(labels, error) ||
        !series_file.write_run_inputs(series_inputs(model, *table.value, in.members), error)) {
      finish_netcdf_output(series_file, series_target, o.series, error);
      return refuse("ensemble", exit_output_not_saved, error);
    }
    series_writer.file = &series_file;
    series_writer.outputs = model.day_outputs.size();
    hooks.series = [&](std::size_t member, const engine::member_series& lines) {
      series_writer(member, lines);
    };
  }
  if (::isatty(STDERR_FILENO) == 1) hooks.progress = progress_line{in.members.size()};

  engine::ensemble_settings settings{{days, o.annual, 0}, o.threads};
  // As quillmoss run --initial spinup: the spin-up's own defaults, from the neutral start.
  if (spun_up) settings.spinup = engine::spinup_settings{};
  const auto status_of = [&](std::span<const engine::member_summary> summaries, std::size_t i) {
    if (summaries[i].ok()) return std::string("ok");
    const engine::ensemble_member& m = in.members[i];
    return "failed: " + summaries[i].failure +
           oversaturation_hint(model, m, in.forcings[m.forcing], in.forcing_names[m.forcing], days);
  };
  // Formatted in blocks, each made and written by the worker that finishes it and those
  // before it while the others run; what is left after the run on as many threads as the
  // ensemble's, the writer among them (no more threads, so no more of the memory each
  // thread's allocations reserve), each written as soon as it is ready.
  const std::size_t blocks = (in.members.size() + engine::summary_block_members - 1) / engine::summary_block_members;
  const auto block_end = [&](std::size_t b) {
    return std::min((b + 1) * engine::summary_block_members, in.members.size());
  };
  std::atomic<const engine::member_summary*> finished_summaries{nullptr};
  const auto block_text = [&](std::size_t b) {
    const std::span<const engine::member_summary> finished(finished_summaries.load(), block_end(b));
    return summary_lines(model, *table.value, in.members, finished,
                         [&](std::size_t i) { return status_of(finished, i); }, spun_up,
                         b * engine::summary_block_members, block_end(b));
  };
  const std::string summary_head = summary_header(model, *table.value, spun_up);
  const std::size_t summary_workers = std::max<unsigned>(size.threads, 2) - 1;
  text_block_file summary_file;
  std::string not_yet;   // a summary that cannot be begun now is tried again after the run
  const bool summary_during_run =
      !is_standard_output(o.output) && summary_file.begin(o.output, summary_head, block_text, not_yet);
  std::size_t blocks_written = 0;   // by the finished hook, one call at a time
  if (summary_during_run) {
    hooks.finished = [&](std::span<const engine::member_summary> finished) {
      finished_summaries.store(finished.data());
      for (; blocks_written < blocks && block_end(blocks_written) <= finished.size(); ++blocks_written) {
        summary_file.write(blocks_written);
      }
    };
  }
  const std::vector<engine::member_summary> summaries =
      engine::run_ensemble(generation, in.members, forcings, settings, hooks);

  std::size_t failed = 0;
  std::size_t first_failed = 0;
  for (std::size_t i = 0; i < summaries.size(); ++i) {
    if (!summaries[i].ok() && failed++ == 0) first_failed = i;
  }

  // A series that cannot be saved still leaves the summary, which holds every member's result.
  bool series_saved = true;
  if (!o.series.empty()) {
    error = series_writer.error;
    series_saved = finish_netcdf_output(series_file, series_target, o.series, error);
    if (!series_saved) report("ensemble", error);
  }
  finished_summaries.store(summaries.data());
  if (summary_during_run) {
    if (!summary_file.finish(blocks_written, blocks, summary_workers, error)) {
      return refuse("ensemble", exit_output_not_saved, error);
    }
  } else if (!write_text_blocks(o.output, summary_head, blocks, block_text, summary_workers, error)) {
    return refuse("ensemble", exit_output_not_saved, error);
  }
  ensemble_record record = ensemble_record_of(o, model, *parameters.value, base_initial, days);
  record.series_saved = series_saved;
  record.members = in.members.size();
  record.members_failed = failed;
  record.threads = size.threads;
  record.wall_time_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // As run's, the sidecar sits beside a file, not beside standard output.
  if (!is_standard_output(o.output) &&
      !write_text_file(sidecar_name(o.output), ensemble_sidecar_json(record), error)) {
    return refuse("ensemble", exit_output_not_saved, error);
  }
  if (failed > 0) {
    return refuse("ensemble", exit_members_failed,
                  std::to_string(failed) + " of " + std::to_string(summaries.size()) +
                      " members failed (first: " + in.members[first_failed].label + ", " +
                      summaries[first_failed].failure + "); their rows say why");
  }
  return series_saved ? exit_completed : exit_output_not_saved;
}

}  // namespace quillmoss::cli
