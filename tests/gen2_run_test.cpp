// Whole runs of quillmoss2: console transcript, output files, and the runs it refuses or survives.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "gen2_reference.hpp"
#include "run_program.hpp"

namespace quillmoss::testing {
namespace {

// Parameter records as typed in the file: a label, a value and sometimes a comment.
constexpr std::array<std::pair<const char*, const char*>, 24> parameter_records = {{
    {"input_to_pom_fraction", "0.6"},
    {"breakdown_to_pom_fraction", "0.5"},
    {"pom_decay_mic_half_sat", "50.0     g C m-2"},
    {"pom_decay_rate_prefactor", "2.0e8"},
    {"pom_decay_activation_energy", "57000.0  J mol-1"},
    {"pom_to_agg_rate", "0.002"},
    {"agg_breakdown_rate", "0.004"},
    {"lmwc_leaching_rate", "0.001"},
    {"desorption_rate", "0.5"},
    {"affinity_ph_slope", "0.186"},
    {"affinity_offset", "0.216"},
    {"uptake_lmwc_half_sat", "10.0"},
    {"uptake_rate_prefactor", "1.7e7"},
    {"uptake_activation_energy", "47000.0"},
    {"mic_turnover_rate", "0.0001"},
    {"maom_to_agg_rate", "0.0005"},
    {"efficiency_at_ref_temp", "0.5"},
    {"efficiency_temp_slope", "0.012"},
    {"efficiency_ref_temp", "15.0"},
    {"wb_exponent_a", "1.0"},
    {"wb_exponent_b", "0.5"},
    {"saturation_moisture", "0.5"},
    {"wb_floor_share", "0.3"},
    {"turnover_to_maom_fraction", "0.4"},
}};

// pom, lmwc, agg, mic, maom.
constexpr const char* initial_state_text = "300.0 10.0 500.0 40.0 1500.0   start of the run\n";

using gen2_reference::day_columns;
using gen2_reference::days_per_year;
using gen2_reference::forcing_day;

// A seasonal year: warm and dry in summer, with the carbon input peaking after the warmth.
std::string forcing_text() {
  // Phase is zero at day index 110, so temperature peaks a quarter year later, near index 201, at
  // 22.0 and bottoms at -4.0, while moisture swings the other way between 0.18 and 0.42. The lag
  // of 0.4 in the input term shifts its peak by about 23 days.
  std::string text;
  for (int k = 0; k < days_per_year; ++k) {
    const double phase = 2.0 * std::numbers::pi * (k - 110) / days_per_year;
    char line[96];
    // Values are rounded to this many decimals here, and the expected run parses the same text, so
    // both sides start from the same rounded numbers.
    std::snprintf(line, sizeof line, "%.3f %.4f %.4f\n", 9.0 + 13.0 * std::sin(phase),
                  0.3 - 0.12 * std::sin(phase), 0.35 + 0.3 * std::sin(phase - 0.4));
    text += line;
  }
  return text;
}

// The three values of each record, parsed from the text the program reads.
std::vector<forcing_day> forcing_values(const std::string& text) {
  // strtod skips leading blanks and newlines, so one pointer walks through the whole text, three
  // numbers to a day. The text must hold a full year: past its end strtod would return zeros
  // without any sign of failure.
  std::vector<forcing_day> days;
  const char* p = text.c_str();
  for (int k = 0; k < days_per_year; ++k) {
    char* end = nullptr;
    forcing_day day{};
    day.st = std::strtod(p, &end);
    day.sw = std::strtod(end, &end);
    day.npp = std::strtod(end, &end);
    p = end;
    days.push_back(day);
  }
  return days;
}

// The order of parameter_records is the order of the result. strtod stops at the first character
// that is not part of a number, so "50.0     g C m-2" gives 50.0 and the trailing unit is ignored.
std::array<double, 24> parameter_values() {
  std::array<double, 24> values{};
  for (std::size_t k = 0; k < values.size(); ++k) {
    values[k] = std::strtod(parameter_records[k].second, nullptr);
  }
  return values;
}

// The five initial values, parsed from the text the program reads.
std::array<double, 5> initial_values() {
  // The order stays that of the file: pom, lmwc, agg, mic, maom. The words after the fifth number
  // are never reached.
  std::array<double, 5> values{};
  const char* p = initial_state_text;
  for (double& value : values) {
    char* end = nullptr;
    value = std::strtod(p, &end);
    p = end;
  }
  return values;
}

// The run computed independently of the program, from the same three input files.
std::vector<day_columns> expected_days(int day_count) {
  return gen2_reference::run_days(gen2_reference::filled_record(parameter_values()),
                                  initial_values(), forcing_values(forcing_text()), day_count);
}

// Year means of the daily values, with the zero column between param_qmax and vmax_pl.
std::vector<std::array<double, 22>> expected_years(const std::vector<day_columns>& days) {
  std::vector<std::array<double, 22>> years;
  // Integer division drops an incomplete last year: 730 days give 2 years, 729 give 1 and 10 give
  // none.
  const std::size_t year_count = days.size() / days_per_year;
  for (std::size_t y = 0; y < year_count; ++y) {
    std::array<double, 22> sums{};
    for (std::size_t j = 0; j < days_per_year; ++j) {
      const day_columns& day = days[y * days_per_year + j];
      // Daily columns 0 to 8 keep their place and later ones move up by one, so sums[9] is never
      // added to and stays zero. Days are added in calendar order because the order of additions
      // can change the last bits, and the test compares bits.
      for (std::size_t c = 0; c < day.size(); ++c) sums[c < 9 ? c : c + 1] += day[c];
    }
    for (double& sum : sums) sum = sum / 365.0;
    years.push_back(sums);
  }
  return years;
}

// A scratch folder holding the three input files.
struct run_folder {
  scratch_dir dir;
  // The records are written in table order with their unit text still attached, so the program has
  // to cope with the same trailing words as the parsers above.
  run_folder() {
    std::string parameters;
    for (const auto& [label, value] : parameter_records) {
      parameters += std::string(label) + "  " + value + "\n";
    }
    dir.write("soil.par", parameters);
    dir.write("start.dat", initial_state_text);
    dir.write("year.dat", forcing_text());
  }
  program_result run(const std::string& day_count, const std::string& save_answer,
                     const std::string& annual_answer, const std::string& output_name) const {
    // Answers must follow the order of the program's questions. The output name is asked for only
    // after the save answer "1"; sent in another case, it would be taken for the answer to the
    // next question.
    std::string answers = day_count + "\nsoil.par\n" + save_answer + "\n" + annual_answer + "\n";
    if (save_answer == "1") answers += output_name + "\n";
    answers += "start.dat\nyear.dat\n";
    return run_program(quillmoss2_path, dir, answers);
  }
};

std::string golden_console() {
  return read_file(source_dir + "/tests/golden/quillmoss2_console.txt");
}

// Only the first occurrence goes, and a text without the line comes back unchanged.
std::string without_line(std::string text, const std::string& line) {
  const std::size_t at = text.find(line);
  if (at != std::string::npos) text.erase(at, line.size());
  return text;
}

// Matches do not overlap, since the search resumes after the whole piece: "aa" is counted twice in
// "aaaa". The piece must not be empty, or the search would never move on.
std::size_t count_of(const std::string& text, const std::string& piece) {
  std::size_t count = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos;
       at = text.find(piece, at + piece.size())) {
    ++count;
  }
  return count;
}

const std::string finished_line = " write output finished !\n";
const std::string output_question = " please enter the name of file for saving model output!\n";

// ---------------------------------------------------------------------------------------------

TEST(Quillmoss2Run, ConsoleOfARunWithOutputMatchesTheGoldenTranscript) {
  const run_folder folder;
  const program_result run = folder.run("730", "1", "0", "out.txt");
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const std::string golden = golden_console();
  // The loop below depends on this: without a final newline, find would return npos, adding 1
  // would wrap to 0, and the scan would start over forever. With it, the last step lands exactly
  // on golden.size().
  ASSERT_TRUE(golden.ends_with('\n'));
  EXPECT_EQ(run.out, golden);
  for (std::size_t at = 0; at < golden.size(); at = golden.find('\n', at) + 1) {
    EXPECT_EQ(golden[at], ' ') << "line at offset " << at;
  }
}

TEST(Quillmoss2Run, OutputFileHoldsTheIndependentlyComputedValues) {
  struct run_case {
    const char* name;
    int day_count;
    const char* annual_answer;
    std::size_t line_count;
    std::string previous_contents;
  };
  std::string long_junk;
  // Each line is 32 bytes, so the old file has 96,000 bytes, far more than two annual lines. Any
  // tail left behind would show up when the output is parsed.
  for (int i = 0; i < 3000; ++i) long_junk += " 99999 junk from an earlier run\n";
  const run_case cases[] = {
      {"two years daily", 730, "0", 730, ""},
      {"annual answer 2 means daily", 400, "2", 400, ""},
      {"two years annual", 730, "1", 2, ""},
      {"an incomplete second year is not written", 729, "1", 1, ""},
      {"one year annual", 365, "1", 1, ""},
      {"a short run keeps the first days of the year", 10, "0", 10, ""},
      {"a short run has no complete year", 10, "1", 0, ""},
      {"a longer existing file is fully replaced", 730, "1", 2, long_junk},
  };
  for (const run_case& c : cases) {
    SCOPED_TRACE(c.name);
    const run_folder folder;
    // The old file has to be in place before the program starts, or nothing would be replaced.
    if (!c.previous_contents.empty()) folder.dir.write("out.txt", c.previous_contents);
    const program_result run =
        folder.run(std::to_string(c.day_count), "1", c.annual_answer, "out.txt");
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // The transcript was made for 730 daily lines but must fit each case here: neither the day
    // count nor the annual answer may show on the console.
    EXPECT_EQ(run.out, golden_console());

    const std::vector<output_line> lines = parse_output(folder.dir.read("out.txt"));
    // A fatal check, because the loop below uses the line index on the expected days or years and
    // would run past their end if the file had extra lines.
    ASSERT_EQ(lines.size(), c.line_count);
    const std::vector<day_columns> days = expected_days(c.day_count);
    const bool annual = std::string(c.annual_answer) == "1";
    const std::vector<std::array<double, 22>> years = expected_years(days);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      SCOPED_TRACE("line " + std::to_string(i + 1));
      EXPECT_EQ(lines[i].number, static_cast<long>(i + 1));
      std::vector<double> expected;
      if (annual) {
        expected.assign(years[i].begin(), years[i].end());
        ASSERT_EQ(lines[i].values.size(), 22u);
        // Comparing bits also refuses a negative zero, which would compare equal to 0.0 as a
        // double.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(lines[i].values[9]), 0u) << "zero column";
      } else {
        expected.assign(days[i].begin(), days[i].end());
        ASSERT_EQ(lines[i].values.size(), 21u);
      }
      for (std::size_t col = 0; col < expected.size(); ++col) {
        // No tolerance is allowed: the printed digits must read back to the very same double. The
        // message adds 2 to the index because column 1 of the file is the line number, so index 0
        // is column 2.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(lines[i].values[col]),
                  std::bit_cast<std::uint64_t>(expected[col]))
            << "column " << col + 2 << ": " << lines[i].values[col] << " expected "
            << expected[col];
      }
    }
  }
}

TEST(Quillmoss2Run, DayCountBelowOneIsRefusedRightAfterTheDialogue) {
  // The dialogue of the golden run: banner and five questions.
  const std::string golden = golden_console();
  std::size_t dialogue_end = 0;
  // Each pass moves to just after the next newline, so six passes cover the banner and the five
  // questions. The check on output_question below catches a transcript whose dialogue has changed
  // length.
  for (int line = 0; line < 6; ++line) dialogue_end = golden.find('\n', dialogue_end) + 1;
  const std::string dialogue = golden.substr(0, dialogue_end);
  ASSERT_TRUE(dialogue.ends_with(output_question));

  for (const char* day_count : {"0", "-5"}) {
    SCOPED_TRACE(day_count);
    const run_folder folder;
    const program_result run = folder.run(day_count, "1", "0", "out.txt");
    EXPECT_NE(run.exit_status, 0);
    EXPECT_NE(run.err, "");
    EXPECT_EQ(run.out, dialogue);
    EXPECT_FALSE(folder.dir.exists("out.txt"));
  }
}

// The count still fits a signed 32-bit integer, so it is its size in memory that ends the run. The
// absent parameter message shows that this happens before the parameter file is read.
TEST(Quillmoss2Run, DayCountBeyondMemoryEndsWithTheAllocationMessage) {
  const run_folder folder;
  const program_result run = folder.run("2000000000", "1", "0", "out.txt");
  EXPECT_NE(run.exit_status, 0);
  EXPECT_EQ(run.err, "Allocation would exceed memory limit\n");
  EXPECT_EQ(run.out.find("Attempting to read soil parameters"), std::string::npos);
  EXPECT_FALSE(folder.dir.exists("out.txt"));
}

TEST(Quillmoss2Run, EveryUnwritableLineIsReportedAndTheRunCompletes) {
  struct full_case {
    const char* day_count;
    const char* annual_answer;
    std::size_t failed_lines;
  };
  // On Linux /dev/full opens normally but refuses written data as if the disk were full, so the
  // failure comes from the writes and not from the opening. 400 daily lines give 400 reports, and
  // two annual lines give two.
  for (const full_case& c : {full_case{"400", "0", 400}, full_case{"730", "1", 2}}) {
    SCOPED_TRACE(std::string(c.day_count) + " days, annual answer " + c.annual_answer);
    const run_folder folder;
    const program_result run = folder.run(c.day_count, "1", c.annual_answer, "/dev/full");
    EXPECT_EQ(run.exit_status, 2) << "completed, but the results were not saved\n" << run.err;
    std::string reports;
    for (std::size_t i = 0; i < c.failed_lines; ++i) reports += " error in writing output\n";
    EXPECT_TRUE(run.out.ends_with(" read data end\n" + reports + finished_line)) << run.out;
    // The ending above fixes the last reports and their place; this count rules out further ones
    // earlier in the transcript.
    EXPECT_EQ(count_of(run.out, "error in writing output"), c.failed_lines);
  }
}

TEST(Quillmoss2Run, OutputFileInAMissingFolderEndsTheRunWithAFailure) {
  const run_folder folder;
  const program_result run = folder.run("365", "1", "0", "no_such_folder/out.txt");
  EXPECT_NE(run.exit_status, 0);
  EXPECT_NE(run.err, "");
  EXPECT_EQ(run.out.find("write output finished !"), std::string::npos) << run.out;
  // The inputs are read to the end before the output file is opened, so the transcript stops right
  // there.
  EXPECT_TRUE(run.out.ends_with(" read data end\n")) << run.out;
}

TEST(Quillmoss2Run, SaveAnswerOtherThanOneWritesNoFileAndStillFinishes) {
  const std::string expected_console = without_line(golden_console(), output_question);
  for (const char* save_answer : {"0", "2", "-1"}) {
    SCOPED_TRACE(save_answer);
    const run_folder folder;
    const program_result run = folder.run("730", save_answer, "0", "");
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, expected_console);
    // Listing the whole folder catches a file saved under whatever name, where a check for out.txt
    // alone would miss it.
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder.dir.path)) {
      names.insert(entry.path().filename().string());
    }
    EXPECT_EQ(names, (std::set<std::string>{".answers", ".stderr", ".stdout", "soil.par",
                                            "start.dat", "year.dat"}));
  }
}

}  // namespace
}  // namespace quillmoss::testing
