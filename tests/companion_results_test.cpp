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
  return text.replace(at + 1, end - at - 1, name + " = " + value);
}

const std::string big_mic_start = "lmwc = 10\npom = 300\nmic = 1e308\nmaom = 1500\nagg = 500\n";

TEST(NotFiniteResults, RunEndsWithTheEnsemblesLineAndKeepsWhatItWrote) {
  scratch_dir dir;
  dir.write("start.toml", big_mic_start);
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
  EXPECT_NE(dir.read("summary.csv").find(reason), std::string::npos) << dir.read("summary.csv");
}

TEST(NegativeValues, RefusedAlikeByEveryCommand) {
  scratch_dir dir;
  dir.write("neg.toml", gen2_parameters_with("lmwc_leaching_rate", "-0.5"));
  dir.write("neg_start.toml", "lmwc = 10\npom = 300\nmic = -1\nmaom = 1500\nagg = 500\n");
  dir.write("runs.csv", "run,mic_turnover_rate\nok,0.0001\nbad,-2\n");
  dir.write("runs_pool.csv", "run,pom\nbad,-3\n");
  const std::string p = examples + "/quillmoss2/parameters.toml";
  const std::string rate = "lmwc_leaching_rate = -5.0000000000000000e-01: the model takes no "
                           "negative rate";
  struct refusal {
    std::vector<std::string> arguments;
    std::string error;
  };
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
    EXPECT_FALSE(dir.exists("o.csv") || dir.exists("o.toml"));
  }
}

TEST(SidecarDigest, PipedInputRecordsTheBytesRead) {
  scratch_dir dir;
  const std::string fifo = dir.file("forcing.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string bytes = read_file(forcing_year);
  std::thread writer([&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    if (fd < 0) return;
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
  EXPECT_NE(json.find("\"file\": \"" + fifo + "\", \"sha256\": \"" + digest.hex() + "\""),
            std::string::npos)
      << json;
}

TEST(SidecarDigest, AnySplitOfTheBytesGivesOneDigest) {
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

}  // namespace
}  // namespace quillmoss
