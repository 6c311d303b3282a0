// The posterior file of `quillmoss calibrate sample`: NetCDF-4 groups as ArviZ's InferenceData
// lays them out, and everything a resumed run needs to go on as if never stopped.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "engine/inputs.hpp"
#include "engine/population_sampler.hpp"

namespace quillmoss::cli {

// A sampler's run as its file keeps it. Draws are draw by draw, chain by chain (as
// engine::sampler_state keeps them); the first `warmup_draws` of each chain go to the warm-up
// groups.
struct posterior_record {
  std::string model;                                 // "gen2"
  std::vector<std::string> parameters;               // the free inputs, in the draws' order
  std::vector<std::string> observation_labels;       // one per pointwise log-likelihood term
  engine::sampler_settings settings;                 // chains, thin, seed and the moves' shares
  // The digest of what was sampled (the problem's inputs and the likelihood's form): a resumed
  // run must sample the same posterior.
  std::string problem_digest;
  std::size_t warmup_draws = 0;
  std::vector<engine::chain_draw> draws;
  std::vector<double> rhat;       // per parameter, of the post-warm-up draws
  std::vector<double> ess_bulk;   // per parameter, of the post-warm-up draws
  // Root attributes besides those every posterior file gets.
  std::vector<std::pair<std::string, std::string>> text_attributes;

  std::size_t chains() const { return settings.chains; }
  std::size_t stored() const { return chains() == 0 ? 0 : draws.size() / chains(); }
};

// Writes `record` to `path` whole or not at all (file_replacement): groups `posterior` (one
// double variable per parameter over chain, draw), `log_likelihood` (variable `observations`
// over chain, draw, observation), `sample_stats` (`lp`, `acceptance_rate`), and the same three
// with the prefix `warmup_` for the warm-up draws; coordinates `chain` (0, 1, ...), `draw` (the
// stored draw's number from 0 over warm-up and posterior) and `observation` (the labels). Each
// parameter's variable carries `rhat` and `ess_bulk`; the root, the sampler's settings, the
// digest and the provenance of this process. Returns false with `error` ("post.nc: cannot
// create (Permission denied)"); `path` is then as it was.
//   write_posterior("post.nc", record, error)
bool write_posterior(const std::string& path, const posterior_record& record, std::string& error);

// Reads a file written by write_posterior back into the record it was written from (its draws
// bit for bit). Errors name the file and what was missing:
//   "post.nc: not a posterior file of quillmoss calibrate sample (no attribute sampler)"
engine::loaded<posterior_record> read_posterior(const std::string& path);

}  // namespace quillmoss::cli
