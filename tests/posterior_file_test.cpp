// The posterior file: read back bit for bit, laid out as ArviZ reads InferenceData groups.
#include <gtest/gtest.h>

#include <netcdf.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "cli/posterior_file.hpp"
#include "run_program.hpp"

namespace quillmoss {
namespace {

using testing::scratch_dir;

// Three chains of five draws of two parameters and two observations, the first two draws
// warm-up; values that a text round trip would not keep (0.1 + 0.2, a subnormal).
cli::posterior_record small_record() {
  // The sizes below must agree with each other: two names, two observation labels, two coordinates
  // per point, two pointwise terms, and one rhat and one ess_bulk entry per parameter.
  cli::posterior_record r;
  r.model = "gen2";
  r.parameters = {"pom_to_agg_rate", "lmwc_leaching_rate"};
  r.observation_labels = {"total_carbon year 1", "mean:respiration year 2"};
  r.settings.chains = 3;
  r.settings.thin = 4;
  r.settings.seed = 0xfedcba9876543210ULL;   // more than a double holds
  r.settings.initial_archive = 20;
  r.settings.pairs = 2;
  r.problem_digest = "ab12";
  r.warmup_draws = 2;
  // Draws are stored draw by draw with the chains inside, so draw k of chain c sits at index 3 * k
  // + c. The value x = 10 * k + c tells them apart: draw 2 of chain 1 is index 7 with x = 21, so a
  // swapped axis shows up as a wrong number.
  for (std::size_t k = 0; k < 5; ++k) {
    for (std::size_t c = 0; c < 3; ++c) {
      engine::chain_draw d;
      const double x = static_cast<double>(10 * k + c);
      // The second coordinate is x times the smallest subnormal, so a reader or writer that rounds
      // or flushes tiny values changes its bits.
      d.point = {0.1 + 0.2 + x, 4.9e-324 * x};
      // The two terms add up to the log density of -1.5 * x. At x = 0 all three are negative zero,
      // whose sign is kept only if the bits are.
      d.density.pointwise = {-x, -0.5 * x};
      d.density.log_density = -1.5 * x;
      d.acceptance = 0.25 * static_cast<double>(c);
      r.draws.push_back(d);
    }
  }
  r.rhat = {1.001, 1.2};
  r.ess_bulk = {1500.5, 12.0};
  r.text_attributes = {{"observations_file", "obs.csv"}};
  return r;
}

// Compares bit patterns, because == takes 0.0 and -0.0 as equal and a NaN as different from
// itself.
bool same(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

TEST(PosteriorFile, ReadsBackTheRecordItWasWrittenFrom) {
  const scratch_dir dir;
  const cli::posterior_record written = small_record();
  std::string error;
  // A failed write ends the test here, since the read below would then report a second, misleading
  // error.
  ASSERT_TRUE(cli::write_posterior(dir.file("post.nc"), written, error)) << error;
  const auto read = cli::read_posterior(dir.file("post.nc"));
  ASSERT_TRUE(read) << read.error;
  const cli::posterior_record& r = *read.value;
  EXPECT_EQ(r.model, "gen2");
  EXPECT_EQ(r.parameters, written.parameters);
  EXPECT_EQ(r.observation_labels, written.observation_labels);
  EXPECT_EQ(r.settings.chains, 3u);
  EXPECT_EQ(r.settings.thin, 4u);
  EXPECT_EQ(r.settings.seed, 0xfedcba9876543210ULL);
  EXPECT_EQ(r.settings.initial_archive, 20u);
  EXPECT_EQ(r.problem_digest, "ab12");
  EXPECT_EQ(r.warmup_draws, 2u);
  // The loop indexes both vectors with the same i, so their sizes have to match before it starts.
  ASSERT_EQ(r.draws.size(), written.draws.size());
  for (std::size_t i = 0; i < r.draws.size(); ++i) {
    // One bound serves both arrays because the record has as many parameters as observations; a
    // record with differing counts would need two loops.
    for (std::size_t j = 0; j < 2; ++j) {
      EXPECT_TRUE(same(r.draws[i].point[j], written.draws[i].point[j])) << i;
      EXPECT_TRUE(same(r.draws[i].density.pointwise[j], written.draws[i].density.pointwise[j])) << i;
    }
    EXPECT_TRUE(same(r.draws[i].density.log_density, written.draws[i].density.log_density)) << i;
    EXPECT_TRUE(same(r.draws[i].acceptance, written.draws[i].acceptance)) << i;
  }
  EXPECT_EQ(r.rhat, written.rhat);
  EXPECT_EQ(r.ess_bulk, written.ess_bulk);
}

// What xarray (and so arviz.from_netcdf, which opens each group with it) sees in the file.
TEST(PosteriorFile, HasTheGroupsDimensionsAndNamesOfInferenceData) {
  const scratch_dir dir;
  std::string error;
  ASSERT_TRUE(cli::write_posterior(dir.file("post.nc"), small_record(), error)) << error;
  // The script prints what the Python libraries see, and the test compares that text. Names are
  // sorted so that the order of creation in the file does not matter, while the observation labels
  // are printed as stored, because their order is part of what is checked.
  const std::string script = R"(
import sys, netCDF4, xarray as xr
path = sys.argv[1]
with netCDF4.Dataset(path) as f:
    print(sorted(f.groups))
for g in ["posterior", "log_likelihood", "sample_stats", "warmup_posterior"]:
    d = xr.open_dataset(path, group=g)
    print(g, dict(d.sizes), sorted(d.data_vars), list(d["draw"].values), d.attrs["inference_library"])
p = xr.open_dataset(path, group="posterior")
# chain 1 at stored draw 2: 10 * 2 + 1 + 0.1 + 0.2
print(p["pom_to_agg_rate"].dims, p["pom_to_agg_rate"].attrs["rhat"], float(p["pom_to_agg_rate"][1, 0]))
print(list(xr.open_dataset(path, group="log_likelihood")["observation"].values))
)";
  dir.write("layout.py", script);
  // The test needs this interpreter with netCDF4 and xarray installed; without them the script
  // exits with a nonzero status and its error text appears in the failure.
  const testing::program_result done =
      testing::run_with_arguments("/usr/bin/python3", dir, {dir.file("layout.py"), dir.file("post.nc")});
  ASSERT_EQ(done.exit_status, 0) << done.err;
  // Five draws with two of warm-up leave three in posterior. The draw coordinate goes on counting
  // from the warm-up, 0 and 1 there and then 2, 3, 4, so position [1, 0] of posterior is chain 1
  // at draw 2, where x = 21 gives 21.3.
  EXPECT_EQ(done.out,
            "['log_likelihood', 'posterior', 'sample_stats', 'warmup_log_likelihood', "
            "'warmup_posterior', 'warmup_sample_stats']\n"
            "posterior {'chain': 3, 'draw': 3} ['lmwc_leaching_rate', 'pom_to_agg_rate'] [2, 3, 4] quillmoss\n"
            "log_likelihood {'chain': 3, 'draw': 3, 'observation': 2} ['observations'] [2, 3, 4] quillmoss\n"
            "sample_stats {'chain': 3, 'draw': 3} ['acceptance_rate', 'lp'] [2, 3, 4] quillmoss\n"
            "warmup_posterior {'chain': 3, 'draw': 2} ['lmwc_leaching_rate', 'pom_to_agg_rate'] [0, 1] quillmoss\n"
            "('chain', 'draw') 1.001 21.3\n"
            "['total_carbon year 1', 'mean:respiration year 2']\n");
}

TEST(PosteriorFile, RefusesFilesItDidNotWrite) {
  const scratch_dir dir;
  int ncid = -1;
  // A valid NetCDF file with nothing in it opens without error, so the refusal has to come from
  // the missing attribute. It is closed before the read so that the file on disk is complete.
  ASSERT_EQ(nc_create(dir.file("other.nc").c_str(), NC_NETCDF4, &ncid), NC_NOERR);
  ASSERT_EQ(nc_close(ncid), NC_NOERR);
  dir.write("text.nc", "not netcdf\n");
  struct refusal {
    std::string file;
    std::string message;
  };
  const refusal cases[] = {
      {dir.file("other.nc"),
       dir.file("other.nc") + ": not a posterior file of quillmoss calibrate sample (no attribute sampler)"},
      {dir.file("text.nc"), dir.file("text.nc") + ": cannot read (NetCDF: Unknown file format)"},
      {dir.file("absent.nc"), dir.file("absent.nc") + ": cannot read (No such file or directory)"},
  };
  for (const refusal& c : cases) {
    // Each path fails at a different point: a missing attribute, an unknown format, and no file at
    // all. The message starts with the path in each case.
    const auto read = cli::read_posterior(c.file);
    EXPECT_FALSE(read);
    EXPECT_EQ(read.error, c.message);
  }
}

TEST(PosteriorFile, LeavesAnExistingFileWhenTheRecordIsIncomplete) {
  const scratch_dir dir;
  dir.write("post.nc", "old");
  cli::posterior_record r = small_record();
  // Removing the last entry leaves 14 draws, which three chains cannot share evenly: chain 2 lacks
  // its draw 4.
  r.draws.pop_back();
  std::string error;
  EXPECT_FALSE(cli::write_posterior(dir.file("post.nc"), r, error));
  EXPECT_EQ(error, dir.file("post.nc") + ": cannot write an incomplete posterior");
  // The old content is not NetCDF, so any attempt to create the new file in its place before
  // checking the record would show here.
  EXPECT_EQ(dir.read("post.nc"), "old");
}

}  // namespace
}  // namespace quillmoss
