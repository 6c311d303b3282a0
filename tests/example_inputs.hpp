// Test support: the shipped example of a generation, read by the programs' own readers.
#pragma once

#include <vector>

#include "engine/run.hpp"

namespace quillmoss::testing {

struct example_inputs {
  std::vector<double> parameters;      // positional order
  std::vector<double> initial_state;   // state order
  engine::forcing_series forcing;      // the 365 days of examples/forcing_year.txt
};

// Reads examples/<program>/parameters.txt and initial_state.txt and the shared forcing year
// through the console programs' readers, so the values are the programs' own doubles.
example_inputs read_example(engine::generation g);

// The example's initial state as the model's state type.
template <class Model>
typename Model::state initial_state(const example_inputs& inputs) {
  typename Model::state state{};
  for (std::size_t p = 0; p < state.size(); ++p) state[p] = inputs.initial_state[p];
  return state;
}

}  // namespace quillmoss::testing
