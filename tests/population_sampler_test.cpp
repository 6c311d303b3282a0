// The population sampler on posteriors whose answers are known, and its reproducibility.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <span>
#include <stdexcept>
#include <vector>

#include "engine/convergence.hpp"
#include "engine/population_sampler.hpp"
#include "same_bits.hpp"

namespace quillmoss {
namespace {

using engine::chain_draw;
using engine::density_value;
using engine::sampler_settings;
using engine::sampling_target;

// A straight line through ten points, y = a + b t at t = 0..9 with sigma 0.5 each, a flat
// prior on a box far wider than the posterior: the posterior is the least-squares line's
// normal distribution. By the normal equations (sum t = 45, sum t^2 = 285, sum y = 51.8,
// sum t y = 316.7): a = 511.5 / 825 = 0.62, b = 836 / 825, and the covariance 0.25 (X'X)^-1 with
// X'X = [[10, 45], [45, 285]] (determinant 825): var a = 0.086364, var b = 0.0030303,
// cov = -0.013636.
constexpr double line_y[10] = {0.9, 1.2, 2.9, 3.6, 4.4, 5.9, 6.8, 7.4, 9.1, 9.6};
// The numerator is sum y * sum t^2 - sum t * sum t y = 51.8 * 285 - 45 * 316.7 = 511.5.
constexpr double mean_a = 511.5 / 825.0;
// Likewise 10 * 316.7 - 45 * 51.8 = 836.
constexpr double mean_b = 836.0 / 825.0;
// Inverting a 2 by 2 matrix swaps its diagonal, so the variance of a takes the 285 and that of b
// the 10, while the off-diagonal 45 changes its sign.
constexpr double var_a = 0.25 * 285.0 / 825.0;
constexpr double var_b = 0.25 * 10.0 / 825.0;
constexpr double cov_ab = -0.25 * 45.0 / 825.0;

// The box ends about 15 or more standard deviations from the mean on every side (for a: (5 - 0.62)
// / 0.294), so cutting the normal off there changes nothing the tests could measure. The density
// captures nothing and writes only to its own locals, so several threads may call it at once.
sampling_target line_posterior() {
  return {{-5.0, -2.0},
          {5.0, 4.0},
          [](std::span<const double> x) {
            density_value v;
            // The normal's constant factor is left out; it cancels in a ratio of densities at two
            // points.
            v.log_density = 0.0;
            for (int t = 0; t < 10; ++t) {
              // The residual in units of sigma, so half its square is the term to subtract.
              const double r = (x[0] + x[1] * t - line_y[t]) / 0.5;
              v.log_density -= 0.5 * r * r;
            }
            return v;
          },
          {}, {}};
}

// Index 0 is the first parameter and index 1 the second, in all four members.
struct moments {
  double mean[2] = {0, 0};
  double cov[2][2] = {{0, 0}, {0, 0}};
  double ess[2] = {0, 0};
  double rhat[2] = {0, 0};
};

// Moments of the second half of every chain (the first is warm-up).
moments second_half(const engine::sampler_state& s) {
  // Rounded up, so that first + draws equals the stored count for odd counts too: 73 stored gives
  // first = 36 and draws = 37.
  const std::size_t draws = s.stored() - s.stored() / 2;
  const std::size_t first = s.stored() / 2;
  moments m;
  std::vector<double> values[2];
  for (std::size_t j = 0; j < 2; ++j) {
    for (std::size_t c = 0; c < s.chains; ++c) {
      // The sampler stores draw by draw with the chains side by side, so chain c of draw k is at k
      // * chains + c. The values are regrouped chain after chain here, each a run of the same
      // length, which is the layout handed to the diagnostics with the chain and draw counts.
      for (std::size_t k = first; k < s.stored(); ++k) values[j].push_back(s.draws[k * s.chains + c].point[j]);
    }
  }
  const double n = static_cast<double>(values[0].size());
  for (std::size_t j = 0; j < 2; ++j) {
    for (const double v : values[j]) m.mean[j] += v / n;
    m.ess[j] = engine::bulk_ess({values[j], s.chains, draws});
    m.rhat[j] = engine::split_rhat({values[j], s.chains, draws});
  }
  // A separate pass, because the products need both finished means. Dividing by n - 1 gives the
  // sample covariance.
  for (std::size_t i = 0; i < values[0].size(); ++i) {
    for (std::size_t j = 0; j < 2; ++j) {
      for (std::size_t k = 0; k < 2; ++k) {
        m.cov[j][k] += (values[j][i] - m.mean[j]) * (values[k][i] - m.mean[k]) / (n - 1.0);
      }
    }
  }
  return m;
}

TEST(PopulationSampler, RecoversALinearGaussianPosteriorWithEitherJump) {
  struct mix {
    const char* name;
    double snooker_probability;
  };
  // The two extremes run each kind of jump alone. An error in one kind could be hidden in the mix
  // by the other.
  const mix cases[] = {{"the usual mix", 0.1}, {"parallel jumps only", 0.0}, {"snooker only", 1.0}};
  for (const mix& c : cases) {
    sampler_settings settings;
    settings.chains = 6;
    settings.thin = 5;
    settings.seed = 42;
    settings.threads = 3;
    settings.snooker_probability = c.snooker_probability;
    const sampling_target target = line_posterior();
    // Settings are resolved against the target once, and the same resolved copy then goes to both
    // the start and the advance.
    settings = engine::resolved_settings(target, settings);
    engine::sampler_state s = engine::start_sampler(target, settings);
    // Stores 2000 draws for each of the 6 chains; the second half leaves 6000 values for each
    // parameter.
    engine::advance_sampler(target, settings, s, 2000);
    const moments m = second_half(s);
    const double truth_mean[2] = {mean_a, mean_b};
    const double truth_var[2] = {var_a, var_b};
    for (std::size_t j = 0; j < 2; ++j) {
      EXPECT_LT(m.rhat[j], 1.01) << c.name << " " << j;
      // This also keeps the next check meaningful, because its tolerance grows as the effective
      // sample size falls. At 1000 the mean of a may be off by at most 4 * sqrt(0.0864 / 1000) =
      // 0.037.
      EXPECT_GT(m.ess[j], 1000.0) << c.name << " " << j;
      // Within 4 Monte Carlo standard errors of the mean, 10 % of the variance.
      EXPECT_NEAR(m.mean[j], truth_mean[j], 4.0 * std::sqrt(truth_var[j] / m.ess[j])) << c.name;
      EXPECT_NEAR(m.cov[j][j], truth_var[j], 0.1 * truth_var[j]) << c.name << " " << j;
    }
    // The correlation, -0.8429, within 0.05.
    EXPECT_NEAR(m.cov[0][1] / std::sqrt(m.cov[0][0] * m.cov[1][1]),
                cov_ab / std::sqrt(var_a * var_b), 0.05) << c.name;
  }
}

TEST(PopulationSampler, RecoversABoundedUniformAndNeverLeavesTheBox) {
  // The density is flat and never looks at the point, so it would accept one outside the box too.
  // Keeping the chains inside is left entirely to the sampler.
  const sampling_target target{{0.0, 2.0}, {1.0, 5.0},
                               [](std::span<const double>) { return density_value{0.0, {}}; }, {}, {}};
  sampler_settings settings;
  settings.chains = 5;
  settings.seed = 7;
  settings = engine::resolved_settings(target, settings);
  engine::sampler_state s = engine::start_sampler(target, settings);
  engine::advance_sampler(target, settings, s, 1500);
  // Goes over the warm-up draws as well, since the box holds from the first draw on.
  for (const chain_draw& d : s.draws) {
    ASSERT_TRUE(d.point[0] >= 0.0 && d.point[0] <= 1.0 && d.point[1] >= 2.0 && d.point[1] <= 5.0);
  }
  const moments m = second_half(s);
  // Uniform on [0, 1] x [2, 5]: means 0.5 and 3.5, variances 1/12 and 9/12, independent.
  EXPECT_NEAR(m.mean[0], 0.5, 4.0 * std::sqrt(1.0 / 12.0 / m.ess[0]));
  EXPECT_NEAR(m.mean[1], 3.5, 4.0 * std::sqrt(9.0 / 12.0 / m.ess[1]));
  // A tenth of the variance, and likewise in the next line.
  EXPECT_NEAR(m.cov[0][0], 1.0 / 12.0, 0.1 / 12.0);
  EXPECT_NEAR(m.cov[1][1], 9.0 / 12.0, 0.9 / 12.0);
  // The standard deviations multiply to sqrt(1/12 * 9/12) = 0.25, so 0.03 allows a correlation of
  // up to 0.12 either way.
  EXPECT_NEAR(m.cov[0][1], 0.0, 0.03);
}

// A log-normal in x (the log of x is a standard normal) beside a uniform, the first moved in
// its logarithm: the draws' logarithms have mean 0 and variance 1.
TEST(PopulationSampler, RecoversALogNormalMovedInItsLogarithm) {
  // The lower bound must be above zero to have a logarithm. At 7 standard deviations either way
  // the cut is too small to affect the moments.
  sampling_target target{{std::exp(-7.0), 0.0}, {std::exp(7.0), 1.0},
                         [](std::span<const double> x) {
                           const double l = std::log(x[0]);
                           // The last -l is the factor 1/x of a density in x. A sampler that moves
                           // in ln x has to undo it. If it did not, it would follow -l^2/2 - l,
                           // which is a normal around -1, and the check of the mean below would
                           // fail.
                           return density_value{-0.5 * l * l - l, {}};   // ln of its density in x
                         },
                         {}, {}};
  // One flag for each parameter. The second stays on its plain scale, because its lower bound 0
  // has no logarithm.
  target.logarithmic = {true, false};
  sampler_settings settings;
  settings.chains = 6;
  settings.seed = 5;
  settings = engine::resolved_settings(target, settings);
  engine::sampler_state s = engine::start_sampler(target, settings);
  engine::advance_sampler(target, settings, s, 1500);
  std::vector<double> logs;
  // The second half of all chains pooled: 750 draws of 6 chains, 4500 values.
  for (std::size_t k = s.stored() / 2; k < s.stored(); ++k) {
    for (std::size_t c = 0; c < s.chains; ++c) logs.push_back(std::log(s.draws[k * s.chains + c].point[0]));
  }
  double mean = 0.0;
  for (const double l : logs) mean += l / static_cast<double>(logs.size());
  double var = 0.0;
  for (const double l : logs) var += (l - mean) * (l - mean) / static_cast<double>(logs.size() - 1);
  EXPECT_NEAR(mean, 0.0, 0.08);
  EXPECT_NEAR(var, 1.0, 0.1);

  // Rebuilt from its draws (their values, not their logarithms), it moves on as before.
  engine::sampler_state part = engine::start_sampler(target, settings);
  // 700 draws here and 800 after the resume add up to the 1500 of the unbroken run.
  engine::advance_sampler(target, settings, part, 700);
  engine::sampler_state resumed = engine::resume_sampler(target, settings, part.draws);
  engine::advance_sampler(target, settings, resumed, 800);
  ASSERT_EQ(resumed.draws.size(), s.draws.size());
  for (std::size_t i = 0; i < s.draws.size(); ++i) {
    // Compares the parameter that moves in its logarithm, where turning a stored value back could
    // lose a last bit. ASSERT stops at the first difference, as the later draws build on it.
    ASSERT_TRUE(quillmoss::testing::same_bits(resumed.draws[i].point[0], s.draws[i].point[0])) << i;
  }
}

// Gives the single-number comparison the same name as the one for vectors below, so same_draws can
// use one name for both.
bool same_bits(double a, double b) { return quillmoss::testing::same_bits(a, b); }
// The lengths are compared first; without that the loop could read past the end of the shorter
// vector.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!same_bits(a[i], b[i])) return false;
  }
  return true;
}

// Two runs count as equal only if the points, densities, pointwise terms and acceptance agree in
// every draw. Comparing the points alone would miss a wrong density kept beside a right point.
bool same_draws(const std::vector<chain_draw>& a, const std::vector<chain_draw>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!same_bits(a[i].point, b[i].point) ||
        !same_bits(a[i].density.log_density, b[i].density.log_density) ||
        !same_bits(a[i].density.pointwise, b[i].density.pointwise) ||
        !same_bits(a[i].acceptance, b[i].acceptance)) {
      return false;
    }
  }
  return true;
}

// The line's posterior with its residuals kept as pointwise terms.
sampling_target line_with_terms() {
  sampling_target target = line_posterior();
  target.density = [](std::span<const double> x) {
    density_value v;
    for (int t = 0; t < 10; ++t) {
      const double r = (x[0] + x[1] * t - line_y[t]) / 0.5;
      v.pointwise.push_back(-0.5 * r * r);
      v.log_density += v.pointwise.back();
    }
    return v;
  };
  return target;
}

// The four-thread run goes through a stop and a resume and is compared with the unbroken
// single-thread run. A failure may thus come from either the threading or the resume.
TEST(PopulationSampler, GivesTheSameDrawsForAnyThreadCountAndWhenResumed) {
  const sampling_target target = line_with_terms();
  sampler_settings settings;
  settings.chains = 7;
  settings.seed = 3;
  settings.threads = 1;
  settings = engine::resolved_settings(target, settings);
  engine::sampler_state one_thread = engine::start_sampler(target, settings);
  engine::advance_sampler(target, settings, one_thread, 60);

  sampler_settings threaded = settings;
  threaded.threads = 4;
  engine::sampler_state four_threads = engine::start_sampler(target, threaded);
  // 25 draws now and 35 after the resume make the 60 of the single-thread run.
  engine::advance_sampler(target, threaded, four_threads, 25);
  // Stopped after 25 draws and rebuilt from its draws alone, as `--resume` does from a file.
  engine::sampler_state resumed = engine::resume_sampler(target, threaded, four_threads.draws);
  engine::advance_sampler(target, threaded, resumed, 35);

  EXPECT_TRUE(same_draws(one_thread.draws, resumed.draws));
  // Only draws were handed to the resume, so it has to rebuild the archive from them exactly.
  EXPECT_TRUE(same_bits(one_thread.archive, resumed.archive));
  // Another seed moves otherwise.
  sampler_settings other = settings;
  other.seed = 4;
  engine::sampler_state different = engine::start_sampler(target, other);
  engine::advance_sampler(target, other, different, 60);
  // Guards the checks above: they would also pass if the seed were ignored and each run gave the
  // same draws.
  EXPECT_FALSE(same_draws(one_thread.draws, different.draws));
}

TEST(PopulationSampler, KeepsEachDrawsPointwiseTermsWithIt) {
  const sampling_target target = line_with_terms();
  sampler_settings settings;
  settings.chains = 3;
  settings = engine::resolved_settings(target, settings);
  engine::sampler_state s = engine::start_sampler(target, settings);
  engine::advance_sampler(target, settings, s, 20);
  // 3 chains of 20 draws each.
  ASSERT_EQ(s.draws.size(), 60u);
  for (const chain_draw& d : s.draws) {
    // The density is evaluated again at the stored point and must give the same bits. A chain that
    // stays where it was has to repeat its old terms with its old point, not keep those of the
    // refused proposal.
    const density_value again = target.density(d.point);
    EXPECT_TRUE(same_bits(d.density.pointwise, again.pointwise));
    EXPECT_TRUE(same_bits(d.density.log_density, again.log_density));
    EXPECT_GE(d.acceptance, 0.0);
    EXPECT_LE(d.acceptance, 1.0);
  }
}

TEST(PopulationSampler, StartsWhereTheDensityIsFiniteOrSaysThereIsNoSuchPoint) {
  // Finite only where x > 0.8: few of the archive's points, and every chain starts at one.
  sampling_target target{{0.0}, {1.0},
                         [](std::span<const double> x) {
                           return density_value{x[0] > 0.8 ? 0.0 : -INFINITY, {}};
                         },
                         {}, {}};
  sampler_settings settings;
  settings.chains = 3;
  // The density is finite on a fifth of the interval, so of 40 evenly spread points about 8 would
  // do. A much smaller archive might hold none.
  settings.initial_archive = 40;
  settings = engine::resolved_settings(target, settings);
  const engine::sampler_state s = engine::start_sampler(target, settings);
  // Nothing has been advanced yet, so these are the starting points themselves.
  for (const chain_draw& d : s.current) EXPECT_GT(d.point[0], 0.8);

  // NaN is no finite density either, and no point is left to start from. The start has to give up
  // with an exception rather than search without end.
  target.density = [](std::span<const double>) { return density_value{NAN, {}}; };
  EXPECT_THROW(engine::start_sampler(target, settings), std::runtime_error);
}

TEST(SampleUntil, StopsAtTheTargetOrTheBudgetWhereAnUnbrokenRunWould) {
  const sampling_target target = line_with_terms();
  sampler_settings settings;
  settings.chains = 4;
  settings.seed = 9;
  settings = engine::resolved_settings(target, settings);
  // Asks for an effective sample size of 400 and an R-hat of 1.01, allows at most 5000 draws, and
  // checks every 50.
  const engine::stopping_rule rule{400.0, 1.01, 5000, 0.0, 50};

  engine::sampler_state unbroken = engine::start_sampler(target, settings);
  std::vector<std::size_t> checks;
  const engine::stop_reason reason = engine::sample_until(
      target, settings, unbroken, rule,
      [&](const engine::sampler_state& s, const engine::draw_diagnostics&) { checks.push_back(s.stored()); });
  EXPECT_EQ(reason, engine::stop_reason::target_reached);
  const engine::draw_diagnostics last = engine::diagnose(unbroken, 2);
  // The state left behind must itself meet the target, not just the one seen at some earlier
  // check.
  EXPECT_TRUE(last.reached(400.0, 1.01));
  EXPECT_EQ(last.warmup, unbroken.stored() / 2);
  ASSERT_FALSE(checks.empty());
  // Checks fall on multiples of 50 stored draws, starting at 50.
  for (std::size_t k = 0; k < checks.size(); ++k) EXPECT_EQ(checks[k], 50 * (k + 1));

  // Stopped by a budget of 73 draws (between two checks), then resumed under the first rule.
  engine::sampler_state broken = engine::start_sampler(target, settings);
  // The budget of 73 ends the run between the checks at 50 and 100, so it has to be obeyed to the
  // draw and not rounded up to the next check. The empty callback must be accepted.
  EXPECT_EQ(engine::sample_until(target, settings, broken, {400.0, 1.01, 73, 0.0, 50}, {}),
            engine::stop_reason::draw_budget);
  EXPECT_EQ(broken.stored(), 73u);
  engine::sampler_state resumed = engine::resume_sampler(target, settings, broken.draws);
  // The next check has to come at 100 stored draws in total. If the interval were counted from the
  // resume, checks would fall at 123, 173 and so on, and the run could stop at another length than
  // the unbroken one.
  EXPECT_EQ(engine::sample_until(target, settings, resumed, rule, {}), reason);
  EXPECT_TRUE(same_draws(unbroken.draws, resumed.draws));

  // Here the sample size target and the draw budget are both zero. Such a rule is refused with an
  // exception before it can be run.
  EXPECT_THROW(engine::sample_until(target, settings, resumed, {0.0, 1.01, 0, 0.0, 50}, {}),
               std::invalid_argument);
}

}  // namespace
}  // namespace quillmoss
