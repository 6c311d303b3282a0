// Many runs of one generation on every core, each member's numbers those of its single run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/model.hpp"
#include "engine/run.hpp"
#include "engine/spinup.hpp"

namespace quillmoss::engine {

// One member: its own parameters and initial state, and which of the shared forcings drives it.
//   {"site-3", gen2 example parameters with pom_to_agg_rate 0.004, {10, 300, 40, 1500, 500}, 2}
struct ensemble_member {
  std::string label;
  std::vector<double> parameters;     // positional file order, every parameter of the model
  std::vector<double> initial_state;  // state order (model_description::pools)
  std::size_t forcing = 0;            // index into the forcings handed to run_ensemble
  // The forcing whose cycle a spin-up takes, when not `forcing`: a scenario changes the run's
  // forcing, and the member still starts from the equilibrium of the unchanged one.
  std::optional<std::size_t> spinup_forcing = std::nullopt;
};

// Members per lockstep batch: four AVX-512 vectors, eight AVX2 ones.
inline constexpr std::size_t default_lockstep_width = 32;

// The most members a lockstep batch takes when the ensemble's longest forcing has
// `forcing_days` records: `requested`, but no more than keep a batch's record values (32 bytes
// a lane and record) within 512 KiB, half of a second-level cache, and never fewer than 16 for
// that (a long forcing's records stream through the cache either way).
//   lockstep_width_for(32, 365) -> 32; lockstep_width_for(32, 1095) -> 16
std::size_t lockstep_width_for(std::size_t requested, std::size_t forcing_days);

// What every member runs. `span.annual` only shapes the series; the summary is the same.
struct ensemble_settings {
  run_span span;
  unsigned threads = 1;   // 0: one per usable core (usable_cores)
  // When set, each member starts from the periodic equilibrium of its own forcing (a whole
  // number of 365-day years) and parameters, spun up from the neutral start as `quillmoss run
  // --initial spinup` does; the members' initial states are then not read.
  std::optional<spinup_settings> spinup = std::nullopt;
  // Members that share a forcing step together up to this many at a time (fewer when there are
  // too few members to give every thread a batch), one in each vector lane,
  // where the CPU has a vector unit (lockstep::available()) and no series is kept; 0 steps
  // every member on its own. Either way every number is the member's own run's.
  std::size_t lockstep_width = default_lockstep_width;
};

// What a member's spin-up found.
struct member_spinup {
  bool converged = false;
  double max_relative_residual = 0.0;   // of the one-year map at the answer
  double max_relative_error = 0.0;      // the estimated distance to the exact equilibrium
  double spectral_radius = 0.0;
  spinup_verdict verdict = spinup_verdict::unknown;
  std::int64_t year_maps = 0;
};

// What a member leaves behind: a few numbers, whatever the length of the run.
struct member_summary {
  std::vector<double> end_state;  // state order
  // Each day output's mean over the last complete model year (the days 365 (k - 1) + 1 to
  // 365 k of a run of k or more years): the last line of the run's yearly output, bit for bit.
  // Empty when the run is shorter than a year.
  std::vector<double> last_year_means;
  carbon_budget budget;
  std::optional<member_spinup> spinup = std::nullopt;   // with ensemble_settings::spinup
  // Empty when every number above is finite (and the spin-up converged); otherwise why the
  // member failed, in one line:
  //   "lmwc is not finite on day 212 (NaN)", "spin-up: no convergence within 20000 ..."
  std::string failure;

  bool ok() const { return failure.empty(); }
};

// A member's day (or year) lines, output by output: values[k * lines + i] is output k of
// line i. Handed over once the member has run.
struct member_series {
  std::size_t lines = 0;
  std::vector<double> values;
};

// Optional hooks. `series` gets every member's lines once (in member order, one call at a
// time, so no thread runs ahead with more than its own lines; a member that could not run
// hands over no lines); without it no member keeps more than one day. `progress` gets the number of members
// done, on the calling thread, a few times a second and once at the end.
// `finished` gets, on a worker thread, one call at a time, the summaries of members 0 to
// n - 1 each time n grows: they are final, and are the first n elements of the result, so the
// span stays valid as long as that vector lives. The other workers go on meanwhile. When it
// throws it is not called again, and run_ensemble rethrows once every member has run.
//   finished(summaries[0, 32)), finished(summaries[0, 96)), ..., finished(summaries[0, 10000))
struct ensemble_hooks {
  std::function<void(std::size_t member, const member_series& lines)> series;
  std::function<void(std::size_t members_done)> progress;
  std::function<void(std::span<const member_summary> finished)> finished;
};

// The pause between two progress calls.
inline constexpr int progress_interval_ms = 200;

// Runs every member through run() on its own model and state, on `settings.threads` threads
// that take the next member as they finish one; member i's summary is element i of the
// result, so nothing depends on the number of threads. A member whose summary is not finite
// fails with a reason and the others go on.
// Throws std::invalid_argument, before anything runs, for a member whose parameter or pool
// count does not match the model, a forcing index out of range or an empty forcing.
//   run_ensemble(generation::gen2, members, {year_forcing}, {{3650}, 0}) -> one summary each
std::vector<member_summary> run_ensemble(generation model,
                                         std::span<const ensemble_member> members,
                                         std::span<const forcing_series> forcings,
                                         const ensemble_settings& settings,
                                         const ensemble_hooks& hooks = {});

// The number of threads run_ensemble uses for `requested` (0: one per usable core) and
// `members`.
unsigned ensemble_threads(unsigned requested, std::size_t members);

// The most one member's line of the summary file takes beside its label: its status ("ok", or
// a short failure line) and a separator and up to 24 characters for each real (the pools,
// the last-year means, the budget's terms, and the spin-up's four when `spun_up`).
std::size_t summary_line_bytes(const model_description& model, bool spun_up);

// What sets the memory of an ensemble as the companion runs it (quillmoss ensemble and
// quillmoss.ensemble): its table, its members, its threads and its series.
struct ensemble_size {
  std::size_t members = 0;
  std::size_t table_columns = 0;    // columns of the run table, label included
  std::size_t table_bytes = 0;      // the table's text, which also bounds its labels and names
  unsigned threads = 1;             // as ensemble_threads gives them
  std::size_t series_lines = 0;     // lines kept per member for a series; 0 without one
  bool spun_up = false;             // whether the members start from a spin-up
  std::uint64_t other_bytes = 0;    // what the caller holds besides, such as the forcings
  std::size_t forcing_days = 0;     // days of the longest forcing, which sizes a lockstep batch
};

// Members per block of the summary file, formatted on one thread and written in turn.
inline constexpr std::size_t summary_block_members = 512;

// Returns an upper bound of the bytes an ensemble allocates at its peak: for each member its
// row of the table, its inputs and its summary (with the spare room of growing containers);
// the summary file's lines in the blocks of summary_block_members that are being formatted or
// wait to be written, three per thread and one more; for each thread its stack, its lockstep
// batch and prepared values, and its series (its own, a copy waiting
// for its turn in the file, and the rows handed to NetCDF); the table's text while it is parsed;
// `other_bytes`; and the process's own start. Checked against usable_memory_bytes() before the
// table is parsed (with its line count as the members) and again before anything runs.
//   1000000 gen2 members of 2 columns on 6 threads, no series -> 1.6e9
std::uint64_t ensemble_memory_bytes(const model_description& model, const ensemble_size& size);

}  // namespace quillmoss::engine
