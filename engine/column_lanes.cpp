// Columns that each carry their own forcing, stepped side by side in lockstep lanes.
#include "engine/column_lanes.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "engine/lockstep.hpp"
#include "engine/member_batches.hpp"

namespace quillmoss::engine {

bool columns_in_lanes_available() { return lockstep::available(); }

namespace {

void require_size(const char* what, std::size_t size, std::size_t expected) {
  if (size != expected) {
    throw std::invalid_argument(std::string("run_columns_in_lanes: ") + what + " holds " +
                                std::to_string(size) + " values, expected " +
                                std::to_string(expected));
  }
}

// Lays out and runs the columns [first, first + count) as one batch, padding lanes repeating
// the last column's parameters and forcing from empty pools and keeping no lines; sets the
// columns' budgets.
template <class Model>
void run_batch(lockstep::column_batch& b, const column_inputs& in, const run_span& span,
               const column_outputs& out, std::size_t first, std::size_t count,
               std::size_t lines, std::span<carbon_budget> budgets) {
  constexpr std::size_t pools = Model::pool_count;
  constexpr std::size_t outputs = Model::output_count;
  constexpr bool gen2 = std::is_same_v<Model, gen2::model>;
  constexpr std::size_t own_values = gen2 ? lockstep::gen2_column_record_values
                                          : lockstep::gen1_column_record_values;
  // The last two slots of a record hold the day's plain temperature and carbon input; the slots
  // before them come from record_values.
  constexpr std::size_t values = own_values - 2;
  const std::size_t constants = gen2 ? static_cast<std::size_t>(lockstep::gen2_constant::count)
                                     : static_cast<std::size_t>(lockstep::gen1_constant::count);
  const std::size_t records = in.forcing_days;
  // Sizing comes first because it settles the width, which may exceed count and which is the
  // stride of every array filled below.
  b.size_for(count, constants, pools, outputs);
  const std::size_t w = b.width;
  b.days = span.days;
  b.first_day = span.first_day;
  b.window_start = b.window_end = 0;
  b.record_count = records;
  b.annual = span.annual;
  // Value k of record r for lane i sits at (r * own_values + k) * w + i, so that one value of all
  // lanes lies side by side.
  b.records.assign(records * own_values * w, 0.0);
  // The batch is reused, so the line pointers are cleared: a padding lane with a pointer left from
  // the batch before would write over that batch's results.
  b.lines.assign(w, nullptr);
  const std::size_t parameter_count = Model::parameter_count;
  for (std::size_t i = 0; i < w; ++i) {
    // With 3 columns in 4 lanes, lanes 0 to 2 take columns first to first + 2 and lane 3 takes
    // first + 2 again. Needs count of at least 1.
    const std::size_t c = first + std::min(i, count - 1);
    const Model m = Model::from_parameters(in.parameters.subspan(c * parameter_count, parameter_count));
    set_lane_constants(b, i, m);
    // A padding lane starts without carbon: its microbes never grow, so it never asks for
    // the library's pow (gen2's square), and it keeps nothing.
    for (std::size_t p = 0; p < pools; ++p) b.pools[p * w + i] = i < count ? in.initial[c * pools + p] : 0.0;
    if (i < count) b.lines[i] = out.lines.data() + c * lines * outputs;
    // Starting at offset i and moving by multiples of w keeps every write below in this lane.
    double* const lane = b.records.data() + i;
    for (std::size_t r = 0; r < records; ++r) {
      const std::size_t t = c * records + r;
      const day_forcing day{in.temperature[t], in.moisture[t], in.carbon_input[t]};
      const auto prepared = record_values(m, day);
      double* const at = lane + r * own_values * w;
      for (std::size_t k = 0; k < values; ++k) at[k * w] = prepared[k];
      at[values * w] = day.temperature;
      at[(values + 1) * w] = day.carbon_input;
    }
  }
  if constexpr (gen2) {
    lockstep::run_gen2_columns(b);
  } else {
    lockstep::run_gen1_columns(b);
  }
  // The input of every lane, day by day from zero as run() sums it (Model::budget's input is
  // the day's carbon input), across the lanes so that the sums proceed side by side.
  std::vector<double> input(w, 0.0);
  // The cycle may be entered midway: first_day 400 over 365 records starts at record 35. This must
  // match the record the stepping starts from, or the input would belong to other days.
  std::size_t r = static_cast<std::size_t>(span.first_day) % records;
  for (std::int64_t d = 0; d < span.days; ++d) {
    // Points at the carbon input slot of record r, the last of its own_values, across all lanes.
    const double* const npp = b.records.data() + (r * own_values + values + 1) * w;
    for (std::size_t i = 0; i < w; ++i) input[i] += npp[i];
    if (++r == records) r = 0;
  }
  // Stops at count, so what the padding lanes computed is dropped.
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t c = first + i;
    typename Model::state start{};
    typename Model::state end{};
    for (std::size_t p = 0; p < pools; ++p) {
      // The start is read again from the inputs because b.pools holds the end state by now.
      start[p] = in.initial[c * pools + p];
      end[p] = b.pools[p * w + i];
      out.end_state[c * pools + p] = end[p];
    }
    // Budgets are indexed by column over the whole run, not by lane, so each batch fills its own
    // stretch.
    carbon_budget& budget = budgets[c];
    budget.start_stock = total_stock(start);
    budget.end_stock = total_stock(end);
    budget.input = input[i];
    budget.leached = b.leached[i];
    budget.respired = b.respired[i];
    budget.removed_twice = b.removed_twice[i];
  }
}

}  // namespace

// Checks all sizes before the first batch, so a refused call has written nothing to the outputs.
// The batches then run one after another and share one column_batch.
std::vector<carbon_budget> run_columns_in_lanes(generation g, const column_inputs& in,
                                                const run_span& span, const column_outputs& out,
                                                std::size_t lane_width) {
  return with_model(g, [&]<class Model>(std::type_identity<Model>) {
    const std::size_t n = in.columns;
    // The division drops an unfinished year: 800 days with span.annual make 2 lines a column.
    const std::size_t lines = static_cast<std::size_t>(
        span.annual ? span.days / days_per_model_year : span.days);
    require_size("parameters", in.parameters.size(), n * Model::parameter_count);
    require_size("initial", in.initial.size(), n * Model::pool_count);
    require_size("temperature", in.temperature.size(), n * in.forcing_days);
    require_size("moisture", in.moisture.size(), n * in.forcing_days);
    require_size("carbon_input", in.carbon_input.size(), n * in.forcing_days);
    require_size("lines", out.lines.size(), n * lines * Model::output_count);
    require_size("end_state", out.end_state.size(), n * Model::pool_count);
    // The size checks let this through, as empty arrays match zero days, but run_batch takes a
    // remainder by forcing_days, which must not be zero.
    if (in.forcing_days == 0 && n > 0) {
      throw std::invalid_argument("run_columns_in_lanes: a forcing of no days");
    }
    // The sizes cannot be relied on to catch this: -100 days with span.annual divide to 0 lines,
    // which an empty array matches.
    if (span.days < 0 || span.first_day < 0) {
      throw std::invalid_argument("run_columns_in_lanes: a span of negative days");
    }
    std::vector<carbon_budget> budgets(n);
    lockstep::column_batch b;
    // A width of 0 would never advance the loop, so it counts as 1.
    const std::size_t width = std::max<std::size_t>(lane_width, 1);
    for (std::size_t first = 0; first < n; first += width) {
      // The last batch takes what remains: 20 columns at width 16 run as 16 and then 4.
      run_batch<Model>(b, in, span, out, first, std::min(width, n - first), lines, budgets);
    }
    return budgets;
  });
}

}  // namespace quillmoss::engine
