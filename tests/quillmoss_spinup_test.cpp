// quillmoss spinup and quillmoss run --initial spinup as a user runs them: files, statuses, texts.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine/inputs.hpp"
#include "engine/model.hpp"
#include "run_program.hpp"
#include "shared/exit_status.hpp"

namespace quillmoss::testing {
namespace {

const std::string forcing_year = source_dir + "/examples/forcing_year.txt";

std::string example(const std::string& program, const std::string& file) {
  return source_dir + "/examples/" + program + "/" + file;
}

std::vector<std::string> spinup_arguments(const std::string& model) {
  const std::string program = model == "gen2" ? "quillmoss2" : "quillmoss1";
  return {"spinup", "--model", model, "--parameters", example(program, "parameters.toml"),
          "--forcing", forcing_year, "--initial", example(program, "initial_state.toml")};
}

std::vector<std::string> with(std::vector<std::string> arguments,
                              const std::vector<std::string>& more) {
  arguments.insert(arguments.end(), more.begin(), more.end());
  return arguments;
}

// The last line of a CSV, without its first (day) column.
std::string last_state_row(const std::string& csv) {
  std::string text = csv;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const std::string line = text.substr(text.rfind('\n') + 1);
  return line.substr(line.find(',') + 1);
}

class SpinupCommand : public ::testing::TestWithParam<std::string> {};

// Both written states start the same year: the console program from the positional file and
// quillmoss run from the TOML file end it with the same bits.
TEST_P(SpinupCommand, WrittenStatesStartTheProgramsAndTheRunAlike) {
  const std::string model = GetParam();
  const std::string program = model == "gen2" ? "quillmoss2" : "quillmoss1";
  scratch_dir dir;
  const program_result spun = run_with_arguments(
      quillmoss_path, dir,
      with(spinup_arguments(model), {"--output", dir.file("state.toml"), "--initial-state-file",
                                     dir.file("state.txt"), "--report", dir.file("report.json")}));
  ASSERT_EQ(spun.exit_status, 0) << spun.err;
  EXPECT_NE(spun.out.find("verdict: stable"), std::string::npos) << spun.out;
  EXPECT_NE(dir.read("report.json").find("\"converged\": true"), std::string::npos);

  // The TOML state reads back as the reported values, bit for bit.
  const engine::model_description& d = engine::describe(
      model == "gen2" ? engine::generation::gen2 : engine::generation::gen1);
  const auto state = engine::load_initial_state(d, dir.file("state.toml"));
  ASSERT_TRUE(state) << state.error;
  const auto positional = engine::load_initial_state(d, dir.file("state.txt"));
  ASSERT_TRUE(positional) << positional.error;
  EXPECT_EQ(*state.value, *positional.value);

  const program_result console = run_program(
      model == "gen2" ? quillmoss2_path : quillmoss1_path, dir,
      "365\n" + example(program, "parameters.txt") + "\n1\n0\nprogram.txt\n" +
          dir.file("state.txt") + "\n" + forcing_year + "\n");
  ASSERT_EQ(console.exit_status, 0) << console.err;
  const std::vector<output_line> days = parse_output(dir.read("program.txt"));
  ASSERT_EQ(days.size(), 365u);

  const program_result run = run_with_arguments(
      quillmoss_path, dir,
      {"run", "--model", model, "--parameters", example(program, "parameters.toml"), "--initial",
       dir.file("state.toml"), "--forcing", forcing_year, "--days", "365", "--output",
       dir.file("run.csv")});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  std::string program_row;
  for (std::size_t k = 0; k < d.pools.size(); ++k) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.16e", days.back().values[k]);
    program_row += (k == 0 ? "" : ",") + std::string(buffer);
  }
  EXPECT_EQ(last_state_row(dir.read("run.csv")).substr(0, program_row.size()), program_row);
}

// run --initial spinup starts from the same equilibrium as spinup from its neutral start.
TEST_P(SpinupCommand, RunInitialSpinupStartsFromTheNeutralStartsEquilibrium) {
  const std::string model = GetParam();
  const std::string program = model == "gen2" ? "quillmoss2" : "quillmoss1";
  scratch_dir dir;
  const program_result spun = run_with_arguments(
      quillmoss_path, dir,
      {"spinup", "--model", model, "--parameters", example(program, "parameters.toml"),
       "--forcing", forcing_year, "--output", dir.file("state.toml")});
  ASSERT_EQ(spun.exit_status, 0) << spun.err;
  EXPECT_NE(spun.out.find("start: neutral"), std::string::npos);
  std::vector<std::string> rows;
  for (const std::string& initial : {dir.file("state.toml"), std::string("spinup")}) {
    const program_result run = run_with_arguments(
        quillmoss_path, dir,
        {"run", "--model", model, "--parameters", example(program, "parameters.toml"),
         "--initial", initial, "--forcing", forcing_year, "--days", "30", "--output", "-"});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    rows.push_back(last_state_row(run.out));
  }
  EXPECT_EQ(rows[0], rows[1]);

  // A file run's sidecar says where a spun-up start came from.
  const program_result saved = run_with_arguments(
      quillmoss_path, dir,
      {"run", "--model", model, "--parameters", example(program, "parameters.toml"), "--initial",
       "spinup", "--forcing", forcing_year, "--days", "30", "--output", dir.file("run.csv")});
  ASSERT_EQ(saved.exit_status, 0) << saved.err;
  EXPECT_NE(dir.read("run.csv.json").find("\"initial_state_source\": \"spinup: the periodic"),
            std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(BothGenerations, SpinupCommand, ::testing::Values("gen2", "gen1"),
                         [](const auto& test) { return test.param; });

struct status_case {
  std::string name;
  std::vector<std::string> arguments;  // after the gen2 example's parameters
  int status;
  std::string error;  // a part of standard error
};

// Answers that cannot be trusted exit 3 and say why; the state is then not written, the
// report is. Bad input exits 1, usage errors 2.
TEST(SpinupCommandStatus, EachFailureItsStatusAndMessage) {
  scratch_dir dir;
  std::string short_forcing = "temperature,moisture,carbon_input\n";
  for (int d = 0; d < 200; ++d) short_forcing += "10.0,0.3,1.2\n";
  dir.write("short.csv", short_forcing);
  dir.write("no_microbes.toml", "lmwc = 10\npom = 300\nmic = 0\nmaom = 1500\nagg = 500\n");
  const std::string initial = example("quillmoss2", "initial_state.toml");
  const std::vector<status_case> cases = {
      {"kept microbe-free start",
       {"--forcing", forcing_year, "--initial", dir.file("no_microbes.toml"), "--keep-zero-microbes"},
       3, "pool mic: the equilibrium is unstable"},
      {"too few years", {"--forcing", forcing_year, "--initial", initial, "--max-years", "5"}, 3,
       "no convergence within 5 one-year maps: pool"},
      {"brute force, too few years",
       {"--forcing", forcing_year, "--method", "brute", "--max-years", "50"}, 3,
       "no convergence within 50 one-year maps"},
      {"forcing not whole years", {"--forcing", dir.file("short.csv")}, 1,
       "holds 200 days of forcing; a spin-up cycle is a whole number of 365-day years"},
      {"tolerance out of range", {"--forcing", forcing_year, "--tolerance", "2"}, 1,
       "--tolerance: expected a number"},
      {"unknown method", {"--forcing", forcing_year, "--method", "newton"}, 64, "--method"},
  };
  for (const status_case& c : cases) {
    const program_result r = run_with_arguments(
        quillmoss_path, dir,
        with(with({"spinup", "--parameters", example("quillmoss2", "parameters.toml")}, c.arguments),
             {"--output", dir.file("state.toml"), "--report", dir.file("report.json")}));
    EXPECT_EQ(r.exit_status, c.status) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << c.name << ": " << r.err;
    EXPECT_FALSE(dir.exists("state.toml")) << c.name;
    if (c.status == 3) {
      EXPECT_NE(dir.read("report.json").find("\"failure\": \"" + c.error), std::string::npos)
          << c.name << ": " << dir.read("report.json");
    }
  }
}

// No output file of a spin-up replaces one of its inputs: each of the three outputs naming each
// of the three inputs is refused with one line, exit 1, and the input left as it was.
TEST(SpinupCommandStatus, OutputNamingAnInputIsRefused) {
  const struct {
    std::string input;   // file in the scratch folder
    std::string kind;    // as the refusal names it
    std::string original;
  } inputs[] = {
      {"parameters.toml", "parameter", example("quillmoss2", "parameters.toml")},
      {"forcing.txt", "forcing", forcing_year},
      {"initial.toml", "initial-state", example("quillmoss2", "initial_state.toml")},
  };
  for (const std::string output : {"--output", "--initial-state-file", "--report"}) {
    for (const auto& named : inputs) {
      SCOPED_TRACE(output + " " + named.input);
      scratch_dir dir;
      for (const auto& in : inputs) dir.write(in.input, read_file(in.original));
      const program_result r = run_with_arguments(
          quillmoss_path, dir,
          {"spinup", "--parameters", dir.file("parameters.toml"), "--forcing", dir.file("forcing.txt"),
           "--initial", dir.file("initial.toml"), output, dir.file(named.input)});
      EXPECT_EQ(r.exit_status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "quillmoss spinup: the output file '" + dir.file(named.input) + "' is the " +
                           named.kind + " file '" + dir.file(named.input) +
                           "' of this spin-up; it was not written over\n");
      for (const auto& in : inputs) EXPECT_EQ(dir.read(in.input), read_file(in.original)) << in.input;
    }
  }
}

// gen1 below its floating-point floor: the floor is reported, in those words, and an answer
// whose estimated error is above the tolerance asked for is not used (status 3).
TEST(SpinupCommandText, NoiseFloorReachedAt) {
  scratch_dir dir;
  const program_result r = run_with_arguments(
      quillmoss_path, dir, with(spinup_arguments("gen1"), {"--tolerance", "1e-15"}));
  EXPECT_EQ(r.exit_status, quillmoss::exit_untrusted) << r.err;
  EXPECT_NE(r.out.find("\nnoise floor reached at "), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("below what this model's floating-point noise allows"), std::string::npos);
  EXPECT_NE(r.err.find("exceeds the tolerance 1.0000000000000001e-15 (a floating-point noise floor)"),
            std::string::npos)
      << r.err;
}

TEST(SpinupCommandText, HelpDocumentsTheNeutralStart) {
  scratch_dir dir;
  const program_result r = run_with_arguments(quillmoss_path, dir, {"spinup", "--help"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_NE(r.out.find("neutral start"), std::string::npos);
  EXPECT_NE(r.out.find("one year of the forcing's carbon input"), std::string::npos);
}

// --sensitivity: the same numbers, with the same bits, on standard output, in the JSON
// report and in the companion table of --output; unknown names are refused before the search.
TEST(SpinupCommandSensitivity, TextJsonAndTableAgree) {
  scratch_dir dir;
  const program_result r = run_with_arguments(
      quillmoss_path, dir,
      with(spinup_arguments("gen2"), {"--sensitivity", "mic_turnover_rate, all,mic", "--output",
                                      dir.file("spun_up.toml"), "--report", dir.file("report.json")}));
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const engine::model_description& d = engine::describe(engine::generation::gen2);
  const std::string table = read_file(dir.file("spun_up.sensitivity.csv"));
  const std::string json = read_file(dir.file("report.json"));
  // Each name once, in the order given: mic_turnover_rate, then the other parameters, then mic.
  std::string header = "pool,mic_turnover_rate";
  for (const auto& p : d.parameters) {
    if (p.name != "mic_turnover_rate") header += "," + std::string(p.name);
  }
  header += ",mic\n";
  ASSERT_EQ(table.substr(0, header.size()), header);
  std::size_t at = header.size();
  for (const auto& pool : d.pools) {
    const std::size_t end_of_line = table.find('\n', at);
    std::string row = table.substr(at, end_of_line - at);
    at = end_of_line + 1;
    ASSERT_EQ(row.substr(0, pool.name.size() + 1), std::string(pool.name) + ",");
    EXPECT_TRUE(row.ends_with(",0.0000000000000000e+00")) << row;  // d pool / d start mic
    const std::string first = row.substr(pool.name.size() + 1, row.find(',', pool.name.size() + 1) - pool.name.size() - 1);
    std::string spaced = row;
    for (char& c : spaced) c = c == ',' ? ' ' : c;
    EXPECT_NE(r.out.find("\n" + spaced + "\n"), std::string::npos) << spaced;
    EXPECT_NE(json.find("\"" + std::string(pool.name) + "\": {\"mic_turnover_rate\": " + first + ","),
              std::string::npos) << pool.name;
  }
  EXPECT_EQ(at, table.size());

  const program_result unknown = run_with_arguments(
      quillmoss_path, dir, with(spinup_arguments("gen2"), {"--sensitivity", "mic_turnover,lmwc"}));
  EXPECT_EQ(unknown.exit_status, 1);
  EXPECT_EQ(unknown.err,
            "quillmoss spinup: --sensitivity: mic_turnover is neither a parameter nor a pool of "
            "gen2 (or all)\n");
  EXPECT_EQ(unknown.out, "");
}

}  // namespace
}  // namespace quillmoss::testing
