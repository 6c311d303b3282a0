// The best fit of a calibration problem: bounded Levenberg-Marquardt from many starts, and what the data constrain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/calibration.hpp"

namespace quillmoss::engine {

// How residuals weigh in the cost, rho(z) of z = r^2: the cost is sum rho(z_i) / 2.
//   none: z;   soft_l1: 2 (sqrt(1 + z) - 1);   cauchy: ln(1 + z)
// soft_l1 and cauchy count a residual of a few sigma less than its square, so outliers pull
// the fit less.
enum class robust_loss { none, soft_l1, cauchy };

// Returns the loss named "none", "soft_l1" or "cauchy", or false for any other name.
bool robust_loss_from_name(std::string_view name, robust_loss& loss);

// How to fit and when to stop. A start stops, converged, when an accepted step lowers the
// cost by less than cost_tolerance of it, when a step moves no input by more than
// step_tolerance of its value (or box), or when every column of the Jacobian is within
// gradient_tolerance of orthogonal to the residuals (the cosine MINPACK tests); it stops
// unconverged after max_jacobians Jacobian evaluations or when no step lowers the cost.
struct fit_settings {
  std::size_t starts = 8;          // Latin-hypercube starts in the prior box; 1: its centre
  std::uint64_t seed = 1;          // of the hypercube
  std::size_t threads = 0;         // 0: usable_cores()
  robust_loss loss = robust_loss::none;
  std::int64_t max_jacobians = 100;
  double cost_tolerance = 1e-8;
  double step_tolerance = 1e-10;
  double gradient_tolerance = 1e-10;
  // Relative standard error of a parameter (or of an eigen-combination, in logarithms) at
  // which the data are said to constrain it.
  double constrained_share = 0.1;
};

// How one start went.
struct start_outcome {
  std::vector<double> start;
  std::vector<double> end;
  double cost = 0.0;                // infinity when no evaluation succeeded
  std::int64_t jacobians = 0;       // Jacobian evaluations
  std::int64_t evaluations = 0;     // evaluations of values alone (trial steps)
  std::int64_t iterations = 0;
  bool converged = false;           // a stopping rule held
  bool reached_best = false;        // converged to within 1e-6 of the best cost of all starts
  std::string stopped;              // the rule that stopped it, in words
};

// One eigen-direction of the Fisher information in logarithmic inputs.
struct identified_direction {
  double eigenvalue = 0.0;
  double relative_error = 0.0;      // 1 / sqrt(eigenvalue): the share the data pin it down to
  std::vector<double> vector;       // one component per free input, unit length
  std::string verdict;              // "constrained", "weakly constrained", "unconstrained"
  std::string words;                // e.g. "ln a - 0.82 ln b is constrained to ±1.3 %"
};

// The best fit and what it says.
struct fit_result {
  bool ok = false;
  std::string failure;              // no start evaluated, or the best point failed
  std::vector<std::string> names;   // of the free inputs
  std::vector<double> theta;        // best values, in free order
  double cost = 0.0;                // sum rho(r_i^2) / 2 (with normal priors' terms)
  double chi_square = 0.0;          // sum r_i^2 over the observations
  std::size_t degrees_of_freedom = 0;  // observations - free inputs (0 when not positive)
  double reduced_chi_square = 0.0;  // chi_square / degrees_of_freedom (NaN when 0)
  std::vector<double> predicted;
  std::vector<double> residuals;
  std::vector<double> jacobian;     // of the residuals at theta, row-major
  // Laplace: the inverse of J^T J (plus normal priors' 1/sd^2) at theta, free x free;
  // variances of directions the data do not reach are infinite.
  std::vector<double> covariance;
  std::vector<double> correlation;
  std::vector<double> standard_errors;
  std::vector<bool> constrained;    // standard error within constrained_share of |theta|
  std::vector<identified_direction> directions;  // largest eigenvalue first
  std::vector<start_outcome> starts;
  std::size_t best_start = 0;
  std::size_t starts_reaching_best = 0;
  double wall_seconds = 0.0;
};

// Fits `problem` from settings.starts starts on settings.threads threads. Each start is a
// bounded Levenberg-Marquardt on the residuals (with normal priors as residuals
// (theta - mean) / sd), the exact Jacobian from evaluate, Marquardt's scaling and Nielsen's
// damping; an input at its bound that the step would push out is held there for the step.
//   fit(p, {8}) -> theta near the truth, starts_reaching_best 8, directions of J^T J
fit_result fit(const calibration_problem& problem, const fit_settings& settings);

}  // namespace quillmoss::engine
