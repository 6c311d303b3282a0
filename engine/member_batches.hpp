// Members of an ensemble run in lockstep batches: their inputs laid out by lane, their summaries read back.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/ensemble.hpp"
#include "engine/lockstep.hpp"

namespace quillmoss::engine {

// One lane of a batch: a member's parameters and the state it starts from.
struct batch_lane {
  const std::vector<double>* parameters = nullptr;
  std::vector<double> start;   // state order
};

// What a worker keeps between its batches: the forcing-record values that depend on a few
// parameters only (gen2's water scalars and Arrhenius factors, gen1's modifiers), each
// computed once for the members that share them, and the batch it reuses. Not shared between
// threads; its memory is bounded (prepared_values_bytes).
class batch_preparer {
 public:
  batch_preparer();
  ~batch_preparer();
  batch_preparer(const batch_preparer&) = delete;
  batch_preparer& operator=(const batch_preparer&) = delete;

  // The lanes' end states, last-year means and budgets after `span` over `forcing`, each
  // that of run_member on the lane's member alone; failure and spin-up are the caller's.
  // Needs lockstep::available().
  //   run(generation::gen2, lanes, forcing, {3650}) -> one summary per lane
  std::vector<member_summary> run(generation model, std::span<const batch_lane> lanes,
                                  const forcing_series& forcing, const run_span& span);

 private:
  struct cache;
  cache* cache_;
};

// The most a worker's batch_preparer holds of prepared values for a forcing of up to 16384
// records; beyond, one entry of each kind (48 bytes a record).
inline constexpr std::uint64_t prepared_values_bytes = std::uint64_t{1} << 20;

}  // namespace quillmoss::engine
