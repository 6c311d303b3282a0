// The log-likelihood of each observation under the calibration's error models: independent
// Gaussian errors, or errors that follow an AR(1) process along each series.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quillmoss::engine {

// Marks an observation that opens its series (no observation before it).
inline constexpr std::size_t no_previous = SIZE_MAX;

// Each observation's log-likelihood with independent Gaussian errors, from its standardised
// residual r = (predicted - value) / sigma: -r^2 / 2 - ln sigma - ln(2 pi) / 2.
//   gaussian_log_likelihood({0}, {1}) -> {-0.9189385332046727}
std::vector<double> gaussian_log_likelihood(std::span<const double> residuals,
                                            std::span<const double> sigma);

// The same with errors e_i = sigma_i r_i following a stationary AR(1) process of coefficient
// `rho` (|rho| < 1) in the standardised residuals along each series: previous[i] is the
// observation just before i in its series, or no_previous. An opening observation's term is
// the Gaussian one; a later one's is that of its innovation, (r_i - rho r_prev) / sqrt(1 -
// rho^2), less ln sqrt(1 - rho^2). The terms of a series sum to the log density of its
// residuals under the covariance sigma_i sigma_j rho^(steps between i and j); with rho 0 they
// are the Gaussian terms. NaN terms for |rho| >= 1.
//   ar1_log_likelihood({0, 1}, {1, 1}, {no_previous, 0}, 0.5)
//     -> {-0.91894, -0.91894 - 0.5 * (0.5^2 / 0.75) - ln sqrt(0.75)}
std::vector<double> ar1_log_likelihood(std::span<const double> residuals,
                                       std::span<const double> sigma,
                                       std::span<const std::size_t> previous, double rho);

// Links each observation to the one before it in its series: the observations of one key (a
// variable at a site) in the order of their times (ties in file order). An observation with
// an empty key (an equilibrium value) belongs to no series.
//   series_links({"a", "b", "a", ""}, {2, 1, 1, 0}) -> {2, no_previous, no_previous, no_previous}
std::vector<std::size_t> series_links(std::span<const std::string> keys,
                                      std::span<const double> times);

}  // namespace quillmoss::engine
