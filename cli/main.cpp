// quillmoss: scripted runs of both soil-carbon models, with named inputs and labelled outputs.
#include <cstdio>
#include <string>

#include "cli/commands.hpp"

int main(int argc, char** argv) {
  using namespace quillmoss::cli;
  CLI::App app{"quillmoss " QUILLMOSS_VERSION
               ": scripted runs of the quillmoss soil-carbon models (gen2 and gen1)",
               "quillmoss"};
  app.set_version_flag("--version", "quillmoss " QUILLMOSS_VERSION);
  app.require_subcommand(1);
  int status = exit_ok;
  add_run_command(app, status);
  add_parameters_command(app, status);
  add_ensemble_command(app, status);
  add_sample_command(app, status);
  add_spinup_command(app, status);
  add_sensitivity_indices_command(app, status);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // One line: what is wrong and where to look.
    const auto parsed = app.get_subcommands();
    const std::string help = parsed.empty() ? std::string("quillmoss --help")
                                            : "quillmoss " + parsed.front()->get_name() + " --help";
    std::fprintf(stderr, "quillmoss: %s (see %s)\n", e.what(), help.c_str());
    return exit_usage;
  }
  return status;
}
