// The run of `quillmoss calibrate sample` over any sampling target: start or resume, progress,
// checkpoints, the summary table and the posterior file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/population_sampler.hpp"

namespace quillmoss::cli {

// What the user asked of the sampler; the unset ones take the sampler's defaults, or on
// --resume the file's (a value given that differs from the file's is refused).
struct sampler_request {
  std::optional<std::size_t> chains;
  std::optional<std::size_t> thin;
  std::optional<std::uint64_t> seed;
  unsigned threads = 0;
  double ess = 1000.0;             // 0: no target
  std::size_t max_draws = 0;       // per chain, warm-up included; 0: none
  double max_seconds = 0.0;        // 0: none
  double checkpoint_seconds = 60.0;
  std::string output;
  bool resume = false;
};

// What is sampled, as the posterior file names it.
struct sampled_posterior {
  std::string command;                            // "calibrate sample", for the reports
  std::string model;                              // "gen2"
  std::vector<std::string> names;                 // the target's coordinates
  std::vector<std::string> observation_labels;    // its pointwise terms
  std::string problem_digest;
  std::vector<std::pair<std::string, std::string>> text_attributes;
};

// Samples `target` until the request's target ESS (with R-hat below 1.01) or a budget, writing
// the posterior file at each checkpoint and at the end, the progress on standard error when it
// is a terminal, and the table of each coordinate's mean, sd, 5/50/95 % quantiles, R-hat and
// bulk ESS on standard output. Returns the exit status: exit_completed when the target was
// reached (or, without one, the budget spent), exit_not_converged when a budget stopped it
// first (the file saved, to resume), exit_bad_input for a refused resume, exit_output_not_saved.
int sample_posterior(const engine::sampling_target& target, const sampled_posterior& what,
                     const sampler_request& request);

}  // namespace quillmoss::cli
