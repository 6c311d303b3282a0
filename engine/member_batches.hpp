// Members of an ensemble run in lockstep batches: their inputs laid out by lane, their summaries read back.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/ensemble.hpp"
#include "engine/lockstep.hpp"
#include "gen1/model.hpp"
#include "gen2/model.hpp"

namespace quillmoss::engine {

// Sets lane `i` of a batch's constants (sized by size_for) to those of model `m`, the values
// its scalar step reads.
//   set_lane_constants(b, 3, gen2::model::from_parameters(p)) -> b.constants[k * b.width + 3]
void set_lane_constants(lockstep::batch& b, std::size_t i, const gen2::model& m);
void set_lane_constants(lockstep::batch& b, std::size_t i, const gen1::model& m);

// The values of one forcing record for a lane of `m`, those the prepared model computes once
// per record: gen2's scalar_wd, scalar_wb, vmax_pl, vmax_lb; gen1's temperature and moisture
// modifiers.
//   record_values(gen2::model::from_parameters(p), {20.0, 0.3, 2.0})[0] -> scalar_wd
std::array<double, lockstep::gen2_record_values> record_values(const gen2::model& m,
                                                               const day_forcing& day);
std::array<double, lockstep::gen1_record_values> record_values(const gen1::model& m,
                                                               const day_forcing& day);

// Lanes of one gen2 model, each from its own start (state order), run `days` days from
// forcing day 0 in one lockstep batch whose record values are those `m` prepared; returns
// each lane's end state, the bits of the scalar run from that start. Empty when a record of
// `forcing` is not prepared. Needs lockstep::available().
//   run_prepared_lanes(prepared(m, year, {365}), {x, y}, year, 365) -> {F(x), F(y)}
std::vector<gen2::model::state> run_prepared_lanes(const gen2::prepared_model& m,
                                                   std::span<const gen2::model::state> starts,
                                                   const forcing_series& forcing, std::int64_t days);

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
