// The sampling run behind calibrate sample: resumed from its file as if never stopped, refusals.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <span>
#include <string>

#include "cli/posterior_file.hpp"
#include "cli/posterior_sampling.hpp"
#include "run_program.hpp"
#include "shared/exit_status.hpp"

namespace quillmoss {
namespace {

using testing::scratch_dir;

// A correlated Gaussian in two dimensions, with both coordinates kept as pointwise terms.
engine::sampling_target gaussian() {
  // With a = x0 - 1 and b = x1 + x0 / 2, the log density is -a * a / 2 - 2 * b * b, and the two
  // pointwise terms are its two parts. It peaks at (1, -0.5) with 0; at (2, -1), a = 1 and b = 0
  // give -0.5. The peak lies far inside the bounds of -10 and 10, so they hardly cut the
  // distribution.
  return {{-10.0, -10.0},
          {10.0, 10.0},
          [](std::span<const double> x) {
            const double a = x[0] - 1.0;
            const double b = x[1] + 0.5 * x[0];
            return engine::density_value{-0.5 * (a * a + 4.0 * b * b), {-0.5 * a * a, -2.0 * b * b}};
          },
          {}, {}};
}

cli::sampled_posterior what() {
  // The two names match the coordinates of gaussian() and the two labels its pointwise terms. The
  // digest and the names are what the resume test alters to make this another posterior.
  return {"calibrate sample", "gen2", {"a", "b"}, {"first", "second"}, "digest-1", {}};
}

// An ess of 0 sets no target, so a run ends at max_draws and counts as completed; the last test
// sets a target to get the other outcome.
cli::sampler_request request(const std::string& output, std::size_t max_draws) {
  cli::sampler_request r;
  r.chains = 4;
  r.seed = 17;
  r.threads = 2;
  r.ess = 0.0;
  r.max_draws = max_draws;
  r.output = output;
  return r;
}

// Bit equality is stricter than EXPECT_DOUBLE_EQ, which lets values differ by up to 4 units in the
// last place.
bool same(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

TEST(PosteriorSampling, AResumedRunWritesTheDrawsOfAnUnbrokenOne) {
  const scratch_dir dir;
  ASSERT_EQ(cli::sample_posterior(gaussian(), what(), request(dir.file("whole.nc"), 230)), exit_completed);
  // The stop at 95 comes before draw 115, where the warm-up of the full run ends, so the resumed
  // run has to carry on through the warm-up and still put its end in the same place.
  ASSERT_EQ(cli::sample_posterior(gaussian(), what(), request(dir.file("pieces.nc"), 95)), exit_completed);
  // max_draws is the total per chain including the draws already in the file, so this run adds 135
  // to the 95.
  cli::sampler_request rest = request(dir.file("pieces.nc"), 230);
  rest.resume = true;
  rest.chains.reset();   // taken from the file
  // The earlier runs use 2 threads; the draws may not depend on the number.
  rest.threads = 3;
  ASSERT_EQ(cli::sample_posterior(gaussian(), what(), rest), exit_completed);

  const auto whole = cli::read_posterior(dir.file("whole.nc"));
  const auto pieces = cli::read_posterior(dir.file("pieces.nc"));
  ASSERT_TRUE(whole && pieces) << whole.error << pieces.error;
  EXPECT_EQ(whole.value->warmup_draws, 115u);
  ASSERT_EQ(whole.value->draws.size(), pieces.value->draws.size());
  ASSERT_EQ(whole.value->draws.size(), 230u * 4u);
  for (std::size_t i = 0; i < whole.value->draws.size(); ++i) {
    const engine::chain_draw& w = whole.value->draws[i];
    const engine::chain_draw& p = pieces.value->draws[i];
    // Index i holds draw i / 4 of chain i % 4, so 461 is draw 115 of chain 1. The assertion stops
    // at the first mismatch, because later states of a chain follow from earlier ones and would
    // differ too.
    ASSERT_TRUE(same(w.point[0], p.point[0]) && same(w.point[1], p.point[1]) &&
                same(w.density.log_density, p.density.log_density) &&
                same(w.density.pointwise[1], p.density.pointwise[1]) && same(w.acceptance, p.acceptance))
        << "draw " << i / 4 << " of chain " << i % 4;
  }
  EXPECT_EQ(whole.value->rhat, pieces.value->rhat);
  EXPECT_EQ(whole.value->ess_bulk, pieces.value->ess_bulk);
}

TEST(PosteriorSampling, RefusesToResumeAnotherPosteriorOrOtherSettings) {
  const scratch_dir dir;
  ASSERT_EQ(cli::sample_posterior(gaussian(), what(), request(dir.file("post.nc"), 60)), exit_completed);
  struct refusal {
    const char* name;
    cli::sampled_posterior posterior;
    // Left empty, the request names no seed and cannot clash with the stored 17, so the first two
    // cases can be refused for the digest or the names alone.
    std::optional<std::uint64_t> seed;
  };
  cli::sampled_posterior other = what();
  other.problem_digest = "digest-2";
  cli::sampled_posterior renamed = what();
  renamed.names = {"a", "c"};
  const refusal cases[] = {{"another digest", other, std::nullopt},
                           {"other names", renamed, std::nullopt},
                           {"another seed", what(), 18}};
  for (const refusal& c : cases) {
    // The limit of 100 is above the 60 draws stored, so there would be work left to do if the
    // resume were accepted.
    cli::sampler_request r = request(dir.file("post.nc"), 100);
    r.resume = true;
    r.seed = c.seed;
    EXPECT_EQ(cli::sample_posterior(gaussian(), c.posterior, r), exit_bad_input) << c.name;
  }
  cli::sampler_request absent = request(dir.file("absent.nc"), 100);
  absent.resume = true;
  EXPECT_EQ(cli::sample_posterior(gaussian(), what(), absent), exit_bad_input);
}

TEST(PosteriorSampling, SaysWhenABudgetStoppedItBeforeItsTarget) {
  const scratch_dir dir;
  cli::sampler_request r = request(dir.file("post.nc"), 40);
  // Forty draws of 4 chains are 160 in all, far from an effective size of a million, so the budget
  // must end the run.
  r.ess = 1e6;
  EXPECT_EQ(cli::sample_posterior(gaussian(), what(), r), exit_not_converged);
  EXPECT_TRUE(cli::read_posterior(dir.file("post.nc")));   // saved, to go on with
  r.ess = 50.0;
  // The budget is now so large that the target should end the run; fewer than 100000 stored draws
  // shows that it did.
  r.max_draws = 100000;
  r.output = dir.file("reached.nc");
  EXPECT_EQ(cli::sample_posterior(gaussian(), what(), r), exit_completed);
  const auto reached = cli::read_posterior(dir.file("reached.nc"));
  ASSERT_TRUE(reached);
  EXPECT_LT(reached.value->stored(), 100000u);
  // Both parameters have to meet the target, not just their average, and the chains must also
  // agree by rhat.
  for (std::size_t j = 0; j < 2; ++j) {
    EXPECT_GE(reached.value->ess_bulk[j], 50.0);
    EXPECT_LT(reached.value->rhat[j], 1.01);
  }
}

}  // namespace
}  // namespace quillmoss
