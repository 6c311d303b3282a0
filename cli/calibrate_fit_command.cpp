// quillmoss calibrate fit: the best inputs for a set of observations, as a parameter file and a report.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/calibration_report.hpp"
#include "cli/options.hpp"
#include "cli/run_output.hpp"
#include "engine/calibration.hpp"
#include "engine/calibration_fit.hpp"

namespace quillmoss::cli {

// Turns the options into fit settings, loads the calibration problem, runs the fit and writes up
// to three results from it. Option values are refused before the inputs are loaded, so a bad loss
// name or a zero start count costs no reading. The text report goes out first, then the parameter
// file, then the JSON report if a path was given; the first write that fails ends the command,
// leaving the later ones unwritten. The exit status alone tells a caller whether the result may be
// relied on.
int calibrate_fit_command(const calibrate_fit_options& o) {
  const std::string command = "calibrate fit";
  std::vector<model_file> files = model_files(o);
  const std::optional<engine::generation> chosen = model_of(command, o.model, files);
  if (!chosen) return exit_bad_input;
  const std::optional<long long> length = days_of(command, o, 1, "a positive number of days");
  if (!length) return exit_bad_input;
  engine::fit_settings settings;
  if (!engine::robust_loss_from_name(o.loss, settings.loss)) {
    return refuse(command, exit_bad_input, "--loss: expected none, soft_l1 or cauchy, found " + o.loss);
  }
  if (o.starts == 0) return refuse(command, exit_bad_input, "--starts: expected at least 1 start, found 0");
  if (o.max_jacobians < 1) {
    return refuse(command, exit_bad_input,
                  "--max-jacobians: expected at least 1, found " + std::to_string(o.max_jacobians));
  }
  settings.starts = o.starts;
  settings.seed = o.seed;
  settings.threads = o.threads;
  settings.max_jacobians = o.max_jacobians;

  const named_output outputs[] = {{"--output", o.output}, {"--report", o.report}};
  int status = exit_completed;
  // On failure the loader leaves its exit code in status, which is returned as it stands.
  const std::optional<engine::calibration_problem> problem =
      load_calibration_inputs(command, o, *chosen, *length, outputs, status);
  if (!problem) return status;

  const engine::fit_result r = engine::fit(*problem, settings);
  if (!r.ok) return refuse(command, exit_untrusted, r.failure);
  const fit_report_inputs named{o, *length};
  std::string error;
  const std::string text = fit_report_text(*problem, r, named);
  if (!write_text_file("-", text, error)) return refuse(command, exit_output_not_saved, error);
  if (!write_text_file(o.output, best_parameters_toml(*problem, r, named), error)) {
    return refuse(command, exit_output_not_saved, error);
  }
  if (!o.report.empty() &&
      !write_text_file(o.report, fit_report_json(*problem, r, named), error)) {
    return refuse(command, exit_output_not_saved, error);
  }
  // Checked only after the writes, so a start that stopped early still leaves its files behind,
  // but with a failing status that scripts can test.
  if (!r.starts[r.best_start].converged) {
    return refuse(command, exit_untrusted,
                  "the best start did not converge (" + r.starts[r.best_start].stopped +
                      "); its point and report were written");
  }
  return exit_completed;
}

}  // namespace quillmoss::cli
