// The subcommands' refusals, run lengths and output guard, told alike by every command.
#include "cli/options.hpp"

#include <cstdio>
#include <utility>
#include <vector>

#include "engine/run.hpp"
#include "shared/file_identity.hpp"

namespace quillmoss::cli {

// Turns values already taken from the command line into engine types, and refuses inputs that
// contradict one another or that an output would replace. A refusal is one line on standard error
// followed by a status or an empty optional, so whoever receives the empty optional only has to
// end the command. load_calibration_inputs chains the two kinds of check: it reads the problem
// first, then runs the output guard, and passes the outcome on through `status`. Nothing is kept
// between calls.
void report(std::string_view command, std::string_view message) {
  // A string_view need not end in a null byte, so each length is passed as the precision, which
  // printf takes as an int.
  std::fprintf(stderr, "quillmoss %.*s: %.*s\n", static_cast<int>(command.size()), command.data(),
               static_cast<int>(message.size()), message.data());
}

int refuse(std::string_view command, int status, std::string_view message) {
  report(command, message);
  return status;
}

int refuse_input(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  return exit_bad_input;
}

std::optional<long long> days_of(std::string_view command, const run_length& length) {
  // Days pass through unchecked here, zero and negative ones included; the overload with a minimum
  // bounds them.
  if (!length.in_years) return length.days;
  // The upper bound keeps the product below from overflowing: 2^40 years of 365 days are about
  // 4.0e14 days, far under the 9.2e18 a long long holds.
  if (length.years < 1 || length.years > (1LL << 40)) {
    refuse(command, exit_bad_input,
           "--years: expected a positive number of years, found " + std::to_string(length.years));
    return std::nullopt;
  }
  return length.years * engine::days_per_model_year;
}

std::optional<long long> days_of(std::string_view command, const run_length& length,
                                 long long minimum, std::string_view expected) {
  const std::optional<long long> days = days_of(command, length);
  // An empty result was already reported by the first overload, so it passes through without a
  // second line. One year gives 365 days, so for a minimum up to that only --days can fail here.
  if (days && *days < minimum) {
    refuse(command, exit_bad_input,
           "--days: expected " + std::string(expected) + ", found " + std::to_string(*days));
    return std::nullopt;
  }
  return days;
}

engine::column_selection forcing_selection(const model_inputs& in) {
  if (in.select.empty()) return {};
  engine::parsed_selection parsed = engine::parse_column_selection(in.select);
  // A text that does not parse gives the same empty selection as no --select at all, so it has to
  // be refused before this call.
  return parsed.value ? std::move(*parsed.value) : engine::column_selection{};
}

// Nothing here tells an unknown name from a known one, so callers pass only accepted names and
// handle an empty one themselves, as model_of does.
engine::generation generation_of(std::string_view model) {
  engine::generation generation{};
  engine::generation_from_name(model, generation);
  return generation;
}

std::optional<engine::generation> model_of(std::string_view command, std::string_view model,
                                           std::span<const model_file> files) {
  std::optional<engine::generation> chosen;
  if (!model.empty()) chosen = generation_of(model);
  // Stays null while `chosen` comes from --model; otherwise it points at the file that set
  // `chosen`, so that a later conflict can name both files.
  const model_file* decided_by = nullptr;
  for (const model_file& file : files) {
    if (file.path.empty()) continue;
    const std::optional<engine::generation> named = engine::generation_of_file(file.path, file.kind);
    // A file that names no model has no say. While `chosen` is still empty the comparison is false
    // for any named model, so the first such file goes on to set it.
    if (!named || named == chosen) continue;
    const std::string holds = std::string(engine::describe(*named).name);
    if (!model.empty()) {
      refuse(command, exit_bad_input,
             "--model " + std::string(model) + ", but the " + std::string(file.role) + " file '" +
                 file.path + "' holds " + holds + "'s names; leave --model out or give --model " +
                 holds);
      return std::nullopt;
    }
    // With a gen1 parameter file and a gen2 initial-state file, the first pass sets `chosen` to
    // gen1 and the second ends here.
    if (decided_by != nullptr) {
      refuse(command, exit_bad_input,
             "the " + std::string(decided_by->role) + " file '" + decided_by->path + "' holds " +
                 std::string(engine::describe(*chosen).name) + "'s names, the " +
                 std::string(file.role) + " file '" + file.path + "' " + holds + "'s");
      return std::nullopt;
    }
    chosen = named;
    decided_by = &file;
  }
  return chosen.value_or(engine::generation::gen2);
}

std::vector<model_file> model_files(const model_inputs& in) {
  std::vector<model_file> files{{"parameter", in.parameters, engine::named_kind::parameters}};
  // "spinup" is a keyword and must not be looked up as a path; an empty name may go in, since
  // model_of skips it.
  if (in.initial != "spinup") {
    files.push_back({"initial-state", in.initial, engine::named_kind::pools});
  }
  return files;
}

int refuse_output_over_input(std::string_view command, std::string_view task,
                             std::span<const named_input> inputs,
                             std::span<const named_output> outputs) {
  std::vector<file_identity> identities;
  // Grows in step with `identities`, so an index found there also gives the input to name; an
  // input without an identity enters neither.
  std::vector<const named_input*> which;
  for (const named_input& input : inputs) {
    if (input.path.empty()) continue;
    if (const auto id = identity_of_path(input.path)) {
      identities.push_back(*id);
      which.push_back(&input);
    }
  }
  const auto told = [](const named_output& output) {
    return "'" + output.path + "'" +
           (output.option.empty() ? std::string() : " (" + std::string(output.option) + ")");
  };
  std::vector<std::optional<output_place>> places;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const named_output& output = outputs[i];
    // An entry is added even for an empty name, before the skip below, so that places[j] always
    // belongs to outputs[j].
    places.push_back(output.path.empty() ? std::nullopt : place_of_output(output.path));
    if (output.path.empty()) continue;
    if (const auto same = find_same_regular_file(output.path, identities)) {
      const named_input& input = *which[*same];
      return refuse(command, exit_bad_input,
                    "the output file '" + output.path + "' is the " + std::string(input.role) +
                        " file '" + input.path + "' of this " + std::string(task) +
                        "; it was not written over");
    }
    const std::optional<output_place>& place = places.back();
    // An existing target that is not a regular file may be shared by several outputs; one that
    // does not exist yet is still compared, since both outputs would create it.
    if (!place || (place->exists && !place->identity.regular)) continue;
    for (std::size_t j = 0; j < i; ++j) {
      if (places[j] && *places[j] == *place) {
        return refuse(command, exit_bad_input,
                      "the output files " + told(outputs[j]) + " and " + told(output) +
                          " are one file of this " + std::string(task) + "; nothing was written");
      }
    }
  }
  return exit_completed;
}

int refuse_output_over_input(std::string_view command, std::string_view task,
                             std::span<const named_input> inputs,
                             std::span<const std::string> outputs) {
  std::vector<named_output> named;
  // The empty option makes the refusal leave out its parentheses.
  for (const std::string& path : outputs) named.push_back({"", path});
  return refuse_output_over_input(command, task, inputs, named);
}

std::optional<engine::calibration_problem> load_calibration_inputs(
    std::string_view command, const calibration_inputs& o, engine::generation model, long long days,
    std::span<const named_output> outputs, int& status) {
  engine::calibration_files in;
  in.model = model;
  in.parameters = o.parameters;
  in.forcing = o.forcing;
  in.initial = o.initial;
  in.observations = o.observations;
  in.ranges = o.ranges;
  in.sites = o.sites;
  in.days = days;
  in.repeat_forcing = o.repeat_forcing;
  auto problem = engine::load_calibration(in);
  if (!problem) {
    // The reader's message already names its file, so it goes out without the command's prefix.
    status = refuse_input(problem.error);
    return std::nullopt;
  }
  const named_input inputs[] = {{"parameter", o.parameters},
                                {"initial-state", o.initial == "spinup" ? "" : o.initial},
                                {"forcing", o.forcing},
                                {"observation", o.observations},
                                {"ranges", o.ranges},
                                {"sites", o.sites}};
  // On success this also leaves exit_completed in `status`, as callers expect beside a returned
  // problem.
  status = refuse_output_over_input(command, "calibration", inputs, outputs);
  if (status != exit_completed) return std::nullopt;
  return std::move(*problem.value);
}

}  // namespace quillmoss::cli
