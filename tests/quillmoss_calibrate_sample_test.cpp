// quillmoss calibrate sample and predict as a user runs them: files, statuses, the same numbers.
#include <gtest/gtest.h>

#include <netcdf.h>

#include <bit>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cli/posterior_file.hpp"
#include "run_program.hpp"

namespace quillmoss::testing {
namespace {

const std::string forcing_year = source_dir + "/examples/forcing_year.txt";
const std::string gen2_parameters = source_dir + "/examples/quillmoss2/parameters.toml";
const std::string gen2_initial = source_dir + "/examples/quillmoss2/initial_state.toml";
// Ends in a slash because the file names are appended to it directly.
const std::string twin = source_dir + "/examples/calibration/";

// calibrate sample on the twin experiment, 4 chains, with `more` options.
std::vector<std::string> sample_arguments(const std::string& output, std::vector<std::string> more,
                                          const std::string& chains = "4") {
  // Positions matter here: the observations path is element 11, which the resume test replaces by
  // index. An option added before it would shift that index.
  std::vector<std::string> arguments = {
      "calibrate", "sample", "--model", "gen2", "--parameters", gen2_parameters, "--forcing",
      forcing_year, "--initial", "spinup", "--observations", twin + "observations.csv", "--ranges",
      twin + "ranges.toml", "--years", "20", "--chains", chains, "--output", output};
  // The extra options go last, so they leave the positions above unchanged.
  arguments.insert(arguments.end(), more.begin(), more.end());
  return arguments;
}

// A posterior of 3 chains x 4 draws (2 warm-up) of pom_to_agg_rate, every draw `value`
// after the warm-up (and a far value during it, which a prediction must not use).
cli::posterior_record constant_posterior(double value) {
  // No observation labels are set and the draws carry no pointwise terms, so the two agree on zero
  // observations.
  cli::posterior_record r;
  r.model = "gen2";
  r.parameters = {"pom_to_agg_rate"};
  r.settings.chains = 3;
  r.settings.initial_archive = 10;
  r.warmup_draws = 2;
  for (std::size_t k = 0; k < 4; ++k) {
    for (std::size_t c = 0; c < 3; ++c) {
      engine::chain_draw d;
      // Draws 0 and 1 are the warm-up and hold 0.009. If a prediction took them in, they would be
      // half of the draws and would move the quantiles away from `value`.
      d.point = {k < 2 ? 0.009 : value};
      r.draws.push_back(d);
    }
  }
  r.rhat = {1.0};
  // Three chains with two draws each after the warm-up make 6.
  r.ess_bulk = {6.0};
  return r;
}

// Reads a whole variable into `count` doubles. nc_get_var_double writes as many values as the
// variable has, so `count` must be the product of its dimensions. The vector starts at -1 so that
// values which were not read stand out in a comparison.
std::vector<double> read_variable(const std::string& path, const char* name, std::size_t count) {
  int ncid = -1;
  int var = -1;
  std::vector<double> values(count, -1.0);
  EXPECT_EQ(nc_open(path.c_str(), NC_NOWRITE, &ncid), NC_NOERR) << path;
  EXPECT_EQ(nc_inq_varid(ncid, name, &var), NC_NOERR) << name;
  EXPECT_EQ(nc_get_var_double(ncid, var, values.data()), NC_NOERR) << name;
  nc_close(ncid);
  return values;
}

// Equality of bits, so that the two commands have to do the same arithmetic and not merely come
// close.
bool same(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// Every quantile of draws that all hold one value is the run of that value: quillmoss run's
// yearly means, bit for bit, whether the pools start from a file or from the spin-up.
TEST(CalibratePredict, BandsOfOneValueAreThatValuesRun) {
  // A fresh folder in each pass keeps the files of one starting state from being read in the next.
  for (const std::string& initial : {gen2_initial, std::string("spinup")}) {
    scratch_dir dir;
    std::string error;
    ASSERT_TRUE(cli::write_posterior(dir.file("post.nc"), constant_posterior(0.003), error)) << error;
    // The run gets the rate from a copy of the shipped parameter file with one line changed, while
    // predict gets the unchanged file with 0.002. The two can agree only if the posterior's 0.003
    // replaces the value in the file.
    std::ifstream shipped(gen2_parameters);
    std::string toml((std::istreambuf_iterator<char>(shipped)), std::istreambuf_iterator<char>());
    const std::string old_line = "pom_to_agg_rate = 0.002";
    // The line must match the shipped file exactly. If it is not there, find returns npos and
    // replace throws std::out_of_range, so the test cannot go on with the wrong rate.
    toml.replace(toml.find(old_line), old_line.size(), "pom_to_agg_rate = 0.003");
    dir.write("p.toml", toml);
    const program_result predicted = run_with_arguments(
        quillmoss_path, dir,
        {"calibrate", "predict", "--posterior", dir.file("post.nc"), "--model", "gen2", "--parameters",
         gen2_parameters, "--forcing", forcing_year, "--initial", initial, "--years", "3", "--annual",
         "--variables", "pom,maom", "--quantiles", "0.05,0.5,0.95", "--output", dir.file("bands.nc")});
    ASSERT_EQ(predicted.exit_status, 0) << predicted.err;
    const program_result run = run_with_arguments(
        quillmoss_path, dir,
        {"run", "--model", "gen2", "--parameters", dir.file("p.toml"), "--forcing", forcing_year,
         "--initial", initial, "--years", "3", "--annual", "--output", dir.file("run.nc")});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    for (const char* name : {"pom", "maom"}) {
      // Nine values are 3 quantiles by 3 years, with the quantile as the outer dimension: year y
      // of quantile q is at q * 3 + y, so the 0.95 band begins at index 6.
      const std::vector<double> bands = read_variable(dir.file("bands.nc"), name, 9);
      const std::vector<double> years = read_variable(dir.file("run.nc"), name, 3);
      for (std::size_t q = 0; q < 3; ++q) {
        for (std::size_t y = 0; y < 3; ++y) {
          // Interpolating between equal draws has to return exactly that value, so all three bands
          // carry the same bits as the plain run.
          EXPECT_TRUE(same(bands[q * 3 + y], years[y])) << initial << " " << name << " q" << q << " year " << y + 1;
        }
      }
    }
  }
}

// The observations go beside the bands, each named after its band: the twin's 300, the first
// its year 1 total carbon.
TEST(CalibratePredict, WritesTheObservationsBesideTheBands) {
  scratch_dir dir;
  std::string error;
  // The rate is the one in the shipped parameter file. The bands themselves are not checked here,
  // only the two observation variables.
  ASSERT_TRUE(cli::write_posterior(dir.file("post.nc"), constant_posterior(0.002), error)) << error;
  const program_result done = run_with_arguments(
      quillmoss_path, dir,
      {"calibrate", "predict", "--posterior", dir.file("post.nc"), "--model", "gen2", "--parameters",
       gen2_parameters, "--forcing", forcing_year, "--initial", "spinup", "--years", "20", "--annual",
       "--observations", twin + "observations.csv", "--output", dir.file("bands.nc")});
  ASSERT_EQ(done.exit_status, 0) << done.err;
  // The count of 300 must equal the number of observations in the twin's file, since read_variable
  // takes the whole variable.
  const std::vector<double> at = read_variable(dir.file("bands.nc"), "observed_at", 300);
  const std::vector<double> sigma = read_variable(dir.file("bands.nc"), "observed_sigma", 300);
  EXPECT_EQ(at[0], 1.0);
  // Compared with ==, so the sigma must come through the text file and the NetCDF file without any
  // rounding beyond the first parse.
  EXPECT_EQ(sigma[0], 1520.0034663004742);   // the file's first sigma
}

TEST(CalibratePredict, RefusesWhatItCannotPredict) {
  scratch_dir dir;
  std::string error;
  cli::posterior_record unknown = constant_posterior(0.003);
  // The record is well formed and can be written; the name becomes an error only when predict
  // looks it up in gen2.
  unknown.parameters = {"no_such_rate"};
  ASSERT_TRUE(cli::write_posterior(dir.file("unknown.nc"), unknown, error)) << error;
  ASSERT_TRUE(cli::write_posterior(dir.file("post.nc"), constant_posterior(0.003), error)) << error;
  dir.write("plain.nc", "");
  struct refusal {
    std::vector<std::string> options;
    std::string message;
  };
  // The whole error text is compared, including the final newline, so a second line or a warning
  // would fail the case. A file that cannot be read is reported with its path first and without
  // the command's name.
  const refusal cases[] = {
      {{"--posterior", dir.file("unknown.nc")},
       "quillmoss calibrate predict: " + dir.file("unknown.nc") +
           ": free input 'no_such_rate' is neither a parameter nor a pool of gen2\n"},
      {{"--posterior", dir.file("post.nc"), "--variables", "pom,carbon"},
       "quillmoss calibrate predict: --variables: 'carbon' is neither a day output of gen2 nor total_carbon\n"},
      {{"--posterior", dir.file("post.nc"), "--quantiles", "0.5,1.5"},
       "quillmoss calibrate predict: --quantiles: expected probabilities from 0 to 1 separated by commas, found '1.5'\n"},
      {{"--posterior", dir.file("absent.nc")}, dir.file("absent.nc") + ": cannot read (No such file or directory)\n"},
  };
  for (const refusal& c : cases) {
    std::vector<std::string> arguments = {"calibrate", "predict", "--model", "gen2", "--parameters",
                                          gen2_parameters, "--forcing", forcing_year, "--initial",
                                          gen2_initial, "--years", "2", "--output", dir.file("bands.nc")};
    // The arguments before this are valid for every case, which leaves the appended options as the
    // cause of the refusal.
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    const program_result done = run_with_arguments(quillmoss_path, dir, arguments);
    EXPECT_EQ(done.exit_status, 1) << c.message;
    EXPECT_EQ(done.err, c.message);
    // A refusal has to come before the output is created; nothing may be left for a user to take
    // for a result.
    EXPECT_FALSE(dir.exists("bands.nc"));
  }
}

// Compares the points and log densities of two records bit by bit and stops at the first
// difference. Different lengths count as different, which also keeps the index into b in range.
// The points of b need as many coordinates as those of a.
bool same_draws(const cli::posterior_record& a, const cli::posterior_record& b) {
  if (a.draws.size() != b.draws.size()) return false;
  for (std::size_t i = 0; i < a.draws.size(); ++i) {
    for (std::size_t j = 0; j < a.draws[i].point.size(); ++j) {
      if (!same(a.draws[i].point[j], b.draws[i].point[j])) return false;
    }
    if (!same(a.draws[i].density.log_density, b.draws[i].density.log_density)) return false;
  }
  return true;
}

// Stopped by a budget (exit 3, the file saved) and resumed with another thread count, the run
// writes the draws of one never stopped; the file names the twin's eight inputs and its 300
// observations.
TEST(CalibrateSample, ResumesTheTwinAsIfNeverStopped) {
  scratch_dir dir;
  // Twelve draws of 4 chains give 48 in all, far too few for a bulk ESS of 1000, so each run here
  // is expected to end with status 3.
  const program_result whole = run_with_arguments(
      quillmoss_path, dir, sample_arguments(dir.file("whole.nc"), {"--max-draws", "12", "--threads", "2"}));
  ASSERT_EQ(whole.exit_status, 3) << whole.err;
  EXPECT_NE(whole.err.find("stopped by the draw budget before every bulk ESS reached 1000"), std::string::npos);
  EXPECT_NE(whole.out.find("uptake_activation_energy"), std::string::npos) << whole.out;
  // The first piece stops at 5 draws, before the warm-up of 6 that the full run ends up with, so
  // the resumed run must also move that boundary.
  const program_result part = run_with_arguments(
      quillmoss_path, dir, sample_arguments(dir.file("pieces.nc"), {"--max-draws", "5", "--threads", "3"}));
  ASSERT_EQ(part.exit_status, 3) << part.err;
  // --max-draws is the total, so the second piece adds 7 draws to the 5 in the file. It is saved
  // to the file it resumes from.
  const program_result rest = run_with_arguments(
      quillmoss_path, dir, sample_arguments(dir.file("pieces.nc"), {"--max-draws", "12", "--resume"}));
  ASSERT_EQ(rest.exit_status, 3) << rest.err;
  const auto a = cli::read_posterior(dir.file("whole.nc"));
  const auto b = cli::read_posterior(dir.file("pieces.nc"));
  ASSERT_TRUE(a && b) << a.error << b.error;
  EXPECT_TRUE(same_draws(*a.value, *b.value));
  // The order counts as well as the names, since the coordinates of each draw follow it.
  EXPECT_EQ(a.value->parameters,
            (std::vector<std::string>{"pom_to_agg_rate", "agg_breakdown_rate", "lmwc_leaching_rate",
                                      "desorption_rate", "mic_turnover_rate", "efficiency_at_ref_temp",
                                      "turnover_to_maom_fraction", "uptake_activation_energy"}));
  EXPECT_EQ(a.value->observation_labels.size(), 300u);
  EXPECT_EQ(a.value->observation_labels[0], "total_carbon year 1");
  // stored() counts draws per chain, not the 48 entries over all chains; half of them are warm-up.
  EXPECT_EQ(a.value->stored(), 12u);
  EXPECT_EQ(a.value->warmup_draws, 6u);

  // Other observations are another posterior: its draws are not resumed.
  std::ifstream shipped(twin + "observations.csv");
  std::string text((std::istreambuf_iterator<char>(shipped)), std::istreambuf_iterator<char>());
  // Cuts the text after its last comma, which drops the last field and the newline, and puts 0.6
  // there. One changed number among 300 observations must be enough to refuse the resume.
  text = text.substr(0, text.rfind(',') + 1) + "0.6\n";   // the last sigma, 0.536... before
  dir.write("other.csv", text);
  // The limit of 14 is above the 12 draws stored, so the command cannot simply finish because
  // nothing is left to do.
  std::vector<std::string> other = sample_arguments(dir.file("pieces.nc"), {"--max-draws", "14", "--resume"});
  // Element 11 is the path after --observations in sample_arguments.
  other[11] = dir.file("other.csv");
  const program_result refused = run_with_arguments(quillmoss_path, dir, other);
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_EQ(refused.err, "quillmoss calibrate sample: --resume: " + dir.file("pieces.nc") +
                             " holds draws of another posterior (its inputs, free names or error model differ)\n");
}

TEST(CalibrateSample, RefusesOptionsItCannotSampleWith) {
  scratch_dir dir;
  struct refusal {
    std::vector<std::string> options;
    std::string message;
  };
  // The first case is about the chain count, which sample_arguments takes separately, so its
  // --seed option is harmless and only marks the case. With --ess 0 there is no target, so without
  // a budget the run would have no end.
  const refusal cases[] = {
      {{"--seed", "3"},
       "quillmoss calibrate sample: --chains: expected at least 3 chains (the jumps take differences of past states), found 2\n"},
      {{"--ess", "0"},
       "quillmoss calibrate sample: --ess 0 needs a budget to stop at: give --max-draws N or --max-seconds S\n"},
      {{"--resume"},
       "quillmoss calibrate sample: --resume: " + dir.file("post.nc") + ": cannot read (No such file or directory)\n"},
  };
  for (const refusal& c : cases) {
    // Recognises the first case by its option and gives it 2 chains, one below the minimum of 3;
    // the others get 4 so that the chain count cannot be what refuses them.
    const bool two_chains = c.options[0] == "--seed";
    std::vector<std::string> arguments = sample_arguments(dir.file("post.nc"), c.options, two_chains ? "2" : "4");
    const program_result done = run_with_arguments(quillmoss_path, dir, arguments);
    EXPECT_EQ(done.exit_status, 1) << c.message;
    EXPECT_EQ(done.err, c.message);
    // The cases share one folder, and the --resume case expects post.nc to be missing, so no
    // earlier case may have created it.
    EXPECT_FALSE(dir.exists("post.nc"));
  }
}

}  // namespace
}  // namespace quillmoss::testing
