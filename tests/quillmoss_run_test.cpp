// The quillmoss companion against the console programs, its bad inputs, NetCDF and sidecar.
#include <gtest/gtest.h>

#include <netcdf.h>

#if defined(__GLIBC__)
#include <gnu/libc-version.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/model.hpp"
#include "run_program.hpp"

namespace quillmoss {
namespace {

using testing::program_result;
using testing::quillmoss_path;
using testing::read_file;
using testing::run_with_arguments;
using testing::scratch_dir;
using testing::lines_of;
using testing::split;
using testing::source_dir;

// Runs the quillmoss command and checks its numbers, messages and files. For the comparison with
// the older console programs, program_output and companion_output send the same inputs through
// both and expect_same_values compares the results as text. The other tests run one command and
// read back its standard streams, CSV, NetCDF file or JSON sidecar, comparing them with the model
// description, the docs or fixed text. Scratch folders serve as working directories; both helpers
// use fixed output names there, so they return the lines read and not a path.
const std::string examples = source_dir + "/examples";

// The fields of a console program's output line: " 1 1.0e+00 2.0e+00" -> {"1", "1.0e+00", ...}.
std::vector<std::string> program_fields(const std::string& line) {
  // The leading blank is checked and then cut off; left in, it would split into an empty first
  // field and shift the rest by one.
  EXPECT_EQ(line.substr(0, 1), " ") << line;
  return split(std::string_view(line).substr(1), ' ');
}

// A console program's run of `days` days on the given files, its output file's lines.
std::vector<std::string> program_output(const std::string& program, const scratch_dir& dir,
                                        long days, bool annual, const std::string& parameters,
                                        const std::string& initial, const std::string& forcing) {
  // The program reads its settings from standard input, so the order of these lines matters. A
  // daily run of 1000 days sends 1000, the parameter file, 1, 0, program_out.txt, the initial
  // state and the forcing.
  const std::string answers = std::to_string(days) + "\n" + parameters + "\n1\n" +
                              (annual ? "1" : "0") + "\nprogram_out.txt\n" + initial + "\n" +
                              forcing + "\n";
  const program_result r = testing::run_program(program, dir, answers);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  return lines_of(dir.read("program_out.txt"));
}

// The companion's CSV of the same run: header and lines.
std::vector<std::string> companion_output(const scratch_dir& dir, const std::string& model,
                                          long days, bool annual, const std::string& parameters,
                                          const std::string& initial, const std::string& forcing,
                                          std::vector<std::string> extra = {}) {
  // `extra` goes at the end of the command line, for options that one test alone needs.
  std::vector<std::string> args = {"run", "--model", model, "--parameters", parameters,
                                   "--initial", initial, "--forcing", forcing,
                                   "--days", std::to_string(days), "--output", "companion.csv"};
  if (annual) args.push_back("--annual");
  args.insert(args.end(), extra.begin(), extra.end());
  const program_result r = run_with_arguments(quillmoss_path, dir, args);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  // Demands a silent standard error, so a run that is expected to warn cannot go through this
  // helper.
  EXPECT_EQ(r.err, "");
  return lines_of(dir.read("companion.csv"));
}

// Checks that every value the program wrote is the companion's, as text (17 digits each, so
// equal text is equal bits). `skip_value` is a program column the companion leaves out.
void expect_same_values(const std::vector<std::string>& program,
                        const std::vector<std::string>& companion, std::size_t program_values,
                        std::size_t skip_value = static_cast<std::size_t>(-1)) {
  // A wrong line count ends the comparison here, before the loop can index past the shorter file.
  ASSERT_EQ(companion.size(), program.size() + 1);   // the header
  for (std::size_t i = 0; i < program.size(); ++i) {
    const std::vector<std::string> expected = program_fields(program[i]);
    const std::vector<std::string> got = split(companion[i + 1], ',');
    // The extra field is the day or year number in front of the values.
    ASSERT_EQ(expected.size(), program_values + 1) << program[i];
    // Index into the companion's cells. It falls one behind `e` once the left-out column has been
    // passed.
    std::size_t g = 0;
    for (std::size_t e = 0; e < expected.size(); ++e) {
      // skip_value counts values from 0, after the number column, so 9 means field 10. The default
      // has to be excluded explicitly: adding 1 to it wraps round to 0, and the day number would
      // be skipped.
      if (skip_value != static_cast<std::size_t>(-1) && e == skip_value + 1) {
        // The column may be left out only while it holds nothing but zero, so this fails if the
        // program starts to put numbers there.
        EXPECT_EQ(expected[e], "0.0000000000000000e+00");
        continue;
      }
      // Cells of the companion beyond the program's last column, such as a carried date, are not
      // looked at.
      ASSERT_LT(g, got.size());
      // Stops at the first difference, because one wrong day would usually be followed by a long
      // run of others.
      ASSERT_EQ(got[g], expected[e]) << "line " << i + 1 << ", program column " << e + 1;
      ++g;
    }
  }
}

TEST(SameNumbersAsThePrograms, Gen2DailyAndAnnualOnTheShippedExamples) {
  scratch_dir dir;
  const std::string p = examples + "/quillmoss2/parameters.txt";
  const std::string i = examples + "/quillmoss2/initial_state.txt";
  const std::string f = examples + "/forcing_year.txt";
  // The daily file has 21 values after the day number: 5 pools and 16 further outputs.
  expect_same_values(program_output(testing::quillmoss2_path, dir, 1000, false, p, i, f),
                     companion_output(dir, "gen2", 1000, false, p, i, f), 21);
  // The annual file has its zero column 11 (value 10) that the companion leaves out.
  expect_same_values(program_output(testing::quillmoss2_path, dir, 1100, true, p, i, f),
                     companion_output(dir, "gen2", 1100, true, p, i, f), 22, 9);
}

// Keeps the number and the five pools of each CSV line: what quillmoss1's file holds.
std::vector<std::string> number_and_pools(std::vector<std::string> lines) {
  // Starts at 1 and leaves the header whole, which does no harm because expect_same_values does
  // not read it.
  for (std::size_t l = 1; l < lines.size(); ++l) {
    const auto fields = split(lines[l], ',');
    std::string first;
    // Six cells are the number and five pools. The comma goes in front of every cell but the
    // first.
    for (std::size_t c = 0; c < 6 && c < fields.size(); ++c) first += (c ? "," : "") + fields[c];
    lines[l] = first;
  }
  return lines;
}

TEST(SameNumbersAsThePrograms, Gen1DailyAndAnnualPoolsOnTheShippedExamples) {
  scratch_dir dir;
  const std::string p = examples + "/quillmoss1/parameters.txt";
  const std::string i = examples + "/quillmoss1/initial_state.txt";
  const std::string f = examples + "/forcing_year.txt";
  expect_same_values(program_output(testing::quillmoss1_path, dir, 1000, false, p, i, f),
                     number_and_pools(companion_output(dir, "gen1", 1000, false, p, i, f)), 5);
  // 1100 days are three years and five days, so both sides also have to treat the unfinished
  // fourth year alike.
  expect_same_values(program_output(testing::quillmoss1_path, dir, 1100, true, p, i, f),
                     number_and_pools(companion_output(dir, "gen1", 1100, true, p, i, f)), 5);
}

// Seventeen significant digits are enough for a double to read back as the same bits, so a file
// written with this text gives both programs the same number.
std::string text_17(double value) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%.17g", value);
  return buffer;
}

// Random inputs near the examples, written both as the programs' positional files and as the
// companion's TOML and CSV, with the same number text.
struct random_inputs {
  // Each pair holds the same numbers in two notations: by position for the console programs and by
  // name for the companion.
  std::string positional_parameters, toml_parameters;
  std::string positional_initial, toml_initial;
  std::string forcing_year, forcing_csv;
};

// The seed fixes the sequence of draws, so a failure can be repeated with the seed named in its
// trace.
random_inputs make_random_inputs(const engine::model_description& model, unsigned seed) {
  std::mt19937_64 rng(seed);
  // Factors within 15 percent of one keep the inputs close to the shipped examples.
  std::uniform_real_distribution<double> near(0.85, 1.15);
  random_inputs in;
  for (const engine::parameter_info& p : model.parameters) {
    // Drawn and formatted once, then written to both texts; two draws or two formats would make
    // the files disagree.
    const std::string v = text_17(p.example_value * near(rng));
    in.positional_parameters += std::string(p.name) + " " + v + "\n";
    in.toml_parameters += std::string(p.name) + " = " + v + "\n";
  }
  // Runs in the order of the positional file. The TOML lines name their pool, so their order
  // carries no meaning.
  for (const std::size_t pool : model.initial_file_order) {
    const std::string v = text_17(model.example_initial_state[pool] * near(rng));
    in.positional_initial += v + " ";
    in.toml_initial += std::string(model.pools[pool].name) + " = " + v + "\n";
  }
  in.positional_initial += "\n";
  // Moisture stays below 0.4. The shipped saturation_moisture of 0.5 scaled by the smallest factor
  // is 0.425, so the check against moisture above saturation does not stop these runs.
  std::uniform_real_distribution<double> temperature(-5.0, 25.0), moisture(0.1, 0.4),
      input(0.0, 3.0);
  // The columns stand in another order than in the positional file, so reading them by position
  // would swap the inputs and show up as different numbers.
  in.forcing_csv = "carbon_input,temperature,moisture\n";
  for (int d = 0; d < 365; ++d) {
    const std::string t = text_17(temperature(rng)), m = text_17(moisture(rng)),
                      c = text_17(input(rng));
    in.forcing_year += t + " " + m + " " + c + "\n";
    in.forcing_csv += c + "," + t + "," + m + "\n";
  }
  return in;
}

TEST(SameNumbersAsThePrograms, RandomInputsNearTheExamples) {
  for (unsigned seed = 1; seed <= 3; ++seed) {
    // Two models times three seeds give six comparisons, each in a fresh folder.
    for (const engine::generation g : {engine::generation::gen2, engine::generation::gen1}) {
      const engine::model_description& model = engine::describe(g);
      scratch_dir dir;
      const random_inputs in = make_random_inputs(model, seed);
      dir.write("p.txt", in.positional_parameters);
      dir.write("p.toml", in.toml_parameters);
      dir.write("i.txt", in.positional_initial);
      dir.write("i.toml", in.toml_initial);
      dir.write("f.txt", in.forcing_year);
      dir.write("f.csv", in.forcing_csv);
      const bool gen2 = g == engine::generation::gen2;
      // The positional year file holds 365 days for a run of 800; the companion is told to repeat
      // its CSV and must arrive at the same days.
      const auto program = program_output(gen2 ? testing::quillmoss2_path : testing::quillmoss1_path,
                                          dir, 800, false, "p.txt", "i.txt", "f.txt");
      // Named inputs, a CSV with its columns in another order, repeated past its year.
      auto companion = companion_output(dir, std::string(model.name), 800, false, "p.toml",
                                        "i.toml", "f.csv", {"--repeat-forcing"});
      // The console program for gen1 writes pools only, so the companion's other columns are cut
      // before the comparison.
      if (!gen2) companion = number_and_pools(companion);
      SCOPED_TRACE(std::string(model.name) + " seed " + std::to_string(seed));
      expect_same_values(program, companion, gen2 ? 21 : 5);
    }
  }
}

TEST(CsvOutput, HeaderNamesEveryColumnOnceWithCarriedColumnsLast) {
  scratch_dir dir;
  // The warming forcing has a date column that the model does not use; it must come through as the
  // last column of the output.
  const auto lines = companion_output(dir, "gen2", 3, false, examples + "/quillmoss2/parameters.txt",
                                      examples + "/quillmoss2/initial_state.txt",
                                      examples + "/forcing_warming.csv");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0],
            "day,lmwc,pom,mic,maom,agg,scalar_wd,scalar_wb,kaff_lm,param_qmax,vmax_pl,vmax_lb,"
            "f_ag_break,f_po_ag,f_ma_ag,f_po_lm,f_lm_leach,f_lm_ma,f_lm_mb,f_mb_turn,f_ma_lm,"
            "f_mb_atm,date");
  EXPECT_EQ(lines[3].substr(0, 2), "3,");
  // Eleven characters are the comma and a date of ten, so this also shows that the date ends the
  // line.
  EXPECT_EQ(lines[3].substr(lines[3].size() - 11), ",2001-01-03");
}

TEST(CsvOutput, StandardOutputByDefault) {
  scratch_dir dir;
  const program_result r = run_with_arguments(
      quillmoss_path, dir,
      {"run", "--model", "gen1", "--parameters", examples + "/quillmoss1/parameters.txt",
       "--initial", examples + "/quillmoss1/initial_state.txt", "--forcing",
       examples + "/forcing_year.txt", "--years", "2", "--annual"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  const auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 3u);
  // The first 23 characters are enough to show the year column, the pool order and gen1's own
  // names.
  EXPECT_EQ(lines[0].substr(0, 23), "year,lmwc,pom,mb,minera");
  EXPECT_EQ(lines[2].substr(0, 2), "2,");
  // Output to the stream has no file beside which a sidecar could stand, so none may appear under
  // a name made from "-".
  EXPECT_FALSE(dir.exists("-.json"));
}

TEST(CsvOutput, AnOldFileIsReplacedWholeAndKeptByABadRun) {
  scratch_dir dir;
  // The old file is a megabyte, far longer than 30 days of output, so writing over it in place
  // without truncating would leave a tail of x behind.
  dir.write("out.csv", std::string(1 << 20, 'x'));
  const std::vector<std::string> run = {
      "run", "--model", "gen1", "--parameters", examples + "/quillmoss1/parameters.txt",
      "--initial", examples + "/quillmoss1/initial_state.txt", "--forcing",
      examples + "/forcing_year.txt", "--days", "30"};
  std::vector<std::string> to_file = run;
  to_file.insert(to_file.end(), {"--output", "out.csv"});
  ASSERT_EQ(run_with_arguments(quillmoss_path, dir, to_file).exit_status, 0);
  const std::string written = dir.read("out.csv");
  // The file and the standard output of the same run must hold the same bytes.
  EXPECT_EQ(written, run_with_arguments(quillmoss_path, dir, run).out);
  std::vector<std::string> bad = to_file;
  // The list ends in "30", "--output", "out.csv", so the third element from the end is the number
  // of days.
  bad[bad.size() - 3] = "0";   // --days 0
  EXPECT_EQ(run_with_arguments(quillmoss_path, dir, bad).exit_status, 1);
  // The failed run names the same output file, which must still hold the earlier result.
  EXPECT_EQ(dir.read("out.csv"), written);
}

// One faulty command line with the exact error it must give. By default it is tried with a CSV and
// a NetCDF output, since both must refuse in the same way.
struct bad_run_case {
  const char* behaviour;
  std::vector<std::string> arguments;   // after "run"; files are in the scratch folder
  std::string error;                    // the one line on standard error
  std::vector<std::string> outputs = {"out.csv", "out.nc"};   // each tried as --output
};

// Every file of a folder (but the run's captured streams) with its contents.
std::map<std::string, std::string> folder_contents(const scratch_dir& dir) {
  // A map orders the files by name, so two snapshots compare equal whatever order the folder is
  // listed in.
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path)) {
    const std::string name = entry.path().filename().string();
    if (name != ".stdout" && name != ".stderr") files[name] = read_file(entry.path().string());
  }
  return files;
}

TEST(BadRunInputs, OneLineExitOneAndNoOutputFile) {
  const std::string p2 = examples + "/quillmoss2/parameters.txt";
  const std::string i2 = examples + "/quillmoss2/initial_state.txt";
  const std::string csv = examples + "/forcing_warming.csv";
  // Exact texts, with lines and columns counted from 1. The short row "2.5,0.3" has seven
  // characters, so the missing field is reported at column 8. The warming file holds 1095 days, so
  // 1096 is the smallest length that fails. The output named "pools" clashes through its sidecar,
  // which would be pools.json.
  const std::vector<bad_run_case> cases = {
      {"unknown parameter name", {"--parameters", "bad.toml", "--initial", i2, "--forcing", csv, "--days", "10"},
       "bad.toml:1:1: unknown parameter 'lmwc_leaching' (did you mean 'lmwc_leaching_rate'?)"},
      {"unknown pool name", {"--parameters", p2, "--initial", "bad_pools.toml", "--forcing", csv, "--days", "10"},
       "bad_pools.toml:3:1: unknown pool 'mbc' (did you mean 'mic'?)"},
      {"forcing row with a missing field", {"--parameters", p2, "--initial", i2, "--forcing", "short_row.csv", "--days", "2"},
       "short_row.csv:3:8: expected 3 fields, found 2"},
      {"forcing value not finite", {"--parameters", p2, "--initial", i2, "--forcing", "inf.csv", "--days", "2"},
       "inf.csv:2:7: expected a finite number for carbon_input, found 'Infinity'"},
      {"run longer than the forcing", {"--parameters", p2, "--initial", i2, "--forcing", csv, "--days", "1096"},
       csv + ": holds 1095 days of forcing, the run needs 1096 (give --repeat-forcing to repeat the file)"},
      {"moisture above saturation in gen2", {"--parameters", p2, "--initial", i2, "--forcing", "wet.csv", "--days", "2"},
       "wet.csv:3: moisture 5.9999999999999998e-01 is above saturation_moisture 5.0000000000000000e-01 of " + p2 +
           ", which makes scalar_wb NaN (give --allow-oversaturation to run anyway)"},
      {"zero days", {"--parameters", p2, "--initial", i2, "--forcing", csv, "--days", "0"},
       "quillmoss run: --days: expected a positive number of days, found 0"},
      {"negative years", {"--parameters", p2, "--initial", i2, "--forcing", csv, "--years", "-2"},
       "quillmoss run: --years: expected a positive number of years, found -2"},
      {"yearly means of less than a year", {"--parameters", p2, "--initial", i2, "--forcing", csv, "--days", "364", "--annual"},
       "quillmoss run: --annual: expected at least 365 days, one complete year, found 364"},
      {"output that is an input", {"--parameters", p2, "--initial", i2, "--forcing", "wet.csv", "--days", "1"},
       "quillmoss run: the output file 'wet.csv' is the forcing file 'wet.csv' of this run; it was not written over",
       {"wet.csv"}},
      {"output that is an input by another name", {"--parameters", "p.txt", "--initial", i2, "--forcing", csv, "--days", "2"},
       "quillmoss run: the output file './p.txt' is the parameter file 'p.txt' of this run; it was not written over",
       {"./p.txt"}},
      {"sidecar that is an input", {"--parameters", p2, "--initial", "pools.json", "--forcing", csv, "--days", "2"},
       "quillmoss run: the output file 'pools.json' is the initial-state file 'pools.json' of this run; it was not written over",
       {"pools"}},
      {"missing file", {"--parameters", "absent.toml", "--initial", i2, "--forcing", csv, "--days", "2"},
       "absent.toml: cannot open (No such file or directory)"},
  };
  for (const bad_run_case& c : cases) {
    SCOPED_TRACE(c.behaviour);
    scratch_dir dir;
    // All input files are written for every case, so a case needs to name only those it uses.
    dir.write("bad.toml", "lmwc_leaching = 0.001\n");
    dir.write("bad_pools.toml", "lmwc = 1\npom = 2\nmbc = 3\n");
    dir.write("short_row.csv", "temperature,moisture,carbon_input\n1,0.3,1\n2.5,0.3\n");
    dir.write("inf.csv", "temperature,moisture,carbon_input\n1,0.3,Infinity\n");
    dir.write("wet.csv", "temperature,moisture,carbon_input\n1,0.3,1\n1,0.6,1\n");
    dir.write("pools.json", "10 300 500 40 1500\n");
    // A copy in the scratch folder, so that a failure of the check on overwriting inputs damages
    // the copy and not the shipped example.
    dir.write("p.txt", read_file(p2));
    // Taken once, after the inputs are written. The runs of a case share the folder, which works
    // because each must leave it as it found it.
    const auto before = folder_contents(dir);
    for (const std::string& output : c.outputs) {
      std::vector<std::string> args = {"run"};
      args.insert(args.end(), c.arguments.begin(), c.arguments.end());
      args.insert(args.end(), {"--output", output});
      const program_result r = run_with_arguments(quillmoss_path, dir, args);
      EXPECT_EQ(r.exit_status, 1);
      EXPECT_EQ(r.err, c.error + "\n");
      EXPECT_EQ(r.out, "");
      // Comparing the whole folder catches a changed input and a leftover temporary file as well
      // as an output or a sidecar.
      EXPECT_EQ(folder_contents(dir), before) << "written: " << output;
    }
  }
}

TEST(BadRunInputs, OversaturationRunsWhenAllowedAndInGen1) {
  scratch_dir dir;
  dir.write("wet.csv", "temperature,moisture,carbon_input\n1,0.3,1\n1,0.6,1\n");
  const program_result gen2 = run_with_arguments(
      quillmoss_path, dir,
      {"run", "--parameters", examples + "/quillmoss2/parameters.txt", "--initial",
       examples + "/quillmoss2/initial_state.txt", "--forcing", "wet.csv", "--days", "2",
       "--allow-oversaturation"});
  EXPECT_EQ(gen2.exit_status, 0) << gen2.err;
  // Index 0 is the header, so index 2 is day 2, the day with moisture 0.6 above the saturation of
  // 0.5.
  EXPECT_NE(lines_of(gen2.out).at(2).find("NaN"), std::string::npos);
  const program_result gen1 = run_with_arguments(
      quillmoss_path, dir,
      {"run", "--model", "gen1", "--parameters", examples + "/quillmoss1/parameters.txt",
       "--initial", examples + "/quillmoss1/initial_state.txt", "--forcing", "wet.csv",
       "--days", "2"});
  EXPECT_EQ(gen1.exit_status, 0) << gen1.err;
  EXPECT_EQ(lines_of(gen1.out).size(), 3u);
  EXPECT_EQ(gen1.out.find("NaN"), std::string::npos);
  // gen1 needs no flag: it runs with status 0 and reports the wet day as a warning with its file
  // and line.
  EXPECT_NE(gen1.err.find("wet.csv:3: warning: moisture above saturated_water_content"),
            std::string::npos);
}

TEST(UsageErrors, ExitSixtyFourWithOneLineSayingWhereToGetHelp) {
  // The cases cover a missing or doubled run length, an unknown model, a length that is no number,
  // missing or unknown options, options one letter short and an empty command line. The files p, i
  // and f do not exist, so status 64 also shows that the command line is judged before a file is
  // opened.
  const std::vector<std::vector<std::string>> cases = {
      {"run", "--parameters", "p", "--initial", "i", "--forcing", "f"},
      {"run", "--parameters", "p", "--initial", "i", "--forcing", "f", "--days", "2", "--years", "1"},
      {"run", "--model", "gen3", "--parameters", "p", "--initial", "i", "--forcing", "f", "--days", "2"},
      {"run", "--parameters", "p", "--initial", "i", "--forcing", "f", "--days", "many"},
      {"run", "--initial", "i", "--forcing", "f", "--days", "2"},
      {"run", "--parameters", "p", "--initial", "i", "--forcing", "f", "--days", "2", "--colour"},
      {"run", "--year", "1"},
      {"ensemble", "--runs", "r.csv", "--output", "s.csv", "--years", "2"},
      {"spinup", "--parameters", "p", "--forcing", "f", "--max-year", "3"},
      {},
  };
  for (const auto& args : cases) {
    scratch_dir dir;
    const program_result r = run_with_arguments(quillmoss_path, dir, args);
    EXPECT_EQ(r.exit_status, 64) << r.err;
    // Counts line ends, so the message must be one finished line.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find("--help)"), std::string::npos) << r.err;
  }
}

TEST(UsageErrors, AnOutputThatCannotBeSavedExitsTwo) {
  scratch_dir dir;
  const program_result r = run_with_arguments(
      quillmoss_path, dir,
      {"run", "--parameters", examples + "/quillmoss2/parameters.txt", "--initial",
       examples + "/quillmoss2/initial_state.txt", "--forcing", examples + "/forcing_year.txt",
       "--days", "400", "--output", dir.file("no_such_folder/out.csv")});
  // Status 2 and not 1: the inputs are good and the fault lies in saving the result.
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.err, "quillmoss run: " + dir.file("no_such_folder/out.csv") +
                       ": cannot create (No such file or directory)\n");
}

// The C library's name and version as the programs record it.
std::string this_c_library() {
#if defined(__GLIBC__)
  // Asks the library loaded at run time, not the headers used at build time, so the two may differ
  // without harm to the test.
  return std::string("glibc ") + gnu_get_libc_version();
#else
  return "unknown";
#endif
}

// Reads a text attribute of a NetCDF variable (NC_GLOBAL for the file's).
std::string text_attribute(int ncid, int var, const char* name) {
  // The length of a text attribute need not include a terminating zero, so the string is sized
  // from it and filled directly.
  std::size_t length = 0;
  // Returns a marker text, so that a comparison shows the attribute as missing and not as empty.
  if (nc_inq_attlen(ncid, var, name, &length) != NC_NOERR) return "<absent>";
  std::string text(length, '\0');
  // The function returns a value, so it can use EXPECT but not ASSERT.
  EXPECT_EQ(nc_get_att_text(ncid, var, name, text.data()), NC_NOERR);
  return text;
}

TEST(NetcdfOutput, UnitsAndValuesReadBackWithTheNetcdfLibrary) {
  scratch_dir dir;
  const std::string p = examples + "/quillmoss2/parameters.txt";
  const std::string i = examples + "/quillmoss2/initial_state.txt";
  const std::string f = examples + "/forcing_warming.csv";
  // The same run as the NetCDF one below, kept as CSV lines to compare the stored values with.
  const auto csv = companion_output(dir, "gen2", 400, false, p, i, f);
  const program_result r = run_with_arguments(
      quillmoss_path, dir,
      {"run", "--parameters", p, "--initial", i, "--forcing", f, "--days", "400", "--output", "out.nc"});
  ASSERT_EQ(r.exit_status, 0) << r.err;

  int ncid = -1;
  ASSERT_EQ(nc_open(dir.file("out.nc").c_str(), NC_NOWRITE, &ncid), NC_NOERR);
  int time_dim = -1;
  std::size_t rows = 0;
  ASSERT_EQ(nc_inq_dimid(ncid, "time", &time_dim), NC_NOERR);
  ASSERT_EQ(nc_inq_dimlen(ncid, time_dim, &rows), NC_NOERR);
  // One entry on the time axis for each day of the run.
  EXPECT_EQ(rows, 400u);
  int time = -1;
  ASSERT_EQ(nc_inq_varid(ncid, "time", &time), NC_NOERR);
  // The axis starts on the forcing's first date, each day stored at its middle.
  EXPECT_EQ(text_attribute(ncid, time, "units"), "days since 2001-01-01 00:00:00");
  EXPECT_EQ(text_attribute(ncid, time, "calendar"), "noleap");
  double first_and_last[2] = {};
  // Indices of the first and last day. With each day stored at its middle, 400 days run from 0.5
  // to 399.5.
  const std::size_t ends[] = {0, rows - 1};
  ASSERT_EQ(nc_get_var1_double(ncid, time, &ends[0], &first_and_last[0]), NC_NOERR);
  ASSERT_EQ(nc_get_var1_double(ncid, time, &ends[1], &first_and_last[1]), NC_NOERR);
  EXPECT_EQ(first_and_last[0], 0.5);
  EXPECT_EQ(first_and_last[1], 399.5);
  EXPECT_EQ(text_attribute(ncid, NC_GLOBAL, "model"), "gen2");
  EXPECT_EQ(text_attribute(ncid, NC_GLOBAL, "Conventions"), "CF-1.8");
  EXPECT_EQ(text_attribute(ncid, NC_GLOBAL, "version"), QUILLMOSS_VERSION_TEXT);
  EXPECT_EQ(text_attribute(ncid, NC_GLOBAL, "c_library"), this_c_library());
  const std::string sidecar = dir.read("out.nc.json");
  // The CPU record in the sidecar must be the text in the NetCDF file; what that text says depends
  // on the machine, so it is not fixed here.
  EXPECT_NE(sidecar.find("\"cpu_level\": \"" + text_attribute(ncid, NC_GLOBAL, "cpu_level") + "\""),
            std::string::npos);
  EXPECT_NE(sidecar.find("\"cpu_features\": \"" + text_attribute(ncid, NC_GLOBAL, "cpu_features") + "\""),
            std::string::npos);
  double saturation = 0.0;
  // Parameters are stored as numbers under parameter_ and their name, so this reads a double and
  // not a text.
  EXPECT_EQ(nc_get_att_double(ncid, NC_GLOBAL, "parameter_saturation_moisture", &saturation), NC_NOERR);
  EXPECT_EQ(saturation, 0.5);

  const auto header = split(csv[0], ',');
  const engine::model_description& gen2 = engine::describe(engine::generation::gen2);
  // One buffer for all variables, refilled for each; nc_get_var_double writes as many numbers as
  // the variable has, which is one per row.
  std::vector<double> column(rows);
  for (std::size_t c = 0; c < gen2.day_outputs.size(); ++c) {
    const engine::quantity& q = gen2.day_outputs[c];
    SCOPED_TRACE(std::string(q.name));
    // Column c of the description is cell c + 1 of the CSV, after the day number. Checked first,
    // because the value comparison below relies on it.
    ASSERT_EQ(header[c + 1], q.name);
    int var = -1;
    ASSERT_EQ(nc_inq_varid(ncid, std::string(q.name).c_str(), &var), NC_NOERR);
    EXPECT_EQ(text_attribute(ncid, var, "units"), q.units);
    EXPECT_EQ(text_attribute(ncid, var, "long_name"), q.long_name);
    ASSERT_EQ(nc_get_var_double(ncid, var, column.data()), NC_NOERR);
    // Steps of 37 sample eleven rows, from 0 to 370, which keeps the repeated splitting of lines
    // cheap.
    for (std::size_t row = 0; row < rows; row += 37) {
      const double expected = std::strtod(split(csv[row + 1], ',')[c + 1].c_str(), nullptr);
      // Compares bits, which tells 0.0 from -0.0 where == does not. This can hold because the
      // CSV's 17 digits read back as the same double.
      ASSERT_EQ(std::memcmp(&column[row], &expected, sizeof expected), 0) << "row " << row;
    }
  }
  int date = -1;
  ASSERT_EQ(nc_inq_varid(ncid, "date", &date), NC_NOERR);
  char* last_date = nullptr;
  const std::size_t last[] = {rows - 1};
  ASSERT_EQ(nc_get_var1_string(ncid, date, last, &last_date), NC_NOERR);
  // Day 400 is 35 days after 2001-12-31: 31 days of January and 4 of February.
  EXPECT_STREQ(last_date, "2002-02-04");
  // The string was allocated by the library and has to be returned to it.
  nc_free_string(1, &last_date);
  nc_close(ncid);
}

TEST(NetcdfOutput, AnnualFilesHaveAYearCoordinate) {
  scratch_dir dir;
  const program_result r = run_with_arguments(
      quillmoss_path, dir,
      {"run", "--model", "gen1", "--parameters", examples + "/quillmoss1/parameters.txt",
       "--initial", examples + "/quillmoss1/initial_state.txt", "--forcing",
       examples + "/forcing_year.txt", "--years", "3", "--annual", "--output", "out.nc"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  int ncid = -1;
  ASSERT_EQ(nc_open(dir.file("out.nc").c_str(), NC_NOWRITE, &ncid), NC_NOERR);
  int year = -1;
  ASSERT_EQ(nc_inq_varid(ncid, "year", &year), NC_NOERR);
  // Three years were run, so the array has exactly the room that reading the whole variable needs.
  long long years[3] = {};
  ASSERT_EQ(nc_get_var_longlong(ncid, year, years), NC_NOERR);
  EXPECT_EQ(years[0], 1);
  EXPECT_EQ(years[2], 3);
  int mb = -1;
  ASSERT_EQ(nc_inq_varid(ncid, "mb", &mb), NC_NOERR);
  // The long name of a yearly variable says that it holds a mean, so it differs from that of the
  // daily one.
  EXPECT_EQ(text_attribute(ncid, mb, "long_name"), "yearly mean of microbial biomass carbon");
  nc_close(ncid);
}

// Returns the number after "name": in a JSON text, or NaN when absent.
double json_number(const std::string& json, const std::string& name) {
  // Matches unquoted numbers only, so a text or NaN counts as absent. The NaN returned then fails
  // the comparisons it enters, because they are false for NaN.
  const std::regex pattern("\"" + name + "\": ([-+0-9.eE]+)");
  std::smatch match;
  if (!std::regex_search(json, match, pattern)) return std::nan("");
  return std::strtod(match[1].str().c_str(), nullptr);
}

TEST(Sidecar, RecordsInputsDigestsAndABalancedBudget) {
  for (const std::string model : {"gen2", "gen1"}) {
    SCOPED_TRACE(model);
    scratch_dir dir;
    const std::string folder = examples + (model == "gen2" ? "/quillmoss2" : "/quillmoss1");
    // The returned lines are not used; the call is made for the sidecar it leaves, and it checks
    // the exit status on the way.
    companion_output(dir, model, 1095, false, folder + "/parameters.txt",
                     folder + "/initial_state.txt", examples + "/forcing_warming.csv");
    const std::string json = dir.read("companion.csv.json");
    ASSERT_FALSE(json.empty());
    EXPECT_NE(json.find("\"model\": \"" + model + "\""), std::string::npos);
    EXPECT_EQ(json_number(json, "days_run"), 1095.0);
    // The digest of each input is that of the system's own tool.
    const program_result sum = run_with_arguments(
        "/usr/bin/sha256sum", dir, {examples + "/forcing_warming.csv"});
    // sha256sum prints 64 hexadecimal digits and then the file name, so the digest is cut off the
    // front.
    EXPECT_NE(json.find("\"sha256\": \"" + sum.out.substr(0, 64) + "\""), std::string::npos);
    const double start = json_number(json, "start_stock");
    const double end = json_number(json, "end_stock");
    const double input = json_number(json, "input");
    const double leached = json_number(json, "leached");
    const double respired = json_number(json, "respired");
    const double removed_twice = json_number(json, "removed_twice");
    EXPECT_GT(input, 0.0);
    EXPECT_GT(respired, 0.0);
    // Both models keep their books once the pool update's second removal is counted.
    const double unexplained = (end - start) - (input - leached - respired - removed_twice);
    // The balance is rebuilt from the recorded terms and must close to one part in 10^9 of the
    // carbon involved, which leaves room for rounding over 1095 days. The program's own imbalance
    // is held to the same bound.
    EXPECT_LT(std::abs(unexplained), 1e-9 * (start + input));
    EXPECT_LT(std::abs(json_number(json, "imbalance")), 1e-9 * (start + input));
    // The second removal exists in gen1 alone. For gen2 the term must be exactly zero, not merely
    // small.
    if (model == "gen1") {
      EXPECT_GT(removed_twice, 0.0);
    } else {
      EXPECT_EQ(removed_twice, 0.0);
    }
    // The first stock is that of the initial state.
    EXPECT_EQ(start, model == "gen2" ? 2350.0 : 2650.0);
  }
}

// Returns the text after "name": in a JSON text, or "<absent>".
std::string json_text(const std::string& json, const std::string& name) {
  // Takes the value up to the next quote, so a value with an escaped quote inside would be cut
  // short.
  const std::regex pattern("\"" + name + "\": \"([^\"]*)\"");
  std::smatch match;
  return std::regex_search(json, match, pattern) ? match[1].str() : "<absent>";
}

// The sidecar names the C library and the CPU features by which it chose its exp and pow. A
// feature that the library's tunables switch off counts as absent, as it does for the choice:
// without FMA the library loads its other pow, and the record says so.
TEST(Sidecar, RecordsTheCLibraryAndTheCpuFeaturesItsMathFunctionsFollow) {
  // Makes a short run in the given folder and returns its sidecar; used once as the machine is and
  // once with a CPU feature masked.
  const auto sidecar_of_a_run = [](const scratch_dir& dir) {
    companion_output(dir, "gen2", 10, false, examples + "/quillmoss2/parameters.txt",
                     examples + "/quillmoss2/initial_state.txt", examples + "/forcing_year.txt");
    return dir.read("companion.csv.json");
  };
  scratch_dir dir;
  const std::string json = sidecar_of_a_run(dir);
  EXPECT_EQ(json_text(json, "c_library"), this_c_library());
#if defined(__GLIBC__) && defined(__x86_64__)
  // Accepts the plain level or v2 to v4, since the test cannot know which machine it runs on.
  EXPECT_TRUE(std::regex_match(json_text(json, "cpu_level"), std::regex("x86-64(-v[234])?")))
      << json_text(json, "cpu_level");
  // Fixes the order and spelling of the features while leaving each optional, so an empty list
  // also matches.
  EXPECT_TRUE(std::regex_match(json_text(json, "cpu_features"),
                               std::regex("(fma ?)?(fma4 ?)?(avx2 ?)?(avx512f)?")))
      << json_text(json, "cpu_features");
  // The trailing blank keeps fma4 from matching. It also means that another feature has to follow,
  // so a machine listing fma alone skips this part.
  if (json_text(json, "cpu_features").starts_with("fma ")) {
    // The C library reads this variable when a program starts, so setting it here affects the
    // child and not the running test.
    ASSERT_EQ(setenv("GLIBC_TUNABLES", "glibc.cpu.hwcaps=-FMA", 1), 0);
    scratch_dir without_fma;
    const std::string masked = sidecar_of_a_run(without_fma);
    // Removed straight after the run, so that programs started by later tests do not inherit the
    // mask.
    unsetenv("GLIBC_TUNABLES");
    // FMA is part of level v3, so without it the level drops to v2 even on a machine that has the
    // rest.
    EXPECT_EQ(json_text(masked, "cpu_level"), "x86-64-v2");
    EXPECT_EQ(json_text(masked, "cpu_features").find("fma "), std::string::npos);
  }
#else
  EXPECT_EQ(json_text(json, "cpu_level"), "unknown");
#endif
}

// The `name = value` lines of a TOML text, comments and blank lines left out.
std::vector<std::string> assignments(const std::string& toml) {
  std::vector<std::string> kept;
  for (const std::string& line : lines_of(toml)) {
    // Recognises a comment only when # is the first character; an indented comment would be kept
    // as an assignment.
    if (!line.empty() && line[0] != '#') kept.push_back(line);
  }
  return kept;
}

TEST(ParametersCommand, ShippedTomlExamplesAreTheConvertedPositionalFiles) {
  for (const std::string model : {"gen2", "gen1"}) {
    SCOPED_TRACE(model);
    scratch_dir dir;
    const std::string folder = examples + (model == "gen2" ? "/quillmoss2" : "/quillmoss1");
    const program_result from = run_with_arguments(
        quillmoss_path, dir, {"parameters", "--model", model, "--from", folder + "/parameters.txt"});
    EXPECT_EQ(from.exit_status, 0) << from.err;
    // Compares names, values and their order but not the comments, so the shipped file may carry
    // other explanations than the converted one.
    EXPECT_EQ(assignments(from.out), assignments(read_file(folder + "/parameters.toml")));
    const program_result initial = run_with_arguments(
        quillmoss_path, dir, {"parameters", "--model", model, "--initial", folder + "/initial_state.txt"});
    EXPECT_EQ(initial.exit_status, 0) << initial.err;
    EXPECT_EQ(assignments(initial.out), assignments(read_file(folder + "/initial_state.toml")));
    EXPECT_EQ(assignments(initial.out).size(), 6u) << "the model key and the five pools";
  }
}

TEST(ParametersCommand, TheTemplateRunsAsTheExampleFile) {
  for (const std::string model : {"gen2", "gen1"}) {
    SCOPED_TRACE(model);
    scratch_dir dir;
    const std::string folder = examples + (model == "gen2" ? "/quillmoss2" : "/quillmoss1");
    const program_result tmpl = run_with_arguments(quillmoss_path, dir, {"parameters", "--model", model});
    ASSERT_EQ(tmpl.exit_status, 0) << tmpl.err;
    const engine::model_description& description =
        engine::describe(model == "gen2" ? engine::generation::gen2 : engine::generation::gen1);
    // Every name in file order, each after its comment.
    std::size_t at = 0;
    for (const engine::parameter_info& p : description.parameters) {
      // Each search starts at the previous match, so a name out of order is not found. The line
      // end in front makes the name start its line, which keeps one name from matching inside a
      // longer one.
      at = tmpl.out.find("\n" + std::string(p.name) + " = ", at);
      ASSERT_NE(at, std::string::npos) << p.name;
    }
    dir.write("template.toml", tmpl.out);
    // This run takes its initial state as TOML and the one below takes the positional file, so
    // equal output covers both formats and not the parameters alone.
    const auto from_template = companion_output(dir, model, 400, false, "template.toml",
                                                folder + "/initial_state.toml",
                                                examples + "/forcing_year.txt");
    const auto from_file = companion_output(dir, model, 400, false, folder + "/parameters.txt",
                                            folder + "/initial_state.txt",
                                            examples + "/forcing_year.txt");
    EXPECT_EQ(from_template, from_file);
  }
}

TEST(ParametersCommand, ABadFileIsOneLineAndExitOne) {
  scratch_dir dir;
  // The second line is at fault, so the message must count both the line and the parameter from 1
  // and give the name the model has for it.
  dir.write("p.txt", "input_to_pom_fraction 0.6\nbreakdown_to_pom_fraction half\n");
  const program_result r = run_with_arguments(quillmoss_path, dir, {"parameters", "--from", "p.txt"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "p.txt:2: expected a number for parameter 2 'breakdown_to_pom_fraction', found 'half'\n");
}

TEST(OutputDocs, ListEveryColumnOfBothModelsWithItsUnitAndMeaning) {
  const std::string doc = read_file(source_dir + "/docs/outputs.md");
  for (const engine::generation g : {engine::generation::gen2, engine::generation::gen1}) {
    for (const engine::quantity& q : engine::describe(g).day_outputs) {
      // Built as the end of a Markdown table row, so name, unit and meaning must stand together in
      // this order; a mention of the name elsewhere in the docs does not count.
      const std::string row = " | `" + std::string(q.name) + "` | " + std::string(q.units) +
                              " | " + std::string(q.long_name) + " |";
      EXPECT_NE(doc.find(row), std::string::npos) << row;
    }
  }
}

// Every key of a run's sidecar and every global attribute of its NetCDF file is in the docs
// (the per-parameter and per-pool attributes as parameter_NAME and initial_POOL).
TEST(OutputDocs, ListEveryKeyOfTheSidecarAndEveryGlobalAttributeOfTheNetcdfFile) {
  const std::string doc = read_file(source_dir + "/docs/outputs.md");
  scratch_dir dir;
  const program_result r = run_with_arguments(
      quillmoss_path, dir,
      {"run", "--parameters", examples + "/quillmoss2/parameters.txt", "--initial",
       examples + "/quillmoss2/initial_state.txt", "--forcing", examples + "/forcing_year.txt",
       "--days", "10", "--output", "out.nc"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const std::string json = dir.read("out.nc.json");
  // Exactly two blanks of indentation pick the outermost keys; nested ones stand deeper and are
  // not matched.
  const std::regex top_level_key("\n  \"([A-Za-z_]+)\":");
  int keys = 0;
  for (auto it = std::sregex_iterator(json.begin(), json.end(), top_level_key);
       it != std::sregex_iterator(); ++it, ++keys) {
    EXPECT_NE(doc.find("`" + (*it)[1].str() + "`"), std::string::npos) << (*it)[1].str();
  }
  // Guards against a pattern that matches nothing, in which case the loop above would pass without
  // checking a key.
  EXPECT_GT(keys, 10);
  // And the keys of the output's record, the data file's digest among them.
  const std::size_t output_at = json.find("\"output\": {");
  ASSERT_NE(output_at, std::string::npos);
  // The text searched for, from its first quote to the brace, is 11 characters long, so this keeps
  // what lies between the braces. It ends at the first closing brace, so the record must not
  // contain a nested object.
  const std::string output_record = json.substr(output_at + 11, json.find('}', output_at) - output_at - 11);
  const std::regex inner_key("\"([A-Za-z_0-9]+)\":");
  int inner_keys = 0;
  for (auto it = std::sregex_iterator(output_record.begin(), output_record.end(), inner_key);
       it != std::sregex_iterator(); ++it, ++inner_keys) {
    EXPECT_NE(doc.find("`" + (*it)[1].str() + "`"), std::string::npos) << (*it)[1].str();
  }
  // An exact count, so a key added to the record fails here until the number is changed.
  EXPECT_EQ(inner_keys, 6);
  int ncid = -1;
  ASSERT_EQ(nc_open(dir.file("out.nc").c_str(), NC_NOWRITE, &ncid), NC_NOERR);
  int attributes = 0;
  ASSERT_EQ(nc_inq_natts(ncid, &attributes), NC_NOERR);
  for (int a = 0; a < attributes; ++a) {
    char name[NC_MAX_NAME + 1] = {};
    ASSERT_EQ(nc_inq_attname(ncid, NC_GLOBAL, a, name), NC_NOERR);
    std::string listed = name;
    // Parameter and pool attributes are documented once by pattern, so
    // parameter_saturation_moisture is looked up as parameter_NAME.
    if (listed.starts_with("parameter_")) listed = "parameter_NAME";
    if (listed.starts_with("initial_")) listed = "initial_POOL";
    // The docs may give the name alone in backticks or followed by a blank and more text. The
    // closing backtick or blank keeps a name from matching the start of a longer one.
    EXPECT_TRUE(doc.find("`" + listed + "`") != std::string::npos ||
                doc.find("`" + listed + " ") != std::string::npos)
        << listed;
  }
  nc_close(ncid);
}

TEST(Version, PrintsTheProjectVersion) {
  scratch_dir dir;
  const program_result r = run_with_arguments(quillmoss_path, dir, {"--version"});
  EXPECT_EQ(r.exit_status, 0);
  // The version text comes from the build, so a new release needs no change here.
  EXPECT_EQ(r.out, std::string("quillmoss ") + QUILLMOSS_VERSION_TEXT + "\n");
}

}  // namespace
}  // namespace quillmoss
