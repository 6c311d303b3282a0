// A population MCMC over any log density in a box: differential evolution with an archive of
// past states and snooker updates (DREAM(ZS)), its chains on every core.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace quillmoss::engine {

// The log density at a point, and the pointwise terms the caller wants kept with each draw
// (the log-likelihood of each observation, say). A point where the model fails has
// log_density -inf; NaN counts as -inf.
struct density_value {
  double log_density = 0.0;
  std::vector<double> pointwise;
};

// What is sampled: the box every draw stays in and the log density inside it. `density` is
// called from several threads at once, for points inside the box only.
//   {{0, 0}, {1, 1}, [](std::span<const double> x) { return density_value{-x[0] * x[0]}; }}
struct sampling_target {
  std::vector<double> low;
  std::vector<double> high;
  std::function<density_value(std::span<const double> point)> density;
  // Where the archive's first points are put, from points of the unit cube; without it they
  // are spread evenly over the box.
  std::function<void(std::span<const double> unit, std::span<double> point)> place;
  // Coordinates the chains move in the logarithm of (empty: none; else one flag each, for a
  // box above 0): a posterior spread over decades, or along a product of rates, is a straight
  // ridge there. The density stays that of the point itself; the moves account for the change
  // of volume. A point is kept as its value, and its logarithm taken afresh from it, so that
  // a run rebuilt from stored points moves exactly as before.
  std::vector<bool> logarithmic;

  std::size_t dimensions() const { return low.size(); }
};

// How the sampler moves. Defaults are DREAM(ZS)'s usual ones; chains 0 means one per usable
// core, at least 3.
struct sampler_settings {
  std::size_t chains = 0;
  // Iterations between two stored draws; every stored draw joins the archive (0: the default).
  std::size_t thin = 10;
  // Points of the archive before the first draw; 0 means 10 per dimension (at least `chains`).
  std::size_t initial_archive = 0;
  double snooker_probability = 0.1;
  // The largest number of archive pairs one parallel-direction jump sums (each jump takes 1 to
  // this many, evenly).
  std::size_t pairs = 2;
  // The share of parallel-direction jumps of full length (gamma 1), which let chains cross
  // between modes.
  double full_jump_probability = 0.2;
  std::uint64_t seed = 1;
  unsigned threads = 0;   // 0: one per usable core, never more than the chains
};

// One stored draw of one chain.
struct chain_draw {
  std::vector<double> point;
  density_value density;
  double acceptance = 0.0;   // the share of the `thin` iterations before it that moved
};

// Everything the next draws depend on. Draws are stored draw by draw, chain by chain:
// draws[k * chains + c] is chain c's k-th draw.
struct sampler_state {
  std::size_t chains = 0;
  std::vector<double> archive;       // rows of `dimensions` moving coordinates, oldest first
  std::vector<chain_draw> current;   // one per chain
  std::vector<chain_draw> draws;
  std::size_t stored() const { return chains == 0 ? 0 : draws.size() / chains; }
};

// The settings with their defaults filled in for `target` (chains, initial archive, threads).
sampler_settings resolved_settings(const sampling_target& target, sampler_settings settings);

// The archive's first points: a Latin hypercube of the box from `settings.seed`, placed by
// `target.place` when given. The same for any thread count.
std::vector<double> initial_archive(const sampling_target& target,
                                    const sampler_settings& settings);

// Starts the chains at the archive's first points, each at the next unused point when its
// log density there is not finite. Throws std::runtime_error when no point of the initial
// archive has a finite log density.
//   start_sampler(target, settings).current.size() -> settings.chains
sampler_state start_sampler(const sampling_target& target, const sampler_settings& settings);

// Rebuilds the state after `draws` (draw by draw, chain by chain, as sampler_state keeps
// them): the initial archive and every draw, the last draw of each chain its current point.
// Throws std::invalid_argument when the draws are not a whole number per chain or are none.
sampler_state resume_sampler(const sampling_target& target, const sampler_settings& settings,
                             std::vector<chain_draw> draws);

// Adds `count` draws to every chain. Chain c's moves in the block of `thin` iterations before
// its k-th draw come from a random stream of its own, seeded by (seed, c, k), and read only
// the archive as it stood before the block; so the draws are the same for any thread count,
// and the same whether the run was stopped and resumed or not.
//   advance_sampler(target, settings, state, 100) -> state.stored() grows by 100
void advance_sampler(const sampling_target& target, const sampler_settings& settings,
                     sampler_state& state, std::size_t count);

// How the draws after the warm-up (the first half of each chain's draws) look: each
// coordinate's split R-hat and bulk effective sample size (engine/convergence.hpp).
struct draw_diagnostics {
  std::size_t warmup = 0;   // draws per chain left out
  std::vector<double> rhat;
  std::vector<double> ess_bulk;

  // Whether every coordinate has R-hat below `rhat_limit` and bulk ESS at least `ess`.
  bool reached(double ess, double rhat_limit) const;
};

draw_diagnostics diagnose(const sampler_state& state, std::size_t dimensions);

// When sample_until stops: the number of draws is checked every `check_every` draws per chain
// (counted from the first, so a resumed run checks where an unbroken one would).
struct stopping_rule {
  double ess = 0.0;            // 0: no target; else every bulk ESS at least this ...
  double rhat = 1.01;          // ... and every R-hat below this
  std::size_t max_draws = 0;   // per chain, warm-up included; 0: no limit
  double max_seconds = 0.0;    // of this call; 0: no limit
  std::size_t check_every = 50;
};

enum class stop_reason { target_reached, draw_budget, time_budget };

// Advances until the rule stops it, calling `after_check` at every check (with the diagnostics
// of that moment), the last one included. Without a target, a draw budget or a time budget
// it runs for ever; so one of them must be set (std::invalid_argument otherwise). With only
// the draw budget or the target, where it stops depends on the seed alone.
//   sample_until(target, settings, state, {1000, 1.01, 20000}, print_progress)
stop_reason sample_until(const sampling_target& target, const sampler_settings& settings,
                         sampler_state& state, const stopping_rule& rule,
                         const std::function<void(const sampler_state&, const draw_diagnostics&)>&
                             after_check);

}  // namespace quillmoss::engine
