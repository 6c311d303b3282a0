// quillmoss sample: the designs' stratification, reproducibility, bad ranges, and a sampled
// table run by quillmoss ensemble.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "run_program.hpp"
#include "shared/free_form.hpp"

namespace quillmoss {
namespace {

using testing::program_result;
using testing::quillmoss_path;
using testing::run_with_arguments;
using testing::scratch_dir;
using testing::split;
using testing::source_dir;

// A sampled table: its header and each row's values (the label dropped).
struct sampled {
  std::vector<std::string> header;
  std::vector<std::string> labels;
  std::vector<std::vector<double>> rows;
  std::string text;
};

sampled sample(const scratch_dir& dir, const std::string& ranges, const std::string& method,
               int n, const std::string& seed = "1") {
  dir.write("ranges.toml", ranges);
  const program_result r = run_with_arguments(
      quillmoss_path, dir,
      {"sample", "--ranges", dir.file("ranges.toml"), "-n", std::to_string(n), "--method", method,
       "--seed", seed});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  sampled s;
  s.text = r.out;
  std::vector<std::string> lines = split(r.out, '\n');
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.empty()) return s;
  s.header = split(lines[0], ',');
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::vector<std::string> cells = split(lines[i], ',');
    s.labels.push_back(cells[0]);
    std::vector<double> row;
    for (std::size_t c = 1; c < cells.size(); ++c) row.push_back(parse_real(cells[c]).value_or(NAN));
    s.rows.push_back(row);
  }
  return s;
}

const std::string unit_ranges =
    "pom_to_agg_rate = [0, 1]\nlmwc = [0.0, 1.0]\nagg_breakdown_rate = [0, 1]\n";

// How many points fall in each interval [k/n, (k+1)/n) of column j.
std::vector<int> strata_counts(const sampled& s, std::size_t j, std::size_t n) {
  std::vector<int> counts(n, 0);
  for (const std::vector<double>& row : s.rows) {
    const double u = row[j];
    EXPECT_TRUE(u >= 0.0 && u < 1.0) << u;
    ++counts[std::min(n - 1, static_cast<std::size_t>(u * static_cast<double>(n)))];
  }
  return counts;
}

// Every design puts its points where it promises, in the order of the ranges file.
TEST(SampleDesigns, LatinHypercubeHasOnePointPerStratum) {
  scratch_dir dir;
  const sampled s = sample(dir, unit_ranges, "lhs", 50);
  EXPECT_EQ(s.header, (std::vector<std::string>{"run", "pom_to_agg_rate", "lmwc", "agg_breakdown_rate"}));
  ASSERT_EQ(s.rows.size(), 50u);
  EXPECT_EQ(s.labels.front(), "s01");
  EXPECT_EQ(s.labels.back(), "s50");
  for (std::size_t j = 0; j < 3; ++j) EXPECT_EQ(strata_counts(s, j, 50), std::vector<int>(50, 1)) << j;
}

TEST(SampleDesigns, ScrambledSobolKeepsItsNets) {
  scratch_dir dir;
  const sampled s = sample(dir, unit_ranges, "sobol", 64);
  ASSERT_EQ(s.rows.size(), 64u);
  for (std::size_t j = 0; j < 3; ++j) EXPECT_EQ(strata_counts(s, j, 64), std::vector<int>(64, 1)) << j;
  // The first two dimensions form a (0, 6, 2)-net: one point in every box of 2^-a by 2^-(6-a).
  for (int a = 0; a <= 6; ++a) {
    std::set<std::pair<int, int>> boxes;
    for (const std::vector<double>& row : s.rows) {
      boxes.emplace(static_cast<int>(row[0] * (1 << a)), static_cast<int>(row[1] * (1 << (6 - a))));
    }
    EXPECT_EQ(boxes.size(), 64u) << "boxes of 2^-" << a << " by 2^-" << 6 - a;
  }
  // The scramble moves the sequence's first point, the origin.
  EXPECT_GT(s.rows[0][0], 0.0);
}

TEST(SampleDesigns, GridHasEveryCombinationWithTheEnds) {
  scratch_dir dir;
  const sampled s = sample(dir, "lmwc = [5, 15]\npom = [100, 300]\n", "grid", 3);
  const std::vector<std::vector<double>> expected = {
      {5, 100}, {5, 200}, {5, 300}, {10, 100}, {10, 200}, {10, 300}, {15, 100}, {15, 200}, {15, 300}};
  EXPECT_EQ(s.rows, expected);
}

// The seed decides the table; the same seed gives the same bytes.
TEST(SampleDesigns, SameSeedSameTable) {
  for (const std::string method : {"lhs", "sobol"}) {
    scratch_dir dir;
    const std::string a = sample(dir, unit_ranges, method, 16, "7").text;
    const std::string b = sample(dir, unit_ranges, method, 16, "7").text;
    const std::string c = sample(dir, unit_ranges, method, 16, "8").text;
    EXPECT_EQ(a, b) << method;
    EXPECT_NE(a, c) << method;
  }
}

struct bad_ranges {
  std::string name;
  std::string ranges;
  std::vector<std::string> arguments;
  std::string message;   // after the ranges file's path when it starts with ':'
};

TEST(SampleBadInput, OneLineAndStatusOne) {
  const std::vector<bad_ranges> cases = {
      {"UnknownName", "lmwc = [1, 2]\npom_to_ag_rate = [0, 1]\n", {},
       ":2:1: unknown name 'pom_to_ag_rate': expected a parameter or a pool of gen2"},
      // Keys are checked in file order, whatever their alphabetical order.
      {"FirstErrorInTheFileIsTold", "pom = [2, 1]\nagg = [1, 2, 3]\n", {},
       ":1:7: expected [low, high] with low < high, two finite numbers, for 'pom'"},
      {"OtherModelsName", "mb = [1, 2]\n", {},
       ":1:1: unknown name 'mb': expected a parameter or a pool of gen2"},
      {"LowAboveHigh", "lmwc = [2, 1]\n", {},
       ":1:8: expected [low, high] with low < high, two finite numbers, for 'lmwc'"},
      {"NotAPair", "lmwc = 3\n", {},
       ":1:8: expected [low, high] with low < high, two finite numbers, for 'lmwc'"},
      {"NotANumber", "lmwc = [1, \"two\"]\n", {},
       ":1:8: expected [low, high] with low < high, two finite numbers, for 'lmwc'"},
      {"Empty", "", {}, ":1:1: expected at least one `name = [low, high]` line"},
      // The parser's message quotes the line feed it stopped at; the error stays one line.
      {"ParserMessageOverTwoLines", "lmwc =i\n", {},
       ":1:8: expected `name = [low, high]` lines (Error while parsing floating-point: expected "
       "'inf', saw 'i ')"},
      {"NoRuns", "lmwc = [1, 2]\n", {"-n", "0"},
       "quillmoss sample: -n: expected a positive number of runs, found 0"},
      {"GridTooLarge", "lmwc = [1, 2]\npom = [1, 2]\nmic = [1, 2]\n", {"--method", "grid", "-n", "1000"},
       "quillmoss sample: grid of 3 names with -n 1000 gives more than 10000000 runs"},
      // The table form of a range, and its prior.
      {"LogUniformFromZero", "lmwc = { low = 0, high = 2, prior = \"log-uniform\" }\n", {},
       ":1:8: expected 0 < low for the log-uniform range for 'lmwc'"},
      {"TableLowAboveHigh", "lmwc = { low = 3, high = 2 }\n", {},
       ":1:8: expected low and high, finite numbers with low < high, for 'lmwc'"},
      {"TableWithoutHigh", "lmwc = { low = 3 }\n", {},
       ":1:8: expected low and high, finite numbers with low < high, for 'lmwc'"},
      {"TableUnknownKey", "lmwc = { low = 1, hi = 2 }\n", {},
       ":1:19: unknown key 'hi' in the range for 'lmwc': expected low, high and prior"},
      {"UnknownPrior", "lmwc = { low = 1, high = 2, prior = \"loguniform\" }\n", {},
       ":1:37: expected prior \"uniform\" or \"log-uniform\" for 'lmwc'"},
      {"NormalNotYet", "pom = [1, 2]\nlmwc = { prior = \"normal\", mean = 1, sd = 2 }\n", {},
       ":2:18: prior \"normal\" is not available for sampling yet for 'lmwc': expected "
       "\"uniform\" or \"log-uniform\""},
      {"OddLevels", "lmwc = [1, 2]\n", {"--method", "morris", "--levels", "5"},
       "quillmoss sample: --levels 5: expected an even number of levels, at least 2 (a morris "
       "step is half of them)"},
      {"SaltelliTooLarge", "lmwc = [1, 2]\n", {"--method", "saltelli", "-n", "4194304"},
       "quillmoss sample: saltelli of 1 names with -n 4194304 gives more than 10000000 runs"},
  };
  for (const bad_ranges& c : cases) {
    scratch_dir dir;
    dir.write("ranges.toml", c.ranges);
    std::vector<std::string> args = {"sample", "--ranges", dir.file("ranges.toml"),
                                     "--output", "table.csv"};
    args.insert(args.end(), c.arguments.begin(), c.arguments.end());
    if (std::find(c.arguments.begin(), c.arguments.end(), "-n") == c.arguments.end()) {
      args.insert(args.end(), {"-n", "8"});
    }
    const program_result r = run_with_arguments(quillmoss_path, dir, args);
    EXPECT_EQ(r.exit_status, 1) << c.name;
    const std::string message = c.message[0] == ':' ? dir.file("ranges.toml") + c.message : c.message;
    EXPECT_EQ(r.err, message + "\n") << c.name;
    EXPECT_FALSE(dir.exists("table.csv")) << c.name;
  }
}

// The scrambled Sobol sequence keeps its nets only at a power of two: any other size is
// refused, with the two nearest.
TEST(SampleBadInput, SobolSizesThatAreNotPowersOfTwo) {
  struct size_case {
    std::string method;
    std::string n;
    std::string message;
  };
  const std::vector<size_case> cases = {
      {"sobol", "100", "quillmoss sample: -n 100: sobol keeps its properties only at a power of two; use 64 or 128"},
      {"saltelli", "100", "quillmoss sample: -n 100: saltelli keeps its properties only at a power of two; use 64 or 128"},
      {"sobol", "3", "quillmoss sample: -n 3: sobol keeps its properties only at a power of two; use 2 or 4"},
      {"saltelli", "1000", "quillmoss sample: -n 1000: saltelli keeps its properties only at a power of two; use 512 or 1024"},
      {"sobol", "1025", "quillmoss sample: -n 1025: sobol keeps its properties only at a power of two; use 1024 or 2048"},
      {"sobol", "1", ""}, {"sobol", "2", ""}, {"saltelli", "64", ""},
      {"lhs", "100", ""}, {"morris", "10", ""},
  };
  for (const size_case& c : cases) {
    scratch_dir dir;
    dir.write("ranges.toml", "lmwc = [1, 2]\npom = [1, 2]\n");
    const program_result r = run_with_arguments(
        quillmoss_path, dir,
        {"sample", "--ranges", dir.file("ranges.toml"), "-n", c.n, "--method", c.method, "--output", "t.csv"});
    EXPECT_EQ(r.exit_status, c.message.empty() ? 0 : 1) << c.method << " " << c.n;
    EXPECT_EQ(r.err, c.message.empty() ? "" : c.message + "\n") << c.method << " " << c.n;
    EXPECT_EQ(dir.exists("t.csv"), c.message.empty()) << c.method << " " << c.n;
  }
}

// A log-uniform range spreads the points evenly in the logarithm: a Latin hypercube has one
// point in each of the n equal intervals of ln value, and a grid's levels are in geometric
// progression with the range's ends exactly.
TEST(SampleDesigns, LogUniformRangesAreEvenInTheLogarithm) {
  scratch_dir dir;
  const std::string ranges =
      "lmwc = { low = 0.001, high = 1000, prior = \"log-uniform\" }\npom = { low = 1, high = 2 }\n";
  const sampled s = sample(dir, ranges, "lhs", 60);
  ASSERT_EQ(s.rows.size(), 60u);
  sampled logs = s;
  for (std::vector<double>& row : logs.rows) {
    row[0] = (std::log(row[0]) - std::log(0.001)) / (std::log(1000.0) - std::log(0.001));
    row[1] = row[1] - 1.0;
  }
  EXPECT_EQ(strata_counts(logs, 0, 60), std::vector<int>(60, 1));
  EXPECT_EQ(strata_counts(logs, 1, 60), std::vector<int>(60, 1));
  const sampled grid = sample(dir, "lmwc = { low = 1, high = 10000, prior = \"log-uniform\" }\n", "grid", 5);
  ASSERT_EQ(grid.rows.size(), 5u);
  EXPECT_EQ(grid.rows[0][0], 1.0);
  EXPECT_EQ(grid.rows[4][0], 10000.0);
  for (std::size_t i = 1; i < 4; ++i) EXPECT_NEAR(grid.rows[i][0], std::pow(10.0, static_cast<double>(i)), 1e-9);
  // The table form with the uniform prior is the pair form, byte for byte.
  EXPECT_EQ(sample(dir, "lmwc = { low = 5, high = 15, prior = \"uniform\" }\n", "lhs", 8).text,
            sample(dir, "lmwc = [5, 15]\n", "lhs", 8).text);
}

// Saltelli's rows: per base point A, B and A_B^(j), A_B^(j) being A but for column j, B's; the
// A and B rows of the base points are a scrambled Sobol net in 2k dimensions.
TEST(SampleDesigns, SaltelliRowsByBasePoint) {
  scratch_dir dir;
  const sampled s = sample(dir, unit_ranges, "saltelli", 16);
  ASSERT_EQ(s.rows.size(), 16u * 5u);
  EXPECT_EQ(std::vector<std::string>(s.labels.begin(), s.labels.begin() + 6),
            (std::vector<std::string>{"s01-A", "s01-B", "s01-AB1", "s01-AB2", "s01-AB3", "s02-A"}));
  EXPECT_EQ(s.labels.back(), "s16-AB3");
  sampled a, b;
  for (std::size_t p = 0; p < 16; ++p) {
    const std::vector<double>& ra = s.rows[p * 5];
    const std::vector<double>& rb = s.rows[p * 5 + 1];
    a.rows.push_back(ra);
    b.rows.push_back(rb);
    for (std::size_t j = 0; j < 3; ++j) {
      std::vector<double> expected = ra;
      expected[j] = rb[j];
      EXPECT_EQ(s.rows[p * 5 + 2 + j], expected) << s.labels[p * 5 + 2 + j];
    }
  }
  for (std::size_t j = 0; j < 3; ++j) {
    EXPECT_EQ(strata_counts(a, j, 16), std::vector<int>(16, 1));
    EXPECT_EQ(strata_counts(b, j, 16), std::vector<int>(16, 1));
  }
}

// Morris' paths: k + 1 points on the grid of the levels, each step moving one column by the
// step up or down, each column once.
TEST(SampleDesigns, MorrisPathsMoveEachColumnOnceByTheStep) {
  scratch_dir dir;
  dir.write("ranges.toml", unit_ranges);
  const program_result r = run_with_arguments(
      quillmoss_path, dir,
      {"sample", "--ranges", dir.file("ranges.toml"), "-n", "12", "--method", "morris", "--levels", "6"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  std::vector<std::string> lines = split(r.out, '\n');
  lines.pop_back();
  ASSERT_EQ(lines.size(), 1u + 12u * 4u);
  EXPECT_EQ(split(lines[1], ',')[0], "m6-t01-0");
  EXPECT_EQ(split(lines[48], ',')[0], "m6-t12-3");
  for (std::size_t t = 0; t < 12; ++t) {
    std::vector<int> moves(3, 0);
    for (std::size_t p = 1; p <= 3; ++p) {
      const std::vector<std::string> from = split(lines[1 + t * 4 + p - 1], ',');
      const std::vector<std::string> to = split(lines[1 + t * 4 + p], ',');
      int moved = 0;
      for (std::size_t j = 0; j < 3; ++j) {
        const double x = parse_real(from[j + 1]).value_or(NAN);
        const double y = parse_real(to[j + 1]).value_or(NAN);
        EXPECT_NEAR(std::round(y * 5.0), y * 5.0, 1e-12);  // on the grid of 6 levels
        if (x != y) {
          ++moved;
          ++moves[j];
          EXPECT_NEAR(std::fabs(y - x), 3.0 / 5.0, 1e-15);
        }
      }
      EXPECT_EQ(moved, 1) << lines[1 + t * 4 + p];
    }
    EXPECT_EQ(moves, std::vector<int>(3, 1));
  }
}

// The study on the shipped example: sample saltelli, ensemble, sensitivity-indices; the
// activation energy of uptake drives the end maom, and the file has the documented layout.
TEST(SensitivityStudy, ShippedExampleEndMaomIsDrivenByUptakeActivationEnergy) {
  scratch_dir dir;
  const std::string examples = source_dir + "/examples/";
  const program_result s = run_with_arguments(
      quillmoss_path, dir,
      {"sample", "--ranges", examples + "quillmoss2/sensitivity_ranges.toml", "-n", "128",
       "--method", "saltelli", "--seed", "1", "--output", dir.file("runs.csv")});
  ASSERT_EQ(s.exit_status, 0) << s.err;
  const program_result e = run_with_arguments(
      quillmoss_path, dir,
      {"ensemble", "--parameters", examples + "quillmoss2/parameters.toml", "--initial",
       examples + "quillmoss2/initial_state.toml", "--forcing", examples + "forcing_year.txt",
       "--runs", dir.file("runs.csv"), "--years", "10", "--output", dir.file("summary.csv")});
  ASSERT_EQ(e.exit_status, 0) << e.err;
  const program_result i = run_with_arguments(
      quillmoss_path, dir,
      {"sensitivity-indices", "--runs", dir.file("runs.csv"), "--summary", dir.file("summary.csv"),
       "--output", dir.file("indices.csv")});
  ASSERT_EQ(i.exit_status, 0) << i.err;
  EXPECT_EQ(i.err, "");
  std::vector<std::string> lines = split(dir.read("indices.csv"), '\n');
  ASSERT_FALSE(lines.empty());
  lines.pop_back();
  EXPECT_EQ(lines[0], "output,parameter,index,value,low,high,samples");
  std::map<std::string, double> end_maom_total;
  std::set<std::string> outputs;
  for (std::size_t l = 1; l < lines.size(); ++l) {
    const std::vector<std::string> cells = split(lines[l], ',');
    ASSERT_EQ(cells.size(), 7u) << lines[l];
    outputs.insert(cells[0]);
    EXPECT_EQ(cells[6], "128");
    if (cells[0] == "end_maom" && cells[2] == "ST") end_maom_total[cells[1]] = parse_real(cells[3]).value_or(NAN);
  }
  ASSERT_EQ(end_maom_total.size(), 4u);
  EXPECT_GT(end_maom_total["uptake_activation_energy"], 0.8);
  for (const auto& [name, total] : end_maom_total) {
    if (name != "uptake_activation_energy") {
      EXPECT_LT(total, 0.1) << name;
    }
  }
  // gen2 removes nothing twice: that budget column is constant and has no indices.
  EXPECT_TRUE(outputs.contains("mean_f_mb_atm"));
  EXPECT_TRUE(outputs.contains("respired"));
  EXPECT_FALSE(outputs.contains("removed_twice"));
  // The same run table and summary give the same bytes.
  const program_result again = run_with_arguments(
      quillmoss_path, dir,
      {"sensitivity-indices", "--runs", dir.file("runs.csv"), "--summary", dir.file("summary.csv")});
  EXPECT_EQ(again.out, dir.read("indices.csv"));
  // A run table that is no design of the indices is refused in one line naming the run.
  dir.write("lhs.csv", "run,lmwc\ns1,1\ns2,2\n");
  dir.write("lhs_summary.csv", "run,status,end_lmwc\ns1,ok,1\ns2,ok,2\n");
  const program_result lhs = run_with_arguments(
      quillmoss_path, dir,
      {"sensitivity-indices", "--runs", "lhs.csv", "--summary", "lhs_summary.csv"});
  EXPECT_EQ(lhs.exit_status, 1);
  EXPECT_EQ(lhs.err,
            "quillmoss sensitivity-indices: lhs.csv:2:1: run 's1': expected the A run of a base "
            "point here: a label s<point>-A, -B or -AB<column> of a Saltelli design (quillmoss "
            "sample --method saltelli), over the table's 1 varied columns\n");
}

// A failed member leaves its base point out, told on standard error; an output over an input is
// refused before anything is read or written.
TEST(SensitivityStudy, AFailedMemberIsToldAndTheOutputNeverReplacesAnInput) {
  scratch_dir dir;
  dir.write("ranges.toml", "lmwc = [1, 2]\npom = { low = 10, high = 1000, prior = \"log-uniform\" }\n");
  ASSERT_EQ(run_with_arguments(quillmoss_path, dir,
                               {"sample", "--ranges", "ranges.toml", "-n", "8", "--method", "saltelli",
                                "--output", "runs.csv"})
                .exit_status, 0);
  std::string summary = "run,status,end_lmwc,mean_pom\n";
  const std::vector<std::string> lines = split(dir.read("runs.csv"), '\n');
  for (std::size_t l = 1; l + 1 < lines.size(); ++l) {
    const std::vector<std::string> cells = split(lines[l], ',');
    const bool failed = cells[0] == "s3-AB2";
    summary += cells[0] + (failed ? ",\"failed: lmwc is not finite, on day 1\",NaN,NaN\n"
                                  : ",ok," + cells[1] + "," + cells[2] + "\n");
  }
  dir.write("summary.csv", summary);
  const program_result r = run_with_arguments(
      quillmoss_path, dir,
      {"sensitivity-indices", "--runs", "runs.csv", "--summary", "summary.csv", "--output", "i.csv"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "quillmoss sensitivity-indices: 1 of 8 base points left out: a member of each "
                   "did not run (status not ok in summary.csv)\n");
  const std::vector<std::string> rows = split(dir.read("i.csv"), '\n');
  ASSERT_EQ(rows.size(), 1u + 8u + 1u);   // header, 2 outputs x 2 parameters x 2 indices, end
  EXPECT_EQ(split(rows[1], ',').back(), "7");
  const program_result over = run_with_arguments(
      quillmoss_path, dir,
      {"sensitivity-indices", "--runs", "runs.csv", "--summary", "summary.csv", "--output", "summary.csv"});
  EXPECT_EQ(over.exit_status, 1);
  EXPECT_EQ(over.err, "quillmoss sensitivity-indices: the output file 'summary.csv' is the summary "
                      "file 'summary.csv' of this study; it was not written over\n");
  EXPECT_EQ(dir.read("summary.csv"), summary);
}

// A ranges name that cannot be read (here a folder) is told as a read failure, not parsed as an
// empty file.
TEST(SampleBadInput, UnreadableRangesAreToldAsSuch) {
  scratch_dir dir;
  const std::string folder = dir.file("ranges");
  std::filesystem::create_directory(folder);
  const program_result r = run_with_arguments(
      quillmoss_path, dir, {"sample", "--ranges", folder, "-n", "8", "--output", "table.csv"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, folder + ": cannot read (Is a directory)\n");
  EXPECT_FALSE(dir.exists("table.csv"));
}

// A sampled table is a run table: quillmoss ensemble runs every row of it.
TEST(SampleFeedsEnsemble, EveryRowRuns) {
  for (const std::string model : {"gen2", "gen1"}) {
    scratch_dir dir;
    const std::string program = model == "gen2" ? "quillmoss2" : "quillmoss1";
    dir.write("ranges.toml", model == "gen2" ? "pom_to_agg_rate = [0.001, 0.004]\nlmwc = [5, 15]\n"
                                             : "clay_fraction = [0.1, 0.4]\nmb = [20, 60]\n");
    const program_result s = run_with_arguments(
        quillmoss_path, dir,
        {"sample", "--model", model, "--ranges", dir.file("ranges.toml"), "-n", "16",
         "--method", "sobol", "--output", dir.file("runs.csv")});
    ASSERT_EQ(s.exit_status, 0) << s.err;
    const std::string examples = source_dir + "/examples/";
    const program_result e = run_with_arguments(
        quillmoss_path, dir,
        {"ensemble", "--model", model, "--parameters", examples + program + "/parameters.txt",
         "--initial", examples + program + "/initial_state.txt", "--forcing",
         examples + "forcing_year.txt", "--runs", dir.file("runs.csv"), "--years", "2",
         "--output", dir.file("summary.csv")});
    EXPECT_EQ(e.exit_status, 0) << e.err;
    std::vector<std::string> lines = split(dir.read("summary.csv"), '\n');
    EXPECT_EQ(lines.size(), 18u);  // header, 16 rows, the empty end
    EXPECT_EQ(lines[1].substr(0, 7), "s01,ok,") << model;
  }
}

}  // namespace
}  // namespace quillmoss
