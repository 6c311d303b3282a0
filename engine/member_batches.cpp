// Members of an ensemble run in lockstep batches: their inputs laid out by lane, their summaries read back.
#include "engine/member_batches.hpp"

#include <algorithm>
#include <bit>
#include <functional>

#include "gen1/model.hpp"
#include "gen2/model.hpp"

namespace quillmoss::engine {

namespace {

// Values of every record of one forcing that depend on a few parameters, keyed by their bits
// (so a NaN parameter shares as well as any other).
struct prepared_entry {
  // The series is recognised by its address, not its contents, so it must stay alive and unchanged
  // while entries made from it can still be found.
  const forcing_series* forcing = nullptr;
  // Slots a group has no use for stay zero: the Arrhenius groups fill two of the four, and the
  // gen1 modifiers fill none.
  std::array<std::uint64_t, 4> key{};
  std::vector<double> values;
};

// A few entries of one kind, the oldest replaced when full.
struct prepared_group {
  std::vector<prepared_entry> entries;
  // The slot to overwrite once the group is full. It advances by one at each miss and wraps, so
  // replacement goes by age of filling, and a hit does not make an entry younger.
  std::size_t next = 0;

  // The values for `forcing` and `key`, computed by `fill(values)` when not kept.
  const std::vector<double>& find(const forcing_series& forcing, std::array<std::uint64_t, 4> key,
                                  std::size_t per_record,
                                  const std::function<void(std::vector<double>&)>& fill) {
    // A plain scan is enough, since the limit below keeps a group to at most 64 entries.
    for (const prepared_entry& e : entries) {
      if (e.forcing == &forcing && e.key == key) return e.values;
    }
    // Eight bytes a double: two values for each of 365 records make 8 * 2 * 365 = 5840 bytes.
    const std::uint64_t entry_bytes = 8 * per_record * forcing.days.size();
    // Four groups share the bound.
    const std::size_t capacity = static_cast<std::size_t>(
        std::max<std::uint64_t>(1, prepared_values_bytes / 4 / std::max<std::uint64_t>(entry_bytes, 1)));
    // The capacity is at least 1 even when one entry is larger than the group's share, so there is
    // a slot to fill and the modulo below has a nonzero divisor.
    const std::size_t limit = std::min<std::size_t>(capacity, 64);
    // Growing may move the entries, so a reference returned earlier by this group holds only until
    // the next find on it. The new slot is the last one, so the step below wraps `next` to 0,
    // which is the oldest entry once the group is full.
    if (entries.size() < limit) {
      entries.emplace_back();
      next = entries.size() - 1;
    }
    prepared_entry& e = entries[next];
    next = (next + 1) % entries.size();
    e.forcing = &forcing;
    e.key = key;
    // Sized before the call because the fill functions write by index and do not append.
    e.values.assign(per_record * forcing.days.size(), 0.0);
    fill(e.values);
    return e.values;
  }
};

// Comparing bits also keeps 0.0 and -0.0 apart, which costs at most a second entry and cannot hand
// a member values computed from the other zero.
std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

}  // namespace

// Writes column i of the constants, so size_for must already have set the width and the rows. The
// last two values are derived from the soil once here, as they hold for the whole run; the others
// are copied as they are.
void set_lane_constants(lockstep::batch& b, std::size_t i, const gen2::model& m) {
  using k = lockstep::gen2_constant;
  const gen2::Soil_type& soil = m.soil;
  // With a width of 8, agg_breakdown_rate (row 4) of lane 3 lands at 4 * 8 + 3 = 35.
  const auto set = [&](k c, double v) { b.constants[static_cast<std::size_t>(c) * b.width + i] = v; };
  set(k::input_to_pom_fraction, soil.input_to_pom_fraction);
  set(k::breakdown_to_pom_fraction, soil.breakdown_to_pom_fraction);
  set(k::pom_decay_mic_half_sat, soil.pom_decay_mic_half_sat);
  set(k::pom_to_agg_rate, soil.pom_to_agg_rate);
  set(k::agg_breakdown_rate, soil.agg_breakdown_rate);
  set(k::lmwc_leaching_rate, soil.lmwc_leaching_rate);
  set(k::desorption_rate, soil.desorption_rate);
  set(k::uptake_lmwc_half_sat, soil.uptake_lmwc_half_sat);
  set(k::mic_turnover_rate, soil.mic_turnover_rate);
  set(k::maom_to_agg_rate, soil.maom_to_agg_rate);
  set(k::efficiency_at_ref_temp, soil.efficiency_at_ref_temp);
  set(k::efficiency_temp_slope, soil.efficiency_temp_slope);
  set(k::efficiency_ref_temp, soil.efficiency_ref_temp);
  set(k::turnover_to_maom_fraction, soil.turnover_to_maom_fraction);
  set(k::kaff_lm, gen2::daily_kaff_lm(soil));
  set(k::param_qmax, gen2::daily_param_qmax(soil));
}

// Same layout and precondition as the gen2 overload. The sorption affinity takes no argument and
// so is equal in every lane, while the capacity comes from the member's clay fraction, which is
// held outside the global block.
void set_lane_constants(lockstep::batch& b, std::size_t i, const gen1::model& m) {
  using k = lockstep::gen1_constant;
  const gen1::global_block& global = m.global;
  const auto set = [&](k c, double v) { b.constants[static_cast<std::size_t>(c) * b.width + i] = v; };
  set(k::lmwc_leach_rate, global.lmwc_leach_rate);
  set(k::sorption_affinity, gen1::daily_sorption_affinity());
  set(k::sorption_capacity, gen1::daily_sorption_capacity(m.clay_fraction));
  set(k::uptake_max_rate, global.uptake_max_rate);
  set(k::uptake_mb_half_sat, global.uptake_mb_half_sat);
  set(k::growth_efficiency_base, global.growth_efficiency_base);
  set(k::growth_efficiency_slope, global.growth_efficiency_slope);
  set(k::growth_efficiency_ref_temp, global.growth_efficiency_ref_temp);
  set(k::pom_to_lmwc_max_rate, global.pom_to_lmwc_max_rate);
  set(k::pom_to_lmwc_half_sat, global.pom_to_lmwc_half_sat);
  set(k::mb_turnover_rate, global.mb_turnover_rate);
  set(k::pom_to_soilagg_max_rate, global.pom_to_soilagg_max_rate);
  set(k::pom_to_soilagg_half_sat, global.pom_to_soilagg_half_sat);
  set(k::mineral_to_soilagg_max_rate, global.mineral_to_soilagg_max_rate);
  set(k::mineral_to_soilagg_half_sat, global.mineral_to_soilagg_half_sat);
  set(k::soilagg_capacity, global.soilagg_capacity);
  set(k::soilagg_breakdown_rate, global.soilagg_breakdown_rate);
}

// The order of the four values is the row order of a gen2 record. Each rate is prefactor times
// Arrhenius factor, the same product batch_preparer::run forms from its kept factors; a change to
// one must be made to the other or their bits part.
std::array<double, lockstep::gen2_record_values> record_values(const gen2::model& m,
                                                               const day_forcing& day) {
  const gen2::Soil_type& soil = m.soil;
  const gen2::water_scalar_pair<double> pair = gen2::water_scalars(soil, day.moisture);
  return {pair.scalar_wd, pair.scalar_wb,
          soil.pom_decay_rate_prefactor *
              gen2::arrhenius_factor(soil.pom_decay_activation_energy, soil.gas_constant, day.temperature),
          soil.uptake_rate_prefactor *
              gen2::arrhenius_factor(soil.uptake_activation_energy, soil.gas_constant, day.temperature)};
}

// The model is not read: both modifiers follow from the day alone, which is why gen1 lanes can
// share one set of records.
std::array<double, lockstep::gen1_record_values> record_values(const gen1::model&,
                                                               const day_forcing& day) {
  return {gen1::temperature_modifier_of(day.temperature), gen1::moisture_modifier_of(day.moisture)};
}

// Kept between calls so that repeated runs reuse both the prepared values and the batch's storage.
// Each kind has its own group, so a member that changes only an uptake parameter still finds its
// water scalars. Nothing here is locked: one preparer must not run on two threads at once.
struct batch_preparer::cache {
  prepared_group water;        // gen2: scalar_wd, scalar_wb of each record
  prepared_group pom_decay;    // gen2: the Arrhenius factor of pom breakdown
  prepared_group uptake;       // gen2: the Arrhenius factor of microbial uptake
  prepared_group modifiers;    // gen1: the temperature and moisture modifiers
  lockstep::batch batch;
};

// Steps many starts of one model over the same forcing and returns their end pools in the order of
// `starts`. An empty result means nothing was run, so a caller with starts must check for it and
// take another path.
std::vector<gen2::model::state> run_prepared_lanes(const gen2::prepared_model& m,
                                                   std::span<const gen2::model::state> starts,
                                                   const forcing_series& forcing, std::int64_t days) {
  const std::size_t records = forcing.days.size();
  // Every record of the forcing must be flagged ready, since the copy below reads record_values
  // without a further check. One zero among the first `records` flags, or a list shorter than
  // that, gives up the whole batch.
  if (starts.empty() || m.ready.size() < records ||
      std::find(m.ready.begin(), m.ready.begin() + static_cast<std::ptrdiff_t>(records), 0) !=
          m.ready.begin() + static_cast<std::ptrdiff_t>(records)) {
    return {};
  }
  // Each thread keeps its batch: a spin-up runs one pass, and the record rows' 90 kB taken
  // anew each time cost more than the pass itself (zeroing, page faults, the heap's trimming).
  thread_local lockstep::batch b;
  // Only a view of the caller's days. The batch outlives this call, so the view must be set again
  // before each run, as it is here.
  b.forcing = forcing.days;
  b.days = days;
  b.first_day = 0;
  // An empty window: no day satisfies 0 <= d < 0, so no day outputs are summed. Only the pools are
  // read back.
  b.window_start = 0;
  b.window_end = 0;
  b.size_for(starts.size(), static_cast<std::size_t>(lockstep::gen2_constant::count),
             gen2::model::pool_count, gen2::model::output_count);
  // Read after size_for, which pads the width: 5 starts give 8 lanes, 9 give 16.
  const std::size_t w = b.width;
  for (std::size_t i = 0; i < w; ++i) {
    set_lane_constants(b, i, m.plain);
    const gen2::model::state& start = starts[std::min(i, starts.size() - 1)];  // padding repeats
    for (std::size_t p = 0; p < start.size(); ++p) b.pools[p * w + i] = start[p];
  }
  // size_for leaves the records alone, so they are sized here. Values left from an earlier call do
  // no harm, because the loops below write every element.
  b.records.resize(records * lockstep::gen2_record_values * w);
  for (std::size_t r = 0; r < records; ++r) {
    // All lanes share one model, so each value is spread across a full row of w lanes.
    for (std::size_t k = 0; k < lockstep::gen2_record_values; ++k) {
      std::fill_n(b.records.begin() + static_cast<std::ptrdiff_t>((r * lockstep::gen2_record_values + k) * w), w,
                  m.record_values[r][k]);
    }
  }
  lockstep::run_gen2(b);
  std::vector<gen2::model::state> ends(starts.size());
  // Stops at the number of starts, which drops the padding lanes.
  for (std::size_t i = 0; i < starts.size(); ++i) {
    for (std::size_t p = 0; p < gen2::model::pool_count; ++p) ends[i][p] = b.pools[p * w + i];
  }
  return ends;
}

batch_preparer::batch_preparer() : cache_(new cache) {}
// The cache is owned through a plain pointer and is a complete type only in this file, so it has
// to be deleted here.
batch_preparer::~batch_preparer() { delete cache_; }

namespace {

// Every lane's budget terms and state from the batch, as run_member leaves them.
template <class Model>
std::vector<member_summary> summaries_of(const lockstep::batch& b, std::span<const batch_lane> lanes,
                                         const forcing_series& forcing, const run_span& span) {
  constexpr std::size_t pools = Model::pool_count;
  constexpr std::size_t outputs = Model::output_count;
  // Whole division: 800 days hold 2 complete years, 364 days hold none.
  const std::int64_t complete_years = span.days / days_per_model_year;
  double input = 0.0;
  // The lanes share one forcing, so the input is summed once for all. It is added day by day from
  // zero; another order could round differently.
  for (std::int64_t d = 0; d < span.days; ++d) input += forcing.on_day(span.first_day + d).carbon_input;
  std::vector<member_summary> summaries(lanes.size());
  for (std::size_t i = 0; i < lanes.size(); ++i) {
    member_summary& s = summaries[i];
    typename Model::state start{};
    typename Model::state end{};
    // A lane's start must hold one value per pool; its length is not checked here or where the
    // pools are filled.
    std::copy(lanes[i].start.begin(), lanes[i].start.end(), start.begin());
    for (std::size_t p = 0; p < pools; ++p) end[p] = b.pools[p * b.width + i];
    s.end_state.assign(end.begin(), end.end());
    // Without a complete year the means stay empty, which tells a short run apart from means of
    // zero. The divisor must match days_per_model_year, the length of the summed window.
    if (complete_years > 0) {
      s.last_year_means.resize(outputs);
      for (std::size_t k = 0; k < outputs; ++k) s.last_year_means[k] = b.sums[k * b.width + i] / 365.0;
    }
    s.budget.start_stock = total_stock(start);
    s.budget.end_stock = total_stock(end);
    s.budget.input = input;
    s.budget.leached = b.leached[i];
    s.budget.respired = b.respired[i];
    s.budget.removed_twice = b.removed_twice[i];
  }
  return summaries;
}

// The batch's shape for `span`: its days and the window of the last complete year.
void shape(lockstep::batch& b, const forcing_series& forcing, const run_span& span) {
  b.forcing = forcing.days;
  b.days = span.days;
  b.first_day = span.first_day;
  // For 800 days the window is 365 <= d < 730, and the last 70 days are stepped but not averaged.
  // For 100 days it ends at 0 and starts below it, so it contains no day.
  b.window_end = span.days / days_per_model_year * days_per_model_year;
  b.window_start = b.window_end - days_per_model_year;
}

}  // namespace

// Runs members that share a forcing and a span but differ in parameters and start, and returns one
// summary a lane in the order of `lanes`. The caller must have checked lockstep::available(), and
// each lane's parameters must point to a live object.
std::vector<member_summary> batch_preparer::run(generation g, std::span<const batch_lane> lanes,
                                                const forcing_series& forcing,
                                                const run_span& span) {
  // Must come first: with no lanes, `lanes.size() - 1` below would wrap round to a huge index.
  if (lanes.empty()) return {};
  lockstep::batch& b = cache_->batch;
  shape(b, forcing, span);
  const std::size_t records = forcing.days.size();
  // Reads b.width when called, not when defined, so it may only be used after size_for.
  const auto set_start = [&](std::size_t i, const batch_lane& lane) {
    for (std::size_t p = 0; p < lane.start.size(); ++p) b.pools[p * b.width + i] = lane.start[p];
  };
  if (g == generation::gen2) {
    using k = lockstep::gen2_constant;
    b.size_for(lanes.size(), static_cast<std::size_t>(k::count), gen2::model::pool_count,
               gen2::model::output_count);
    const std::size_t w = b.width;
    b.records.assign(records * lockstep::gen2_record_values * w, 0.0);
    // A padding lane repeats the last member.
    for (std::size_t i = 0; i < w; ++i) {
      const batch_lane& lane = lanes[std::min(i, lanes.size() - 1)];
      const gen2::model m = gen2::model::from_parameters(*lane.parameters);
      const gen2::Soil_type& soil = m.soil;
      set_lane_constants(b, i, m);
      set_start(i, lane);
      // The record values of prepared_model, from the same functions on the same operands.
      const std::vector<double>& water = cache_->water.find(
          forcing, {bits(soil.saturation_moisture), bits(soil.wb_exponent_a), bits(soil.wb_exponent_b),
                    bits(soil.wb_floor_share)},
          2, [&](std::vector<double>& v) {
            // Runs only when the key is not found. The key must name every soil field that
            // water_scalars reads; if that function comes to use another, add it to the key, or
            // members differing in it would share wrong values.
            for (std::size_t r = 0; r < records; ++r) {
              const gen2::water_scalar_pair<double> pair = gen2::water_scalars(soil, forcing.days[r].moisture);
              v[2 * r] = pair.scalar_wd;
              v[2 * r + 1] = pair.scalar_wb;
            }
          });
      // Points at lane i of the first row, so stepping by w stays in the lane. With w = 8 and i =
      // 3, value 1 of record 2 is at (2 * 4 + 1) * 8 + 3 = 75.
      double* const values = b.records.data() + i;
      for (std::size_t r = 0; r < records; ++r) {
        values[(r * lockstep::gen2_record_values + 0) * w] = water[2 * r];
        values[(r * lockstep::gen2_record_values + 1) * w] = water[2 * r + 1];
      }
      // The prefactor is left out of the key and multiplied in afterwards, so members that differ
      // only in it share one set of exponentials.
      const auto factors = [&](prepared_group& group, double energy) -> const std::vector<double>& {
        return group.find(forcing, {bits(energy), bits(soil.gas_constant), 0, 0}, 1,
                          [&](std::vector<double>& v) {
                            for (std::size_t r = 0; r < records; ++r) {
                              v[r] = gen2::arrhenius_factor(energy, soil.gas_constant,
                                                            forcing.days[r].temperature);
                            }
                          });
      };
      // The reference is used up before the next lane searches this group, which could move or
      // overwrite the entry.
      const std::vector<double>& pom_decay = factors(cache_->pom_decay, soil.pom_decay_activation_energy);
      for (std::size_t r = 0; r < records; ++r) {
        values[(r * lockstep::gen2_record_values + 2) * w] = soil.pom_decay_rate_prefactor * pom_decay[r];
      }
      const std::vector<double>& uptake = factors(cache_->uptake, soil.uptake_activation_energy);
      for (std::size_t r = 0; r < records; ++r) {
        values[(r * lockstep::gen2_record_values + 3) * w] = soil.uptake_rate_prefactor * uptake[r];
      }
    }
    lockstep::run_gen2(b);
    return summaries_of<gen2::model>(b, lanes, forcing, span);
  }

  using k = lockstep::gen1_constant;
  b.size_for(lanes.size(), static_cast<std::size_t>(k::count), gen1::model::pool_count,
             gen1::model::output_count);
  const std::size_t w = b.width;
  // Padding lanes need constants and a start as well, since the batch steps its full width.
  for (std::size_t i = 0; i < w; ++i) {
    const batch_lane& lane = lanes[std::min(i, lanes.size() - 1)];
    set_lane_constants(b, i, gen1::model::from_parameters(*lane.parameters));
    set_start(i, lane);
  }
  // The modifiers depend on the forcing alone.
  b.records = cache_->modifiers.find(forcing, {}, lockstep::gen1_record_values,
                                     [&](std::vector<double>& v) {
                                       // One pair a record, with no width in the index, because
                                       // run_gen1 reads the same two values for every lane. The
                                       // key is all zero, so a group holds one entry a forcing,
                                       // and the batch takes its own copy of it.
                                       for (std::size_t r = 0; r < records; ++r) {
                                         v[2 * r] = gen1::temperature_modifier_of(forcing.days[r].temperature);
                                         v[2 * r + 1] = gen1::moisture_modifier_of(forcing.days[r].moisture);
                                       }
                                     });
  lockstep::run_gen1(b);
  // The lanes passed on are the caller's, without padding, so the summaries match them one to one.
  return summaries_of<gen1::model>(b, lanes, forcing, span);
}

}  // namespace quillmoss::engine
