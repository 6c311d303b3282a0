// Test support: the shipped example of a generation, read by the programs' own readers.
#include "example_inputs.hpp"

#include <cstdio>
#include <string>

#include "run_program.hpp"
#include "shared/dialogue.hpp"
#include "shared/forcing.hpp"

namespace quillmoss::testing {

// Rebuilds the example by feeding scripted answers to the console readers and discarding their
// prompts. The answers are used up in order, so the initial state must be read before the forcing,
// and the file names in the text must keep that order.
example_inputs read_example(engine::generation g) {
  const engine::model_description& d = engine::describe(g);
  const std::string folder = source_dir + "/examples/" + std::string(d.program) + "/";
  std::FILE* sink = std::fopen("/dev/null", "w");
  const std::string answers =
      folder + "initial_state.txt\n" + source_dir + "/examples/forcing_year.txt\n";
  console con{source_from_text(answers), sink, sink};
  example_inputs inputs;
  inputs.parameters = *read_parameter_file(con, folder + "parameters.txt",
                                           static_cast<int>(d.parameters.size()));
  const initial_values initial = *read_initial_state(con);
  inputs.initial_state.assign(d.pools.size(), 0.0);
  for (std::size_t k = 0; k < d.initial_file_order.size(); ++k) {
    // The file lists the pools in its own order: value k goes to pool initial_file_order[k], so
    // the result is in state order.
    inputs.initial_state[d.initial_file_order[k]] = initial.values[k];
  }
  std::vector<double> st(365), sw(365), npp(365);
  readdata(con, 365, st, sw, npp);
  for (std::size_t k = 0; k < 365; ++k) inputs.forcing.days.push_back({st[k], sw[k], npp[k]});
  std::fclose(sink);
  return inputs;
}

}  // namespace quillmoss::testing
