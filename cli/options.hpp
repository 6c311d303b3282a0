// The options layer of quillmoss: what each subcommand is given, how it refuses, what it guards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/ordered_pipeline.hpp"
#include "engine/calibration.hpp"
#include "engine/column_selection.hpp"
#include "engine/inputs.hpp"
#include "engine/model.hpp"
#include "shared/exit_status.hpp"

namespace quillmoss::cli {

// The inputs of a run, named alike by every command that runs a model.
struct model_inputs {
  std::string model;            // gen2 | gen1, or "" when --model was left out
  std::string parameters;       // TOML or the console program's positional file
  std::string initial;          // TOML, positional, "spinup" where the command allows it, or ""
  std::string forcing;          // CSV, NetCDF or the console programs' 365-day file
  std::string select;           // --select: the column of a NetCDF forcing, or ""
};

// The column --select chooses (empty when it was not given); the command line has already
// refused a text parse_column_selection does not take.
//   forcing_selection({.select = "y=3,x=4"}).indices -> {y 3, x 4}
engine::column_selection forcing_selection(const model_inputs& in);

// The generation that --model names; CLI11 has already refused any other name.
//   generation_of("gen1") -> engine::generation::gen1
engine::generation generation_of(std::string_view model);

// A TOML file of a command that may name its model, with the role its refusal names.
struct model_file {
  std::string_view role;   // "parameter" or "initial-state"
  std::string path;
  engine::named_kind kind;
};

// The generation a command runs: --model when given (`model` not empty), else the one its TOML
// files name, else gen2. Refuses (reports as refuse does and returns nullopt) a --model that a
// file contradicts, and files that name different models:
//   model_of("run", "gen2", {{"parameter", "p1.toml", parameters}}) -> "quillmoss run: --model
//   gen2, but the parameter file 'p1.toml' holds gen1's names; leave --model out or give
//   --model gen1"
std::optional<engine::generation> model_of(std::string_view command, std::string_view model,
                                           std::span<const model_file> files);

// The files of `in` that may name its model: the parameter file and an initial-state file.
std::vector<model_file> model_files(const model_inputs& in);

// The length of a run, --days N or --years N (one of the two is given, as in_years tells), and
// whether a CSV forcing shorter than the run repeats.
struct run_length {
  long long days = 0;
  long long years = 0;
  bool repeat_forcing = false;
  bool in_years = false;
};

// Returns the days of `length`: --days as given, --years N as N 365-day years. Refuses
// (reports as refuse does and returns nullopt) a number of years outside 1 to 2^40:
//   {0, 3, false, true} -> 1095;   {0, 0, false, true} -> "quillmoss run: --years: expected a
//   positive number of years, found 0"
std::optional<long long> days_of(std::string_view command, const run_length& length);

// As days_of, and refuses a run shorter than `minimum` days, saying what was `expected`:
//   days_of("run", {0, 0}, 1, "a positive number of days")
//     -> "quillmoss run: --days: expected a positive number of days, found 0"
std::optional<long long> days_of(std::string_view command, const run_length& length,
                                 long long minimum, std::string_view expected);

// quillmoss run: one run to CSV or NetCDF, with its sidecar.
struct run_options : model_inputs, run_length {
  bool annual = false;
  bool allow_oversaturation = false;
  std::string output = "-";
  std::size_t threads = default_worker_count();
  std::string scenario;   // a scenario TOML changing the forcing the run reads, or ""
  std::string sensitivity;  // comma-separated parameter and pool names, or "all"; NetCDF only
  std::string start_date; // the NetCDF time axis' first day, YYYY-MM-DD, or "" (see cf_metadata)
  int deflate = 1;        // the NetCDF output's deflate level, 0 (none) to 9
};

// quillmoss ensemble: the members of a run table, a summary row each.
struct ensemble_options : model_inputs, run_length {
  std::string runs;
  bool annual = false;
  unsigned threads = 0;
  std::string output;
  std::string series;
  std::string scenario;   // for members whose scenario cell is empty or absent, or ""
  std::string start_date; // the --series time axis' first day, YYYY-MM-DD, or ""
  int deflate = 1;        // the --series deflate level, 0 (none) to 9
};

// quillmoss spinup: the periodic equilibrium, its report and state files.
struct spinup_options : model_inputs {
  double tolerance = 0.0;
  long long max_years = 20000;
  std::string method = "anderson";
  bool keep_zero_microbes = false;
  bool allow_oversaturation = false;
  std::string output;
  std::string initial_state_file;
  std::string report;
  std::string sensitivity;  // comma-separated parameter and pool names, or "all"
};

// quillmoss sample: a run table over named ranges.
struct sample_options {
  std::string model = "gen2";
  std::string ranges;
  std::size_t n = 0;
  std::string method = "lhs";
  std::size_t levels = 4;   // morris
  std::uint64_t seed = 1;
  std::string output = "-";
};

// quillmoss sensitivity-indices: the indices of a sampled ensemble.
struct sensitivity_indices_options {
  std::string runs;
  std::string summary;
  std::string output = "-";
  std::size_t bootstrap = 1000;
  double confidence = 0.95;
  std::uint64_t seed = 1;
};

// quillmoss parameters: a parameter or initial-state file as commented TOML.
struct parameters_options {
  std::string model;   // "" when --model was left out
  std::string from;
  std::string initial;
};

// quillmoss calibrate fit: the best inputs for observations, with the report of the fit.
// The inputs of a calibration, shared by calibrate fit and calibrate sample.
struct calibration_inputs : model_inputs, run_length {
  std::string observations;
  std::string ranges;
  std::string sites;
};

struct calibrate_fit_options : calibration_inputs {
  std::size_t starts = 8;
  std::uint64_t seed = 1;
  std::size_t threads = 0;      // 0: every usable core
  std::string loss = "none";
  long long max_jacobians = 100;
  std::string output;           // the best parameters as TOML
  std::string report;           // JSON
};

// quillmoss calibrate sample: the posterior of a calibration, DREAM(ZS) on every core.
struct calibrate_sample_options : calibration_inputs {
  std::string output;            // the posterior file, NetCDF-4
  double ess = 1000.0;           // 0: no target, only a budget
  std::size_t chains = 0;        // 0: one per usable core, at least 3 (or the file's on resume)
  std::size_t thin = 0;          // 0: 10 (or the file's on resume)
  std::uint64_t seed = 1;
  bool seed_given = false;       // set by the command line when --seed was given
  std::size_t max_draws = 0;     // per chain; 0: none
  double max_seconds = 0.0;      // 0: none
  bool ar1 = false;
  bool resume = false;
  unsigned threads = 0;
};

// quillmoss calibrate predict: quantile bands of outputs over an ensemble of posterior draws.
struct calibrate_predict_options : model_inputs, run_length {
  std::string posterior;
  std::string output;
  std::string variables;                 // comma-separated outputs, total_carbon; "" = the pools
  std::string quantiles = "0.05,0.5,0.95";
  std::size_t draws = 500;               // spread evenly over the post-warm-up draws
  bool annual = false;
  unsigned threads = 0;
  std::string observations;              // written beside the bands, for the fit figure, or ""
};

// Each runs its subcommand from options the command line has checked, and returns its status.
int run_command(const run_options& o);
int ensemble_command(const ensemble_options& o);
int spinup_command(const spinup_options& o);
int sample_command(const sample_options& o);
int parameters_command(const parameters_options& o);
int sensitivity_indices_command(const sensitivity_indices_options& o);
int calibrate_fit_command(const calibrate_fit_options& o);
int calibrate_sample_command(const calibrate_sample_options& o);
int calibrate_predict_command(const calibrate_predict_options& o);

// Parses the command line, runs the subcommand it names and returns the exit status. A
// command line that cannot be parsed is told in one line naming the help to read:
//   quillmoss run --days x ... -> "quillmoss: Could not convert: --days = x (see quillmoss run
//   --help)", exit_usage
int run_command_line(int argc, char** argv);

// Prints one line of `command` on standard error: "quillmoss <command>: <message>".
//   report("spinup", "warning: ...") -> "quillmoss spinup: warning: ..."
void report(std::string_view command, std::string_view message);

// Ends `command` with one reported line and returns `status`:
//   return refuse("sample", exit_bad_input, "sobol: at most 3667 names");
int refuse(std::string_view command, int status, std::string_view message);

// Ends a command over an error that names its file, line and column itself (the readers'): the
// line as it is, on standard error; returns exit_bad_input.
//   return refuse_input(parameters.error);   // "parms.toml:3:1: unknown parameter ..."
int refuse_input(std::string_view message);

// An input file of a command, with the role its refusal names: {"parameter", "parms.txt"}.
struct named_input {
  std::string_view role;
  std::string path;
};

// An output file of a command, with the option that names it in a refusal: {"--report",
// "r.json"}; a sidecar names the option of its data file: {"the sidecar of --output",
// "out.csv.json"}.
struct named_output {
  std::string_view option;
  std::string path;
};

// Refuses to write over what a command reads, or to write two outputs into one file, before
// anything is written. Reports and returns exit_bad_input when an output (empty names are
// skipped) is the same regular file as an input (by device and inode, whatever the path or
// link), or when two outputs lead to one file, existing or not (devices, such as /dev/null,
// may take several); otherwise returns exit_completed. The first such output is told, with
// the first input or earlier output it meets; `task` names what reads the inputs:
//   refuse_output_over_input("run", "run", {{"parameter", "p.txt"}}, {{"--output", "p.txt"}})
//     -> "quillmoss run: the output file 'p.txt' is the parameter file 'p.txt' of this run; it
//        was not written over"
//   refuse_output_over_input("spinup", "spin-up", {}, {{"--output", "x.toml"}, {"--report",
//                            "./x.toml"}})
//     -> "quillmoss spinup: the output files 'x.toml' (--output) and './x.toml' (--report)
//        are one file of this spin-up; nothing was written"
int refuse_output_over_input(std::string_view command, std::string_view task,
                             std::span<const named_input> inputs,
                             std::span<const named_output> outputs);

// As above, for outputs told by their names alone ("the output files 'a' and 'b' are one
// file of this ensemble; nothing was written").
int refuse_output_over_input(std::string_view command, std::string_view task,
                             std::span<const named_input> inputs,
                             std::span<const std::string> outputs);

// The calibration problem `o` names for `model` over `days`, read and checked, or exit_bad_input
// with the reader's line told; then exit_bad_input when one of `outputs` would replace one of
// its input files. Sets `status` to exit_completed when the problem is returned.
//   int status; auto problem = load_calibration_inputs("calibrate fit", o, g, days,
//                                                     outputs, status);
std::optional<engine::calibration_problem> load_calibration_inputs(
    std::string_view command, const calibration_inputs& o, engine::generation model, long long days,
    std::span<const named_output> outputs, int& status);

}  // namespace quillmoss::cli
