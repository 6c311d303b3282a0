// quillmoss calibrate fit: a twin with a known answer through the command, its files' layout, and its refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/calibration.hpp"
#include "engine/inputs.hpp"
#include "run_program.hpp"
#include "shared/line_format.hpp"

namespace quillmoss {
namespace {

using testing::program_result;
using testing::quillmoss_path;
using testing::run_with_arguments;
using testing::scratch_dir;

// Two string literals joined by the compiler, so QUILLMOSS_SOURCE_DIR has to be defined as a
// quoted string.
const std::string examples = QUILLMOSS_SOURCE_DIR "/examples/";

// append_real returns the end of what it wrote. The text taken starts at the second character,
// which is why the buffer has one place more than max_real_chars.
std::string exact(double v) {
  char buffer[1 + max_real_chars];
  return std::string(buffer + 1, append_real(buffer, v));
}

// Writes a noiseless twin of gen2 into `dir`: obs.csv predicted by the example's parameters
// over three years, and ranges.toml freeing two rates around them.
void write_twin(const scratch_dir& dir) {
  // Works in two passes: the observations are first written with the value 1 so that the
  // calibration can be loaded, then evaluated at the true rates and written again with the
  // predictions as their values.
  dir.write("ranges.toml",
            "mic_turnover_rate = { low = 3e-5, high = 3e-4, prior = \"log-uniform\" }\n"
            "pom_to_agg_rate = [0.0005, 0.006]\n");
  std::string obs = "variable,year,first_day,day,value,sigma_relative\n";
  // Three rows per year give the 9 observations the fit reports. The sum rows leave the year empty
  // and give a span of days instead: for y = 2 it runs from day 366 to day 730.
  for (int y = 1; y <= 3; ++y) {
    obs += "total_carbon," + std::to_string(y) + ",,,1,0.02\n";
    obs += "mean:mic," + std::to_string(y) + ",,,1,0.05\n";
    obs += "sum:f_mb_atm,," + std::to_string(365 * (y - 1) + 1) + "," + std::to_string(365 * y) + ",1,0.05\n";
  }
  dir.write("obs.csv", obs);
  engine::calibration_files files;
  files.parameters = examples + "quillmoss2/parameters.toml";
  files.forcing = examples + "forcing_year.txt";
  files.initial = examples + "quillmoss2/initial_state.toml";
  files.observations = dir.file("obs.csv");
  files.ranges = dir.file("ranges.toml");
  files.days = 3 * 365;
  const auto p = engine::load_calibration(files);
  // ASSERT_TRUE returns from this helper and marks the test as failed, but the calling test goes
  // on. It also requires the helper to return void.
  ASSERT_TRUE(p) << p.error;
  // The order is that of the free names in the report, mic_turnover_rate and then pom_to_agg_rate.
  // The values must equal those in the example's parameter file, because the test compares the fit
  // with that file.
  const double truth[] = {1e-4, 0.002};
  const engine::evaluation e = engine::evaluate(*p.value, truth, false);
  ASSERT_TRUE(e.ok) << e.why;
  std::string exact_obs = "variable,year,first_day,day,value,sigma\n";
  // Prediction i belongs to observation i. A year or day of 0 means not given and becomes an empty
  // field again, so the second year's sum is written with an empty year, then 366 and 730.
  for (std::size_t i = 0; i < e.predicted.size(); ++i) {
    const engine::observation& o = p.value->observations[i];
    exact_obs += o.variable + "," + (o.year > 0 ? std::to_string(o.year) : "") + "," +
                 (o.first_day > 0 ? std::to_string(o.first_day) : "") + "," +
                 (o.day > 0 ? std::to_string(o.day) : "") + "," + exact(e.predicted[i]) + "," +
                 exact(0.05 * std::fabs(e.predicted[i])) + "\n";
  }
  // Replaces the first version, which has already been loaded. Its sigmas are absolute, 5 % of
  // each prediction's size for all three variables: a prediction of -2 gets 0.1.
  dir.write("obs.csv", exact_obs);
}

// The unknown-option test replaces an element counted from the end of this list, so options added
// or moved near the end change which one it hits.
std::vector<std::string> fit_arguments(const scratch_dir& dir) {
  return {"calibrate", "fit", "--model", "gen2", "--parameters", examples + "quillmoss2/parameters.toml",
          "--forcing", examples + "forcing_year.txt", "--initial",
          examples + "quillmoss2/initial_state.toml", "--observations", dir.file("obs.csv"),
          "--ranges", dir.file("ranges.toml"), "--years", "3", "--starts", "3", "--threads", "2",
          "--output", dir.file("best.toml"), "--report", dir.file("report.json")};
}

TEST(CalibrateFit, RecoversANoiselessTwinAndWritesParametersThatRunReads) {
  scratch_dir dir;
  write_twin(dir);
  const program_result r = run_with_arguments(quillmoss_path, dir, fit_arguments(dir));
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // rfind with position 0 can match only at the start, so this checks a prefix. The 1095 days are
  // 3 years of 365.
  EXPECT_EQ(r.out.rfind("quillmoss calibrate fit: gen2, 2 free inputs, 9 observations, 1 site, 1095 days\n", 0), 0u) << r.out;
  for (const char* part : {"\nidentifiability: ", "\nresiduals ((predicted - value) / sigma):\n",
                           "starts reaching the best cost: 3 of 3"}) {
    EXPECT_NE(r.out.find(part), std::string::npos) << part;
  }
  const engine::model_description& d = engine::describe(engine::generation::gen2);
  const auto best = engine::load_parameters(d, dir.file("best.toml"));
  const auto base = engine::load_parameters(d, examples + "quillmoss2/parameters.toml");
  ASSERT_TRUE(best) << best.error;
  // The two free rates may differ from the example by one part in 1e8, as a search gets close but
  // not exact. The others must be equal to the last bit, which also checks that writing best.toml
  // loses no digits.
  for (std::size_t i = 0; i < d.parameters.size(); ++i) {
    if (d.parameters[i].name == "mic_turnover_rate" || d.parameters[i].name == "pom_to_agg_rate") {
      EXPECT_NEAR((*best.value)[i], (*base.value)[i], 1e-8 * (*base.value)[i]) << d.parameters[i].name;
    } else {
      EXPECT_EQ((*best.value)[i], (*base.value)[i]) << d.parameters[i].name;
    }
  }
  const std::string json = dir.read("report.json");
  for (const char* key : {"\"parameters\": {\"mic_turnover_rate\": ", "\"standard_errors\": {",
                          "\"covariance\": {\"names\": [\"mic_turnover_rate\", \"pom_to_agg_rate\"], \"matrix\": [",
                          "\"correlation\": [", "\"identifiability\": [\n    {\"eigenvalue\": ",
                          "\"reduced_chi_square\": ", "\"observations\": [\n    {\"line\": 2, \"variable\": \"total_carbon\", \"site\": null, \"year\": 1, ",
                          "\"starts\": [", "\"converged\": true", "\"starts_reaching_best\": 3"}) {
    EXPECT_NE(json.find(key), std::string::npos) << key;
  }
  // Uses the fitted file as ordinary input to the run command; two days are enough to show that it
  // loads.
  const program_result run = run_with_arguments(
      quillmoss_path, dir,
      {"run", "--parameters", dir.file("best.toml"), "--forcing", examples + "forcing_year.txt",
       "--initial", examples + "quillmoss2/initial_state.toml", "--days", "2", "--output", dir.file("run.csv")});
  EXPECT_EQ(run.exit_status, 0) << run.err;
}

TEST(CalibrateFit, RefusesBadInputsWithOneLocatedLineAndRunsNothing) {
  struct bad_case {
    const char* name;
    const char* file;      // written over before the run
    const char* text;
    std::string error;     // after the scratch folder's path and "/"
  };
  // The numbers after the file name are line and column, both from 1. In the first case 1096
  // starts at column 5 after "pom," and is one day past 3 * 365; in the third, column 56 is the
  // opening quote of "beta".
  const bad_case cases[] = {
      {"ObservationAfterTheRun", "obs.csv", "variable,day,value,sigma\npom,1096,2,1\n",
       "obs.csv:2:5: day 1096 is outside the run of 1095 days"},
      {"UnknownVariable", "obs.csv", "variable,year,value,sigma\ntotal_carbn,1,2,1\n",
       "obs.csv:2:1: unknown output 'total_carbn' of gen2: expected a day output or pool, "
       "total_carbon, a sum such as pom+agg, mean:<output>, sum:<output> or equilibrium:<pool>"},
      {"BadPrior", "ranges.toml", "mic_turnover_rate = { low = 1e-5, high = 1e-3, prior = \"beta\" }\n",
       "ranges.toml:1:56: expected prior \"uniform\", \"log-uniform\" or \"normal\" for 'mic_turnover_rate'"},
      {"UnknownName", "ranges.toml", "mic_turnover = [1e-5, 1e-3]\n",
       "ranges.toml:1:1: unknown name 'mic_turnover': expected a parameter or a pool of gen2"},
  };
  for (const bad_case& c : cases) {
    scratch_dir dir;
    // Starts from a complete valid twin and then overwrites one file, so each case has a single
    // fault.
    write_twin(dir);
    dir.write(c.file, c.text);
    const program_result r = run_with_arguments(quillmoss_path, dir, fit_arguments(dir));
    EXPECT_EQ(r.exit_status, 1) << c.name;
    // The whole of stderr has to be this one line, without the command's name in front.
    EXPECT_EQ(r.err, dir.path + "/" + c.error + "\n") << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_FALSE(dir.exists("best.toml")) << c.name;
    EXPECT_FALSE(dir.exists("report.json")) << c.name;
  }
}

TEST(CalibrateFit, RefusesAnUnknownOptionAsAUsageError) {
  scratch_dir dir;
  std::vector<std::string> args = fit_arguments(dir);
  // The sixth element from the end is --threads. It becomes --year with the value 2, while the
  // real --years 3 stays, so the misspelled option is the single thing wrong.
  args[args.size() - 6] = "--year";
  const program_result r = run_with_arguments(quillmoss_path, dir, args);
  // Status 64 marks a mistake in the command line, as against the 1 given for bad input files.
  EXPECT_EQ(r.exit_status, 64);
  EXPECT_EQ(r.err, "quillmoss calibrate fit: unknown option --year (did you mean --years?) (see "
                   "quillmoss calibrate fit --help)\n");
}

}  // namespace
}  // namespace quillmoss
