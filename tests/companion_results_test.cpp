// The companion's results: values the model cannot take, results that are not finite, and the
// digests of what was read, alike across commands.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "engine/digest.hpp"
#include "shared/exit_status.hpp"
#include "run_program.hpp"

namespace quillmoss {
namespace {

using testing::lines_of;
using testing::program_result;
using testing::quillmoss_path;
using testing::read_file;
using testing::run_with_arguments;
using testing::scratch_dir;
using testing::source_dir;

const std::string examples = source_dir + "/examples";
const std::string forcing_year = examples + "/forcing_year.txt";
const std::string gen2_initial = examples + "/quillmoss2/initial_state.txt";

// The shipped gen2 parameters with one line replaced.
std::string gen2_parameters_with(const std::string& name, const std::string& value) {
  std::string text = read_file(examples + "/quillmoss2/parameters.toml");
  const std::size_t at = text.find("\n" + name + " ");
  EXPECT_NE(at, std::string::npos) << name;
  const std::size_t end = text.find('\n', at + 1);
  // `at` is the newline before the line and `end` the one after it, so the line's own text starts
  // at `at + 1` and is `end - at - 1` characters long. Both newlines stay, and the neighbouring
  // lines are untouched.
  return text.replace(at + 1, end - at - 1, name + " = " + value);
}

// 1e308 is still a finite double, the largest being about 1.8e308, so the file is accepted as
// input. The overflow comes from the model's arithmetic on the first day, which is what the tests
// using this state need.
const std::string big_mic_start = "lmwc = 10\npom = 300\nmic = 1e308\nmaom = 1500\nagg = 500\n";

// A result that overflows ends with status 2, not the 1 given for refused input: the run did
// start, and its output and sidecar stay on disk. The same reason text is then looked for in the
// ensemble's summary, so the two commands cannot drift apart in wording.
TEST(NotFiniteResults, RunEndsWithTheEnsemblesLineAndKeepsWhatItWrote) {
  scratch_dir dir;
  dir.write("start.toml", big_mic_start);
  // The table has a name column and nothing else, so member `big` overrides nothing and starts
  // from the same parameters and state as the single run.
  dir.write("runs.csv", "run\nbig\n");
  const std::string reason = "lmwc is not finite on day 1 (+infinity)";
  for (const std::string output : {"out.csv", "out.nc"}) {
    const program_result r = run_with_arguments(
        quillmoss_path, dir,
        {"run", "--parameters", examples + "/quillmoss2/parameters.toml", "--initial",
         "start.toml", "--forcing", forcing_year, "--days", "3", "--output", output});
    EXPECT_EQ(r.exit_status, 2) << output;
    EXPECT_EQ(r.err, "quillmoss run: " + reason + "\n") << output;
    EXPECT_TRUE(dir.exists(output)) << output;
    EXPECT_TRUE(dir.exists(output + ".json")) << output;
  }
  // Four lines for three days: the header and one row a day. The rows after day 1 are therefore
  // written too, although lmwc was already infinite by then.
  EXPECT_EQ(lines_of(dir.read("out.csv")).size(), 4u);
  const program_result stdout_run = run_with_arguments(
      quillmoss_path, dir,
      {"run", "--parameters", examples + "/quillmoss2/parameters.toml", "--initial",
       "start.toml", "--forcing", forcing_year, "--days", "3"});
  EXPECT_EQ(stdout_run.exit_status, 2);
  EXPECT_EQ(lines_of(stdout_run.out).size(), 4u);
  // The ensemble tells the same member's failure in the same words.
  const program_result ensemble = run_with_arguments(
      quillmoss_path, dir,
      {"ensemble", "--parameters", examples + "/quillmoss2/parameters.toml", "--initial",
       "start.toml", "--forcing", forcing_year, "--runs", "runs.csv", "--days", "365",
       "--output", "summary.csv"});
  EXPECT_EQ(ensemble.exit_status, 2);
  // The member's failure is looked for in the summary table, where it stands beside the member,
  // and not on standard error. This ensemble covers 365 days and the run 3, yet the text can match
  // because it names day 1, which both reach.
  EXPECT_NE(dir.read("summary.csv").find(reason), std::string::npos) << dir.read("summary.csv");
}

// A negative rate or pool has to be refused with status 1 wherever it comes from: the parameters
// file, the initial state or a row of the run table. The message names that source, with line and
// column when it is a table.
TEST(NegativeValues, RefusedAlikeByEveryCommand) {
  scratch_dir dir;
  dir.write("neg.toml", gen2_parameters_with("lmwc_leaching_rate", "-0.5"));
  dir.write("neg_start.toml", "lmwc = 10\npom = 300\nmic = -1\nmaom = 1500\nagg = 500\n");
  dir.write("runs.csv", "run,mic_turnover_rate\nok,0.0001\nbad,-2\n");
  dir.write("runs_pool.csv", "run,pom\nbad,-3\n");
  const std::string p = examples + "/quillmoss2/parameters.toml";
  // Values are expected in scientific form with 16 decimals, that is 17 significant digits, enough
  // to identify a double exactly. So -0.5 reads -5.0000000000000000e-01.
  const std::string rate = "lmwc_leaching_rate = -5.0000000000000000e-01: the model takes no "
                           "negative rate";
  struct refusal {
    std::vector<std::string> arguments;
    std::string error;
  };
  // In the fourth case the bad rate sits in the base parameters, but the blame falls on row `ok`,
  // the first member to inherit it, since that row overrides only mic_turnover_rate. In the fifth
  // the base is good, so `ok` passes and `bad` is refused for its own -2. The last case has a pool
  // as its table column, which takes the place of the initial state's value.
  const std::vector<refusal> cases = {
      {{"run", "--parameters", "neg.toml", "--initial", gen2_initial, "--forcing", forcing_year,
        "--days", "3", "--output", "o.csv"},
       "neg.toml: " + rate},
      {{"run", "--parameters", p, "--initial", "neg_start.toml", "--forcing", forcing_year,
        "--days", "3", "--output", "o.csv"},
       "neg_start.toml: pool mic = -1.0000000000000000e+00: the model takes no negative pool"},
      {{"spinup", "--parameters", "neg.toml", "--forcing", forcing_year, "--output", "o.toml"},
       "neg.toml: " + rate},
      {{"ensemble", "--parameters", "neg.toml", "--initial", gen2_initial, "--forcing",
        forcing_year, "--runs", "runs.csv", "--days", "365", "--output", "o.csv"},
       "runs.csv:2:1: run 'ok': " + rate},
      {{"ensemble", "--parameters", p, "--initial", gen2_initial, "--forcing", forcing_year,
        "--runs", "runs.csv", "--days", "365", "--output", "o.csv"},
       "runs.csv:3:1: run 'bad': mic_turnover_rate = -2.0000000000000000e+00: the model takes "
       "no negative rate"},
      {{"ensemble", "--parameters", p, "--initial", gen2_initial, "--forcing", forcing_year,
        "--runs", "runs_pool.csv", "--days", "365", "--output", "o.csv"},
       "runs_pool.csv:2:1: run 'bad': pool pom = -3.0000000000000000e+00: the model takes no "
       "negative pool"},
  };
  for (const refusal& c : cases) {
    const program_result r = run_with_arguments(quillmoss_path, dir, c.arguments);
    EXPECT_EQ(r.exit_status, 1) << c.arguments[0] << " " << c.arguments[2];
    EXPECT_EQ(r.err, c.error + "\n");
    // The spinup case would write o.toml and the others o.csv, so both names are checked after
    // each case. The folder is shared by the cases, and a file left by one would fail those after
    // it as well.
    EXPECT_FALSE(dir.exists("o.csv") || dir.exists("o.toml"));
  }
}

// A FIFO gives its bytes once, so a digest made by opening the path again could not match. The
// sidecar has to record the digest of the bytes as the run consumed them.
TEST(SidecarDigest, PipedInputRecordsTheBytesRead) {
  scratch_dir dir;
  const std::string fifo = dir.file("forcing.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string bytes = read_file(forcing_year);
  // Opening a FIFO for writing blocks until a reader opens it, and the reader is the program
  // started further down. The writer therefore needs its own thread. Closing the descriptor is
  // what gives the program its end of input.
  std::thread writer([&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    if (fd < 0) return;
    // A write may take fewer bytes than it was offered, so the loop goes on from `done` until all
    // are handed over. An error, or a write that takes nothing, ends it early.
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  const program_result r = run_with_arguments(
      quillmoss_path, dir,
      {"run", "--parameters", examples + "/quillmoss2/parameters.toml", "--initial",
       gen2_initial, "--forcing", fifo, "--days", "3", "--output", "o.csv"});
  writer.join();
  EXPECT_EQ(r.exit_status, 0) << r.err;
  engine::sha256_digest digest;
  digest.update(bytes);
  const std::string json = dir.read("o.csv.json");
  // The name and the digest are matched as one string, so the digest has to belong to the forcing
  // entry and not to another input listed in the sidecar. The name is the path just as it was
  // given on the command line.
  EXPECT_NE(json.find("\"file\": \"" + fifo + "\", \"sha256\": \"" + digest.hex() + "\""),
            std::string::npos)
      << json;
}

TEST(SidecarDigest, AnySplitOfTheBytesGivesOneDigest) {
  // Both objects are compared with this fixed SHA-256 value and not just with each other, so a
  // digest that is wrong in the same way for every split would still fail.
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  engine::sha256_digest whole;
  whole.update("abc");
  engine::sha256_digest pieces;
  pieces.update("a");
  pieces.update("");
  pieces.update("bc");
  EXPECT_EQ(whole.hex(), abc);
  EXPECT_EQ(pieces.hex(), abc);
  engine::sha256_digest empty;
  EXPECT_EQ(empty.hex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Each option must refuse what its integer type cannot hold, neither wrapping nor clamping it. For
// example, -1 given as a seed must not turn into 18446744073709551615.
TEST(OutOfRangeNumbers, RefusedWithTheRangeTheOptionTakes) {
  scratch_dir dir;
  const std::string p = examples + "/quillmoss2/parameters.toml";
  const std::string ranges = examples + "/quillmoss2/sensitivity_ranges.toml";
  const std::vector<std::string> run = {"run", "--parameters", p, "--initial", gen2_initial,
                                        "--forcing", forcing_year};
  const std::string signed64 = "from -9223372036854775808 to 9223372036854775807";
  const std::string unsigned64 = "from 0 to 18446744073709551615";
  struct refusal {
    std::vector<std::string> arguments;
    std::string error;
  };
  // Takes the argument list by value, so `run` itself stays unchanged and can serve as the base of
  // several cases.
  const auto with = [](std::vector<std::string> a, std::initializer_list<std::string> more) {
    a.insert(a.end(), more);
    return a;
  };
  // Several of these lie exactly one past the limit: 18446744073709551616 is 2^64,
  // 9223372036854775808 is 2^63 and 4294967296 is 2^32. The last case names a runs.csv that was
  // not written to the folder, so it also requires the number to be refused before the table is
  // missed.
  const std::vector<refusal> cases = {
      {with(run, {"--days", "99999999999999999999999"}),
       "--days: expected a whole number " + signed64 + ", found 99999999999999999999999"},
      {with(run, {"--years", "-99999999999999999999"}),
       "--years: expected a whole number " + signed64 + ", found -99999999999999999999"},
      {{"sample", "--ranges", ranges, "-n", "-1"},
       "-n: expected a whole number " + unsigned64 + ", found -1"},
      {{"sample", "--ranges", ranges, "-n", "4", "--seed", "-1"},
       "--seed: expected a whole number " + unsigned64 + ", found -1"},
      {{"sample", "--ranges", ranges, "-n", "4", "--seed", "18446744073709551616"},
       "--seed: expected a whole number " + unsigned64 + ", found 18446744073709551616"},
      {{"spinup", "--parameters", p, "--forcing", forcing_year, "--max-years",
        "9223372036854775808"},
       "--max-years: expected a whole number " + signed64 + ", found 9223372036854775808"},
      {{"ensemble", "--parameters", p, "--runs", "runs.csv", "--days", "365", "--output",
        "s.csv", "--threads", "4294967296"},
       "--threads: expected a whole number from 0 to 4294967295, found 4294967296"},
  };
  for (const refusal& c : cases) {
    const program_result r = run_with_arguments(quillmoss_path, dir, c.arguments);
    EXPECT_EQ(r.exit_status, exit_usage) << c.error;
    // The first argument is the command's name, and the hint at the end of the line must point to
    // that command's own help.
    EXPECT_EQ(r.err, "quillmoss: " + c.error + " (see quillmoss " + c.arguments[0] + " --help)\n");
    EXPECT_EQ(r.out, "");
  }
  // The largest seed is still a seed.
  const program_result largest = run_with_arguments(
      quillmoss_path, dir, {"sample", "--ranges", ranges, "-n", "2", "--seed", "18446744073709551615"});
  // This is 2^64 - 1, one below the seed refused above, so together they pin the limit from both
  // sides.
  EXPECT_EQ(largest.exit_status, 0) << largest.err;
}

TEST(StandardOutput, DashNamesItForEveryCommandThatWritesText) {
  scratch_dir dir;
  const std::string p = examples + "/quillmoss2/parameters.toml";
  dir.write("runs.csv", "run,pom_to_agg_rate\na,0.002\n");
  const program_result summary = run_with_arguments(
      quillmoss_path, dir,
      {"ensemble", "--parameters", p, "--initial", gen2_initial, "--forcing", forcing_year,
       "--runs", "runs.csv", "--days", "365", "--output", "-"});
  EXPECT_EQ(summary.exit_status, 0) << summary.err;
  // `rfind` with position 0 can match only at the very start, so this is a test for a prefix.
  // Nothing may come before the table's header on standard output.
  EXPECT_EQ(summary.out.rfind("run,status,pom_to_agg_rate,end_lmwc", 0), 0u) << summary.out;
  EXPECT_FALSE(dir.exists("-.json")) << "no sidecar beside standard output";
  const program_result state = run_with_arguments(
      quillmoss_path, dir, {"spinup", "--parameters", p, "--forcing", forcing_year, "--output", "-"});
  EXPECT_EQ(state.exit_status, 0) << state.err;
  EXPECT_NE(state.out.find("\nmaom = "), std::string::npos);
  const program_result table = run_with_arguments(
      quillmoss_path, dir,
      {"sample", "--ranges", examples + "/quillmoss2/sensitivity_ranges.toml", "-n", "2",
       "--output", "-"});
  EXPECT_EQ(table.exit_status, 0) << table.err;
  // A header and the two rows asked for.
  EXPECT_EQ(lines_of(table.out).size(), 3u);
  // Had a command taken the dash for a file name, a file called `-` would now be in the folder.
  EXPECT_FALSE(dir.exists("-"));
  // NetCDF cannot go there.
  const program_result series = run_with_arguments(
      quillmoss_path, dir,
      {"ensemble", "--parameters", p, "--initial", gen2_initial, "--forcing", forcing_year,
       "--runs", "runs.csv", "--days", "365", "--output", "s.csv", "--series", "-"});
  EXPECT_EQ(series.exit_status, exit_bad_input);
  EXPECT_EQ(series.err,
            "quillmoss ensemble: --series: a NetCDF file cannot go to standard output; name a file\n");
  // The summary s.csv was a valid request, yet it must not appear either: the series is refused
  // before any output is made.
  EXPECT_FALSE(dir.exists("-") || dir.exists("s.csv"));
}

TEST(UnsavedOutputs, EndWithStatusTwoAndALine) {
  scratch_dir dir;
  const std::string p = examples + "/quillmoss2/parameters.toml";
  dir.write("runs.csv", "run,pom_to_agg_rate\na,0.002\n");
  // A full standard output.
  const program_result full = run_with_arguments(
      "/bin/sh", dir,
      {"-c", quillmoss_path + " spinup --parameters " + p + " --forcing " + forcing_year +
                 " --report r.json >/dev/full"});
  EXPECT_EQ(full.exit_status, exit_output_not_saved);
  EXPECT_EQ(full.err, "quillmoss spinup: standard output: cannot write (No space left on device)\n");
  EXPECT_TRUE(dir.exists("r.json"));   // the files are still written
  // A series whose folder does not exist, as an output that cannot be made.
  const program_result series = run_with_arguments(
      quillmoss_path, dir,
      {"ensemble", "--parameters", p, "--initial", gen2_initial, "--forcing", forcing_year,
       "--runs", "runs.csv", "--days", "365", "--output", "s.csv", "--series", "no/s.nc"});
  EXPECT_EQ(series.exit_status, exit_output_not_saved);
  // Only the start is compared, up to the opening bracket, which leaves the system's own wording
  // of the reason open.
  EXPECT_EQ(series.err.rfind("quillmoss ensemble: no/s.nc: cannot create (", 0), 0u) << series.err;
}

// The report's field value on standard output: "year_maps: 1" -> "1".
std::string report_field(const std::string& report, const std::string& name) {
  const std::size_t at = report.find("\n" + name + ": ");
  if (at == std::string::npos) return "(absent)";
  // `at` is the newline before the name, so the value begins after that newline, the name, the
  // colon and the space: the name's length plus 3. For "\nyear_maps: 1\n" with `at` 0 that is 9 +
  // 3 = 12, the index of the "1". A field on the report's first line has no newline before it and
  // would read as absent.
  const std::size_t from = at + name.size() + 3;
  return report.substr(from, report.find('\n', from) - from);
}

TEST(SpinupReport, CountsTheSearchWithinItsBudgetAndTellsWhatWasNeverComputed) {
  scratch_dir dir;
  const std::string p = examples + "/quillmoss2/parameters.toml";
  dir.write("big.toml", big_mic_start);
  // Newton's first year carries derivatives, so its Jacobian serves the report, which adds
  // the noise (8 lanes); plain years' report takes its Jacobian from a year with derivatives
  // too.
  const struct {
    const char* method;
    const char* jacobian_maps;
    const char* answer_maps;
  } cases[] = {{"anderson", "1", "8"}, {"brute", "0", "9"}};
  for (const auto& c : cases) {
    const program_result r = run_with_arguments(
        quillmoss_path, dir,
        {"spinup", "--parameters", p, "--forcing", forcing_year, "--max-years", "1", "--method",
         c.method});
    EXPECT_EQ(r.exit_status, exit_untrusted);
    EXPECT_EQ(report_field(r.out, "year_maps"), "1") << c.method;
    EXPECT_EQ(report_field(r.out, "jacobian_maps"), c.jacobian_maps) << c.method;
    EXPECT_EQ(report_field(r.out, "answer_maps"), c.answer_maps) << c.method;
  }
  // A budget that runs out before the answer's noise could be measured: the search stops
  // within it and says what the estimate still needs; one that covers it converges.
  const struct {
    const char* max_years;
    int exit_status;
  } budgets[] = {{"12", exit_untrusted}, {"15", exit_untrusted}, {"16", exit_completed}};
  for (const auto& b : budgets) {
    const program_result r = run_with_arguments(
        quillmoss_path, dir,
        {"spinup", "--parameters", p, "--forcing", forcing_year, "--max-years", b.max_years});
    EXPECT_EQ(r.exit_status, b.exit_status) << b.max_years << ": " << r.err;
    // `std::stoi` throws on "(absent)", so a report without this field fails the test as well.
    EXPECT_LE(std::stoi(report_field(r.out, "year_maps")), std::stoi(b.max_years)) << b.max_years;
    if (b.exit_status == exit_untrusted) {
      EXPECT_NE(r.err.find("its error estimate needs 8 more maps"), std::string::npos) << r.err;
    }
  }
  const program_result never = run_with_arguments(
      quillmoss_path, dir,
      {"spinup", "--parameters", p, "--forcing", forcing_year, "--initial", "big.toml",
       "--report", "r.json"});
  EXPECT_EQ(never.exit_status, exit_untrusted);
  // No finite year was ever computed from this start, so there is no Jacobian to take these values
  // from. The text report says NaN, while the JSON report has null, because JSON has no way to
  // write NaN.
  EXPECT_EQ(report_field(never.out, "spectral_radius"), "NaN");
  EXPECT_EQ(report_field(never.out, "e_folding_years"), "NaN");
  EXPECT_NE(dir.read("r.json").find("\"spectral_radius\": null"), std::string::npos);
}

}  // namespace
}  // namespace quillmoss
