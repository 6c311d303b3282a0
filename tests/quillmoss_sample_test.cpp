// quillmoss sample: the designs' stratification, reproducibility, bad ranges, and a sampled
// table run by quillmoss ensemble.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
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
