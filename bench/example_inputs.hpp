// The shipped example of a model as the benchmarks run it: its parameters, start and forcing year.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "engine/inputs.hpp"

namespace quillmoss::bench {

struct example_inputs {
  std::vector<double> parameters;
  std::vector<double> initial;
  engine::forcing_series forcing;
};

// Reads examples/<program>/parameters.txt and initial_state.txt and examples/forcing_year.txt
// under the source folder; nullopt, after a line on standard error naming `bench`, when one of
// them cannot be read.
//   load_example(engine::describe(engine::generation::gen2), "spinup_bench")->forcing.days.size() == 365
inline std::optional<example_inputs> load_example(const engine::model_description& d, const char* bench) {
  const std::string examples = std::string(QUILLMOSS_SOURCE_DIR) + "/examples/";
  const std::string folder = examples + std::string(d.program) + "/";
  const auto parameters = engine::load_parameters(d, folder + "parameters.txt");
  const auto initial = engine::load_initial_state(d, folder + "initial_state.txt");
  const auto forcing = engine::load_forcing(examples + "forcing_year.txt");
  if (!parameters || !initial || !forcing) {
    std::fprintf(stderr, "%s: cannot read the %s example under %s\n", bench, std::string(d.name).c_str(),
                 QUILLMOSS_SOURCE_DIR);
    return std::nullopt;
  }
  return example_inputs{*parameters.value, *initial.value, forcing.value->series};
}

}  // namespace quillmoss::bench
