// The subcommands' refusals, run lengths and output guard, told alike by every command.
#include "cli/options.hpp"

#include <cstdio>
#include <vector>

#include "engine/run.hpp"
#include "shared/file_identity.hpp"

namespace quillmoss::cli {

void report(std::string_view command, std::string_view message) {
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
  if (length.years == 0) return length.days;
  if (length.years < 0 || length.years > (1LL << 40)) {
    refuse(command, exit_bad_input,
           "--years: expected a positive number of years, found " + std::to_string(length.years));
    return std::nullopt;
  }
  return length.years * engine::days_per_model_year;
}

std::optional<long long> days_of(std::string_view command, const run_length& length,
                                 long long minimum, std::string_view expected) {
  const std::optional<long long> days = days_of(command, length);
  if (days && *days < minimum) {
    refuse(command, exit_bad_input,
           "--days: expected " + std::string(expected) + ", found " + std::to_string(*days));
    return std::nullopt;
  }
  return days;
}

engine::generation generation_of(std::string_view model) {
  engine::generation generation{};
  engine::generation_from_name(model, generation);
  return generation;
}

int refuse_output_over_input(std::string_view command, std::string_view task,
                             std::span<const named_input> inputs,
                             std::span<const named_output> outputs) {
  std::vector<file_identity> identities;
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
  for (const std::string& path : outputs) named.push_back({"", path});
  return refuse_output_over_input(command, task, inputs, named);
}

}  // namespace quillmoss::cli
