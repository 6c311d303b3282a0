// Moisture at, just below and just above saturation, through the engine's check and every command.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/check_run.hpp"
#include "example_inputs.hpp"
#include "run_program.hpp"

namespace quillmoss::testing {
namespace {

using engine::generation;

// The example's saturation of both generations is 0.5. One double ulp either side of it;
// gen1 compares in single precision, where one double ulp above is still 0.5f and one float
// ulp above (0.50000006) is the first moisture above.
const double saturation = 0.5;
const double ulp_above = std::nextafter(0.5, 1.0);
const double ulp_below = std::nextafter(0.5, 0.0);
const double float_ulp_above = static_cast<double>(std::nextafterf(0.5f, 1.0f));

// Day 101 (index 100) of the example year.
constexpr std::size_t wet_day = 100;

struct boundary_case {
  generation model;
  double moisture;           // of the wet day
  bool above;                // the check finds the wet day above saturation
};

const std::vector<boundary_case> boundary = {
    {generation::gen2, ulp_below, false},
    {generation::gen2, saturation, false},
    {generation::gen2, ulp_above, true},
    {generation::gen1, saturation, false},
    {generation::gen1, ulp_above, false},
    {generation::gen1, float_ulp_above, true},
};

std::string text(double v) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.17g", v);
  return buffer;
}

// The example year with the wet day's moisture replaced.
engine::forcing_series wet_year(generation g, double moisture) {
  engine::forcing_series f = read_example(g).forcing;
  f.days[wet_day].moisture = moisture;
  return f;
}

// A forcing as CSV, every value at 17 significant digits so that it reads back exactly.
std::string csv_of(const engine::forcing_series& f) {
  std::string csv = "temperature,moisture,carbon_input\n";
  for (const engine::day_forcing& d : f.days) {
    csv += text(d.temperature) + "," + text(d.moisture) + "," + text(d.carbon_input) + "\n";
  }
  return csv;
}

std::string example_file(generation g, const std::string& file) {
  return source_dir + "/examples/" + (g == generation::gen2 ? "quillmoss2/" : "quillmoss1/") + file;
}

std::string model_name(generation g) { return g == generation::gen2 ? "gen2" : "gen1"; }

TEST(SaturationBoundary, EngineCheckFindsOnlyMoistureAboveSaturation) {
  for (const boundary_case& c : boundary) {
    SCOPED_TRACE(model_name(c.model) + " moisture " + text(c.moisture));
    const engine::forcing_series f = wet_year(c.model, c.moisture);
    const auto problem = engine::check_run({c.model, read_example(c.model).parameters, f.days, 365});
    ASSERT_EQ(problem.has_value(), c.above);
    if (!c.above) continue;
    EXPECT_EQ(problem->kind, engine::run_problem_kind::above_saturation);
    EXPECT_EQ(problem->refuses(), c.model == generation::gen2);
    EXPECT_EQ(problem->day, wet_day);
    EXPECT_EQ(problem->value, c.moisture);
    EXPECT_EQ(problem->peak, c.moisture);
    EXPECT_EQ(problem->limit, saturation);
    EXPECT_EQ(problem->count, 1u);
    EXPECT_EQ(problem->checked, 365u);
    // A run that stops before the wet day reads no moisture above saturation.
    EXPECT_FALSE(engine::check_run({c.model, read_example(c.model).parameters, f.days, 100}));
  }
}

TEST(SaturationBoundary, SpinupCycleOfPartYearsIsFoundBeforeSaturation) {
  engine::forcing_series f = wet_year(generation::gen2, ulp_above);
  f.days.pop_back();
  const auto problem =
      engine::check_run({generation::gen2, read_example(generation::gen2).parameters, f.days, 364, true});
  ASSERT_TRUE(problem);
  EXPECT_EQ(problem->kind, engine::run_problem_kind::partial_year_cycle);
  EXPECT_EQ(problem->cycle_days, 364u);
  EXPECT_TRUE(problem->refuses());
}

// What `quillmoss run`, `spinup` and `ensemble` say of the wet day: gen2 refuses moisture
// above saturation (ensemble runs it and names the day in the failed member's status), gen1
// runs and warns.
TEST(SaturationBoundary, CommandsRefuseOrWarnOnlyAboveSaturation) {
  for (const boundary_case& c : boundary) {
    SCOPED_TRACE(model_name(c.model) + " moisture " + text(c.moisture));
    scratch_dir dir;
    dir.write("wet.csv", csv_of(wet_year(c.model, c.moisture)));
    const std::string parameters = example_file(c.model, "parameters.txt");
    const std::string above = "wet.csv:102: moisture " + std::string(c.moisture == ulp_above
                                                                          ? "5.0000000000000011e-01"
                                                                          : "5.0000005960464478e-01") +
                              " is above saturation_moisture 5.0000000000000000e-01";
    const std::vector<std::string> common = {"--model", model_name(c.model), "--parameters",
                                             parameters, "--forcing", "wet.csv"};
    auto with = [&](std::vector<std::string> args, const std::vector<std::string>& more) {
      args.insert(args.begin() + 1, common.begin(), common.end());
      args.insert(args.end(), more.begin(), more.end());
      return run_with_arguments(quillmoss_path, dir, args);
    };

    const program_result run = with({"run"}, {"--initial", example_file(c.model, "initial_state.txt"),
                                              "--days", "365", "--output", "out.csv"});
    const program_result spinup = with({"spinup"}, {});
    if (c.model == generation::gen2 && c.above) {
      EXPECT_EQ(run.exit_status, 1);
      EXPECT_EQ(run.err, above + " of " + parameters +
                             ", which makes scalar_wb NaN (give --allow-oversaturation to run anyway)\n");
      EXPECT_EQ(spinup.exit_status, 1);
      EXPECT_EQ(spinup.err, above + " of " + parameters +
                                ", which makes scalar_wb NaN (give --allow-oversaturation to try anyway)\n");
    } else {
      EXPECT_EQ(run.exit_status, 0) << run.err;
      EXPECT_EQ(spinup.exit_status, 0) << spinup.err;
      EXPECT_EQ(spinup.err, "");
      EXPECT_EQ(run.err.find("warning: moisture above saturated_water_content on 1 of the 365") !=
                    std::string::npos,
                c.above)
          << run.err;
    }

    // A member whose forcing goes below zero on another day fails whatever the wet day holds;
    // its status names the wet day only when that day is above saturation.
    if (c.model != generation::gen2) continue;
    engine::forcing_series negative = wet_year(c.model, c.moisture);
    negative.days[200].moisture = -0.1;
    dir.write("negative.csv", csv_of(negative));
    dir.write("members.csv", "run,forcing\nwet,wet.csv\nnegative,negative.csv\n");
    const program_result ensemble =
        with({"ensemble"}, {"--runs", "members.csv", "--initial", example_file(c.model, "initial_state.txt"),
                            "--days", "365", "--output", "summary.csv"});
    ASSERT_EQ(ensemble.exit_status, 2) << ensemble.err;
    const std::vector<std::string> rows = lines_of(dir.read("summary.csv"));
    ASSERT_GE(rows.size(), 3u);
    EXPECT_EQ(rows[1].rfind(c.above ? "wet,failed: " : "wet,ok,", 0), 0u) << rows[1];
    EXPECT_EQ(rows[1].find(above) != std::string::npos, c.above) << rows[1];
    EXPECT_EQ(rows[2].rfind("negative,failed: ", 0), 0u) << rows[2];
    EXPECT_EQ(rows[2].find("is above saturation_moisture") != std::string::npos, c.above) << rows[2];
  }
}

}  // namespace
}  // namespace quillmoss::testing
