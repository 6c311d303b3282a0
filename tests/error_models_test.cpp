// The error models' log-likelihood terms against dense multivariate normal densities.
#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <cmath>
#include <numbers>
#include <vector>

#include "engine/error_models.hpp"

namespace quillmoss {
namespace {

using engine::no_previous;

// log N(e; 0, C) by a Cholesky factor: -(e' C^-1 e) / 2 - ln det(L) - n ln(2 pi) / 2.
double dense_log_density(const Eigen::VectorXd& e, const Eigen::MatrixXd& c) {
  const Eigen::LLT<Eigen::MatrixXd> llt(c);
  const Eigen::VectorXd w = llt.matrixL().solve(e);
  double log_det = 0.0;
  for (Eigen::Index i = 0; i < e.size(); ++i) log_det += std::log(llt.matrixL()(i, i));
  return -0.5 * w.squaredNorm() - log_det - 0.5 * static_cast<double>(e.size()) * std::log(2.0 * std::numbers::pi);
}

double sum(const std::vector<double>& x) {
  double s = 0.0;
  for (const double v : x) s += v;
  return s;
}

TEST(ErrorModels, GaussianTermsAreTheQuotedDensities) {
  const std::vector<double> terms = engine::gaussian_log_likelihood(std::vector{0.0, 2.0}, std::vector{1.0, 0.5});
  // ln of the standard normal density at 0, and at 2 with sigma 0.5: -2 + ln 2 - 0.9189...
  EXPECT_DOUBLE_EQ(terms[0], -0.91893853320467267);
  EXPECT_DOUBLE_EQ(terms[1], -2.0 + std::log(2.0) - 0.91893853320467267);
}

// Two series interleaved, as observations of two variables come in a file: 0, 2, 4 of one and
// 1, 3 of the other, each with its own sigma.
TEST(ErrorModels, Ar1TermsSumToEachSeriesDensityUnderItsCovariance) {
  const std::vector<double> r = {0.3, -1.2, 1.1, 0.4, -0.7};
  const std::vector<double> sigma = {2.0, 0.5, 1.5, 0.25, 3.0};
  const std::vector<std::size_t> previous = {no_previous, no_previous, 0, 1, 2};
  const std::vector<std::vector<std::size_t>> series = {{0, 2, 4}, {1, 3}};
  for (const double rho : {0.0, 0.6, -0.4, 0.95}) {
    const std::vector<double> terms = engine::ar1_log_likelihood(r, sigma, previous, rho);
    double expected = 0.0;
    for (const auto& s : series) {
      const auto n = static_cast<Eigen::Index>(s.size());
      Eigen::VectorXd e(n);
      Eigen::MatrixXd c(n, n);
      for (Eigen::Index i = 0; i < n; ++i) {
        e(i) = sigma[s[i]] * r[s[i]];
        for (Eigen::Index j = 0; j < n; ++j) {
          c(i, j) = sigma[s[i]] * sigma[s[j]] * std::pow(rho, static_cast<double>(std::abs(i - j)));
        }
      }
      expected += dense_log_density(e, c);
    }
    EXPECT_NEAR(sum(terms), expected, 1e-12) << rho;
  }
  EXPECT_EQ(engine::ar1_log_likelihood(r, sigma, previous, 0.0),
            engine::gaussian_log_likelihood(r, sigma));
  for (const double t : engine::ar1_log_likelihood(r, sigma, previous, 1.0)) EXPECT_TRUE(std::isnan(t));
}

TEST(ErrorModels, SeriesLinkEachObservationToTheOneBeforeItInTime) {
  const std::vector<std::string> keys = {"respiration@s1", "total_carbon@s1", "respiration@s1", "",
                                         "respiration@s2", "respiration@s1", ""};
  const std::vector<double> times = {31, 365, 0, 0, 31, 31, 0};
  // respiration@s1 at 0 (obs 2), 31 (obs 0), 31 (obs 5, a tie after 0 in file order).
  EXPECT_EQ(engine::series_links(keys, times),
            (std::vector<std::size_t>{2, no_previous, no_previous, no_previous, no_previous, 0, no_previous}));
}

}  // namespace
}  // namespace quillmoss
