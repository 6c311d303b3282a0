// The files of a fit: its best parameters as TOML, its report as text and as JSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "cli/options.hpp"
#include "engine/calibration.hpp"
#include "engine/calibration_fit.hpp"

namespace quillmoss::cli {

// What the reports name of the command that made them: its options as given, and the run's
// length in days that --days or --years came to.
struct fit_report_inputs {
  const calibrate_fit_options& command;
  long long days = 0;
};

// Every parameter of the base parameter file, the free ones at their best values, as TOML of
// `name = value` lines that quillmoss run --parameters reads back bit for bit; free pools are
// listed in a comment (they belong to an initial state).
std::string best_parameters_toml(const engine::calibration_problem& p, const engine::fit_result& r,
                                 const fit_report_inputs& in);

// The report for people: the fit's quality, each free input with its standard error, the
// identifiability in words, strong correlations, the starts, and every residual.
std::string fit_report_text(const engine::calibration_problem& p, const engine::fit_result& r,
                            const fit_report_inputs& in);

// The report as JSON; its keys are listed in docs/calibration.md.
//   {"parameters": {"mic_turnover_rate": 1.0e-04, ...}, "standard_errors": {...},
//    "covariance": {"names": [...], "matrix": [[...]]}, "identifiability": [...], ...}
std::string fit_report_json(const engine::calibration_problem& p, const engine::fit_result& r,
                            const fit_report_inputs& in);

}  // namespace quillmoss::cli
