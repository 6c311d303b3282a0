// The companion at its edges: NetCDF outputs that cannot be saved, deep TOML and text that is not
// UTF-8, through every command that reads or writes them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "run_program.hpp"

namespace quillmoss::testing {
namespace {

const std::string examples = source_dir + "/examples";

// A folder with the gen2 example inputs as p.toml, i.toml and f.csv (three years, a date column
// carried), and a run table of 40 members.
struct companion_folder {
  scratch_dir dir;
  // The inputs are copied under short names so that the commands and the expected messages can use
  // bare file names, and so that left_behind can be given a plain list of what was there before.
  companion_folder() {
    dir.write("p.toml", read_file(examples + "/quillmoss2/parameters.toml"));
    dir.write("i.toml", read_file(examples + "/quillmoss2/initial_state.toml"));
    dir.write("f.csv", read_file(examples + "/forcing_warming.csv"));
    std::string runs = "run,pom_to_agg_rate\n";
    // The remainder keeps the last digit between 1 and 9: m1 gets 0.002, m8 0.009, m9 0.001 and
    // m40 0.005. Rates repeat, but the labels are all different.
    for (int m = 1; m <= 40; ++m) runs += "m" + std::to_string(m) + ",0.00" + std::to_string(m % 9 + 1) + "\n";
    dir.write("runs.csv", runs);
  }
};

// Entries of the folder that neither the test nor the command's saved outputs made.
std::vector<std::string> left_behind(const scratch_dir& dir, const std::vector<std::string>& known) {
  std::vector<std::string> names;
  for (const std::string& name : folder_listing(dir.path)) {
    // These two names are passed over for every caller, so no test has to list them as known.
    if (name == ".stdout" || name == ".stderr") continue;
    // Only unexpected names are reported. A known name that is absent goes unnoticed, so a file's
    // presence needs a check of its own.
    if (std::find(known.begin(), known.end(), name) == known.end()) names.push_back(name);
  }
  return names;
}

TEST(NetcdfFailure, FileSizeLimitEndsWithStatusTwoOneLineTheOldFileAndTheOtherOutputs) {
  const std::vector<std::string> inputs = {"p.toml", "i.toml", "f.csv", "runs.csv"};
  const struct {
    const char* behaviour;
    std::vector<std::string> arguments;
    std::string netcdf;           // the output that cannot be saved
    // Decides both halves of the expectation: an old file has to survive unchanged, and where
    // there was none, none may appear.
    bool old_file;                // whether one is there before
    // In bytes, so 100 << 10 is 102400. The limit applies to each file separately, not to their
    // total, so it has to be smaller than the NetCDF output and, in the ensemble case, still leave
    // room for the summary and its sidecar.
    unsigned long long limit;     // RLIMIT_FSIZE
    std::string error;
    std::string other_output;     // written all the same, "" for none
  } cases[] = {
      {"run over an old file",
       {"run", "--parameters", "p.toml", "--initial", "i.toml", "--forcing", "f.csv", "--years",
        "20", "--repeat-forcing", "--output", "y.nc"},
       "y.nc", true, 100 << 10,
       "quillmoss run: y.nc: cannot write (NetCDF: HDF error); the old file was kept\n", ""},
      {"run to a new file",
       {"run", "--parameters", "p.toml", "--initial", "i.toml", "--forcing", "f.csv", "--years",
        "20", "--repeat-forcing", "--output", "y.nc"},
       "y.nc", false, 100 << 10,
       "quillmoss run: y.nc: cannot write (NetCDF: HDF error); no file was left\n", ""},
      {"ensemble series on worker threads, summary still written",
       {"ensemble", "--parameters", "p.toml", "--initial", "i.toml", "--forcing", "f.csv",
        "--runs", "runs.csv", "--years", "3", "--threads", "4", "--output", "summary.csv",
        "--series", "s.nc"},
       "s.nc", true, 200 << 10,
       "quillmoss ensemble: s.nc: cannot write (NetCDF: HDF error); the old file was kept\n",
       "summary.csv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour);
    // A new folder for each case, since two of them write y.nc and the second requires that no
    // such file exists.
    companion_folder folder;
    // Bytes that are not NetCDF, so that touching the old file in any way would show when it is
    // read back.
    const std::string old_bytes = "not yet a NetCDF file\n";
    if (c.old_file) folder.dir.write(c.netcdf, old_bytes);
    const program_result r = run_with_arguments(quillmoss_path, folder.dir, c.arguments,
                                                child_limits{.file_size_bytes = c.limit});
    // Before: a segmentation fault in HDF5's clean-up at exit, a mangled name, and, from the
    // worker threads, some forty lines of HDF5's own diagnostics.
    EXPECT_EQ(r.exit_status, 2);
    // The whole of standard error is compared, so a single extra line from a library fails the
    // case.
    EXPECT_EQ(r.err, c.error);
    EXPECT_EQ(folder.dir.exists(c.netcdf), c.old_file);
    if (c.old_file) {
      EXPECT_EQ(folder.dir.read(c.netcdf), old_bytes);
    }
    // A sidecar describes a saved output, so none may appear for one that was not saved.
    EXPECT_FALSE(folder.dir.exists(c.netcdf + ".json"));
    std::vector<std::string> known = inputs;
    if (c.old_file) known.push_back(c.netcdf);
    if (!c.other_output.empty()) {
      known.push_back(c.other_output);
      known.push_back(c.other_output + ".json");   // the summary's sidecar
      EXPECT_EQ(lines_of(folder.dir.read(c.other_output)).size(), 41u) << "a header and 40 members";
    }
    // Catches a partly written or temporary file under whatever name it was left.
    EXPECT_EQ(left_behind(folder.dir, known), std::vector<std::string>{});
  }
}

// The counterpart of the test above: the same inputs and lengths succeed without the limit, so the
// failures there come from the limit and not from the commands.
TEST(NetcdfFailure, WithoutALimitTheSameCommandsSaveEveryOutput) {
  companion_folder folder;
  const program_result run = run_with_arguments(
      quillmoss_path, folder.dir,
      {"run", "--parameters", "p.toml", "--initial", "i.toml", "--forcing", "f.csv", "--years", "20",
       "--repeat-forcing", "--output", "y.nc"});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  const program_result ensemble = run_with_arguments(
      quillmoss_path, folder.dir,
      {"ensemble", "--parameters", "p.toml", "--initial", "i.toml", "--forcing", "f.csv", "--runs",
       "runs.csv", "--years", "3", "--output", "summary.csv", "--series", "s.nc"});
  EXPECT_EQ(ensemble.exit_status, 0) << ensemble.err;
  // Both commands share the folder, so the list covers both. y.nc and summary.csv have sidecars
  // and s.nc has none; a file s.nc.json would be reported here.
  EXPECT_EQ(left_behind(folder.dir, {"p.toml", "i.toml", "f.csv", "runs.csv", "y.nc", "y.nc.json",
                                     "summary.csv", "summary.csv.json", "s.nc"}),
            std::vector<std::string>{});
}

// Makes one table header with 50000 parts, "[a.a.a ... ]". The loop starts at 1 because the first
// part is already in the text.
std::string deep_toml() {
  std::string text = "[a";
  for (int k = 1; k < 50000; ++k) text += ".a";
  return text + "]\n";
}

TEST(BadTextInputs, EachCommandRefusesWithOneLocatedLineStatusOneAndNothingWritten) {
  // The bracket is column 1 and part n of the name stands at column 2n. With 128 levels allowed,
  // the 129th part is the first one too many, and 2 * 129 gives column 258.
  const std::string deep =
      "deep.toml:1:258: nested deeper than 128 levels (each part of a table name or of a dotted "
      "key, each array and each inline table is one)\n";
  const struct {
    const char* behaviour;
    std::vector<std::string> arguments;
    std::string error;
  } cases[] = {
      {"parameters --from", {"parameters", "--from", "deep.toml"}, deep},
      {"run --parameters",
       {"run", "--parameters", "deep.toml", "--initial", "i.toml", "--forcing", "f.csv", "--years",
        "1", "--output", "out.csv"},
       deep},
      {"run --initial",
       {"run", "--parameters", "p.toml", "--initial", "deep.toml", "--forcing", "f.csv", "--years",
        "1", "--output", "out.csv"},
       deep},
      {"sample --ranges",
       {"sample", "--ranges", "deep.toml", "-n", "4", "--method", "lhs", "--seed", "1", "--output",
        "out.csv"},
       deep},
      {"spinup --parameters",
       {"spinup", "--parameters", "deep.toml", "--forcing", "f.csv", "--output", "out.toml"}, deep},
      {"ensemble label not UTF-8",
       {"ensemble", "--parameters", "p.toml", "--initial", "i.toml", "--forcing", "f.csv",
        "--runs", "latin1.csv", "--years", "1", "--output", "out.csv", "--series", "s.nc"},
       "latin1.csv:3:5: run label is not valid UTF-8 (byte 0xE9)\n"},
      {"run with a carried column not UTF-8",
       {"run", "--parameters", "p.toml", "--initial", "i.toml", "--forcing", "latin1_forcing.csv",
        "--days", "2", "--output", "out.nc"},
       "latin1_forcing.csv:3:1: value of column 'site' is not valid UTF-8 (byte 0xE9)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour);
    companion_folder folder;
    folder.dir.write("deep.toml", deep_toml());
    folder.dir.write("latin1.csv", "run,pom_to_agg_rate\nplot 1,0.003\nplot\xE9,0.004\n");
    // The bad value starts its line, hence 3:1, and only the first of its two bad bytes is
    // reported. It is in the second day's row, so the run needs --days 2 to cover it.
    folder.dir.write("latin1_forcing.csv",
                     "site,temperature,moisture,carbon_input\nA,10,0.3,1\n\xE9t\xE9,10,0.3,1\n");
    const program_result r = run_with_arguments(quillmoss_path, folder.dir, c.arguments);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, c.error);
    EXPECT_EQ(r.out, "");
    // The outputs named on the command lines are left out of this list on purpose, so an out.csv
    // or s.nc begun before the refusal would be reported.
    EXPECT_EQ(left_behind(folder.dir, {"p.toml", "i.toml", "f.csv", "runs.csv", "deep.toml",
                                       "latin1.csv", "latin1_forcing.csv"}),
              std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace quillmoss::testing
