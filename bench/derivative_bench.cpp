// Cost per day of derivative-carrying runs against plain runs, both models, side by side.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/derivative_model.hpp"
#include "engine/inputs.hpp"
#include "engine/pool_jacobian.hpp"
#include "engine/run.hpp"

namespace {

using namespace quillmoss;

// Each benchmark iteration times one simulated year and counts its days as items, so the rates of
// unlike runs compare per day. The plain benchmarks go through engine::run, the derivative ones
// step their model day by day in a loop here, and the spin-up ones call image on a
// pool_jacobian_year. All draw on inputs cached by read_example, and models are built before the
// timed loop so that only stepping is measured. The registrations at the end choose the number
// types and lane widths.
constexpr std::int64_t days = 365;

struct example {
  std::vector<double> parameters;
  // Indexed by pool up to the size of the model's state without a check, so it needs at least that
  // many values.
  std::vector<double> start;
  engine::forcing_series forcing;
};

const example& read_example(engine::generation g) {
  static example examples[2];
  example& e = examples[g == engine::generation::gen2 ? 0 : 1];
  // Empty parameters mark a slot not yet read. The library may call a benchmark function several
  // times while settling its iteration count, and this keeps the files from being parsed again.
  if (e.parameters.empty()) {
    const engine::model_description& d = engine::describe(g);
    const std::string folder = std::string(QUILLMOSS_SOURCE_DIR) + "/examples/" + std::string(d.program) + "/";
    e.parameters = *engine::load_parameters(d, folder + "parameters.txt").value;
    e.start = *engine::load_initial_state(d, folder + "initial_state.txt").value;
    e.forcing = engine::load_forcing(std::string(QUILLMOSS_SOURCE_DIR) + "/examples/forcing_year.txt")
                    .value->series;
  }
  return e;
}

// A plain year through the run driver, as every plain caller steps.
template <class Model>
void plain_year(benchmark::State& state, engine::generation g) {
  const example& e = read_example(g);
  auto model = engine::prepared(Model::from_parameters(e.parameters), e.forcing, {days});
  for (auto _ : state) {
    // The state is rebuilt in each iteration, so every timed year starts from the same pools
    // instead of where the last one ended.
    typename Model::state x{};
    for (std::size_t p = 0; p < x.size(); ++p) x[p] = e.start[p];
    engine::run(model, x, e.forcing, {days}, [](std::int64_t, std::span<const double> out) {
      benchmark::DoNotOptimize(out.data());
    });
    benchmark::DoNotOptimize(x);
  }
  state.SetItemsProcessed(state.iterations() * days);
}

// A year with derivatives with respect to every parameter (Param = the dual number), or to
// the five start pools (Param = double).
template <class Param, class Real, class Model>
void run_derivative_year(benchmark::State& state, Model& model, const example& e) {
  for (auto _ : state) {
    typename Model::state x{};
    // Pools take the slots after the parameters, or start at 0 when parameters are plain doubles.
    // For gen2's 24 parameters, dual<24> leaves slot 24 out of range, so pools enter as constants;
    // dual<30> gives them slots 24 to 28.
    const std::size_t first_pool_slot = std::is_same_v<Param, double> ? 0 : Model::parameter_count;
    for (std::size_t p = 0; p < x.size(); ++p) {
      x[p] = first_pool_slot + p < Real::size ? Real::variable(e.start[p], first_pool_slot + p)
                                              : Real(e.start[p]);
    }
    typename Model::day_outputs out{};
    forward::branch_log log;
    for (std::int64_t d = 0; d < days; ++d) {
      // Decided at compile time: the call inside requires is never run, and a model without
      // step_record still compiles because this branch is dropped.
      if constexpr (requires { model.step_record(0, e.forcing.days[0], x, out, log); }) {
        model.step_record(e.forcing.record_of(d), e.forcing.on_day(d), x, out, log);
      } else {
        model.step(e.forcing.on_day(d), x, out, log);
      }
      benchmark::DoNotOptimize(out.data());
    }
    benchmark::DoNotOptimize(x);
  }
  state.SetItemsProcessed(state.iterations() * days);
}

template <class Param>
std::vector<Param> parameters_of(const example& e) {
  if constexpr (std::is_same_v<Param, double>) {
    return e.parameters;
  } else {
    // Lists every parameter index in order, so parameter k goes with slot k, the layout
    // run_derivative_year relies on when it places pools behind them.
    std::vector<std::size_t> every(e.parameters.size());
    for (std::size_t k = 0; k < every.size(); ++k) every[k] = k;
    return forward::with_variables<Param>(e.parameters, every);
  }
}

template <class Param, class Real>
void gen2_derivative_year(benchmark::State& state) {
  const example& e = read_example(engine::generation::gen2);
  // Being const, it makes run_derivative_year deduce a const Model, so its step calls must be
  // const too.
  const gen2::derivative_model<Param, Real> model(parameters_of<Param>(e), e.forcing.days);
  run_derivative_year<Param, Real>(state, model, e);
}

template <class Param, class Real>
void gen1_derivative_year(benchmark::State& state) {
  const example& e = read_example(engine::generation::gen1);
  gen1::derivative_model<Param, Real> model(parameters_of<Param>(e));
  run_derivative_year<Param, Real>(state, model, e);
}

// The spin-up's year with derivatives with respect to the five pools, on lanes of `width`.
template <class Model>
void pool_jacobian(benchmark::State& state, engine::generation g, std::size_t width) {
  const example& e = read_example(g);
  // Checked before the year is built; a skipped benchmark must return without entering its loop.
  if (width > engine::pool_jacobian_year<Model>::widest_lanes()) {
    state.SkipWithError("this CPU has no AVX2");
    return;
  }
  engine::pool_jacobian_year<Model> year(e.parameters, e.forcing, width);
  typename Model::state x{};
  for (std::size_t p = 0; p < x.size(); ++p) x[p] = e.start[p];
  std::array<double, Model::pool_count * Model::pool_count> jacobian{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(year.image(x, jacobian));
    benchmark::DoNotOptimize(jacobian.data());
  }
  // image is given no day count, so this rate holds only if the forcing year is `days` long.
  state.SetItemsProcessed(state.iterations() * days);
}

void gen2_pool_jacobian(benchmark::State& state, std::size_t width) {
  pool_jacobian<gen2::model>(state, engine::generation::gen2, width);
}
void gen1_pool_jacobian(benchmark::State& state, std::size_t width) {
  pool_jacobian<gen1::model>(state, engine::generation::gen1, width);
}

void gen2_plain(benchmark::State& state) { plain_year<gen2::model>(state, engine::generation::gen2); }
void gen1_plain(benchmark::State& state) { plain_year<gen1::model>(state, engine::generation::gen1); }

// Each model: the plain year, then every parameter, then the five pools (through the derivative
// model's calls, then as the spin-up takes them on each width of lanes), then both.
BENCHMARK(gen2_plain);
BENCHMARK(gen2_derivative_year<forward::dual<24>, forward::dual<24>>)->Name("gen2_24_parameters");
BENCHMARK(gen2_derivative_year<double, forward::dual<5>>)->Name("gen2_5_pools");
// The first 2 is only the capture's label, which Name replaces; the second is the width passed on.
BENCHMARK_CAPTURE(gen2_pool_jacobian, 2, 2)->Name("gen2_5_pools_spinup_2_wide");
BENCHMARK_CAPTURE(gen2_pool_jacobian, 4, 4)->Name("gen2_5_pools_spinup_4_wide");
// The widest number of run --sensitivity: every parameter and pool (29 of its 30 slots).
BENCHMARK(gen2_derivative_year<forward::dual<30>, forward::dual<30>>)->Name("gen2_all_inputs_30_slots");
BENCHMARK(gen1_plain);
BENCHMARK(gen1_derivative_year<forward::dual<25>, forward::dual<25>>)->Name("gen1_25_parameters");
BENCHMARK(gen1_derivative_year<double, forward::dual<5>>)->Name("gen1_5_pools");
BENCHMARK_CAPTURE(gen1_pool_jacobian, 2, 2)->Name("gen1_5_pools_spinup_2_wide");
BENCHMARK_CAPTURE(gen1_pool_jacobian, 4, 4)->Name("gen1_5_pools_spinup_4_wide");
// Here 25 parameters and 5 pools fill all 30 slots.
BENCHMARK(gen1_derivative_year<forward::dual<30>, forward::dual<30>>)->Name("gen1_all_inputs_30_slots");

}  // namespace

// Expands to main, so it must stand outside the unnamed namespace.
BENCHMARK_MAIN();
