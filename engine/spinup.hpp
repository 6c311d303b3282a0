// The periodic equilibrium of a model under a repeating forcing cycle, with its error and stability.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gen1/model.hpp"
#include "gen2/model.hpp"
#include "engine/model.hpp"
#include "engine/run.hpp"

namespace quillmoss::engine {

// anderson: Newton with the exact Jacobian, Anderson and plain years as safeguards (the name
// kept for the command's --method anderson); brute: plain years only.
enum class spinup_method { anderson, brute };

// How to look for the equilibrium and when to stop. Every count is of one-year maps: one pass
// of the whole forcing cycle through the model.
struct spinup_settings {
  // Largest relative error accepted, per pool; 0 takes the generation's default
  // (default_spinup_tolerance), raised once to twice the map's floating-point noise, rounded
  // up to 1, 2 or 5 in its decade, where that is above it (at most 100 times the default; the
  // result's tolerance is the one in force).
  double tolerance = 0.0;
  // One-year maps the solve may use, years with derivatives included.
  std::int64_t max_year_maps = 20000;
  spinup_method method = spinup_method::anderson;
  // A start with no microbes is kept as it is (its equilibrium is the microbe-free one)
  // instead of being seeded with microbial_seed_share of a year's carbon input.
  bool keep_zero_microbes = false;
  // Earlier iterates that Anderson's least squares combines.
  std::size_t history = 4;
  // Anderson maps without convergence after which plain years are run, then Anderson again.
  std::int64_t anderson_attempt_maps = 200;
  std::int64_t fallback_years = 100;
  // An Anderson step moves no pool by more than this share of its plain-year image: far from
  // the equilibrium the secants mislead, and unlimited steps cost maps and restarts.
  double max_step_share = 0.5;
  // Years run from the answer to show it does not drift; not counted in max_year_maps.
  std::int64_t verification_years = 10;
};

// Microbes given to a start without any, as a share of a year's carbon input.
inline constexpr double microbial_seed_share = 0.01;
// The neutral start: every pool holds this share of a year's carbon input.
inline constexpr double neutral_start_share = 1.0;
// Microbes below this share of a year's carbon input have collapsed: the search is near the
// microbe-free state.
inline constexpr double microbial_collapse_share = 1e-6;
// Restarts from a reseeded point after which plain years alone go on.
inline constexpr std::int64_t max_microbe_restarts = 3;
// A residual that stops falling below this relative level is floating-point noise (a floor);
// above it the iteration has stalled and falls back to plain years.
inline constexpr double noise_floor_ceiling = 1e-8;

// Returns the default tolerance of a generation: 1e-12, or 1e-8 for gen1, which ends in a
// floating-point cycle with a relative spread of about 1e-11 (single-precision modifiers).
double default_spinup_tolerance(generation g);

// One pool of the answer. The residual is F(x) - x for the one-year map F; the estimated
// error is the linearised distance to the exact equilibrium, |(I - J)^-1 (F(x) - x)|.
struct spinup_pool {
  std::string_view name;
  double value = 0.0;
  double residual = 0.0;
  double relative_residual = 0.0;
  double estimated_error = 0.0;
  double relative_estimated_error = 0.0;
};

enum class spinup_verdict { stable, unstable, unknown };

// Returns the verdict as every report words it: "stable", "unstable" or "unknown".
std::string_view verdict_name(spinup_verdict verdict);

// What a spin-up found and how far to trust it.
struct spinup_result {
  bool converged = false;              // the stopping rule held (or a noise floor was reached)
  std::vector<double> state;           // the answer, state order
  std::vector<spinup_pool> pools;      // the answer, pool by pool
  double tolerance = 0.0;              // the tolerance in force
  double annual_input = 0.0;           // carbon input of one year of the cycle
  double max_relative_residual = 0.0;
  double max_relative_error = 0.0;     // largest relative estimated error
  // Of J: the slowest decay per year; NaN when J at the answer was never computed.
  double spectral_radius = std::numeric_limits<double>::quiet_NaN();
  // -1 / ln(spectral_radius); NaN with it.
  double e_folding_years = std::numeric_limits<double>::quiet_NaN();
  spinup_verdict verdict = spinup_verdict::unknown;
  std::int64_t year_maps = 0;          // one-year maps of the solve, Jacobians included (at
                                       // most max_year_maps)
  std::int64_t jacobian_maps = 0;      // of those, years with derivatives (exact Jacobians)
  std::int64_t lane_maps = 0;          // of those, years run side by side as SIMD lanes (the
                                       // map's noise, 32 at a time)
  std::int64_t answer_maps = 0;        // maps of the Jacobian and noise at the answer, for
                                       // the report; not in year_maps
  std::int64_t microbe_restarts = 0;   // iterates whose microbes collapsed, reseeded
  bool microbe_free = false;           // the answer has no microbes though the start had
  std::int64_t restarts = 0;           // iterates or images rejected, iteration restarted
  std::int64_t fallbacks = 0;          // Anderson attempts given up for plain years
  bool noise_floor = false;            // the residual stopped falling: floating-point noise
  double noise_floor_value = 0.0;      // the relative residual at the floor
  double brute_force_years = 0.0;      // plain years for the same accuracy from the same start
  std::int64_t verification_years = 0;
  double largest_yearly_change = 0.0;  // relative, over the verification years
  double verification_drift = 0.0;     // relative, answer to the last verification year
  double wall_seconds = 0.0;
  std::vector<std::string> warnings;   // e.g. microbes seeded
  std::string failure;                 // empty when the answer can be used
  std::size_t failed_pool = static_cast<std::size_t>(-1);
};

// Finds the periodic equilibrium x = F(x) of a generation with `parameters` in positional
// order, F running the model through one pass of `year_cycle` from forcing day 0, a whole
// number of 365-day years, from `start` in state order or, when `start` is empty, from the
// neutral start. Newton steps with the exact Jacobian of F (one year with derivatives; a
// trial is run as one where its J is planned to pay, and J is kept as a chord while each
// step contracts the residual fourfold) and a line search on the step's natural measure (the
// correction the same J gives at the trial), with Anderson acceleration on F (least squares
// weighted by 1/|x|) and plain years as safeguards; plain years alone with
// spinup_method::brute. The error estimate counts the map's floating-point noise, sampled at
// 8 points around the answer run side by side as SIMD lanes. An
// iterate whose microbes collapse (below microbial_collapse_share of a year's input) while
// the start had microbes is reseeded; after max_microbe_restarts plain years decide. Stops
// when the largest relative residual, the absolute residual against the year's carbon input
// and the exact Jacobian's error estimate are all within the tolerance; a residual that stops
// falling below noise_floor_ceiling is reported as a noise floor; an answer whose estimated
// error is above the tolerance in force has `failure` set. The result is never thrown:
// `failure` says what went wrong, `failed_pool` where.
//   spinup(generation::gen2, parameters, {}, year, {}) -> converged, stable, 16 maps
spinup_result spinup(generation model, std::span<const double> parameters,
                     std::span<const double> start, const forcing_series& year_cycle,
                     const spinup_settings& settings);

// The sensitivities of an equilibrium x* = F(x*, theta) to chosen inputs, by implicit
// differentiation: dx*/dtheta = (I - dF/dx)^-1 dF/dtheta, both from one year with
// derivatives at x*. values[pool * names.size() + k] is d x*_pool / d names[k]; a pool name
// has 0 (an equilibrium does not depend on where the search started). `failure` is set, the
// values empty, for an unknown name or a singular I - dF/dx.
//   spinup_sensitivity(generation::gen2, p, r.state, year, {"mic_turnover_rate"})
//     -> values[2] = d mic* / d mic_turnover_rate
struct equilibrium_sensitivity {
  std::vector<std::string> names;
  std::vector<double> values;
  std::string failure;
};
equilibrium_sensitivity spinup_sensitivity(generation model, std::span<const double> parameters,
                                           std::span<const double> equilibrium,
                                           const forcing_series& year_cycle,
                                           std::span<const std::string> names);

// Returns what every pool of the neutral start holds: neutral_start_share of the cycle's
// yearly carbon input.
double neutral_pool(const forcing_series& year_cycle);

// The neutral start of a model: every pool neutral_pool(year_cycle).
//   neutral_start<gen2::model::state>(year) -> {s, s, s, s, s}
template <class State>
State neutral_start(const forcing_series& year_cycle) {
  State s{};
  s.fill(neutral_pool(year_cycle));
  return s;
}

}  // namespace quillmoss::engine
