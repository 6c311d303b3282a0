// The companion's outputs: never over an input or each other, sidecars only beside files, pairs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "cli/sidecar.hpp"
#include "run_program.hpp"

namespace quillmoss {
namespace {

using testing::folder_listing;
using testing::lines_of;
using testing::program_result;
using testing::quillmoss_path;
using testing::read_file;
using testing::run_with_arguments;
using testing::scratch_dir;
using testing::source_dir;

const std::string examples_dir = source_dir + "/examples";

// A folder with every kind of input the commands read: p.toml, i.toml, f.txt, r.toml, and a
// run table t/runs.csv whose columns name t/f2.txt and t/i2.toml.
void write_inputs(const scratch_dir& dir) {
  // The examples are copied, so a command that does write over an input spoils a copy in the
  // scratch folder.
  dir.write("p.toml", read_file(examples_dir + "/quillmoss2/parameters.toml"));
  dir.write("i.toml", read_file(examples_dir + "/quillmoss2/initial_state.toml"));
  dir.write("f.txt", read_file(examples_dir + "/forcing_year.txt"));
  dir.write("r.toml", read_file(examples_dir + "/quillmoss2/sensitivity_ranges.toml"));
  std::filesystem::create_directory(dir.file("t"));
  dir.write("t/f2.txt", read_file(examples_dir + "/forcing_year.txt"));
  dir.write("t/i2.toml", read_file(examples_dir + "/quillmoss2/initial_state.toml"));
  // Paths in the table are taken from the table's own folder: f2.txt is t/f2.txt, and ../f.txt is
  // the f.txt beside the folder t.
  dir.write("t/runs.csv", "run,forcing,initial\na,f2.txt,i2.toml\nb,../f.txt,../i.toml\n");
}

// Every entry of the folder, links as their targets, files with their bytes; the files of
// run_with_arguments left out.
std::map<std::string, std::string> snapshot(const scratch_dir& dir) {
  std::map<std::string, std::string> seen;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path)) {
    const std::string name = std::filesystem::relative(entry.path(), dir.path).string();
    if (name == ".stdout" || name == ".stderr") continue;
    // Links are asked about first because is_regular_file follows them: a link would be stored as
    // its target's bytes, and its replacement by a plain copy would go unseen. A link to a file
    // not yet made is stored too.
    if (entry.is_symlink()) {
      seen[name] = "-> " + std::filesystem::read_symlink(entry.path()).string();
    } else if (entry.is_regular_file()) {
      seen[name] = read_file(entry.path().string());
    } else {
      seen[name] = "(folder)";
    }
  }
  return seen;
}

// A link name that starts with `=` asks for a hard link, other names for a symbolic one. `line` is
// the whole of standard error without its newline.
struct guard_case {
  const char* behaviour;
  std::vector<std::string> arguments;
  std::vector<std::pair<std::string, std::string>> links;   // {name, target}
  std::string line;
};

const std::vector<std::string> run_args = {"run", "--parameters", "p.toml", "--initial", "i.toml",
                                           "--forcing", "f.txt", "--days", "20"};
// No --forcing is given, because the run table names one for each run.
const std::vector<std::string> ensemble_args = {"ensemble", "--parameters", "p.toml", "--initial",
                                                "i.toml", "--runs", "t/runs.csv", "--days", "365"};
const std::vector<std::string> spinup_args = {"spinup", "--parameters", "p.toml", "--forcing",
                                              "f.txt"};

// `base` is taken by value, so the shared argument lists stay unchanged between cases.
std::vector<std::string> with(std::vector<std::string> base, const std::vector<std::string>& more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

TEST(OutputGuard, RefusesAnOutputThatIsAnInputOrAnotherOutputBeforeWritingAnything) {
  // The cases reach one file by two names: a symbolic link, a hard link, a leading `./` or a
  // detour through a folder. Comparing names as text would miss these, and comparing existing
  // files would miss `s.nc` and `./t/../s.nc`, one file still to be made. The message ends
  // differently for an input and for two outputs.
  const std::vector<guard_case> cases = {
      {"run: the output through a symbolic link to the forcing", with(run_args, {"--output", "out.txt"}),
       {{"out.txt", "f.txt"}},
       "quillmoss run: the output file 'out.txt' is the forcing file 'f.txt' of this run; it was not written over"},
      {"run: the sidecar a link to the output, neither made yet", with(run_args, {"--output", "o.csv"}),
       {{"o.csv.json", "o.csv"}},
       "quillmoss run: the output files 'o.csv' (--output) and 'o.csv.json' (the sidecar of --output) "
       "are one file of this run; nothing was written"},
      {"ensemble: the summary over the run table", with(ensemble_args, {"--output", "t/runs.csv"}), {},
       "quillmoss ensemble: the output file 't/runs.csv' is the run table file 't/runs.csv' of this "
       "ensemble; it was not written over"},
      {"ensemble: the series over a forcing the table names", with(ensemble_args, {"--output", "s.csv", "--series", "t/f2.txt"}), {},
       "quillmoss ensemble: the output file 't/f2.txt' is the forcing file 't/f2.txt' of this "
       "ensemble; it was not written over"},
      {"ensemble: the summary over an initial state the table names, by a hard link",
       with(ensemble_args, {"--output", "hard.toml"}), {{"=hard.toml", "t/i2.toml"}},
       "quillmoss ensemble: the output file 'hard.toml' is the initial-state file 't/i2.toml' of "
       "this ensemble; it was not written over"},
      {"ensemble: a forcing the table names from another folder", with(ensemble_args, {"--output", "./f.txt"}), {},
       "quillmoss ensemble: the output file './f.txt' is the forcing file 'f.txt' of this ensemble; "
       "it was not written over"},
      {"ensemble: summary and series one new file", with(ensemble_args, {"--output", "s.nc", "--series", "./t/../s.nc"}), {},
       "quillmoss ensemble: the output files 's.nc' (--output) and './t/../s.nc' (--series) are one "
       "file of this ensemble; nothing was written"},
      {"spinup: the state and the report one file", with(spinup_args, {"--output", "x.toml", "--report", "x.toml"}), {},
       "quillmoss spinup: the output files 'x.toml' (--output) and 'x.toml' (--report) are one file "
       "of this spin-up; nothing was written"},
      {"spinup: the state and the initial-state file one file by a link",
       with(spinup_args, {"--output", "x.toml", "--initial-state-file", "y.toml"}), {{"y.toml", "x.toml"}},
       "quillmoss spinup: the output files 'x.toml' (--output) and 'y.toml' (--initial-state-file) "
       "are one file of this spin-up; nothing was written"},
      {"spinup: the report over the parameters", with(spinup_args, {"--report", "./p.toml"}), {},
       "quillmoss spinup: the output file './p.toml' is the parameter file 'p.toml' of this "
       "spin-up; it was not written over"},
      {"sample: the table over the ranges", {"sample", "--ranges", "r.toml", "-n", "3", "--output", "r.toml"}, {},
       "quillmoss sample: the output file 'r.toml' is the ranges file 'r.toml' of this sample; it "
       "was not written over"},
  };
  for (const guard_case& c : cases) {
    SCOPED_TRACE(c.behaviour);
    scratch_dir dir;
    write_inputs(dir);
    for (const auto& [name, target] : c.links) {
      if (name.front() == '=') {
        // A hard link needs a target that exists. A symbolic link, made below, keeps the text of
        // its target, which is looked up from the link's own folder and may not exist yet, as
        // o.csv in the sidecar case.
        std::filesystem::create_hard_link(dir.file(target), dir.file(name.substr(1)));
      } else {
        std::filesystem::create_symlink(target, dir.file(name));
      }
    }
    // Taken after the links are made, so a later difference is the command's doing.
    const auto before = snapshot(dir);
    const program_result r = run_with_arguments(quillmoss_path, dir, c.arguments);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, c.line + "\n");
    EXPECT_EQ(r.out, "");
    // Equal names and bytes show that nothing was created, shortened or replaced, and that no
    // temporary file stayed.
    EXPECT_EQ(snapshot(dir), before);
  }
}

TEST(OutputGuard, DevicesTakeSeveralOutputsAndNoSidecar) {
  scratch_dir dir;
  write_inputs(dir);
  // As it was, whoever else runs on this machine: absent, or the same bytes.
  const auto beside = [](const char* name) {
    return std::filesystem::exists(name) ? "present: " + read_file(name) : std::string("absent");
  };
  const std::string null_sidecar = beside("/dev/null.json");
  const std::string stdout_sidecar = beside("/dev/stdout.json");
  const program_result to_null = run_with_arguments(quillmoss_path, dir, with(run_args, {"--output", "/dev/null"}));
  EXPECT_EQ(to_null.exit_status, 0) << to_null.err;
  EXPECT_EQ(to_null.err, "");
  EXPECT_EQ(beside("/dev/null.json"), null_sidecar);
  const program_result to_stdout = run_with_arguments(quillmoss_path, dir, with(run_args, {"--output", "/dev/stdout"}));
  EXPECT_EQ(to_stdout.exit_status, 0) << to_stdout.err;
  // A header and one line for each of the 20 days.
  EXPECT_EQ(lines_of(to_stdout.out).size(), 21u);
  EXPECT_EQ(beside("/dev/stdout.json"), stdout_sidecar);
  // One device may take two outputs, while one ordinary file named by two options is refused in
  // the test above.
  const program_result both = run_with_arguments(
      quillmoss_path, dir, with(spinup_args, {"--output", "/dev/null", "--report", "/dev/null"}));
  EXPECT_EQ(both.exit_status, 0) << both.err;

  // A FIFO with a reader: the lines go through it, and nothing is made beside it.
  ASSERT_EQ(::mkfifo(dir.file("pipe").c_str(), 0600), 0);
  // Without O_NONBLOCK this open would wait for a writer, which starts only after it. The open
  // reader lets the program open its end and keeps the bytes once that end is closed. Nothing is
  // read until the program has ended, so its whole output must fit in the pipe's buffer.
  const int reader = ::open(dir.file("pipe").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const program_result to_fifo = run_with_arguments(quillmoss_path, dir, with(run_args, {"--output", "pipe"}));
  EXPECT_EQ(to_fifo.exit_status, 0) << to_fifo.err;
  char head[4] = {};
  EXPECT_EQ(::read(reader, head, 3), 3);
  EXPECT_STREQ(head, "day");
  ::close(reader);
  EXPECT_FALSE(dir.exists("pipe.json"));
}

TEST(OutputGuard, AnOutputWhoseSidecarCannotBeMadeIsRefusedBeforeTheRun) {
  const std::string long_name(251, 'a');   // NAME.json is 256 characters, one past NAME_MAX
  struct sidecar_case {
    const char* behaviour;
    std::string output;
    std::string line;
  } cases[] = {
      {"the sidecar's name too long", long_name,
       "quillmoss run: the sidecar '" + long_name + ".json' of the output file '" + long_name +
           "' cannot be made (File name too long); nothing was run"},
      {"a folder where the sidecar goes", "o.csv",
       "quillmoss run: the sidecar 'o.csv.json' of the output file 'o.csv' cannot be made (Is a "
       "directory); nothing was run"},
  };
  for (const sidecar_case& c : cases) {
    SCOPED_TRACE(c.behaviour);
    scratch_dir dir;
    write_inputs(dir);
    // Both cases get this folder, though just the second is refused for it; in the first it is one
    // more entry in both snapshots.
    std::filesystem::create_directory(dir.file("o.csv.json"));
    const auto before = snapshot(dir);
    const program_result r = run_with_arguments(quillmoss_path, dir, with(run_args, {"--output", c.output}));
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, c.line + "\n");
    EXPECT_EQ(snapshot(dir), before);
  }
}

// The sidecar's record of its data file: the SHA-256, the size and the rows.
struct recorded_output {
  std::string sha256;
  std::uint64_t bytes = 0;
  // -1 marks a sidecar in which no record was found, as 0 could be a real count.
  long rows = -1;
};

recorded_output recorded(const std::string& json) {
  std::smatch m;
  recorded_output r;
  // The three fields must stand side by side in this order and spacing, and the first such place
  // is taken. Without a match the defaults are returned, and the size then differs from that of
  // any file that is not empty.
  if (std::regex_search(json, m, std::regex("\"rows\": ([0-9]+), \"bytes\": ([0-9]+), \"sha256\": \"([0-9a-f]+)\""))) {
    r.rows = std::stol(m[1].str());
    r.bytes = std::stoull(m[2].str());
    r.sha256 = m[3].str();
  }
  return r;
}

TEST(OutputGuard, ConcurrentRunsWritingOneNameLeaveTheDataAndTheSidecarOfOneRun) {
  for (const char* name : {"c.csv", "c.nc"}) {
    SCOPED_TRACE(name);
    scratch_dir dir;
    write_inputs(dir);
    // The trials share one folder, so from the second on the writers also replace the files of the
    // trial before.
    for (int trial = 0; trial < 5; ++trial) {
      SCOPED_TRACE(trial);
      // Six lengths, so that each writer's file differs from the others'.
      std::string command = "cd '" + dir.path + "' && for days in 365 730 1095 1460 1825 2190; do '" +
                            quillmoss_path + "' run --parameters p.toml --initial i.toml "
                            "--forcing f.txt --days $days --threads 1 --output " + name + " & done; wait";
      // `wait` holds the shell until the six runs have ended, so the files are read after the last
      // writer. It returns 0 whatever the runs returned, so the outcome is judged by the files.
      ASSERT_EQ(std::system(command.c_str()), 0);
      // Any of the runs may finish last, so no length is expected, just that the two files agree.
      // Data of 365 days beside a sidecar for 730 would differ in its hash.
      const recorded_output r = recorded(dir.read(std::string(name) + ".json"));
      std::string error;
      EXPECT_EQ(r.sha256, cli::sha256_of_file(dir.file(name), error)) << error;
      EXPECT_EQ(r.bytes, std::filesystem::file_size(dir.file(name)));
      if (std::string_view(name) == "c.csv") {
        // The header adds one line, so 365 rows make 366 lines. A NetCDF file has no such lines to
        // count.
        EXPECT_EQ(static_cast<long>(lines_of(dir.read(name)).size()), r.rows + 1);
      }
      for (const std::string& entry : folder_listing(dir.path)) {
        EXPECT_EQ(entry.find(".tmp"), std::string::npos) << entry;
      }
    }
  }
}

}  // namespace
}  // namespace quillmoss
