// Runs on dual numbers: each row's outputs with their derivatives, and the branch switches.
#include "engine/run_sensitivity.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <type_traits>

#include "engine/derivative_model.hpp"
#include "gen1/day_step.hpp"
#include "gen2/day_step.hpp"

namespace quillmoss::engine {

namespace {

// The sites of each day step's branch log, in the order of its enum.
constexpr std::string_view gen2_sites[] = {"f_po_lm", "f_po_ag", "f_ag_break", "f_lm_leach",
                                           "f_lm_ma", "f_ma_lm", "f_lm_mb", "f_mb_turn",
                                           "f_ma_ag", "f_mb_atm"};
// Ties the list's length to the enum, so a branch added without a name fails to compile. The order
// is not checked here, and run_on pairs names with counts by position.
static_assert(std::size(gen2_sites) == static_cast<std::size_t>(gen2::branch::count));
constexpr std::string_view gen1_sites[] = {
    "f_lm_leaching", "f_lm_mi_sor_cap", "uptake", "respiration_floor", "f_po_lm_dep",
    "f_po_lm_dep_cap", "f_mb_mi_sor", "f_mb_mi_sor_cap", "f_mb_mi_sor_floor", "f_mb_atm",
    "f_po_so_agg", "f_po_so_agg_cap", "f_mi_so_agg", "f_mi_so_agg_cap", "soilagg_breakdown",
    "pom_outflow_cap"};
static_assert(std::size(gen1_sites) == static_cast<std::size_t>(gen1::branch::count));

// Follows engine::run step for step, but on numbers that carry one derivative slot per requested
// name. The inputs are seeded first, then the model is built from them, so whatever it computes
// from the parameters carries their derivatives too. Number needs at least as many slots as there
// are names.
template <class Model, class Number>
sensitivity_outcome run_on(const sensitivity_request& rq, const sensitivity_row_sink& emit) {
  constexpr bool second = std::is_same_v<Model, gen2::model>;
  using derivatives = std::conditional_t<second, gen2::derivative_model<Number, Number>,
                                         gen1::derivative_model<Number, Number>>;
  const model_description& d = Model::description();
  const std::size_t names = rq.names.size();

  // Input k is the variable of slot k.
  std::vector<Number> parameters(rq.parameters.begin(), rq.parameters.end());
  typename derivatives::state x{};
  for (std::size_t p = 0; p < x.size(); ++p) x[p] = Number(rq.initial_state[p]);
  for (std::size_t k = 0; k < names; ++k) {
    // index_of gives the list's size for a name it lacks, so a miss among the parameters means a
    // pool; run_with_sensitivity has already refused names found in neither.
    const std::size_t p = index_of(d.parameters, rq.names[k]);
    if (p < d.parameters.size()) {
      parameters[p] = Number::variable(rq.parameters[p], k);
    } else {
      const std::size_t q = index_of(d.pools, rq.names[k]);
      x[q] = Number::variable(rq.initial_state[q], k);
    }
  }
  derivatives model = [&] {
    if constexpr (second) {
      return derivatives(std::span<const Number>(parameters), rq.forcing->days);
    } else {
      return derivatives(std::span<const Number>(parameters));
    }
  }();

  sensitivity_outcome outcome;
  std::array<double, Model::pool_count> start{};
  std::copy_n(rq.initial_state.begin(), start.size(), start.begin());
  outcome.budget.start_stock = total_stock(start);

  constexpr std::size_t width = Model::output_count;
  typename derivatives::day_outputs out{};
  typename Model::day_outputs plain{};
  std::vector<double> values(width);
  // One row per output, one column per name: with 3 names, the derivative of output 2 by name 1 is
  // at 2 * 3 + 1 = 7.
  std::vector<double> slopes(width * names);
  // The year's sum of each output, value and derivatives: the additions of engine::run on the
  // values and the same additions on each derivative, a lane at a time.
  std::array<Number, width> sums{};
  std::int64_t day_of_year = 0;
  std::int64_t year = 0;
  forward::branch_log log;
  for (std::int64_t day = 0; day < rq.span.days; ++day) {
    // Wraps as engine::run does: with 365 records, first_day 300 and day 100 give record 400 mod
    // 365 = 35.
    const std::size_t record = rq.forcing->record_of(rq.span.first_day + day);
    const day_forcing& forcing = rq.forcing->days[record];
    if constexpr (second) {
      model.step_record(record, forcing, x, out, log);
    } else {
      model.step(forcing, x, out, log);
    }
    // The budget is taken from plain values, so its totals carry no derivatives.
    for (std::size_t c = 0; c < width; ++c) plain[c] = static_cast<double>(out[c].value());
    const day_budget terms = Model::budget(forcing, plain);
    outcome.budget.input += terms.input;
    outcome.budget.leached += terms.leached;
    outcome.budget.respired += terms.respired;
    outcome.budget.removed_twice += terms.removed_twice;
    if (!rq.span.annual) {
      for (std::size_t c = 0; c < width; ++c) {
        values[c] = plain[c];
        out[c].copy_derivatives(std::span<double>(slopes).subspan(c * names, names));
      }
      // Both buffers are overwritten for the next row, so a sink that keeps rows needs its own
      // copy.
      emit(day + 1, values, slopes);
      continue;
    }
    // The yearly mean of each output and of each of its derivatives, as engine::run sums.
    for (std::size_t c = 0; c < width; ++c) sums[c] = sums[c] + out[c];
    if (++day_of_year == days_per_model_year) {
      for (std::size_t c = 0; c < width; ++c) {
        values[c] = sums[c].value() / 365.0;
        sums[c].copy_derivatives(std::span<double>(slopes).subspan(c * names, names));
      }
      // A mean is linear in its terms, so its derivative is the summed derivative over the same
      // 365.
      for (double& slope : slopes) slope = slope / 365.0;
      emit(++year, values, slopes);
      // Only complete years are emitted: 800 days give two rows, and the last 70 days count in the
      // budget and end state alone.
      sums = {};
      day_of_year = 0;
    }
  }
  std::array<double, Model::pool_count> end{};
  for (std::size_t p = 0; p < end.size(); ++p) {
    end[p] = static_cast<double>(x[p].value());
    outcome.end_state.push_back(end[p]);
    // Laid out pool by pool, so pool p's derivative by name k is at p * names + k.
    for (std::size_t k = 0; k < names; ++k) outcome.end_derivatives.push_back(x[p].derivative(k));
  }
  outcome.budget.end_stock = total_stock(end);
  outcome.branch_switches = log.switches();
  // The two arrays differ in length and so in type; both arms become spans to give the conditional
  // one type.
  const std::span<const std::string_view> sites(second ? std::span<const std::string_view>(gen2_sites)
                                                       : std::span<const std::string_view>(gen1_sites));
  for (std::size_t s = 0; s < sites.size(); ++s) {
    outcome.switches_by_site.push_back({sites[s], log.switches_at(s)});
  }
  return outcome;
}

// The narrowest number that holds `names` slots: each slot costs its share of every operation.
template <class Model>
sensitivity_outcome run_sized(const sensitivity_request& rq, const sensitivity_row_sink& emit) {
  const std::size_t n = rq.names.size();
  if (n <= 4) return run_on<Model, forward::dual<4>>(rq, emit);
  if (n <= 8) return run_on<Model, forward::dual<8>>(rq, emit);
  if (n <= 16) return run_on<Model, forward::dual<16>>(rq, emit);
  // Reached with 17 names or more; run_with_sensitivity has already refused more than this width
  // holds.
  return run_on<Model, forward::dual<max_sensitivity_names>>(rq, emit);
}

}  // namespace

// Splits at commas, trims spaces and keeps names in order of first appearance, "all" standing for
// the parameters and then the pools. An empty list or a trailing comma yields an empty name, which
// is an error.
sensitivity_names parse_sensitivity_names(const model_description& model, std::string_view list) {
  sensitivity_names out;
  // Dropping repeats lets "all" be combined with single names without a name taking two derivative
  // slots.
  const auto add = [&](std::string_view name) {
    if (std::find(out.names.begin(), out.names.end(), name) == out.names.end()) {
      out.names.emplace_back(name);
    }
  };
  // Builds the list of accepted names only when an error needs it.
  const auto valid = [&] {
    std::string text = "expected all or some of:";
    const char* separator = " ";
    for (const parameter_info& p : model.parameters) {
      text += separator + std::string(p.name);
      separator = ", ";
    }
    for (const quantity& q : model.pools) text += separator + std::string(q.name);
    return text;
  };
  std::string_view rest = list;
  while (true) {
    const std::size_t comma = rest.find(',');
    std::string_view name = rest.substr(0, comma);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    if (name == "all") {
      for (const parameter_info& p : model.parameters) add(p.name);
      for (const quantity& q : model.pools) add(q.name);
    } else if (index_of(model.parameters, name) < model.parameters.size() ||
               index_of(model.pools, name) < model.pools.size()) {
      add(name);
    } else {
      // Names accepted before the bad one are dropped, so an error never comes with a partial
      // list.
      out.names.clear();
      out.error = (name.empty() ? std::string("an empty name") : std::string(name)) +
                  " is neither a parameter nor a pool of " + std::string(model.name) + "; " +
                  valid();
      return out;
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return out;
}

// The relative change of the output per relative change of the input: derivative 2, input 3 and
// output 12 give 0.5. With either value zero the ratio has no meaning, hence NaN.
double elasticity(double derivative, double input, double output) {
  if (input == 0.0 || output == 0.0) return std::numeric_limits<double>::quiet_NaN();
  return (derivative * input) / output;
}

// Looks among parameters before pools, as run_on does when seeding, so the value belongs to the
// input that was differentiated. The name must be one of the two, since the pool index is used
// unchecked.
double sensitivity_input_value(const model_description& model, std::span<const double> parameters,
                               std::span<const double> initial_state, std::string_view name) {
  const std::size_t p = index_of(model.parameters, name);
  if (p < model.parameters.size()) return parameters[p];
  return initial_state[index_of(model.pools, name)];
}

// Checks the names and their number before any model is built; a refusal comes back in `failure`,
// with no row emitted.
sensitivity_outcome run_with_sensitivity(const sensitivity_request& request,
                                         const sensitivity_row_sink& emit, bool smooth) {
  const model_description& d = describe(request.model);
  for (const std::string& name : request.names) {
    if (index_of(d.parameters, name) == d.parameters.size() &&
        index_of(d.pools, name) == d.pools.size()) {
      sensitivity_outcome refused;
      refused.failure = name + " is neither a parameter nor a pool of " + std::string(d.name);
      return refused;
    }
  }
  if (request.names.size() > max_sensitivity_names) {
    sensitivity_outcome refused;
    refused.failure = std::to_string(request.names.size()) + " names, more than the " +
                      std::to_string(max_sensitivity_names) + " a run differentiates by";
    return refused;
  }
  // Smooth numbers are used for gen1 only, always at full width; for gen2 the flag changes nothing
  // and the run takes the ordinary path below.
  if (request.model == generation::gen1 && smooth) {
    return run_on<gen1::model, forward::smooth_dual<max_sensitivity_names>>(request, emit);
  }
  return with_model(request.model, [&]<class Model>(std::type_identity<Model>) {
    return run_sized<Model>(request, emit);
  });
}

}  // namespace quillmoss::engine
