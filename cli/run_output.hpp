// One run of a model written to CSV or NetCDF while it runs, for every command that runs.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/netcdf_output.hpp"
#include "cli/ordered_pipeline.hpp"
#include "engine/check_run.hpp"
#include "engine/inputs.hpp"
#include "engine/model.hpp"
#include "engine/run.hpp"
#include "engine/run_sensitivity.hpp"
#include "engine/scenario.hpp"
#include "shared/atomic_output.hpp"

namespace quillmoss::cli {

// Returns true for the output name of standard output: "-" or "".
bool is_standard_output(std::string_view name);

// Returns true for a name that selects NetCDF-4: one ending in ".nc" in any case ("out.NC").
bool is_netcdf_name(std::string_view name);

// What to run and where to write it.
struct run_request {
  const engine::model_description* model = nullptr;
  std::vector<double> parameters;      // positional order
  std::vector<double> initial_state;   // state order
  const engine::forcing_table* forcing = nullptr;
  engine::run_span span;
  std::string output = "-";            // "-": CSV on standard output
  std::size_t workers = default_worker_count();
  // With a scenario: the forcing the model runs on from its day 0 (engine::apply_scenario of
  // `forcing` over `span`), while the carried columns still come from `forcing`; and the
  // scenario and its file, for the NetCDF attributes.
  const engine::forcing_series* changed_forcing = nullptr;
  const engine::scenario* scenario = nullptr;
  std::string scenario_file;
  calendar_day start;   // the first day of a NetCDF output's time axis
  int deflate_level = netcdf_deflate_level;
  // The replacement of `output`, begun by the caller, who commits it (with its sidecar, see
  // cli/output_pair.hpp); the run writes and closes it, and aborts it on failure. When null,
  // the run begins and commits its own.
  file_replacement* target = nullptr;
  // Inputs to differentiate by (engine::parse_sensitivity_names), for a NetCDF output only:
  // the run then goes on dual numbers and adds the sensitivity variables (cli/netcdf_sensitivity).
  std::vector<std::string> sensitivity;
};

// How the run went: its budget and rows, or why its output could not be written.
struct run_result {
  engine::carbon_budget budget;
  long long rows = 0;
  std::string error;       // set when the output failed
  bool bad_input = false;  // the failure is the request's (such as NetCDF on standard output)
  // Set when a written value or the budget is not finite: the first day output that is not,
  // in the ensemble's words ("lmwc is not finite on day 2177 (+infinity)").
  std::string not_finite;
  // With request.sensitivity: the end state's derivatives and the branch switches.
  engine::sensitivity_outcome sensitivity;
};

// Runs the model through engine::run and writes each row as it comes: the CSV lines are
// formatted on `workers` threads while the model runs ahead, and written in order.
//   run_to_output({&gen2, parameters, state, &forcing, {3650}, "out.csv"}) -> budget, 3650 rows
run_result run_to_output(const run_request& request);

// Where a day's moisture is above the model's saturation, in the words of every command:
//   "wet.csv:102: moisture 5.9999999999999998e-01 is above saturation_moisture 5.0000000000000000e-01"
std::string above_saturation_text(const std::string& forcing_name,
                                  const engine::forcing_table& forcing,
                                  const engine::run_problem& problem);

// Ends a NetCDF output begun by `target.begin(name, ...)` and `file.create(target.reopen_path(),
// ...)`: closes the file, then renames it over `name` when `error` is empty (nothing failed
// while writing) and the close succeeded, else removes it. Returns true when saved; otherwise
// `error` becomes the line that names the file as the user gave it:
//   "out.nc: cannot write (NetCDF: HDF error); the old file was kept"
bool finish_netcdf_output(netcdf_file& file, file_replacement& target, const std::string& name,
                          std::string& error);

// As finish_netcdf_output, but leaves the saved file uncommitted in `target`, for the caller to
// commit with its sidecar; on failure the new file is removed all the same.
bool close_netcdf_output(netcdf_file& file, file_replacement& target, const std::string& name,
                         std::string& error);

// Writes `text` on standard output and flushes it. Returns false with `error` set:
//   write_standard_output(report, error) on /dev/full -> false,
//   "standard output: cannot write (No space left on device)"
bool write_standard_output(std::string_view text, std::string& error);

// Writes all of `bytes` to `fd`, going on after interrupted or partial writes; false on the
// first failed write, with errno set:   write_all(target.fd(), "a,b\n")
bool write_all(int fd, std::string_view bytes);

// Writes `text` as the whole of `path`, or on standard output when `path` is "-". Returns
// false with `error` set.
bool write_text_file(const std::string& path, std::string_view text, std::string& error);

// Writes `header` and then blocks 0 to count - 1 of text, each made by `block_text(i)` on
// `workers` threads and written in order as soon as it and those before it are made: the bytes
// and failures of write_text_file with their concatenation, without holding it whole.
//   write_text_blocks("summary.csv", "run,status\n", 40, lines_of_block, 8, error)
bool write_text_blocks(const std::string& path, std::string_view header, std::size_t count,
                       const std::function<std::string(std::size_t)>& block_text,
                       std::size_t workers, std::string& error);

// The file of write_text_blocks, its first blocks written as they become ready while the
// caller still works: begin() creates the file and writes `header`, write(i) makes block i by
// `block_text(i)` on the calling thread and writes it after those written before, finish()
// makes the remaining blocks on `workers` threads, writes them in order and commits the file.
// The bytes and failures are write_text_blocks'. Not for standard output ("-"): begin()
// refuses it. Dropping the writer unfinished leaves the target as it was.
//   text_block_file f;
//   f.begin("summary.csv", "run,status\n", lines_of_block, error);
//   f.write(0); f.finish(1, 3, 8, error);   // the header, blocks 0, 1 and 2
class text_block_file {
 public:
  text_block_file();
  ~text_block_file();
  text_block_file(const text_block_file&) = delete;
  text_block_file& operator=(const text_block_file&) = delete;

  // False with `error` set when the file cannot be created or the header not written.
  bool begin(const std::string& path, std::string_view header,
             std::function<std::string(std::size_t)> block_text, std::string& error);
  // Makes and writes block `block` now; after a failed write it writes nothing more.
  void write(std::size_t block);
  // Writes blocks [first, count) as write_text_blocks does, then commits. True once all is
  // written and committed; otherwise false with `error` set (`path: cannot write (why); ...`)
  // and the target as it was.
  bool finish(std::size_t first, std::size_t count, std::size_t workers, std::string& error);

 private:
  struct state;
  std::unique_ptr<state> state_;
};

}  // namespace quillmoss::cli
