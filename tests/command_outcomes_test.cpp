// quillmoss: each command's exit status per outcome, the model chosen by its files, and the
// companion's small frictions (option names, suggestions, the digits people read).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_program.hpp"

namespace quillmoss {
namespace {

using testing::program_result;
using testing::quillmoss_path;
using testing::run_with_arguments;
using testing::scratch_dir;
using testing::source_dir;

// The five paths below are built from this string at start-up. Objects in one file are initialised
// in the order written, so this definition has to stay above them.
const std::string examples = source_dir + "/examples";
const std::string gen2_parameters = examples + "/quillmoss2/parameters.toml";
const std::string gen2_initial = examples + "/quillmoss2/initial_state.toml";
const std::string gen1_parameters = examples + "/quillmoss1/parameters.toml";
const std::string gen1_initial = examples + "/quillmoss1/initial_state.toml";
const std::string forcing_year = examples + "/forcing_year.txt";

// One command line, the status it ends with and a piece of what it says on standard error
// ("" for a status 0, which prints nothing there).
struct outcome_case {
  // Used only to label failures through SCOPED_TRACE; nothing looks a case up by it.
  std::string name;
  // The subcommand comes first and the program's path is passed separately, so an empty list runs
  // the program with no command at all.
  std::vector<std::string> arguments;
  // The tables use 0 for success, 1 for refused input, 2 for a result that could not be saved or
  // an ensemble member that failed, 3 for a spinup that did not converge and 64 for a usage error.
  // An option value can fall on either side: --tolerance 2 ends with 1, --model gen3 with 64.
  int status;
  std::string error;
};

// Every table's cases run in one folder holding a run table with a member whose moisture is
// above its saturation, and a ranges file.
void expect_outcomes(const std::vector<outcome_case>& cases) {
  // One folder serves the whole list, so a file that one case writes is there for the cases after
  // it. Each call starts a new folder, and nothing carries over between tests.
  scratch_dir dir;
  // The member good passes at 0.5 and s039 fails at 0.3, which gives the "1 of 2 members failed
  // (first: s039, " that the ensemble case expects. Changing either row changes that message.
  dir.write("runs.csv", "run,saturation_moisture\ngood,0.5\ns039,0.3\n");
  // The same table without the failing member, so that an ensemble can end with 0. It also serves
  // as a run table that does not belong to design_summary.csv.
  dir.write("good.csv", "run,saturation_moisture\ngood,0.5\n");
  // The contents are an ordinary run table and only the name matters: with --output table.csv the
  // sidecar would be table.csv.json, which is the table being read. Valid contents keep the case
  // from being refused for a bad table instead.
  dir.write("table.csv.json", "run,saturation_moisture\ngood,0.5\n");
  dir.write("ranges.toml", "lmwc_leaching_rate = [0.0005, 0.002]\n");
  for (const outcome_case& c : cases) {
    // All cases fail on the same few lines below, so the trace is what tells which one it was.
    SCOPED_TRACE(c.name);
    const program_result r = run_with_arguments(quillmoss_path, dir, c.arguments);
    // A non-fatal check lets the remaining cases run after a mismatch, and the program's own
    // message is printed to explain the status.
    EXPECT_EQ(r.exit_status, c.status) << r.err;
    if (c.status == 0) {
      // Success has to be silent, so even a warning on standard error fails the case. The case's
      // error text is not consulted here.
      EXPECT_EQ(r.err, "");
    } else {
      // This is a search, not a comparison, so a case may give just the telling part of the
      // message. An empty string is found in any text, so a case with a non-zero status needs a
      // real piece of the message.
      EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
      EXPECT_EQ(r.err.back(), '\n') << "every non-zero end prints at least one line";
    }
  }
}

// Builds a gen2 run that lacks only its length. With nothing added it is the "no length" usage
// case; otherwise the caller adds --days or --years and whatever else the case is about.
std::vector<std::string> run_line(std::vector<std::string> extra) {
  std::vector<std::string> line = {"run", "--parameters", gen2_parameters, "--initial",
                                   gen2_initial, "--forcing", forcing_year};
  // The additions go at the end so that the subcommand stays the first argument.
  line.insert(line.end(), extra.begin(), extra.end());
  return line;
}

TEST(ExitStatus, EachCommandTellsItsOutcomesApart) {
  // The order of the cases matters towards the end. The saltelli sample writes design.csv, the
  // ensemble after it reads that and writes design_summary.csv, and the sensitivity-indices cases
  // read both. Moving or removing either step makes the later ones fail for lack of input. The
  // folder no_folder is never created, which is what makes the "not saved" cases fail when they
  // write.
  expect_outcomes({
      {"run: success", run_line({"--days", "3", "--output", "out.csv"}), 0, ""},
      {"run: bad input",
       {"run", "--parameters", "absent.toml", "--initial", gen2_initial, "--forcing",
        forcing_year, "--days", "3", "--output", "out.csv"},
       1, "absent.toml: cannot open"},
      {"run: not saved", run_line({"--days", "3", "--output", "no_folder/out.csv"}), 2,
       "cannot create"},
      {"run: usage", run_line({"--days", "3", "--colour"}), 64, "unknown option --colour"},
      {"run: no length", run_line({}), 64, "give the length of the run"},
      {"parameters: success", {"parameters", "--model", "gen1"}, 0, ""},
      {"parameters: bad input", {"parameters", "--from", "absent.txt"}, 1, "absent.txt"},
      {"parameters: usage", {"parameters", "--model", "gen3"}, 64, "--model"},
      {"sample: success", {"sample", "--ranges", "ranges.toml", "-n", "4", "--output", "t.csv"},
       0, ""},
      {"sample: bad input", {"sample", "--ranges", "absent.toml", "-n", "4"}, 1, "absent.toml"},
      {"sample: not saved",
       {"sample", "--ranges", "ranges.toml", "-n", "4", "--output", "no_folder/t.csv"}, 2,
       "no_folder/t.csv"},
      {"sample: usage", {"sample", "--ranges", "ranges.toml"}, 64, "-n is required"},
      {"ensemble: success",
       {"ensemble", "--parameters", gen2_parameters, "--initial", gen2_initial, "--forcing",
        forcing_year, "--runs", "good.csv", "--years", "1", "--output", "s.csv"},
       0, ""},
      {"ensemble: bad input",
       {"ensemble", "--parameters", gen2_parameters, "--initial", gen2_initial, "--forcing",
        forcing_year, "--runs", "absent.csv", "--years", "1", "--output", "s.csv"},
       1, "absent.csv"},
      {"ensemble: a member failed",
       {"ensemble", "--parameters", gen2_parameters, "--initial", gen2_initial, "--forcing",
        forcing_year, "--runs", "runs.csv", "--years", "1", "--output", "s.csv"},
       2, "quillmoss ensemble: 1 of 2 members failed (first: s039, "},
      {"ensemble: not saved",
       {"ensemble", "--parameters", gen2_parameters, "--initial", gen2_initial, "--forcing",
        forcing_year, "--runs", "good.csv", "--years", "1", "--output", "no_folder/s.csv"},
       2, "no_folder/s.csv"},
      {"ensemble: its sidecar would be an input",
       {"ensemble", "--parameters", gen2_parameters, "--initial", gen2_initial, "--forcing",
        forcing_year, "--runs", "table.csv.json", "--years", "1", "--output", "table.csv"},
       1, "table.csv.json"},
      {"ensemble: usage", {"ensemble", "--runs", "runs.csv", "--years", "1"}, 64,
       "is required"},
      {"spinup: success",
       {"spinup", "--parameters", gen2_parameters, "--forcing", forcing_year}, 0, ""},
      {"spinup: bad input",
       {"spinup", "--parameters", gen2_parameters, "--forcing", forcing_year, "--tolerance", "2"},
       1, "--tolerance"},
      {"spinup: not converged",
       {"spinup", "--parameters", gen2_parameters, "--forcing", forcing_year, "--max-years", "3"},
       3, "no convergence within 3"},
      {"spinup: not saved",
       {"spinup", "--parameters", gen2_parameters, "--forcing", forcing_year, "--output",
        "no_folder/state.toml"},
       2, "no_folder/state.toml"},
      {"spinup: usage", {"spinup", "--parameters", gen2_parameters}, 64, "--forcing is required"},
      {"sensitivity-indices: its design",
       {"sample", "--ranges", "ranges.toml", "-n", "4", "--method", "saltelli", "--output",
        "design.csv"},
       0, ""},
      {"sensitivity-indices: its summary",
       {"ensemble", "--parameters", gen2_parameters, "--initial", gen2_initial, "--forcing",
        forcing_year, "--runs", "design.csv", "--years", "1", "--output", "design_summary.csv"},
       0, ""},
      {"sensitivity-indices: success",
       {"sensitivity-indices", "--runs", "design.csv", "--summary", "design_summary.csv",
        "--output", "indices.csv"},
       0, ""},
      {"sensitivity-indices: bad input",
       {"sensitivity-indices", "--runs", "good.csv", "--summary", "design_summary.csv",
        "--output", "indices.csv"},
       1, "expected the summary of this run table"},
      {"sensitivity-indices: not saved",
       {"sensitivity-indices", "--runs", "design.csv", "--summary", "design_summary.csv",
        "--output", "no_folder/indices.csv"},
       2, "no_folder/indices.csv"},
      {"sensitivity-indices: usage", {"sensitivity-indices", "--runs", "design.csv"}, 64,
       "--summary is required"},
      {"no command", {}, 64, "A subcommand is required"},
  });
}

// A TOML file says which model it is; --model may be left out, and one that a file
// contradicts is refused in one line. A positional file of the other model is refused, not cut.
TEST(ModelFromFile, TheFilesDecideAndContradictionsAreRefused) {
  const std::string gen1_positional = examples + "/quillmoss1/parameters.txt";
  const std::string gen2_positional = examples + "/quillmoss2/parameters.txt";
  // This folder is separate from the one expect_outcomes makes for itself, so the case has to name
  // the file through longer.file and not by its bare name.
  scratch_dir longer;
  longer.write("p.txt", testing::read_file(gen2_positional) + "extra_record 1.0\n");
  // The refusals come from different evidence: --model against a TOML file, two TOML files against
  // each other, and, for a positional file, its labels or its number of records. Where a message
  // suggests an option, the expected text includes the advice, since naming the wrong model there
  // would mislead the user.
  expect_outcomes({
      {"gen1's files without --model",
       {"run", "--parameters", gen1_parameters, "--initial", gen1_initial, "--forcing",
        forcing_year, "--days", "2", "--output", "o.csv"},
       0, ""},
      {"gen1's parameters, gen1's positional start",
       {"run", "--parameters", gen1_parameters, "--initial",
        examples + "/quillmoss1/initial_state.txt", "--forcing", forcing_year, "--days", "2",
        "--output", "o.csv"},
       0, ""},
      {"--model contradicting the parameter file",
       {"run", "--model", "gen2", "--parameters", gen1_parameters, "--initial", gen1_initial,
        "--forcing", forcing_year, "--days", "2"},
       1,
       "quillmoss run: --model gen2, but the parameter file '" + gen1_parameters +
           "' holds gen1's names; leave --model out or give --model gen1\n"},
      {"files of two models",
       {"spinup", "--parameters", gen1_parameters, "--initial", gen2_initial, "--forcing",
        forcing_year},
       1, "holds gen1's names, the initial-state file '" + gen2_initial + "' gen2's"},
      {"gen1's positional file read as gen2's",
       {"run", "--model", "gen2", "--parameters", gen1_positional, "--initial", gen2_initial,
        "--forcing", forcing_year, "--days", "2"},
       1,
       gen1_positional + ":1: expected parameter 1 'input_to_pom_fraction' of gen2, found the "
                         "label 'clay_fraction'; is it gen1's file? (give --model gen1)\n"},
      {"a positional file with one record more",
       {"run", "--parameters", longer.file("p.txt"), "--initial", gen2_initial, "--forcing",
        forcing_year, "--days", "2"},
       1, "p.txt:25: expected 24 parameter records for gen2, found another ('extra_record')"},
      {"parameters --model gen2 --from gen1's file",
       {"parameters", "--model", "gen2", "--from", gen1_positional}, 1,
       "found the label 'clay_fraction'; is it gen1's file?"},
      {"a model key naming the other model",
       {"parameters", "--model", "gen1", "--from", gen2_parameters}, 1,
       "--model gen1, but the parameter file"},
  });
}

TEST(ModelFromFile, TheParametersCommandWritesTheModelKeyItReadsBack) {
  scratch_dir dir;
  // Both models are tried because a command that ignored the key and fell back on one fixed model
  // would still pass for that model.
  for (const std::string model : {"gen2", "gen1"}) {
    SCOPED_TRACE(model);
    const program_result written = run_with_arguments(quillmoss_path, dir,
                                                      {"parameters", "--model", model});
    // A fatal check, because the output becomes the input of the second command; without it a
    // failure would be reported again as a confusing read error.
    ASSERT_EQ(written.exit_status, 0) << written.err;
    // The newlines on both sides require a whole line of its own, so the key inside a comment or a
    // longer line does not count.
    EXPECT_NE(written.out.find("\nmodel = \"" + model + "\"\n"), std::string::npos);
    dir.write(model + ".toml", written.out);
    // Read back without --model, the key decides; converted again, the same text.
    const program_result again = run_with_arguments(quillmoss_path, dir,
                                                    {"parameters", "--from", model + ".toml"});
    ASSERT_EQ(again.exit_status, 0) << again.err;
    // The comparison starts at the first line beginning "# One", and the text above it may differ
    // between the two outputs. If that line were missing, substr would throw on npos and the test
    // would fail.
    EXPECT_EQ(again.out.substr(again.out.find("\n# One")), written.out.substr(written.out.find("\n# One")));
  }
}

// Each friction a new user met, with what the command says now.
TEST(Frictions, OptionsNamedAndSuggested) {
  // A known option with a bad value ends with 1, an unknown option with 64. The ensemble case uses
  // runs.csv, whose failing member would give 2, so status 1 shows that --years was refused
  // instead. --threds=2 checks that a suggestion is found with a value attached, and --max-year
  // that the misspelling is reported even though --forcing is missing too.
  expect_outcomes({
      {"--years 0 names --years", run_line({"--years", "0"}), 1,
       "quillmoss run: --years: expected a positive number of years, found 0\n"},
      {"ensemble --years 0", {"ensemble", "--parameters", gen2_parameters, "--initial",
        gen2_initial, "--forcing", forcing_year, "--runs", "runs.csv", "--years", "0",
        "--output", "s.csv"}, 1, "quillmoss ensemble: --years: expected a positive number"},
      {"--year", run_line({"--year", "1"}), 64,
       "quillmoss run: unknown option --year (did you mean --years?) (see quillmoss run --help)\n"},
      {"--threds=2", run_line({"--days", "2", "--threds=2"}), 64, "(did you mean --threads?)"},
      {"--max-year", {"spinup", "--max-year", "3"}, 64, "(did you mean --max-years?)"},
  });
}

TEST(Frictions, NetcdfNamesInAnyCase) {
  scratch_dir dir;
  const program_result r = run_with_arguments(quillmoss_path, dir,
                                              run_line({"--days", "2", "--output", "out.NC"}));
  ASSERT_EQ(r.exit_status, 0) << r.err;
  // A NetCDF-4 file is an HDF5 file, whose signature is the byte 0x89 followed by "HDF". Skipping
  // that first byte leaves the three readable letters, which a CSV written under this name would
  // not have.
  EXPECT_EQ(dir.read("out.NC").substr(1, 3), "HDF");
}

// Files and reports meant for people carry the shortest digits that read back; the data keep
// the programs' seventeen.
TEST(Frictions, ShortestDigitsForPeople) {
  scratch_dir dir;
  const program_result parameters = run_with_arguments(quillmoss_path, dir, {"parameters"});
  // With seventeen digits this value would read 0.59999999999999998. The closing newline in the
  // pattern rules out any further digits.
  EXPECT_NE(parameters.out.find("\ninput_to_pom_fraction = 0.6\n"), std::string::npos);
  // Shortest form may choose the exponent: 2e+08 takes fewer characters than 200000000.
  EXPECT_NE(parameters.out.find("\npom_decay_rate_prefactor = 2e+08\n"), std::string::npos);
  const program_result spinup = run_with_arguments(
      quillmoss_path, dir,
      {"spinup", "--parameters", gen2_parameters, "--forcing", forcing_year, "--output",
       "state.toml"});
  ASSERT_EQ(spinup.exit_status, 0) << spinup.err;
  // The default tolerance, raised to this example's noise, is rounded up to a number people read.
  EXPECT_NE(spinup.out.find("\ntolerance: 5e-12\n"), std::string::npos) << spinup.out;
  // The state read back gives the very run the report's numbers came from.
  const program_result from_state = run_with_arguments(
      quillmoss_path, dir,
      {"run", "--parameters", gen2_parameters, "--initial", "state.toml", "--forcing",
       forcing_year, "--days", "1"});
  const program_result from_spinup = run_with_arguments(
      quillmoss_path, dir,
      {"run", "--parameters", gen2_parameters, "--initial", "spinup", "--forcing",
       forcing_year, "--days", "1"});
  ASSERT_EQ(from_state.exit_status, 0) << from_state.err;
  EXPECT_EQ(from_state.out, from_spinup.out);
  // The search is for the exponent of scientific notation, as in e+01, which the run's CSV on
  // standard output uses for its values.
  EXPECT_NE(from_state.out.find("e+0"), std::string::npos) << "CSV keeps 17 digits";
}

// Every option of every command says what it is for, on its line or the line below; each
// --help ends with the exit statuses.
TEST(Frictions, EveryOptionHasADescription) {
  scratch_dir dir;
  for (const std::string command :
       {"run", "parameters", "ensemble", "sample", "spinup", "sensitivity-indices"}) {
    SCOPED_TRACE(command);
    const program_result help = run_with_arguments(quillmoss_path, dir, {command, "--help"});
    ASSERT_EQ(help.exit_status, 0);
    const std::vector<std::string> lines = testing::lines_of(help.out);
    for (std::size_t k = 0; k < lines.size(); ++k) {
      const std::string& line = lines[k];
      // Option entries are indented by exactly two spaces before the dash; headings, usage text
      // and continuation lines are passed over.
      if (!line.starts_with("  -")) continue;
      // Two spaces in a row separate the option from its description, while a single space may
      // stand before its value. In "  --days N  text" the gap is at 10. Starting at 2 skips the
      // indentation, which would otherwise match at 0.
      const std::size_t gap = line.find("  ", 2);
      const bool described_here =
          gap != std::string::npos && line.find_first_not_of(' ', gap) != std::string::npos;
      // The bound is tested first so that the last line does not read past the end. Eight spaces
      // of indentation tell a continuation from the next option, and a line of blanks does not
      // count as a description.
      const bool described_below = k + 1 < lines.size() && lines[k + 1].starts_with("        ") &&
                                   lines[k + 1].find_first_not_of(' ') != std::string::npos;
      EXPECT_TRUE(described_here || described_below) << line;
    }
    EXPECT_NE(help.out.find("64 usage error"), std::string::npos) << help.out;
  }
}

}  // namespace
}  // namespace quillmoss
