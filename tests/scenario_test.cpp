// Scenarios: the file reader's errors, the ramp, and runs equal to hand-changed forcing files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/inputs.hpp"
#include "engine/scenario.hpp"
#include "run_program.hpp"

namespace quillmoss::testing {
namespace {

using engine::change_kind;
using engine::forcing_variable;

// Tests scenario files at three levels: the reader's error lines and defaults, the arithmetic of a
// ramp, and whole runs of the program. The run tests compare two routes to the same forcing: a
// list of change_text goes through scenario_toml into a file for --scenario, and through by_hand
// and hand_changed_forcing into a plain CSV, and both outputs must be the same bytes. That holds
// only while by_hand does its operations in the engine's order and every number is written with 17
// significant digits. The ensemble tests then take single runs as their reference, so they rest on
// the run tests before them.
struct bad_scenario_case {
  const char* behaviour;
  std::string text;
  std::string error;
};

TEST(ScenarioFile, EachBadFileGetsOneLineNamingLineAndColumn) {
  const std::string change = "[[change]]\nvariable = \"temperature\"\n";
  // A missing key is reported at the header of its [[change]], an unknown key at the key, and a
  // bad value at the value. In the nesting case the key `a` is level 1 and the brackets start at
  // column 5, so the 128th bracket, at column 132, is level 129 and the first one refused.
  const std::vector<bad_scenario_case> cases = {
      {"not TOML", "[[change]\n",
       "s.toml:1:10: expected [[change]] tables of `name = value` lines (Error while parsing "
       "table header: expected ']', saw '\\n')"},
      {"a key outside the changes", "offset = 2\n",
       "s.toml:1:1: unknown key 'offset': a scenario holds [[change]] tables only"},
      {"a misspelt table name", "[[changes]]\nvariable = \"moisture\"\n",
       "s.toml:1:3: unknown key 'changes' (did you mean 'change'?): a scenario holds [[change]] "
       "tables only"},
      {"one table, not an array of them", "[change]\nvariable = \"moisture\"\noffset = 1\n",
       "s.toml:1:1: expected [[change]] tables, found a table"},
      {"an array of numbers", "change = [1, 2]\n",
       "s.toml:1:10: expected [[change]] tables, found an array of other values"},
      {"no variable", "[[change]]\noffset = 2\n",
       "s.toml:1:1: change 1 has no variable: expected variable = \"temperature\", \"moisture\" "
       "or \"carbon_input\""},
      {"variable not a string", "[[change]]\nvariable = 1\noffset = 2\n",
       "s.toml:2:12: expected a string for 'variable' of change 1, found an integer"},
      {"unknown variable", "[[change]]\nvariable = \"temp\"\noffset = 2\n",
       "s.toml:2:12: unknown variable 'temp': expected temperature, moisture or carbon_input"},
      {"misspelt variable", "[[change]]\nvariable = \"moisure\"\noffset = 2\n",
       "s.toml:2:12: unknown variable 'moisure' (did you mean 'moisture'?): expected temperature, "
       "moisture or carbon_input"},
      {"neither offset nor scale", change + "from_year = 2\n",
       "s.toml:1:1: change 1 has neither offset nor scale: give one"},
      {"both offset and scale", change + "offset = 2\nscale = 1.5\n",
       "s.toml:4:1: change 1 has both offset and scale: give one (a change is v + offset or v * "
       "scale)"},
      {"offset not a number", change + "offset = \"2\"\n",
       "s.toml:3:10: expected a number for 'offset' of change 1, found a string"},
      {"scale not finite", change + "scale = inf\n",
       "s.toml:3:9: expected a finite number for 'scale' of change 1, found inf"},
      {"from_year zero", change + "offset = 2\nfrom_year = 0\n",
       "s.toml:4:13: expected a whole number of at least 1 for 'from_year' of change 1, found 0"},
      {"from_year not whole", change + "offset = 2\nfrom_year = 1.5\n",
       "s.toml:4:13: expected a whole number of at least 1 for 'from_year' of change 1, found 1.5"},
      {"ramp_years negative", change + "offset = 2\nramp_years = -1\n",
       "s.toml:4:14: expected a whole number of at least 0 for 'ramp_years' of change 1, found -1"},
      {"misspelt key names the nearest", change + "ofset = 2\n",
       "s.toml:3:1: unknown key 'ofset' in change 1 (did you mean 'offset'?): expected variable, "
       "offset or scale, from_year, ramp_years"},
      {"the second change is numbered", change + "offset = 2\n" + "[[change]]\nscale = 2\n",
       "s.toml:4:1: change 2 has no variable: expected variable = \"temperature\", \"moisture\" "
       "or \"carbon_input\""},
      // Found by the fuzzer: a line feed in a value broke the one line.
      {"control characters shown escaped", "[[change]]\nvariable = \"moist\\nure\\t\"\n",
       "s.toml:2:12: unknown variable 'moist\\nure\\t' (did you mean 'moisture'?): expected "
       "temperature, moisture or carbon_input"},
      {"nested past the guard", "a = " + std::string(200, '[') + std::string(200, ']') + "\n",
       "s.toml:1:132: nested deeper than 128 levels (each part of a table name or of a dotted "
       "key, each array and each inline table is one)"},
  };
  for (const bad_scenario_case& c : cases) {
    SCOPED_TRACE(c.behaviour);
    // The text is parsed from memory; "s.toml" serves as the name that starts each message.
    const auto parsed = engine::parse_scenario(c.text, "s.toml");
    // EXPECT and not ASSERT, so one wrong case does not hide the ones after it.
    EXPECT_FALSE(parsed);
    EXPECT_EQ(parsed.error, c.error);
  }
}

// The first table gives ramp_years before offset, so the order of keys inside a table must not
// matter, while the order of the tables must be kept. The third leaves out from_year and
// ramp_years and has to come out as a step from year 1.
TEST(ScenarioFile, ReadsChangesInFileOrderWithDefaults) {
  const auto parsed = engine::parse_scenario(
      "# warming, then wetter soils from year 5\n"
      "[[change]]\nvariable = \"temperature\"\nramp_years = 10\noffset = 2\n"
      "[[change]]\nvariable = \"moisture\"\nscale = 1.1\nfrom_year = 5\n"
      "[[change]]\nvariable = \"temperature\"\nscale = 0.5\n",
      "s.toml");
  // Must stop the test on failure, since the value is dereferenced from here on.
  ASSERT_TRUE(parsed) << parsed.error;
  const auto& changes = parsed.value->changes;
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[0].variable, forcing_variable::temperature);
  EXPECT_EQ(changes[0].kind, change_kind::offset);
  EXPECT_EQ(changes[0].amount, 2.0);
  EXPECT_EQ(changes[0].from_year, 1);
  EXPECT_EQ(changes[0].ramp_years, 10);
  EXPECT_EQ(changes[1].variable, forcing_variable::moisture);
  EXPECT_EQ(changes[1].kind, change_kind::scale);
  EXPECT_EQ(changes[1].from_year, 5);
  EXPECT_EQ(changes[1].ramp_years, 0);
  EXPECT_EQ(changes[2].amount, 0.5);
  // The JSON spells out defaults the file left out, as in the third change, and writes amounts
  // with 17 significant digits, which is why 1.1 shows as 1.1000000000000001e+00.
  EXPECT_EQ(engine::scenario_json(*parsed.value),
            "[{\"variable\": \"temperature\", \"offset\": 2.0000000000000000e+00, \"from_year\": 1, "
            "\"ramp_years\": 10}, {\"variable\": \"moisture\", \"scale\": 1.1000000000000001e+00, "
            "\"from_year\": 5, \"ramp_years\": 0}, {\"variable\": \"temperature\", \"scale\": "
            "5.0000000000000000e-01, \"from_year\": 1, \"ramp_years\": 0}]");
  // A file without changes changes nothing.
  EXPECT_TRUE(engine::parse_scenario("# control\n", "s.toml").value->empty());
  // An empty array is a valid scenario with no changes, unlike the array of numbers refused above.
  EXPECT_TRUE(engine::parse_scenario("change = []\n", "s.toml").value->empty());
}

TEST(ScenarioRamp, ShareOfTheChangeByYear) {
  // From year 11 over 4 years: year 11 already has (11 - 11 + 1) / 4 = 0.25 of the change, year 14
  // has all of it, and later years stay at 1.
  const engine::forcing_change ramp{forcing_variable::temperature, change_kind::offset, 2.0, 11, 4};
  const std::vector<std::pair<std::int64_t, double>> ramp_shares = {
      {1, 0.0}, {10, 0.0}, {11, 0.25}, {12, 0.5}, {13, 0.75}, {14, 1.0}, {99, 1.0}};
  for (const auto& [year, share] : ramp_shares) {
    // Exact comparison is right here because quarters are exact doubles.
    EXPECT_EQ(engine::change_fraction(ramp, year), share) << "year " << year;
  }
  // With ramp_years 0 the share jumps from 0 to 1 in from_year itself; there is no ramp length to
  // divide by.
  const engine::forcing_change step{forcing_variable::moisture, change_kind::scale, 1.1, 3, 0};
  EXPECT_EQ(engine::change_fraction(step, 2), 0.0);
  EXPECT_EQ(engine::change_fraction(step, 3), 1.0);
  // A third is not a double: the share is the one division, and the full change exact.
  const engine::forcing_change thirds{forcing_variable::carbon_input, change_kind::scale, 1.3, 1, 3};
  EXPECT_EQ(engine::change_fraction(thirds, 1), 1.0 / 3.0);
  // The expected value is written with the operations in the engine's order, because the
  // comparison is exact: about 2 * (1 + 0.3 / 3) = 2.2.
  EXPECT_EQ(engine::changed_value(thirds, 1.0 / 3.0, 2.0), 2.0 * (1.0 + (1.3 - 1.0) * (1.0 / 3.0)));
  // The full change is the plain product. The ramp formula at share 1 need not give the same bits
  // for every scale: for 0.1, 1 + (0.1 - 1) is 0.09999999999999998.
  EXPECT_EQ(engine::changed_value(thirds, 1.0, 2.0), 2.0 * 1.3);
  EXPECT_EQ(engine::changed_value(ramp, 1.0, 0.1), 0.1 + 2.0);
}

// ---- whole runs ------------------------------------------------------------------------------

const std::string forcing_year = source_dir + "/examples/forcing_year.txt";

// Any model name other than "gen2" leads to the quillmoss1 examples.
std::string example(const std::string& model, const std::string& file) {
  return source_dir + "/examples/" + (model == "gen2" ? "quillmoss2/" : "quillmoss1/") + file;
}

// One change as the test writes it into a file and applies it by hand.
struct change_text {
  std::string variable;  // "temperature", "moisture", "carbon_input"
  // True writes the amount as `offset`, added to the value; false writes it as `scale`, multiplied
  // with it.
  bool offset;
  double amount;
  // Run years count from 1, so 1 means the change is there from the first day.
  std::int64_t from_year;
  // 0 is a step. With n above 0, the full change is reached in year from_year + n - 1.
  std::int64_t ramp_years;
};

// Writes from_year and ramp_years even where they equal the defaults. %.17g lets the reader get
// back the same double that by_hand uses; 2.0 comes out as `2`, a TOML integer, which the reader
// takes as a number.
std::string scenario_toml(const std::vector<change_text>& changes) {
  std::string text;
  char line[128];
  for (const change_text& c : changes) {
    // snprintf cuts off what does not fit in `line`. A table with one-digit years stays under 100
    // characters, but a longer variable name or more keys would need a larger buffer.
    std::snprintf(line, sizeof line, "[[change]]\nvariable = \"%s\"\n%s = %.17g\nfrom_year = %lld\n"
                  "ramp_years = %lld\n", c.variable.c_str(), c.offset ? "offset" : "scale",
                  c.amount, static_cast<long long>(c.from_year),
                  static_cast<long long>(c.ramp_years));
    text += line;
  }
  return text;
}

// The value after one change in run year `year`, by the formula of docs/scenarios.md: the share
// f = min(1, (year - from_year + 1) / ramp_years) (1 for a step, 0 before from_year); at f = 1
// v + offset or v * scale; below, v + offset * f or v * (1 + (scale - 1) * f).
double by_hand(const change_text& c, std::int64_t year, double v) {
  if (year < c.from_year) return v;
  // The step is handled first, as it would divide by zero. A ramp from year 2 over 3 years gives
  // 1/3, 2/3 and 1 in years 2, 3 and 4, and min holds it at 1 afterwards.
  const double f = c.ramp_years == 0
                       ? 1.0
                       : std::min(1.0, static_cast<double>(year - c.from_year + 1) /
                                           static_cast<double>(c.ramp_years));
  // Comparing with == is sound: the last ramp year divides a number by itself, and min returns
  // exactly 1.0 after it.
  if (f == 1.0) return c.offset ? v + c.amount : v * c.amount;
  return c.offset ? v + c.amount * f : v * (1.0 + (c.amount - 1.0) * f);
}

// The one-year forcing repeated for `years` years with the changes applied by hand, as a CSV of
// 17 significant digits, which reads back to the same bits.
std::string hand_changed_forcing(const std::vector<change_text>& changes, std::int64_t years) {
  const auto year = engine::load_forcing(forcing_year);
  EXPECT_TRUE(year) << year.error;
  std::string csv = "temperature,moisture,carbon_input\n";
  char line[96];
  // Starts at 1 because y is compared with from_year.
  for (std::int64_t y = 1; y <= years; ++y) {
    for (const engine::day_forcing& day : year.value->series.days) {
      double values[3] = {day.temperature, day.moisture, day.carbon_input};
      // Each change works on the result of the one before it, so the order of the list counts:
      // offset 3 then scale 1.05 gives (v + 3) * 1.05, not v * 1.05 + 3.
      for (const change_text& c : changes) {
        // The index follows the column order of `values`; anything that is not temperature or
        // moisture is taken as carbon_input.
        const int k = c.variable == "temperature" ? 0 : c.variable == "moisture" ? 1 : 2;
        values[k] = by_hand(c, y, values[k]);
      }
      // A double takes at most 24 characters in %.17g, so a row needs no more than 75 of the 96.
      std::snprintf(line, sizeof line, "%.17g,%.17g,%.17g\n", values[0], values[1], values[2]);
      csv += line;
    }
  }
  return csv;
}

struct scenario_case {
  const char* name;
  std::vector<change_text> changes;
};

// Each change reads variable, offset or not, amount, from_year, ramp_years. Other tests take the
// warming step as scenario_cases[0], and one expects its exact values in the sidecar, so new cases
// belong at the end. All ramps and steps here are complete by year 4, so six-year runs cover years
// before, during and after them.
const std::vector<scenario_case> scenario_cases = {
    {"warming_step", {{"temperature", true, 2.0, 1, 0}}},
    {"ramps_and_steps_in_order",
     {{"temperature", true, 3.0, 2, 3},
      {"temperature", false, 1.05, 4, 0},
      {"moisture", false, 0.85, 1, 4},
      {"carbon_input", true, 0.125, 3, 0},
      {"carbon_input", false, 1.3, 2, 3}}},
};

// The parameter is the model name, "gen2" or "gen1", passed on to --model and to example().
class ScenarioRun : public ::testing::TestWithParam<std::string> {};

// The fixed --years 6 has to match the 6 given to hand_changed_forcing; the two runs are compared
// over the same days.
std::vector<std::string> run_arguments(const std::string& model, const std::string& initial,
                                       const std::string& forcing, const std::string& output) {
  return {"run", "--model", model, "--parameters", example(model, "parameters.toml"),
          "--initial", initial, "--forcing", forcing, "--years", "6", "--output", output};
}

// A scenario run and a run of the forcing changed by hand give the same bytes, both models.
TEST_P(ScenarioRun, EqualsTheHandChangedForcingToTheLastBit) {
  const std::string model = GetParam();
  for (const scenario_case& c : scenario_cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so no output of the case before can be read by mistake.
    scratch_dir dir;
    dir.write("s.toml", scenario_toml(c.changes));
    dir.write("hand.csv", hand_changed_forcing(c.changes, 6));
    const std::string initial = example(model, "initial_state.toml");
    std::vector<std::string> with_scenario = run_arguments(model, initial, forcing_year, dir.file("s.csv"));
    with_scenario.insert(with_scenario.end(), {"--scenario", dir.file("s.toml")});
    const program_result scenario = run_with_arguments(quillmoss_path, dir, with_scenario);
    ASSERT_EQ(scenario.exit_status, 0) << scenario.err;
    const program_result hand = run_with_arguments(
        quillmoss_path, dir, run_arguments(model, initial, dir.file("hand.csv"), dir.file("h.csv")));
    ASSERT_EQ(hand.exit_status, 0) << hand.err;
    // One header line and 6 * 365 = 2190 days. This also rules out that two empty or shortened
    // files pass as equal below.
    EXPECT_EQ(lines_of(dir.read("s.csv")).size(), 6u * 365u + 1u);
    // Compared inside EXPECT_TRUE so that a failure prints a short message and not two files of
    // 2191 lines.
    EXPECT_TRUE(dir.read("s.csv") == dir.read("h.csv")) << "the outputs differ";
    // Without the scenario the run differs: the changes reach the model.
    const program_result plain = run_with_arguments(
        quillmoss_path, dir, run_arguments(model, initial, forcing_year, dir.file("p.csv")));
    ASSERT_EQ(plain.exit_status, 0) << plain.err;
    EXPECT_NE(dir.read("p.csv"), dir.read("s.csv"));
  }
}

// --initial spinup takes the equilibrium of the unchanged forcing, then runs the changed one;
// the sidecar records the changes and the scenario file.
TEST_P(ScenarioRun, SpinupKeepsTheUnchangedForcing) {
  const std::string model = GetParam();
  // The step starts in year 1, so a spin-up that wrongly used the changed forcing would start from
  // another state and show in the comparison.
  const std::vector<change_text> warming = scenario_cases[0].changes;
  scratch_dir dir;
  dir.write("warm.toml", scenario_toml(warming));
  dir.write("hand.csv", hand_changed_forcing(warming, 6));
  // Finds the equilibrium of the unchanged forcing in a separate command; the hand-changed run
  // below starts from the state file it writes. Equal outputs therefore also need that file to
  // hold the pools without a loss that shows.
  const program_result spun = run_with_arguments(
      quillmoss_path, dir,
      {"spinup", "--model", model, "--parameters", example(model, "parameters.toml"), "--forcing",
       forcing_year, "--output", dir.file("state.toml")});
  ASSERT_EQ(spun.exit_status, 0) << spun.err;
  // "spinup" takes the place of a state file, so this run finds its own starting state.
  std::vector<std::string> arguments = run_arguments(model, "spinup", forcing_year, dir.file("s.csv"));
  arguments.insert(arguments.end(), {"--scenario", dir.file("warm.toml")});
  const program_result scenario = run_with_arguments(quillmoss_path, dir, arguments);
  ASSERT_EQ(scenario.exit_status, 0) << scenario.err;
  const program_result hand = run_with_arguments(
      quillmoss_path, dir,
      run_arguments(model, dir.file("state.toml"), dir.file("hand.csv"), dir.file("h.csv")));
  ASSERT_EQ(hand.exit_status, 0) << hand.err;
  EXPECT_TRUE(dir.read("s.csv") == dir.read("h.csv")) << "the outputs differ";
  const std::string sidecar = dir.read("s.csv.json");
  // The sidecar holds two entries named "scenario": the changes with their defaults filled in, and
  // the file they came from. Of the file's hash only the key is checked, not the value.
  EXPECT_NE(sidecar.find("  \"scenario\": [{\"variable\": \"temperature\", \"offset\": "
                         "2.0000000000000000e+00, \"from_year\": 1, \"ramp_years\": 0}],\n"),
            std::string::npos) << sidecar;
  EXPECT_NE(sidecar.find("\"scenario\": {\"file\": \"" + dir.file("warm.toml") + "\", \"sha256\": "),
            std::string::npos) << sidecar;
}

// Runs each TEST_P once per model. The lambda makes the model name the test's suffix, which works
// because googletest allows letters and digits there.
INSTANTIATE_TEST_SUITE_P(BothGenerations, ScenarioRun, ::testing::Values("gen2", "gen1"),
                         [](const auto& test) { return test.param; });

// A bad scenario file is refused before anything runs, in the reader's one line.
TEST(ScenarioCommand, BadFileRefusedWithItsLineAndNothingWritten) {
  scratch_dir dir;
  dir.write("bad.toml", "[[change]]\nvariable = \"temp\"\noffset = 2\n");
  std::vector<std::string> arguments =
      run_arguments("gen2", example("gen2", "initial_state.toml"), forcing_year, dir.file("o.csv"));
  arguments.insert(arguments.end(), {"--scenario", dir.file("bad.toml")});
  const program_result r = run_with_arguments(quillmoss_path, dir, arguments);
  EXPECT_EQ(r.exit_status, 1);
  // The whole of stderr is compared, so any further line fails the test. Column 12 is the opening
  // quote of "temp", after the 11 characters of `variable = `.
  EXPECT_EQ(r.err, dir.file("bad.toml") +
                       ":2:12: unknown variable 'temp': expected temperature, moisture or "
                       "carbon_input\n");
  EXPECT_FALSE(dir.exists("o.csv"));

  // A changed forcing holds a record per day: a run longer than memory is refused, not begun.
  dir.write("warm.toml", scenario_toml(scenario_cases[0].changes));
  // 1000000000 years of 365 days at 24 bytes a day, three doubles, come to about 8354187 MiB.
  const program_result huge = run_with_arguments(
      quillmoss_path, dir,
      {"run", "--parameters", example("gen2", "parameters.toml"), "--initial", "spinup",
       "--forcing", forcing_year, "--years", "1000000000", "--scenario", dir.file("warm.toml"),
       "--output", dir.file("o.csv")});
  EXPECT_EQ(huge.exit_status, 1);
  // Only the start is compared, since the message goes on with a limit that is not fixed here.
  EXPECT_TRUE(huge.err.starts_with("quillmoss run: --scenario: the changed forcing of "
                                   "365000000000 days needs about 8354187 MiB, more than the "))
      << huge.err;
  EXPECT_FALSE(dir.exists("o.csv"));
}

// The ensemble's scenario column: each member runs as quillmoss run with that scenario, after
// a spin-up of the unchanged forcing; an empty cell takes --scenario, or no change.
TEST(ScenarioEnsemble, ScenarioColumnRunsEachMemberAsQuillmossRun) {
  scratch_dir dir;
  // The table and its scenarios get a directory of their own: the cell `warm.toml` must be looked
  // up beside runs.csv, not where the program was started.
  std::filesystem::create_directory(dir.file("study"));
  dir.write("study/warm.toml", scenario_toml(scenario_cases[0].changes));
  // Moisture times 1.025 in year 2 and times 1.05 from year 3 on.
  dir.write("study/wet.toml", scenario_toml({{"moisture", false, 1.05, 2, 2}}));
  dir.write("study/runs.csv",
            "run,pom_to_agg_rate,scenario\n"
            "control,0.002,\n"
            "warm,0.002,warm.toml\n"
            "warm_fast,0.003,warm.toml\n");
  const std::vector<std::string> base = {
      "--model", "gen2", "--parameters", example("gen2", "parameters.toml"), "--initial",
      "spinup", "--forcing", forcing_year, "--years", "6"};
  // The order matters: tests below replace element 2, the run table, and element 4, the summary.
  std::vector<std::string> ensemble = {"ensemble", "--runs", dir.file("study/runs.csv"),
                                       "--output", dir.file("summary.csv")};
  ensemble.insert(ensemble.end(), base.begin(), base.end());
  const program_result r = run_with_arguments(quillmoss_path, dir, ensemble);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const std::vector<std::string> rows = lines_of(dir.read("summary.csv"));
  ASSERT_EQ(rows.size(), 4u);

  // A member's end pools are the last line of its own run.
  const auto end_pools_of_run = [&](const std::string& rate, const std::string& scenario) {
    // Builds the member's parameter file: the rate under test first, then the example's lines
    // without their own pom_to_agg_rate. Keeping both would define the key twice, which TOML
    // forbids.
    dir.write("p.toml", "pom_to_agg_rate = " + rate + "\n" + [&] {
      std::string rest;
      for (const std::string& line : lines_of(read_file(example("gen2", "parameters.toml")))) {
        if (!line.starts_with("pom_to_agg_rate")) rest += line + "\n";
      }
      return rest;
    }());
    // `--output -` sends the table to stdout, where `one.out` picks it up. No --model is given,
    // and the result still has to match the gen2 members.
    std::vector<std::string> run = {"run", "--parameters", dir.file("p.toml"), "--initial", "spinup",
                                    "--forcing", forcing_year, "--years", "6", "--output", "-"};
    if (!scenario.empty()) run.insert(run.end(), {"--scenario", dir.file(scenario)});
    const program_result one = run_with_arguments(quillmoss_path, dir, run);
    EXPECT_EQ(one.exit_status, 0) << one.err;
    const std::vector<std::string> cells = split(lines_of(one.out).back(), ',');
    // Skips the first cell and takes the five pools after it. They stay text, so the summary must
    // write the same digits as the run.
    return std::vector<std::string>(cells.begin() + 1, cells.begin() + 6);
  };
  // The summary's end pools, found by their header: the table's inputs come before them.
  const std::vector<std::string> header = split(rows[0], ',');
  const auto first_pool = static_cast<std::ptrdiff_t>(
      std::find(header.begin(), header.end(), "end_lmwc") - header.begin());
  // find returns end() for a missing column, which makes the index equal to the header's size.
  ASSERT_LT(static_cast<std::size_t>(first_pool), header.size()) << rows[0];
  const auto end_pools_of_member = [&](std::size_t row) {
    const std::vector<std::string> cells = split(rows[row], ',');
    return std::vector<std::string>(cells.begin() + first_pool, cells.begin() + first_pool + 5);
  };
  EXPECT_EQ(end_pools_of_member(1), end_pools_of_run("0.002", ""));
  EXPECT_EQ(end_pools_of_member(2), end_pools_of_run("0.002", "study/warm.toml"));
  EXPECT_EQ(end_pools_of_member(3), end_pools_of_run("0.003", "study/warm.toml"));
  // The summary stands alone: each member's scenario cell, as the table wrote it, before its
  // outputs.
  const auto scenario_column = static_cast<std::ptrdiff_t>(
      std::find(header.begin(), header.end(), "scenario") - header.begin());
  // Also fails if there is no scenario column, as its index would then be the header's size.
  ASSERT_LT(scenario_column, first_pool) << rows[0];
  const std::string cells[] = {"", "warm.toml", "warm.toml"};
  for (std::size_t row = 1; row <= 3; ++row) {
    EXPECT_EQ(split(rows[row], ',')[static_cast<std::size_t>(scenario_column)], cells[row - 1]);
  }

  // With --scenario, the empty cell takes it; the others keep their own.
  std::vector<std::string> wet = ensemble;
  // A separate summary file, so that `rows` and `wet_rows` come from different outputs.
  wet[4] = dir.file("wet_summary.csv");
  wet.insert(wet.end(), {"--scenario", dir.file("study/wet.toml")});
  const program_result w = run_with_arguments(quillmoss_path, dir, wet);
  ASSERT_EQ(w.exit_status, 0) << w.err;
  const std::vector<std::string> wet_rows = lines_of(dir.read("wet_summary.csv"));
  ASSERT_EQ(wet_rows.size(), 4u);
  EXPECT_EQ(split(wet_rows[1], ',')[static_cast<std::size_t>(first_pool)],
            end_pools_of_run("0.002", "study/wet.toml")[0]);
  // The whole row must be unchanged, because a member with its own scenario ignores --scenario.
  EXPECT_EQ(wet_rows[2], rows[2]);

  // A bad scenario named by a cell: the cell's place, then the file's own line.
  dir.write("study/bad.toml", "[[change]]\nvariable = \"moisture\"\n");
  dir.write("study/bad_runs.csv", "run,scenario\na,bad.toml\n");
  std::vector<std::string> bad = ensemble;
  bad[2] = dir.file("study/bad_runs.csv");
  const program_result b = run_with_arguments(quillmoss_path, dir, bad);
  EXPECT_EQ(b.exit_status, 1);
  // 2:3 is the cell after `a,` in the run table; 1:1 is the header of the change that lacks an
  // amount.
  EXPECT_EQ(b.err, dir.file("study/bad_runs.csv") + ":2:3: " + dir.file("study/bad.toml") +
                       ":1:1: change 1 has neither offset nor scale: give one\n");

  // Changed forcings longer than memory are refused before anything runs.
  std::vector<std::string> huge = ensemble;
  // Replaces the first argument that is exactly "6", the value of --years.
  huge[std::find(huge.begin(), huge.end(), "6") - huge.begin()] = "1000000000";
  const program_result h = run_with_arguments(quillmoss_path, dir, huge);
  EXPECT_EQ(h.exit_status, 1);
  // The control row has no scenario and needs no changed forcing, so the first one counted is the
  // cell at 3:12, after the 11 characters of `warm,0.002,`. The size is that of one forcing, hence
  // "1 so far".
  EXPECT_TRUE(h.err.starts_with(dir.file("study/runs.csv") + ":3:12: " + dir.file("study/warm.toml") +
                                ": the changed forcings of 365000000000 days, 1 so far, need about "
                                "8354187 MiB, more than the "))
      << h.err;
}

}  // namespace
}  // namespace quillmoss::testing
