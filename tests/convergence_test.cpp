// Split R-hat and bulk effective sample size on chains whose answers are known.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include "engine/convergence.hpp"
#include "engine/portable_random.hpp"

namespace quillmoss {
namespace {

using engine::chain_values;

double normal(engine::portable_random& r) {
  return std::sqrt(-2.0 * std::log(1.0 - r.unit())) * std::cos(6.283185307179586 * r.unit());
}

// `chains` chains of `draws` draws of an AR(1) process x' = phi x + sqrt(1 - phi^2) e, which
// has unit variance and whose sample mean is worth N (1 - phi) / (1 + phi) independent draws.
std::vector<double> ar1_chains(std::size_t chains, std::size_t draws, double phi,
                               std::uint64_t seed) {
  engine::portable_random r(seed);
  std::vector<double> values;
  const double scale = std::sqrt(1.0 - phi * phi);
  for (std::size_t c = 0; c < chains; ++c) {
    double x = normal(r);
    for (std::size_t i = 0; i < draws; ++i) {
      x = phi * x + scale * normal(r);
      values.push_back(x);
    }
  }
  return values;
}

struct known_chains {
  const char* name;
  double phi;
  std::size_t chains;
  std::size_t draws;
  double ess_low;
  double ess_high;
};

TEST(BulkEss, IsNearTheNumberOfIndependentDrawsTheChainsAreWorth) {
  const known_chains cases[] = {
      // iid: every draw counts.
      {"iid", 0.0, 4, 1000, 0.85 * 4000, 1.15 * 4000},
      // phi 0.9: 20000 * 0.1 / 1.9 = 1052.6.
      {"ar1-0.9", 0.9, 4, 5000, 0.8 * 1052.6, 1.2 * 1052.6},
      // phi 0.5: 8000 * 0.5 / 1.5 = 2666.7.
      {"ar1-0.5", 0.5, 8, 1000, 0.85 * 2666.7, 1.15 * 2666.7},
      // phi 0.99, very sticky: 80000 * 0.01 / 1.99 = 402.0.
      {"ar1-0.99", 0.99, 4, 20000, 0.75 * 402.0, 1.25 * 402.0},
  };
  for (const known_chains& k : cases) {
    const std::vector<double> x = ar1_chains(k.chains, k.draws, k.phi, 11);
    const double ess = engine::bulk_ess({x, k.chains, k.draws});
    EXPECT_GT(ess, k.ess_low) << k.name;
    EXPECT_LT(ess, k.ess_high) << k.name;
    EXPECT_LT(engine::split_rhat({x, k.chains, k.draws}), 1.01) << k.name;
  }
}

TEST(SplitRhat, FlagsChainsThatDisagree) {
  struct disagreement {
    const char* name;
    double shift;   // added to the last chain
    double scale;   // multiplies the last chain
    double rhat_above;
  };
  const disagreement cases[] = {
      {"one chain shifted by 3 sd", 3.0, 1.0, 1.1},
      // The same mean but three times the spread: only the folded draws see it.
      {"one chain three times as wide", 0.0, 3.0, 1.05},
  };
  for (const disagreement& d : cases) {
    std::vector<double> x = ar1_chains(4, 1000, 0.0, 5);
    for (std::size_t i = 3000; i < 4000; ++i) x[i] = x[i] * d.scale + d.shift;
    EXPECT_GT(engine::split_rhat({x, 4, 1000}), d.rhat_above) << d.name;
  }
  // A chain that drifts disagrees with itself: its halves differ.
  std::vector<double> drift = ar1_chains(1, 2000, 0.0, 6);
  for (std::size_t i = 0; i < 2000; ++i) drift[i] += 4.0 * static_cast<double>(i) / 2000.0;
  EXPECT_GT(engine::split_rhat({drift, 1, 2000}), 1.1);
}

TEST(ConvergenceMeasures, DependOnlyOnTheRanksOfTheDraws) {
  const std::vector<double> x = ar1_chains(4, 800, 0.7, 3);
  std::vector<double> y = x;
  for (double& v : y) v = std::exp(v);
  EXPECT_EQ(engine::bulk_ess({x, 4, 800}), engine::bulk_ess({y, 4, 800}));
}

TEST(ConvergenceMeasures, HaveAnAnswerForEdgeCases) {
  const std::vector<double> constant(4 * 100, 2.5);
  EXPECT_EQ(engine::split_rhat({constant, 4, 100}), 1.0);
  EXPECT_EQ(engine::bulk_ess({constant, 4, 100}), 400.0);

  const std::vector<double> three(2 * 3, 1.0);
  EXPECT_TRUE(std::isnan(engine::split_rhat({three, 2, 3})));
  EXPECT_TRUE(std::isnan(engine::bulk_ess({three, 2, 3})));

  std::vector<double> with_nan = ar1_chains(2, 100, 0.0, 1);
  with_nan[17] = NAN;
  EXPECT_TRUE(std::isnan(engine::split_rhat({with_nan, 2, 100})));
  EXPECT_TRUE(std::isnan(engine::bulk_ess({with_nan, 2, 100})));

  // An odd length leaves the middle draw out: 5 draws split as the first 2 and the last 2.
  const std::vector<double> odd = {0, 1, 99, 2, 3, 0, 1, -99, 2, 3};
  const std::vector<double> even = {0, 1, 2, 3, 0, 1, 2, 3};
  EXPECT_EQ(engine::bulk_ess({odd, 2, 5}), engine::bulk_ess({even, 2, 4}));
}

}  // namespace
}  // namespace quillmoss
