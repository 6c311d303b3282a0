// quillmoss parameters: the labelled TOML form of a model's parameters.
#include <cstdio>

#include "cli/commands.hpp"

namespace quillmoss::cli {

void add_parameters_command(CLI::App& app, int& status) {
  CLI::App* parameters =
      app.add_subcommand("parameters", "print a model's parameters as a commented TOML file");
  parameters->callback([&status] {
    std::fprintf(stderr, "quillmoss parameters: not available in this build yet\n");
    status = exit_usage;
  });
}

}  // namespace quillmoss::cli
