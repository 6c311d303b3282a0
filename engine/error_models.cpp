// Gaussian and AR(1) log-likelihood terms of standardised residuals.
#include "engine/error_models.hpp"

#include <cmath>
#include <numbers>

namespace quillmoss::engine {
namespace {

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
  if (!(std::fabs(rho) < 1.0)) {
    for (double& t : terms) t = NAN;
    return terms;
  }
  const double innovation_sd = std::sqrt(1.0 - rho * rho);
  const double log_innovation_sd = std::log(innovation_sd);
  for (std::size_t i = 0; i < residuals.size(); ++i) {
    if (previous[i] == no_previous) continue;
    const double u = (residuals[i] - rho * residuals[previous[i]]) / innovation_sd;
    terms[i] = -0.5 * u * u - std::log(sigma[i]) - log_innovation_sd - half_log_two_pi;
  }
  return terms;
}

}  // namespace quillmoss::engine
