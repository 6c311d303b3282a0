// The posterior of a calibration problem as the population sampler's target: the priors' box,
// the log prior plus each observation's log-likelihood, Gaussian or AR(1) along series.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "engine/calibration.hpp"
#include "engine/population_sampler.hpp"

namespace quillmoss::engine {

// The coordinate the AR(1) error model adds after the free inputs, and its box (a uniform
// prior): an autocorrelation of the standardised errors.
inline constexpr const char* ar1_coefficient_name = "ar1_coefficient";
inline constexpr double ar1_coefficient_bound = 0.99;

struct calibration_posterior {
  sampling_target target;
  std::vector<std::string> names;               // the free inputs, then ar1_coefficient
  std::vector<std::string> observation_labels;  // "total_carbon year 3", "pom day 40 at s2"
  std::vector<std::size_t> previous;            // series_links of the observations
  std::string digest;                           // of the problem and the error model
};

// Builds the target of `problem` (which it refers to: it must outlive the target). Each
// evaluation runs the problem's sites as calibrate fit does (the bits of quillmoss run); a
// failed run or spin-up is log density -infinity. With `ar1`, the observations of one
// variable at one site form a series in time order (engine/error_models.hpp).
//   make_calibration_posterior(problem, false).names -> {"pom_to_agg_rate", ...}
calibration_posterior make_calibration_posterior(const calibration_problem& problem, bool ar1);

}  // namespace quillmoss::engine
