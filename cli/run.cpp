// quillmoss run: one run of either model from named inputs to a labelled output.
#include <cstdio>

#include "cli/commands.hpp"

namespace quillmoss::cli {

void add_run_command(CLI::App& app, int& status) {
  CLI::App* run = app.add_subcommand("run", "run either model from its inputs to a labelled output");
  run->callback([&status] {
    std::fprintf(stderr, "quillmoss run: not available in this build yet\n");
    status = exit_usage;
  });
}

}  // namespace quillmoss::cli
