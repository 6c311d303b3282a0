// The sidecar FILE.json of a run's output: what made it, from what, and its carbon budget.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/model.hpp"
#include "engine/run.hpp"

namespace quillmoss::cli {

// Returns the SHA-256 of a file's bytes in lower-case hex, or "" with `error` set ("f.csv:
// cannot read (No such file or directory)"). For a file this process wrote, read back; the
// inputs' digests are taken by their readers (engine::loaded::sha256).
std::string sha256_of_file(const std::string& path, std::string& error);

// The budget's columns by name, in the order every summary writes them:
// start_stock, end_stock, input, leached, respired, removed_twice, imbalance.
std::vector<std::pair<std::string_view, double>> budget_columns(const engine::carbon_budget& budget);

// A JSON string literal of `text`, quotes, backslashes and control characters escaped:
//   say "hi"\n -> "say \"hi\"\u000a"
std::string json_string(std::string_view text);

// A JSON number of `value` in the project's 17-digit form; JSON has no NaN or infinity, so a
// value that is not finite is null.
std::string json_number(double value);

// One input file of a run.
struct input_file {
  std::string role;   // "parameters", "initial_state", "forcing"
  std::string path;
  std::string sha256;  // of the bytes the reader read (engine::loaded::sha256)
  std::string select = {};   // the forcing's --select, recorded when given
};

// What the sidecar records of one run.
struct run_record {
  const engine::model_description* model = nullptr;
  std::vector<double> parameters;      // positional order
  std::vector<double> initial_state;   // state order
  std::string initial_source;          // where the initial state came from, when not a file
  std::string scenario_json;           // the changes of the forcing (scenario_json), if any
  std::vector<input_file> inputs;
  std::string output_path;
  std::string output_format;           // "csv" or "netcdf"
  std::string output_sha256;           // of the output file's bytes, as written
  std::uint64_t output_bytes = 0;
  bool annual = false;
  long long days_run = 0;
  long long rows_written = 0;
  long long forcing_days = 0;
  bool forcing_repeated = false;
  double wall_time_seconds = 0.0;
  engine::carbon_budget budget;
  // With --sensitivity: the names, the end state's derivatives ([pool * names + k]) and the
  // branch switches (their JSON object by site, cli::branch_switches_json).
  std::vector<std::string> sensitivity_names;
  std::vector<double> end_derivatives;
  long long branch_switches = 0;
  std::string branch_switches_by_site;
};

// Returns the JSON text of the sidecar; numbers in 17 significant digits, non-finite as null.
// The C library and CPU features of this process follow the version (this_process_math).
//   {"program": "quillmoss", "version": "0.3.0", "c_library": "glibc 2.36", ...,
//    "model": "gen2", ..., "carbon_budget": {...}}
std::string sidecar_json(const run_record& record);

// What the sidecar SUMMARY.csv.json records of an ensemble.
struct ensemble_record {
  const engine::model_description* model = nullptr;
  std::vector<double> parameters;      // the base parameters, positional order
  std::vector<double> initial_state;   // the base pools, state order; empty without a base
  std::string initial_source;          // "spinup" when every member was spun up
  std::vector<input_file> inputs;      // run table, parameters, initial_state, forcing given
  std::string output_path;
  std::string series_path;             // "" without --series
  bool series_saved = false;
  bool annual = false;
  long long days_run = 0;
  std::size_t members = 0;
  std::size_t members_failed = 0;
  unsigned threads = 0;
  double wall_time_seconds = 0.0;
};

// Returns the JSON text of an ensemble's sidecar, in the form of the run's (sidecar_json):
//   {"program": "quillmoss", "command": "ensemble", "version": "0.3.0", ..., "members": 256,
//    "members_failed": 4, ...}
std::string ensemble_sidecar_json(const ensemble_record& record);

}  // namespace quillmoss::cli
