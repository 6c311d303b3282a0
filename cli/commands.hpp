// The subcommands of the quillmoss program; each file adds one to the application.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

namespace quillmoss::cli {

// Exit statuses of the companion: 0 done, 1 bad input (nothing written), 2 usage error or a
// run that completed with failures, 3 a result that cannot be trusted (spin-up not converged).
inline constexpr int exit_ok = 0;
inline constexpr int exit_bad_input = 1;
inline constexpr int exit_usage = 2;
inline constexpr int exit_untrusted = 3;

// Adds --model gen2|gen1 (default as `model` holds it) to a subcommand.
inline void add_model_option(CLI::App* command, std::string& model,
                             const std::string& meaning = "model generation: gen2 (quillmoss2) "
                                                          "or gen1 (quillmoss1)") {
  command->add_option("--model", model, meaning)
      ->check(CLI::IsMember({"gen2", "gen1"}))
      ->capture_default_str();
}

// Each adds its subcommand and sets its callback; the callback's status is left in `status`.
void add_run_command(CLI::App& app, int& status);
void add_parameters_command(CLI::App& app, int& status);
void add_ensemble_command(CLI::App& app, int& status);
void add_sample_command(CLI::App& app, int& status);
void add_spinup_command(CLI::App& app, int& status);
void add_sensitivity_indices_command(CLI::App& app, int& status);

}  // namespace quillmoss::cli
