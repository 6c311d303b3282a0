// The run driver, written once for both generations: days through the model, daily or yearly.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "gen1/model.hpp"
#include "gen2/model.hpp"
#include "engine/model.hpp"

namespace quillmoss::engine {

// Forcing of any number of days. Day d (0-based) of a run takes record d mod size, so a file
// of one year repeats as in the console programs; a caller that must not repeat checks the
// length first.
struct forcing_series {
  std::vector<day_forcing> days;

  std::size_t record_of(std::int64_t d) const { return static_cast<std::size_t>(d) % days.size(); }
  const day_forcing& on_day(std::int64_t d) const { return days[record_of(d)]; }
};

// The carbon budget of a run. Every total is the left-to-right sum of its daily terms, and
// a stock the left-to-right sum of the pools in state order.
struct carbon_budget {
  double start_stock = 0.0;
  double end_stock = 0.0;
  double input = 0.0;
  double leached = 0.0;
  double respired = 0.0;
  double removed_twice = 0.0;

  // What the totals leave unexplained: zero up to rounding for a model that keeps its books.
  double imbalance() const {
    return (end_stock - start_stock) - (((input - leached) - respired) - removed_twice);
  }
};

// Returns the sum of the pools, left to right.
template <std::size_t N>
double total_stock(const std::array<double, N>& pools) {
  double sum = 0.0;
  for (const double p : pools) sum += p;
  return sum;
}

// What to run: `days` days from forcing day `first_day`; with `annual`, yearly means of the
// complete 365-day years instead of daily values.
struct run_span {
  std::int64_t days = 0;
  bool annual = false;
  std::int64_t first_day = 0;
};

// Runs `model` from `state` (left at the end state) and hands each line to `emit(number,
// values)`: the day number 1..days and that day's outputs, or the year number and each
// output's mean (its 365 daily values summed left to right from zero, divided by 365), the
// same numbers as the console programs' files.
//   run(model, state, forcing, {730, true}, emit) -> emit(1, means of days 1-365), emit(2, ...)
template <class Model, class Emit>
carbon_budget run(Model& model, typename Model::state& state, const forcing_series& forcing,
                  const run_span& span, Emit&& emit) {
  using outputs = typename Model::day_outputs;
  carbon_budget budget;
  budget.start_stock = total_stock(state);
  outputs out{};
  outputs sums{};
  std::int64_t day_of_year = 0;
  std::int64_t year = 0;
  for (std::int64_t d = 0; d < span.days; ++d) {
    const std::size_t record = forcing.record_of(span.first_day + d);
    const day_forcing& day = forcing.days[record];
    // A prepared model knows each forcing record's values already (gen2::prepared_model).
    if constexpr (requires { model.step_record(record, day, state, out); }) {
      model.step_record(record, day, state, out);
    } else {
      model.step(day, state, out);
    }
    const day_budget terms = Model::budget(day, out);
    budget.input += terms.input;
    budget.leached += terms.leached;
    budget.respired += terms.respired;
    budget.removed_twice += terms.removed_twice;
    if (!span.annual) {
      emit(d + 1, std::span<const double>(out));
      continue;
    }
    for (std::size_t c = 0; c < out.size(); ++c) sums[c] += out[c];
    if (++day_of_year == days_per_model_year) {
      outputs means;
      for (std::size_t c = 0; c < out.size(); ++c) means[c] = sums[c] / 365.0;
      emit(++year, std::span<const double>(means));
      sums = outputs{};
      day_of_year = 0;
    }
  }
  budget.end_stock = total_stock(state);
  return budget;
}

// The form of `model` to run many days over `forcing` with: gen2's prepared model, which
// computes each forcing record's day values once; gen1 as it is (its step depends on its
// block, which it rewrites). Either gives the same bits as the plain step.
//   auto fast = prepared(gen2::model::from_parameters(p), forcing, {3650});
inline gen2::prepared_model prepared(const gen2::model& model, const forcing_series& forcing,
                                     const run_span& span) {
  return gen2::prepared_model(model, forcing.days, span.first_day, span.days);
}
inline gen1::model prepared(const gen1::model& model, const forcing_series&, const run_span&) {
  return model;
}

// Calls `f(std::type_identity<Model>{})` with the model type of a generation, so that code
// written once over a model runs for either.
//   with_model(generation::gen1, [&]<class M>(std::type_identity<M>) { ... M::pool_count ... });
template <class F>
decltype(auto) with_model(generation g, F&& f) {
  if (g == generation::gen2) return f(std::type_identity<gen2::model>{});
  return f(std::type_identity<gen1::model>{});
}

}  // namespace quillmoss::engine
