// A calibration problem's posterior, one log density and its pointwise terms per evaluation.
#include "engine/calibration_posterior.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <span>

#include "engine/digest.hpp"
#include "engine/error_models.hpp"

namespace quillmoss::engine {
namespace {

// The words for time follow o.at: a period spans first_day to day, so 31 and 60 give "days 31-60",
// while an equilibrium has no time to name. A site without a name adds nothing.
std::string label_of(const calibration_problem& problem, const observation& o) {
  std::string label = o.variable;
  switch (o.at) {
    case observed_at::day: label += " day " + std::to_string(o.day); break;
    case observed_at::year: label += " year " + std::to_string(o.year); break;
    case observed_at::period:
      label += " days " + std::to_string(o.first_day) + "-" + std::to_string(o.day);
      break;
    case observed_at::equilibrium: break;
  }
  const std::string& site = problem.sites[o.site].name;
  if (!site.empty()) label += " at " + site;
  return label;
}

// The series of an observation and its place in time; equilibria are in none.
std::string series_key(const calibration_problem& problem, const observation& o) {
  if (o.at == observed_at::equilibrium) return {};
  return o.variable + "@" + problem.sites[o.site].name;
}

// Puts daily and yearly observations on one axis of days, so that both can be ordered within a
// series: year 3 of 365 days lands on day 1095. A period counts at its last day.
double time_of(const observation& o) {
  if (o.at == observed_at::year) return static_cast<double>(o.year * days_per_model_year);
  return static_cast<double>(o.day);
}

// Hashes the bits and not a printed form, so no digit is lost to rounding and 0.0 and -0.0 give
// different digests.
void add_number(sha256_digest& d, double x) {
  const auto bits = std::bit_cast<std::uint64_t>(x);
  d.update(std::string_view(reinterpret_cast<const char*>(&bits), sizeof bits));
}

void add_count(sha256_digest& d, std::uint64_t x) {
  d.update(std::string_view(reinterpret_cast<const char*>(&x), sizeof x));
}

// The length goes first so that neighbouring texts cannot run together: "ab" then "c" hashes
// differently from "a" then "bc".
void add_text(sha256_digest& d, const std::string& text) {
  add_count(d, text.size());
  d.update(text);
}

// Every number an evaluation reads, and the error model: two problems with the same digest
// have the same posterior.
std::string digest_of(const calibration_problem& p, bool ar1) {
  // The order of the updates below is part of the digest: moving, adding or dropping one changes
  // the digest of an unchanged problem.
  sha256_digest d;
  add_count(d, p.model == generation::gen2 ? 2 : 1);
  add_count(d, static_cast<std::uint64_t>(p.days));
  add_count(d, ar1 ? 1 : 0);
  for (const free_input& f : p.free) {
    add_text(d, f.name);
    add_count(d, f.is_pool ? 1 : 0);
    add_count(d, static_cast<std::uint64_t>(f.belief.shape));
    for (const double x : {f.belief.low, f.belief.high, f.belief.mean, f.belief.sd}) add_number(d, x);
  }
  for (const observation& o : p.observations) {
    add_text(d, o.variable);
    add_count(d, static_cast<std::uint64_t>(o.at));
    // The cast wraps a negative number modulo 2^64, which is one to one, so different days still
    // hash differently.
    for (const std::int64_t x : {o.day, o.first_day, o.year}) add_count(d, static_cast<std::uint64_t>(x));
    add_count(d, o.site);
    add_number(d, o.value);
    add_number(d, o.sigma);
  }
  for (const calibration_site& s : p.sites) {
    add_text(d, s.name);
    add_count(d, s.spinup ? 1 : 0);
    add_count(d, s.forcing_repeats ? 1 : 0);
    for (const double x : s.parameters) add_number(d, x);
    add_count(d, s.initial.size());
    for (const double x : s.initial) add_number(d, x);
    add_count(d, s.forcing.days.size());
    for (const day_forcing& f : s.forcing.days) {
      add_number(d, f.temperature);
      add_number(d, f.moisture);
      add_number(d, f.carbon_input);
    }
  }
  return d.hex();
}

}  // namespace

calibration_posterior make_calibration_posterior(const calibration_problem& problem, bool ar1) {
  calibration_posterior c;
  // Also the index of the AR(1) coefficient in a point, as that coordinate follows the free
  // inputs.
  const std::size_t free = problem.free.size();
  for (const free_input& f : problem.free) {
    c.names.push_back(f.name);
    c.target.low.push_back(f.belief.low);
    c.target.high.push_back(f.belief.high);
    c.target.logarithmic.push_back(f.belief.shape == prior_kind::log_uniform);
  }
  if (ar1) {
    c.names.emplace_back(ar1_coefficient_name);
    c.target.low.push_back(-ar1_coefficient_bound);
    c.target.high.push_back(ar1_coefficient_bound);
    c.target.logarithmic.push_back(false);
  }
  std::vector<std::string> keys;
  std::vector<double> times;
  for (const observation& o : problem.observations) {
    c.observation_labels.push_back(label_of(problem, o));
    keys.push_back(series_key(problem, o));
    times.push_back(time_of(o));
  }
  // The links index the observations by position, so keys, times, labels and the pointwise terms
  // all keep the order of problem.observations.
  c.previous = series_links(keys, times);
  c.digest = digest_of(problem, ar1);

  // A local copy for the closure to own: capturing c itself by reference would dangle once this
  // function returns.
  const std::vector<std::size_t> previous = c.previous;
  c.target.density = [&problem, free, ar1, previous](std::span<const double> point) {
    density_value v;
    const std::span<const double> theta = point.first(free);
    const double prior = log_prior(problem, theta);
    // Leaves before the model runs, since no likelihood can rescue a point the prior excludes. The
    // pointwise terms are still filled, one for each observation, so their count does not depend
    // on the outcome.
    if (!std::isfinite(prior)) {
      v.log_density = -INFINITY;
      v.pointwise.assign(problem.observations.size(), -INFINITY);
      return v;
    }
    const evaluation e = evaluate(problem, theta, false);
    if (!e.ok) {
      v.log_density = -INFINITY;
      v.pointwise.assign(problem.observations.size(), -INFINITY);
      return v;
    }
    std::vector<double> sigma;
    sigma.reserve(problem.observations.size());
    for (const observation& o : problem.observations) sigma.push_back(o.sigma);
    // point[free] exists only with ar1, so it may be read in that branch alone.
    v.pointwise = ar1 ? ar1_log_likelihood(e.residuals, sigma, previous, point[free])
                      : gaussian_log_likelihood(e.residuals, sigma);
    // The coefficient's uniform prior is a constant inside its box and is left out, so with ar1
    // the log density holds up to that constant.
    v.log_density = prior;
    for (const double t : v.pointwise) v.log_density += t;
    return v;
  };
  // Maps unit coordinates u to a point in the order density reads: free inputs through
  // point_in_box, then the coefficient.
  c.target.place = [&problem, free, ar1](std::span<const double> u, std::span<double> x) {
    const std::vector<double> inside = point_in_box(problem, u.first(free));
    for (std::size_t j = 0; j < free; ++j) x[j] = inside[j];
    // Linear between the bounds: u of 0, 0.5 and 1 give -0.99, 0 and 0.99, with both ends met
    // exactly.
    if (ar1) x[free] = (1.0 - u[free]) * -ar1_coefficient_bound + u[free] * ar1_coefficient_bound;
  };
  return c;
}

}  // namespace quillmoss::engine
