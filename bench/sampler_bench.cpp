// The population sampler's cost to a target on Gaussians shaped like calibration posteriors:
// proposals (model evaluations) until every bulk ESS reaches 1000 with R-hat below 1.01.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <span>
#include <vector>

#include "engine/population_sampler.hpp"

namespace {

using namespace quillmoss::engine;

// A Gaussian in d dimensions whose sds spread over `decades` decades and whose neighbours
// correlate by `rho` (an AR(1) correlation matrix), in a box of +-6 sd.
sampling_target gaussian(std::size_t d, double decades, double rho) {
  std::vector<double> sd(d);
  for (std::size_t j = 0; j < d; ++j) sd[j] = std::pow(10.0, -decades * static_cast<double>(j) / static_cast<double>(d - 1));
  sampling_target t;
  for (std::size_t j = 0; j < d; ++j) {
    t.low.push_back(-6.0 * sd[j]);
    t.high.push_back(6.0 * sd[j]);
  }
  // The AR(1) precision is tridiagonal: the density of the standardised x as a Markov chain.
  t.density = [sd, rho](std::span<const double> x) {
    double lp = 0.0;
    double previous = 0.0;
    for (std::size_t j = 0; j < x.size(); ++j) {
      const double z = x[j] / sd[j];
      const double u = j == 0 ? z : (z - rho * previous) / std::sqrt(1.0 - rho * rho);
      lp -= 0.5 * u * u;
      previous = z;
    }
    return density_value{lp, {}};
  };
  return t;
}

}  // namespace

int main() {
  std::printf("%-28s %6s %6s %10s %12s %9s %9s\n", "posterior", "chains", "thin", "draws", "proposals",
              "min ESS", "max Rhat");
  struct shape {
    const char* name;
    std::size_t d;
    double decades;
    double rho;
  };
  for (const shape s : {shape{"8-d independent", 8, 0.0, 0.0}, shape{"8-d sd over 3 decades", 8, 3.0, 0.0},
                        shape{"8-d correlated 0.9", 8, 2.0, 0.9}}) {
    for (const std::size_t chains : {std::size_t{3}, std::size_t{15}}) {
      const sampling_target target = gaussian(s.d, s.decades, s.rho);
      sampler_settings settings;
      settings.chains = chains;
      settings.seed = 1;
      settings = resolved_settings(target, settings);
      sampler_state state = start_sampler(target, settings);
      const auto start = std::chrono::steady_clock::now();
      sample_until(target, settings, state, {1000.0, 1.01, 200000, 0.0, 50}, {});
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      const draw_diagnostics d = diagnose(state, s.d);
      double ess = 1e300, rhat = 0.0;
      for (std::size_t j = 0; j < s.d; ++j) {
        ess = std::min(ess, d.ess_bulk[j]);
        rhat = std::max(rhat, d.rhat[j]);
      }
      std::printf("%-28s %6zu %6zu %10zu %12zu %9.0f %9.4f  (%.2f s)\n", s.name, chains, settings.thin,
                  state.stored(), state.stored() * chains * settings.thin, ess, rhat, seconds);
    }
  }
}
