// A calibration problem: free inputs with priors, observations of a model's outputs, and its evaluation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/inputs.hpp"
#include "engine/model.hpp"
#include "engine/run.hpp"
#include "engine/sampling.hpp"

namespace quillmoss::engine {

// What is believed of a free input before the data: its box [low, high] (where the fit stays
// and its starts are drawn) and a density over it. A normal prior is cut to the box.
//   {prior_kind::normal, 0.001, 0.004, 0.002, 0.0005}
struct prior {
  prior_kind shape = prior_kind::uniform;
  double low = 0.0;
  double high = 0.0;
  double mean = 0.0;  // normal only
  double sd = 0.0;    // normal only
};

// A parameter or initial pool that the calibration moves. `index` is the parameter's
// positional index or the pool's state index.
//   {"pom_decay_rate_prefactor", false, 9, {prior_kind::log_uniform, 1e-3, 1e-1}}
struct free_input {
  std::string name;
  bool is_pool = false;
  std::size_t index = 0;
  prior belief;
};

// When an observation is taken.
enum class observed_at {
  day,          // the end of day `day` (1-based)
  year,         // the mean of year `year` (1-based) of the run, as quillmoss run --annual
  period,       // the sum over days `first_day` to `day`, both included
  equilibrium,  // the spun-up start of the run, before its first day
};

// One row of an observation file, checked against the run it observes. The predicted value
// is the left-to-right sum of the day outputs `terms`, each taken as `at` says; for a year,
// each term is its yearly mean (so `pom+agg` is the sum of two columns of quillmoss run
// --annual), for a period each term is summed over the days first.
//   "mean:pom,,,3,410,20" -> {"mean:pom", {1}, observed_at::year, 0, 0, 3, 0, 410, 20, line}
struct observation {
  std::string variable;             // as written
  std::vector<std::size_t> terms;   // day-output indices (pools first, in state order)
  observed_at at = observed_at::day;
  std::int64_t day = 0;
  std::int64_t first_day = 0;
  std::int64_t year = 0;
  std::size_t site = 0;             // into calibration_problem::sites
  double value = 0.0;
  double sigma = 0.0;               // absolute, > 0
  std::size_t line = 0;             // of the observation file
};

// Where a model runs: its forcing, its inputs before the free ones are set, and its start.
struct calibration_site {
  std::string name;                 // "" for the one site of a calibration without a sites table
  std::string forcing_path;
  forcing_series forcing;
  std::vector<std::string> forcing_dates;  // the forcing's date column, or empty
  bool forcing_repeats = false;     // the programs' one-year file, which always repeats
  std::vector<double> parameters;   // positional order
  std::vector<double> initial;      // state order; empty when spun up
  bool spinup = false;              // start at the periodic equilibrium of the forcing's cycle
};

// Everything one evaluation needs, loaded and checked.
struct calibration_problem {
  generation model = generation::gen2;
  std::vector<free_input> free;
  std::vector<observation> observations;
  std::vector<calibration_site> sites;
  std::int64_t days = 0;            // of every site's run
};

// The files and settings of a calibration as its command names them. `initial` is an
// initial-state file or "spinup"; `sites` may be empty (one site of --forcing and --initial).
struct calibration_files {
  generation model = generation::gen2;
  std::string parameters;
  std::string forcing;
  std::string initial;
  std::string observations;
  std::string ranges;
  std::string sites;
  std::int64_t days = 0;
  bool repeat_forcing = false;      // a CSV forcing shorter than the run repeats (else refused)
};

// The most inputs that can be free at once: every parameter and pool of either generation.
inline constexpr std::size_t max_free_inputs = 32;

// Reads and checks every file of a calibration; the error is one located line, as the other
// readers give, and nothing is run but the checks. Refused, among others: an observation
// outside the run's span, an equilibrium observation of a site that is not spun up, a free
// pool of a spun-up site (its equilibrium does not depend on its start), a site table that
// sets a free input.
//   "obs.csv:7:5: day 7400 is outside the run of 7300 days"
loaded<calibration_problem> load_calibration(const calibration_files& files);

// The context an observation file is read in: the model, the run's days and its sites.
struct observation_context {
  generation model = generation::gen2;
  std::int64_t days = 0;
  std::span<const calibration_site> sites;
};

// Parses an observation CSV (pure: `file_name` labels the errors). The header names
// `variable`, `value`, one of `sigma` or `sigma_relative`, and as needed `day`, `first_day`,
// `date`, `year`, `site`, in any order. A variable is a day output or pool, `total_carbon`
// (every pool), a sum such as `pom+agg`, `mean:<output>` (with `year`), `sum:<output>` (with
// `first_day` and `day`) or `equilibrium:<pool>` (no time). Each row fills exactly one of
// `day`, `date` and `year` (`date` names a row of its site's forcing date column), none for
// an equilibrium.
//   "variable,year,value,sigma\ntotal_carbon,2,5100,50\n" -> one yearly observation
//   "variable,day,value,sigma\npom,0,1,1\n" -> "o.csv:2:5: expected a day from 1 to 730, found '0'"
loaded<std::vector<observation>> parse_observations(const observation_context& context,
                                                    std::string_view text,
                                                    const std::string& file_name);

// Returns the log prior density of `theta` (one value per free input, in order): the sum of
// each input's log density, -infinity outside a box. A normal prior's density is not
// renormalised to its box (a constant that no comparison sees).
//   log_prior(p, {0.002}) with {uniform, 0.001, 0.004} -> -ln 0.003
double log_prior(const calibration_problem& problem, std::span<const double> theta);

// One evaluation of a problem at `theta`. `predicted` and `residuals` have one value per
// observation ((predicted - value) / sigma); `jacobian`, when asked for, is row-major
// d residual_i / d theta_j, observations x free. The values have the bits of quillmoss run
// with the same inputs.
struct evaluation {
  bool ok = false;
  std::string why;                  // a failed spin-up or a value that is not finite
  std::vector<double> predicted;
  std::vector<double> residuals;
  std::vector<double> jacobian;
};

// Evaluates `problem` at `theta`: every site runs (spun up first, when it is) as far as its
// last observation; with `with_jacobian`, over dual numbers seeded with the free inputs, and
// a spun-up start carries the equilibrium's derivatives by implicit differentiation.
//   evaluate(p, theta, true).jacobian[i * p.free.size() + j] -> d r_i / d theta_j
evaluation evaluate(const calibration_problem& problem, std::span<const double> theta,
                    bool with_jacobian);

// The Gaussian log-likelihood of each observation at its residual r: -r^2/2 - ln(sigma) -
// ln(2 pi)/2.
std::vector<double> gaussian_log_likelihood(const calibration_problem& problem,
                                            const evaluation& e);

// Returns the point of the prior box at u in [0, 1]^k, by value_at on each free input's box
// (log-uniform boxes evenly in the logarithm).
std::vector<double> point_in_box(const calibration_problem& problem, std::span<const double> u);

}  // namespace quillmoss::engine
