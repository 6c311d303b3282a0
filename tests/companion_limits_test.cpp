// The companion within its limits: bounded readers, the ensemble's memory, failed allocations.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/ensemble.hpp"
#include "engine/model.hpp"
#include "run_program.hpp"

namespace quillmoss::testing {
namespace {

const std::string examples = source_dir + "/examples";

// The gen2 example inputs as p.toml, i.toml and f.csv, and ranges of two names as r.toml.
struct limits_folder {
  scratch_dir dir;
  limits_folder() {
    dir.write("p.toml", read_file(examples + "/quillmoss2/parameters.toml"));
    dir.write("i.toml", read_file(examples + "/quillmoss2/initial_state.toml"));
    dir.write("f.csv", read_file(examples + "/forcing_warming.csv"));
    dir.write("r.toml", "pom_to_agg_rate = [0.001, 0.004]\nlmwc_leaching_rate = [0.001, 0.002]\n");
  }
  // A run table of `members` rows.
  void write_runs(const std::string& name, std::size_t members) const {
    std::string runs = "run,pom_to_agg_rate\n";
    for (std::size_t m = 1; m <= members; ++m) {
      runs += "m" + std::to_string(m) + ",0.00" + std::to_string(m % 9 + 1) + "\n";
    }
    dir.write(name, runs);
  }
};

// Entries of the folder that the test did not make, its outputs streams aside.
std::vector<std::string> made_by_the_run(const scratch_dir& dir, const std::vector<std::string>& before) {
  std::vector<std::string> names;
  for (const std::string& name : folder_listing(dir.path)) {
    if (name == ".stdout" || name == ".stderr") continue;
    if (std::find(before.begin(), before.end(), name) == before.end()) names.push_back(name);
  }
  return names;
}

// Writes `fill` into the FIFO at `path` once a reader opens it, until the reader closes it or
// `stop` is set: an input without end.
void feed_endlessly(const std::string& path, char fill, const std::atomic<bool>& stop) {
  int fd = -1;
  while (fd < 0 && !stop) {
    fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (fd < 0) return;
  ::fcntl(fd, F_SETFL, 0);
  const std::string chunk(1 << 16, fill);
  while (!stop && ::write(fd, chunk.data(), chunk.size()) > 0) {
  }
  ::close(fd);
}

enum class source { device, endless_fifo, oversized_file };

// Before: every reader read its whole input first, so /dev/zero as parameters grew past 2.5 GB
// in ten seconds, and a FIFO that never ends without bound.
TEST(ReaderLimits, EndlessAndOversizedInputsAreRefusedNamingTheFileAndTheLimitInBoundedMemory) {
  ::signal(SIGPIPE, SIG_IGN);   // the feeder's writes after the reader gave up fail instead
  const std::vector<std::string> run_with = {"run", "--parameters", "p.toml", "--initial",
                                             "i.toml", "--forcing", "f.csv", "--days", "10"};
  const struct {
    const char* behaviour;
    std::vector<std::string> arguments;   // "IN" stands for the input
    std::string input;                    // its name in the folder, or the device
    source from;
    std::string error_start;              // the error line is these two around the limit
    std::string error_end;
    bool limit_known;                     // the limit shown is the fixed one
    long rss_ceiling_mib;
    unsigned long long address_space;     // RLIMIT_AS; 0 leaves it
  } cases[] = {
      {"parameters from /dev/zero", {"run", "--parameters", "IN", "--initial", "i.toml",
       "--forcing", "f.csv", "--days", "10"}, "/dev/zero", source::device,
       "/dev/zero: larger than 1 MiB", ", the most a parameters file may hold\n", true, 40, 0},
      {"initial state from a FIFO without end", {"run", "--parameters", "p.toml", "--initial",
       "IN", "--forcing", "f.csv", "--days", "10"}, "i.fifo.toml", source::endless_fifo,
       "i.fifo.toml: larger than 1 MiB", ", the most an initial-state file may hold\n", true, 40, 0},
      {"ranges one byte over", {"sample", "--ranges", "IN", "-n", "4"}, "big.toml",
       source::oversized_file, "big.toml: larger than 1 MiB",
       ", the most a ranges file may hold\n", true, 40, 0},
      {"parameters --from /dev/zero", {"parameters", "--from", "IN"}, "/dev/zero", source::device,
       "/dev/zero: larger than 1 MiB", ", the most a parameters file may hold\n", true, 40, 0},
      {"forcing from a FIFO without end", {"run", "--parameters", "p.toml", "--initial", "i.toml",
       "--forcing", "IN", "--days", "10"}, "f.fifo.csv", source::endless_fifo,
       "f.fifo.csv: larger than ", " MiB, the most a forcing file may hold\n", false, 120, 0},
      {"run table from /dev/zero, the limit set by the address space",
       {"ensemble", "--parameters", "p.toml", "--initial", "i.toml", "--forcing", "f.csv",
        "--runs", "IN", "--days", "365", "--output", "s.csv"}, "/dev/zero", source::device,
       "/dev/zero: larger than ", " MiB, the most a run table may hold\n", false, 160, 512ull << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour);
    if (c.address_space != 0 && address_sanitizer_build) continue;
    limits_folder folder;
    std::atomic<bool> stop{false};
    std::thread feeder;
    if (c.from == source::endless_fifo) {
      ASSERT_EQ(::mkfifo(folder.dir.file(c.input).c_str(), 0600), 0);
      feeder = std::thread(feed_endlessly, folder.dir.file(c.input), '#', std::cref(stop));
    } else if (c.from == source::oversized_file) {
      folder.dir.write(c.input, std::string((1 << 20) + 1, '#'));
    }
    std::vector<std::string> arguments = c.arguments;
    std::replace(arguments.begin(), arguments.end(), std::string("IN"), c.input);
    const std::vector<std::string> before = folder_listing(folder.dir.path);
    const program_result r = run_with_arguments(quillmoss_path, folder.dir, arguments,
                                                child_limits{.address_space_bytes = c.address_space});
    stop = true;
    if (feeder.joinable()) feeder.join();
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_TRUE(r.err.starts_with(c.error_start) && r.err.ends_with(c.error_end)) << r.err;
    if (c.limit_known) {
      EXPECT_EQ(r.err, c.error_start + c.error_end);
    }
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(made_by_the_run(folder.dir, before), std::vector<std::string>{});
    if (!address_sanitizer_build) {
      EXPECT_LT(r.peak_rss_kib, c.rss_ceiling_mib * 1024) << "peak resident memory in KiB";
    }
  }
}

// The same address-space limit lets a small ensemble run and refuses, before its table is
// parsed, one whose members or series cannot fit. Before: the estimate left out the members'
// own state and the threads' stacks, so it said 976 MiB where a million members took 2.06 GB,
// and a table of ten million members ended the process while it was read.
TEST(EnsembleMemory, AddressSpaceLimitRunsWhatFitsAndRefusesWhatDoesNotBeforeAnythingIsWritten) {
  if (address_sanitizer_build) GTEST_SKIP() << "the address sanitizer reserves terabytes";
  const unsigned long long limit = 384ull << 20;
  const std::vector<std::string> base = {"ensemble", "--parameters", "p.toml", "--initial", "i.toml",
                                         "--forcing", "f.csv", "--runs", "runs.csv", "--threads",
                                         "4", "--output", "summary.csv"};
  const struct {
    const char* behaviour;
    std::size_t members;
    std::vector<std::string> more;
    std::string refusal;   // "" when it runs; else what the line holds after "needs about N MiB"
  } cases[] = {
      {"twenty thousand members", 20000, {"--years", "1"}, ""},
      {"three hundred thousand members", 300000, {"--years", "1"},
       " for up to 300000 members on 4 threads, more than the "},
      {"forty members with a series of two thousand years", 40,
       {"--years", "2000", "--repeat-forcing", "--series", "s.nc"},
       " for up to 40 members on 4 threads, more than the "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour);
    limits_folder folder;
    folder.write_runs("runs.csv", c.members);
    std::vector<std::string> arguments = base;
    arguments.insert(arguments.end(), c.more.begin(), c.more.end());
    const std::vector<std::string> before = folder_listing(folder.dir.path);
    const program_result r = run_with_arguments(quillmoss_path, folder.dir, arguments,
                                                child_limits{.address_space_bytes = limit});
    if (c.refusal.empty()) {
      EXPECT_EQ(r.exit_status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(lines_of(folder.dir.read("summary.csv")).size(), c.members + 1);
      continue;
    }
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_TRUE(r.err.starts_with("quillmoss ensemble: needs about ")) << r.err;
    EXPECT_NE(r.err.find(c.refusal), std::string::npos) << r.err;
    EXPECT_TRUE(r.err.ends_with(" MiB this process may use (give fewer --threads, --annual or "
                                "no --series)\n"))
        << r.err;
    EXPECT_EQ(made_by_the_run(folder.dir, before), std::vector<std::string>{});
  }
}

// The estimate bounds what an ensemble really takes, and not by much: its peak resident memory
// lies between the estimate less the threads' stacks (address space, mostly untouched) divided
// by 1.6, and the estimate.
TEST(EnsembleMemory, EstimateIsAnUpperBoundOfThePeakResidentMemoryWithinAModestMargin) {
  if (address_sanitizer_build) GTEST_SKIP() << "resident memory is not the program's own under ASan";
  const struct {
    const char* behaviour;
    std::size_t members;
    long long years;
    bool series;
  } cases[] = {
      {"fifty thousand members of a year", 50000, 1, false},
      {"forty members of a hundred years with their series", 40, 100, true},
  };
  const engine::model_description& gen2 = engine::describe(engine::generation::gen2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour);
    limits_folder folder;
    folder.write_runs("runs.csv", c.members);
    std::vector<std::string> arguments = {
        "ensemble", "--parameters", "p.toml", "--initial", "i.toml", "--forcing", "f.csv",
        "--repeat-forcing", "--runs", "runs.csv", "--threads", "4", "--years",
        std::to_string(c.years), "--output", "summary.csv"};
    if (c.series) arguments.insert(arguments.end(), {"--series", "s.nc"});
    const program_result r = run_with_arguments(quillmoss_path, folder.dir, arguments);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    engine::ensemble_size size;
    size.members = c.members;
    size.table_columns = 2;
    size.table_bytes = folder.dir.read("runs.csv").size();
    size.threads = 4;
    size.series_lines = c.series ? static_cast<std::size_t>(c.years * 365) : 0;
    const double estimate = static_cast<double>(engine::ensemble_memory_bytes(gen2, size));
    const double stacks = 4.0 * static_cast<double>(engine::ensemble_memory_bytes(gen2, {.threads = 1}) -
                                                    engine::ensemble_memory_bytes(gen2, {.threads = 0}));
    const double peak = 1024.0 * static_cast<double>(r.peak_rss_kib);
    EXPECT_LE(peak, estimate);
    EXPECT_LE(estimate - stacks, 1.6 * peak);
  }
}

// Before: an allocation that failed ended these commands with an uncaught std::bad_alloc
// (status 134 and a core dump) and left the output's temporary file behind.
TEST(AllocationFailure, EndsTheCommandWithTheProgramsLineStatusOneAndNothingLeft) {
  if (address_sanitizer_build) GTEST_SKIP() << "the address sanitizer reserves terabytes";
  const struct {
    const char* behaviour;
    std::vector<std::string> arguments;
    std::string error;
  } cases[] = {
      {"a sample of ten million rows",
       {"sample", "--ranges", "r.toml", "-n", "10000000", "--output", "table.csv"},
       "quillmoss sample: Allocation would exceed memory limit\n"},
      {"a run of three million years to NetCDF",
       {"run", "--parameters", "p.toml", "--initial", "i.toml", "--forcing", "f.csv", "--years",
        "3000000", "--repeat-forcing", "--output", "y.nc"},
       "quillmoss run: Allocation would exceed memory limit\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour);
    limits_folder folder;
    const std::vector<std::string> before = folder_listing(folder.dir.path);
    const program_result r = run_with_arguments(quillmoss_path, folder.dir, c.arguments,
                                                child_limits{.address_space_bytes = 256ull << 20});
    EXPECT_EQ(r.end_signal, 0);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, c.error);
    EXPECT_EQ(made_by_the_run(folder.dir, before), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace quillmoss::testing
