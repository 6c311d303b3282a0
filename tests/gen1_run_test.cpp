// Whole runs of quillmoss1: console transcript, output files, saturation warnings, refused runs.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "gen1_reference.hpp"
#include "run_program.hpp"

namespace quillmoss::testing {
namespace {

using gen1_reference::forcing_day;
using pool_row = gen1_reference::pool_columns;  // lmwc, pom, mb, mineral, soilagg

// Runs the quillmoss1 program in scratch folders and holds its transcript, exit status and output
// files against values computed separately. A test fills run_inputs, and run() writes these as
// three input files and feeds the program its scripted answers. The same inputs go through
// expected_days, and through expected_years for annual output, to give the rows that expect_lines
// compares bit by bit with the parsed file. Both sides must start from identical doubles, so
// numbers are written to the input files with exact().
constexpr int year_days = gen1_reference::days_per_year;
const std::string warning_line = " vwcsat is less than vwc\n";
// Warnings and write errors are printed after this line, so after_data_end can cut here and
// compare the rest as a whole.
const std::string data_end_line = " read data end\n";

// The inputs of one run: the 25 parameter values, the initial values in file order
// (pom, lmwc, mb, mineral, soilagg) and the forcing year.
struct run_inputs {
  // Value n sits at index n - 1, so the saturation, value 5, is parameters[4]. The reference
  // scales value 24 by clay: 0.1351 + 0.25 * 0.0265 * 100 = 0.7976, which turns 5000 into about
  // 3988.
  std::array<double, 25> parameters{0.25,  0.45,  1.3,   6.5,    0.5,   0.35,  0.0015,
                                    0.25,  1000.0, 0.5,  100.0,  0.6,   -0.012, 15.0,
                                    5.0,   150.0, 0.0,   0.0,    0.02,  2.0,   200.0,
                                    1.0,   1000.0, 5000.0, 0.001};
  // The file order puts pom first, while output rows start with lmwc; run_days swaps the two, so
  // this run starts with lmwc 10 and pom 300.
  std::array<double, 5> initial{300.0, 10.0, 40.0, 1500.0, 800.0};
  std::vector<forcing_day> forcing = seasonal_year();

  // A year whose moisture stays between 0.15 and 0.35, below the saturation of 0.5.
  static std::vector<forcing_day> seasonal_year() {
    std::vector<forcing_day> year;
    for (int k = 1; k <= year_days; ++k) {
      // The product is already a double when it is divided by year_days, so no integer division
      // occurs. Day 80 has phase 0, which gives temperature 12, moisture 0.35 and npp 1.5.
      const double phase = 2.0 * 3.141592653589793 * (k - 80) / year_days;
      year.push_back({12.0 + 14.0 * std::sin(phase), 0.25 + 0.1 * std::cos(1.7 * phase),
                      1.5 + 1.2 * std::sin(phase) * std::sin(phase)});
    }
    return year;
  }
};

// Seventeen significant digits are enough to read a double back unchanged, so the program and the
// reference can work on the same bits. The longest such text has 24 characters, well within the
// buffer.
std::string exact(double x) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", x);
  return text;
}

// The file names are fixed and must agree with those that answers() gives. Forcing columns are
// temperature, moisture and npp, one day per line.
void write_inputs(const scratch_dir& dir, const run_inputs& in) {
  std::string parameters;
  for (std::size_t k = 0; k < in.parameters.size(); ++k) {
    parameters += "value_" + std::to_string(k + 1) + " " + exact(in.parameters[k]) + "\n";
  }
  dir.write("parameters.txt", parameters);
  std::string initial;
  for (const double v : in.initial) initial += exact(v) + " ";
  dir.write("initial_state.txt", initial + "\n");
  std::string forcing;
  for (const forcing_day& r : in.forcing) {
    forcing += exact(r.st) + " " + exact(r.sw) + " " + exact(r.npp) + "\n";
  }
  dir.write("forcing.txt", forcing);
}

// The answers must stand in the order in which the program asks. For 730 days, save 1 and annual 0
// they are 730, parameters.txt, 1, 0, out.txt, initial_state.txt, forcing.txt.
std::string answers(long long days, int save, int annual, const std::string& output = "out.txt") {
  std::string text = std::to_string(days) + "\nparameters.txt\n" + std::to_string(save) + "\n" +
                     std::to_string(annual) + "\n";
  // The output name is asked for only when the save answer is 1; given otherwise, it would be
  // taken as the answer to the next question.
  if (save == 1) text += output + "\n";
  return text + "initial_state.txt\nforcing.txt\n";
}

program_result run(const scratch_dir& dir, const run_inputs& in, long long days, int save,
                   int annual, const std::string& output = "out.txt") {
  write_inputs(dir, in);
  return run_program(quillmoss1_path, dir, answers(days, save, annual, output));
}

// The run's pools computed independently of the program, from the same three inputs.
std::vector<pool_row> expected_days(const run_inputs& in, int days) {
  return gen1_reference::run_days(in.parameters, in.initial, in.forcing, days);
}

// Integer division drops an incomplete last year: 730 days give two rows, 729 give one and 10 give
// none.
std::vector<pool_row> expected_years(const std::vector<pool_row>& days) {
  std::vector<pool_row> years;
  for (std::size_t y = 0; y < days.size() / year_days; ++y) {
    pool_row sum{0.0, 0.0, 0.0, 0.0, 0.0};
    for (std::size_t j = 0; j < year_days; ++j) {
      for (std::size_t p = 0; p < 5; ++p) sum[p] += days[y * year_days + j][p];
    }
    // Days are summed in order and divided once at the end. Dividing each day first would round
    // differently and could break the bitwise comparison.
    for (double& s : sum) s = s / 365.0;
    years.push_back(sum);
  }
  return years;
}

// The fatal size checks come before any indexing. They leave only this helper, so the calling test
// carries on after a failure here.
void expect_lines(const std::vector<output_line>& actual, const std::vector<pool_row>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(actual[i].number, static_cast<long>(i + 1));
    ASSERT_EQ(actual[i].values.size(), 5u) << "line " << i + 1;
    for (std::size_t p = 0; p < 5; ++p) {
      // Comparing bit patterns also tells 0.0 from -0.0, which a plain floating-point comparison
      // would accept as equal.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(actual[i].values[p]),
                std::bit_cast<std::uint64_t>(expected[i][p]))
          << "line " << i + 1 << " pool " << p + 1 << ": " << exact(actual[i].values[p])
          << " against " << exact(expected[i][p]);
    }
  }
}

// Blank lines are kept, but a final newline adds no empty entry: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Counts substrings, not whole lines; a newline at the end of the searched text ties the match to
// a line end.
std::size_t count_of(const std::string& text, const std::string& line) {
  std::size_t count = 0;
  for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
    ++count;
  }
  return count;
}

// What follows the "read data end" line; the whole transcript when it is missing.
std::string after_data_end(const std::string& out) {
  const std::size_t at = out.find(data_end_line);
  return at == std::string::npos ? out : out.substr(at + data_end_line.size());
}

std::string repeated(const std::string& line, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += line;
  return text;
}

std::set<std::string> folder_entries(const scratch_dir& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Tests compare the folder with this set for equality, so one extra file, such as an unwanted
// output, fails them. The dot files are not written by write_inputs but must be listed for the
// same reason.
const std::set<std::string> input_entries = {".answers", ".stdout", ".stderr", "parameters.txt",
                                             "initial_state.txt", "forcing.txt"};

// The transcript echoes the parameter values, so a change to the defaults in run_inputs also needs
// a new golden file.
TEST(Quillmoss1Run, ConsoleMatchesGoldenTranscript) {
  scratch_dir dir;
  const program_result r = run(dir, run_inputs{}, 730, 1, 0);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, read_file(source_dir + "/tests/golden/quillmoss1_console.txt"));
}

// Two years are run so that the reuse of the forcing is covered: day 366 takes the first forcing
// day again, with the pools carried over.
TEST(Quillmoss1Run, DailyFileHoldsEveryDayBitForBit) {
  scratch_dir dir;
  const run_inputs in;
  const program_result r = run(dir, in, 730, 1, 0);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  expect_lines(parse_output(dir.read("out.txt")), expected_days(in, 730));
}

TEST(Quillmoss1Run, AnnualFileHoldsMeansOfCompleteYearsOnly) {
  const run_inputs in;
  const std::vector<pool_row> days = expected_days(in, 730);
  // One day short of two years leaves 364 days in the second, which must produce no line.
  for (const int day_count : {730, 729}) {
    SCOPED_TRACE(day_count);
    scratch_dir dir;
    const program_result r = run(dir, in, day_count, 1, 1);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    // A shorter run equals the start of the longer one, because a day depends only on the days
    // before it and its own forcing.
    const std::vector<pool_row> first(days.begin(), days.begin() + day_count);
    const std::vector<pool_row> years = expected_years(first);
    EXPECT_EQ(years.size(), day_count == 730 ? 2u : 1u);
    expect_lines(parse_output(dir.read("out.txt")), years);
  }
}

// The console line of each parameter value's echo, by value number.
std::size_t echo_line_index(const std::vector<std::string>& lines, std::size_t value) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The echoes follow the heading directly, one line each, so value 1 is at the heading's index
    // plus 1.
    if (lines[i] == " Attempting to read soil parameters .....") return i + value;
  }
  ADD_FAILURE() << "no parameter file heading";
  return 0;
}

// Console lines of a run without the echo of one value and without the saturation warnings.
std::vector<std::string> console_without(const std::string& out, std::size_t value) {
  std::vector<std::string> lines = split_lines(out);
  lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(echo_line_index(lines, value)));
  // The text has no newline here, unlike warning_line, because split_lines has removed it.
  std::erase(lines, std::string(" vwcsat is less than vwc"));
  return lines;
}

TEST(Quillmoss1Run, UnusedParameterValuesChangeNoOutputByte) {
  struct change {
    std::size_t value;
    double replacement;
  };
  // In the reference, values 2, 3, 4 and 6 are never read, 8 and 9 are replaced by sorption values
  // the step computes itself, and 17 and 18 fill fields the step does not use.
  const change changes[] = {{2, 99.0},  {3, -7.5},   {4, 0.0},  {6, 1e6},
                            {8, 7.0},   {9, 1e-3},   {17, 1e6}, {18, -3.0}};
  const run_inputs base_inputs;
  scratch_dir base_dir;
  const program_result base = run(base_dir, base_inputs, 730, 1, 0);
  ASSERT_EQ(base.exit_status, 0) << base.err;
  const std::string base_output = base_dir.read("out.txt");
  // Without this check, runs that all wrote empty files would pass as equal.
  ASSERT_FALSE(base_output.empty());
  for (const change& c : changes) {
    SCOPED_TRACE("value " + std::to_string(c.value));
    run_inputs in;
    in.parameters[c.value - 1] = c.replacement;
    scratch_dir dir;
    const program_result r = run(dir, in, 730, 1, 0);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(dir.read("out.txt"), base_output);
    EXPECT_EQ(console_without(r.out, c.value), console_without(base.out, c.value));
    EXPECT_EQ(after_data_end(r.out), "");
  }
}

TEST(Quillmoss1Run, SaturatedWaterContentChangesOnlyTheWarnings) {
  scratch_dir base_dir;
  const program_result base = run(base_dir, run_inputs{}, 730, 1, 0);
  run_inputs in;
  // Moisture never falls below 0.15, so all 730 days must warn, while the default saturation of
  // 0.5 gives no warning.
  in.parameters[4] = 0.1;  // below the driest day
  scratch_dir dir;
  const program_result r = run(dir, in, 730, 1, 0);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(dir.read("out.txt"), base_dir.read("out.txt"));
  EXPECT_EQ(console_without(r.out, 5), console_without(base.out, 5));
  EXPECT_EQ(count_of(base.out, warning_line), 0u);
  EXPECT_EQ(count_of(r.out, warning_line), 730u);
}

TEST(Quillmoss1Run, WarnsOncePerDayAboveSaturationInSinglePrecision) {
  run_inputs in;
  in.parameters[4] = 0.3;
  // Single-precision numbers near 0.3 lie about 3e-8 apart, so an excess of 1e-10 vanishes in the
  // conversion, while the 1e-7 on the next day survives it.
  in.forcing[99].sw = 0.3000000001;  // above 0.3, but the same single-precision number
  in.forcing[100].sw = 0.3000001;    // a larger single-precision number
  in.forcing[101].sw = 0.3;          // equal
  std::size_t expected = 0;
  std::size_t in_double = 0;
  for (int d = 0; d < 730; ++d) {
    const double sw = in.forcing[static_cast<std::size_t>(d % year_days)].sw;
    // The comparison is strict, so a day exactly at saturation gives no warning.
    if (static_cast<float>(sw) > static_cast<float>(0.3)) ++expected;
    if (sw > 0.3) ++in_double;
  }
  // Index 100 alone accounts for two warnings over two years, so more than two shows that ordinary
  // seasonal days warn as well.
  ASSERT_GT(expected, 2u);
  ASSERT_EQ(in_double, expected + 2);  // the first edge day, in both years
  scratch_dir dir;
  const program_result r = run(dir, in, 730, 1, 0);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(after_data_end(r.out), repeated(warning_line, expected));
  // The warnings change no number.
  scratch_dir base_dir;
  // The copy keeps the edited moisture, which affects the pools; only the saturation may differ
  // between the two runs.
  run_inputs base = in;
  base.parameters[4] = 0.5;
  run(base_dir, base, 730, 1, 0);
  EXPECT_EQ(dir.read("out.txt"), base_dir.read("out.txt"));
}

TEST(Quillmoss1Run, RefusesDayCountBelowOneAfterTheDialogue) {
  for (const int day_count : {0, -5}) {
    SCOPED_TRACE(day_count);
    scratch_dir dir;
    const program_result r = run(dir, run_inputs{}, day_count, 1, 0);
    EXPECT_NE(r.exit_status, 0);
    EXPECT_NE(r.err, "");
    const std::string last_question =
        " please enter the name of file for saving model output!\n";
    // Stops the test before the subtraction below could wrap around on a shorter transcript.
    ASSERT_GE(r.out.size(), last_question.size());
    // The transcript must end with this question, so the refusal comes after the whole dialogue up
    // to the file name and prints nothing more to the console.
    EXPECT_EQ(r.out.substr(r.out.size() - last_question.size()), last_question);
    EXPECT_EQ(folder_entries(dir), input_entries);
  }
}

TEST(Quillmoss1Run, ShortRunKeepsFirstDaysOfTheYear) {
  const run_inputs in;
  const std::vector<pool_row> days = expected_days(in, 10);
  scratch_dir daily_dir;
  const program_result daily = run(daily_dir, in, 10, 1, 0);
  EXPECT_EQ(daily.exit_status, 0) << daily.err;
  EXPECT_EQ(daily.err, "");
  EXPECT_EQ(after_data_end(daily.out), "");
  expect_lines(parse_output(daily_dir.read("out.txt")), days);
  scratch_dir annual_dir;
  const program_result annual = run(annual_dir, in, 10, 1, 1);
  EXPECT_EQ(annual.exit_status, 0) << annual.err;
  // Ten days hold no complete year, so the annual file is created but stays empty.
  EXPECT_TRUE(annual_dir.exists("out.txt"));
  EXPECT_EQ(annual_dir.read("out.txt"), "");
}

TEST(Quillmoss1Run, TooManyDaysEndsWithAllocationMessage) {
  scratch_dir dir;
  // This count still fits a 32-bit int, so the size of the run is what is refused, not the number
  // itself.
  const program_result r = run(dir, run_inputs{}, 2000000000, 1, 0);
  EXPECT_NE(r.exit_status, 0);
  EXPECT_EQ(r.err, "Allocation would exceed memory limit\n");
  // The missing heading shows that the run ends before the parameters are read.
  EXPECT_EQ(r.out.find("Attempting to read soil parameters"), std::string::npos);
  EXPECT_EQ(folder_entries(dir), input_entries);
}

TEST(Quillmoss1Run, EachUnwritableLineReportsOnceAndRunCompletes) {
  struct full_case {
    int day_count;
    int annual;
    std::size_t lines;
  };
  for (const full_case c : {full_case{365, 0, 365}, full_case{730, 1, 2}}) {
    SCOPED_TRACE(c.day_count);
    scratch_dir dir;
    // On Linux, /dev/full opens normally but fails writes with a no-space error, so the failure
    // appears per line and not at opening.
    const program_result r = run(dir, run_inputs{}, c.day_count, 1, c.annual, "/dev/full");
    EXPECT_EQ(r.exit_status, 2) << "completed, but the results were not saved";
    EXPECT_EQ(after_data_end(r.out), repeated(" error in writing output\n", c.lines));
  }
}

TEST(Quillmoss1Run, OutputInMissingFolderEndsRunWithError) {
  scratch_dir dir;
  const program_result r = run(dir, run_inputs{}, 365, 1, 0, "missing_folder/out.txt");
  EXPECT_NE(r.exit_status, 0);
  EXPECT_NE(r.err, "");
  // Nothing follows the data end line, so the inputs were read, and the failure to open the file
  // is reported on the error stream alone.
  EXPECT_EQ(after_data_end(r.out), "");
  EXPECT_EQ(folder_entries(dir), input_entries);
}

TEST(Quillmoss1Run, SaveAnswerOtherThanOneWritesNothing) {
  for (const int save : {0, 2, -1}) {
    SCOPED_TRACE(save);
    scratch_dir dir;
    const program_result r = run(dir, run_inputs{}, 365, save, 0);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
    // The annual question is asked even when nothing is saved, so answers() always supplies that
    // number.
    EXPECT_NE(r.out.find(" annaul output or daily? 1 for annual, 0 for daily\n"),
              std::string::npos);
    EXPECT_EQ(r.out.find("please enter the name of file for saving model output!"),
              std::string::npos);
    EXPECT_NE(r.out.find(data_end_line), std::string::npos);
    EXPECT_EQ(after_data_end(r.out), "");
    EXPECT_EQ(folder_entries(dir), input_entries);
  }
}

}  // namespace
}  // namespace quillmoss::testing
