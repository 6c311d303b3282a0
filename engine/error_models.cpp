// Gaussian and AR(1) log-likelihood terms of standardised residuals.
#include "engine/error_models.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>

namespace quillmoss::engine {
namespace {

// Residuals, sigmas and links run in parallel, one entry per observation. series_links sorts the
// observations and gives each the index of its predecessor; ar1_log_likelihood follows such links,
// starting from the Gaussian terms and replacing those of observations that have one.
const double half_log_two_pi = 0.5 * std::log(2.0 * std::numbers::pi);

}  // namespace

std::vector<double> gaussian_log_likelihood(std::span<const double> residuals,
                                            std::span<const double> sigma) {
  std::vector<double> terms(residuals.size());
  for (std::size_t i = 0; i < residuals.size(); ++i) {
    terms[i] = -0.5 * residuals[i] * residuals[i] - std::log(sigma[i]) - half_log_two_pi;
  }
  return terms;
}

std::vector<double> ar1_log_likelihood(std::span<const double> residuals,
                                       std::span<const double> sigma,
                                       std::span<const std::size_t> previous, double rho) {
  std::vector<double> terms = gaussian_log_likelihood(residuals, sigma);
  // The negated comparison also catches a NaN rho. At |rho| = 1 the innovation deviation would be
  // zero and divide the residuals.
  if (!(std::fabs(rho) < 1.0)) {
    for (double& t : terms) t = NAN;
    return terms;
  }
  const double innovation_sd = std::sqrt(1.0 - rho * rho);
  const double log_innovation_sd = std::log(innovation_sd);
  for (std::size_t i = 0; i < residuals.size(); ++i) {
    // An opening observation keeps its Gaussian term. With residuals {0, 1} and rho 0.5, the
    // second has u = 1 / sqrt(0.75) = 1.155.
    if (previous[i] == no_previous) continue;
    const double u = (residuals[i] - rho * residuals[previous[i]]) / innovation_sd;
    terms[i] = -0.5 * u * u - std::log(sigma[i]) - log_innovation_sd - half_log_two_pi;
  }
  return terms;
}

std::vector<std::size_t> series_links(std::span<const std::string> keys,
                                      std::span<const double> times) {
  std::vector<std::size_t> order(keys.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Equal keys end up side by side in time order, so the loop below compares neighbours only. A
  // NaN time would break the ordering the sort relies on.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return keys[a] != keys[b] ? keys[a] < keys[b] : times[a] < times[b];
  });
  std::vector<std::size_t> previous(keys.size(), no_previous);
  for (std::size_t k = 1; k < order.size(); ++k) {
    const std::size_t i = order[k];
    const std::size_t before = order[k - 1];
    // Empty keys sort together too, so without the first test they would be linked as one series.
    if (!keys[i].empty() && keys[i] == keys[before]) previous[i] = before;
  }
  return previous;
}

}  // namespace quillmoss::engine
