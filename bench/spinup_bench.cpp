// The examples' spin-up against brute force to the same end state, both models, in one run.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "bench/example_inputs.hpp"
#include "engine/inputs.hpp"
#include "engine/spinup.hpp"

namespace {

using namespace quillmoss;
using clock_type = std::chrono::steady_clock;

// The largest relative distance of `x` from `reference`.
template <class State>
double distance(const State& x, const State& reference) {
  double worst = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    worst = std::max(worst, std::abs(x[i] - reference[i]) / std::abs(reference[i]));
  }
  return worst;
}

// One plain year through the run driver, as the spin-up's one-year map.
template <class Model>
void plain_year(Model& model, typename Model::state& x, const engine::forcing_series& f) {
  engine::run(model, x, f, {static_cast<std::int64_t>(f.days.size()), false},
              [](std::int64_t, std::span<const double>) {});
}

struct brute_run {
  long years = 0;
  double seconds = 0.0;
  double accuracy = 0.0;
};

// Plain years from `start` until `done(x, previous)`, at most `limit` years; timed again
// without the test's cost being more than a comparison.
template <class Model, class Done>
brute_run brute_force(const Model& model, typename Model::state start,
                      const engine::forcing_series& f, const typename Model::state& reference,
                      long limit, Done done) {
  brute_run b;
  Model m = model;
  typename Model::state x = start;
  const auto t0 = clock_type::now();
  while (b.years < limit) {
    const typename Model::state previous = x;
    plain_year(m, x, f);
    ++b.years;
    if (done(x, previous)) break;
  }
  b.seconds = std::chrono::duration<double>(clock_type::now() - t0).count();
  b.accuracy = distance(x, reference);
  return b;
}

template <class Model>
void bench_model(engine::generation g) {
  const engine::model_description& d = engine::describe(g);
  const std::optional<bench::example_inputs> example = bench::load_example(d, "spinup_bench");
  if (!example) return;
  const Model model = Model::from_parameters(example->parameters);
  const engine::forcing_series& f = example->forcing;
  typename Model::state start{};
  for (std::size_t i = 0; i < start.size(); ++i) start[i] = example->initial[i];

  // The end state: 20000 plain years (gen1 then sits in its floating-point cycle).
  typename Model::state reference = start;
  {
    Model m = model;
    for (int y = 0; y < 20000; ++y) plain_year(m, reference, f);
  }

  // Anderson: the best wall time of 20 spin-ups.
  engine::spinup_result a;
  double best = INFINITY;
  for (int k = 0; k < 20; ++k) {
    a = engine::spinup(g, example->parameters, start, f, {});
    best = std::min(best, a.wall_seconds);
  }
  typename Model::state answer{};
  for (std::size_t i = 0; i < answer.size(); ++i) answer[i] = a.state[i];
  const double accuracy = distance(answer, reference);

  // Brute force to the same end state: until as close to it as the spin-up's answer. The
  // best time of 5 runs, as loaded machines vary.
  brute_run same, rule;
  same.seconds = rule.seconds = INFINITY;
  for (int k = 0; k < 5; ++k) {
    const brute_run s = brute_force(model, start, f, reference, 40000, [&](const auto& x, const auto&) {
      return distance(x, reference) <= accuracy;
    });
    if (s.seconds < same.seconds) same = s;
    // The peers' rule: stop when no pool changes by more than 1e-6 relative in a year.
    const brute_run r = brute_force(model, start, f, reference, 40000, [](const auto& x, const auto& p) {
      return distance(x, p) <= 1e-6;
    });
    if (r.seconds < rule.seconds) rule = r;
  }
  // The engine's plain years to the spin-up's own stopping rule.
  engine::spinup_settings plain;
  plain.method = engine::spinup_method::brute;
  const engine::spinup_result b = engine::spinup(g, example->parameters, start, f, plain);

  const std::string name(d.name);
  std::printf("| %s | anderson (quillmoss spinup) | %lld | %.2f | %.1e | %.1e |\n", name.c_str(),
              static_cast<long long>(a.year_maps), best * 1e3, accuracy, a.max_relative_error);
  std::printf("| %s | brute force to the same end state | %ld | %.2f | %.1e | |\n", name.c_str(),
              same.years, same.seconds * 1e3, same.accuracy);
  std::printf("| %s | brute force, 1e-6 yearly-change rule | %ld | %.2f | %.1e | |\n", name.c_str(),
              rule.years, rule.seconds * 1e3, rule.accuracy);
  std::printf("| %s | --method brute (same stopping rule) | %lld | %.2f | %.1e | %.1e |\n", name.c_str(),
              static_cast<long long>(b.year_maps), b.wall_seconds * 1e3,
              [&] {
                typename Model::state x{};
                for (std::size_t i = 0; i < x.size(); ++i) x[i] = b.state[i];
                return distance(x, reference);
              }(),
              b.max_relative_error);
  std::printf("| %s | ratios: maps %.0fx, wall time %.0fx fewer than brute force; %.0fx more "
              "accurate than the 1e-6 rule | | | | |\n",
              name.c_str(), static_cast<double>(same.years) / static_cast<double>(a.year_maps),
              same.seconds / best, rule.accuracy / std::max(accuracy, 1e-300));
}

}  // namespace

int main() {
  std::printf("spinup_bench: %u cores (each spin-up runs on one)\n\n",
              std::thread::hardware_concurrency());
  std::printf("| model | method | one-year maps | wall ms | distance to end state | estimated error |\n");
  std::printf("|---|---|---|---|---|---|\n");
  bench_model<gen2::model>(engine::generation::gen2);
  bench_model<gen1::model>(engine::generation::gen1);
  return 0;
}
