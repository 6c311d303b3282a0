// Each member of a run table spun up and brute-forced side by side: one line per member.
//   spinup_study gen2 runs.csv neutral 3000 > members.txt
//   spinup_study gen2 cost neutral 0    (a year with derivatives, in plain years)
// For every row (the table's parameter columns over the example's parameters, from the
// neutral or the example start, with examples/forcing_year.txt): engine::spinup with the
// default settings, then plain years from the same start, at least MIN_YEARS and enough for
// the spin-up's slowest mode to decay by 1e-40, to the brute-force end state. Each line:
//   run converged noise_floor microbe_free failed verdict year_maps jacobian_maps lane_maps
//   answer_maps estimate tolerance spin_seconds distance floor brute_years brute_mic
//   years_to_same brute_seconds_to_same collapse
// distance is the answer's largest relative distance from the end state; floor the largest
// relative distance of the last 100 plain years from it (0 at an exact fixed point);
// years_to_same the first plain year at least as close to the end state as the answer (or as
// the floor); brute_seconds_to_same those years at the measured cost of a plain year in this
// thread; collapse 1 when the end state has no microbes (below the collapse share).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "bench/example_inputs.hpp"
#include "engine/derivative_model.hpp"
#include "engine/inputs.hpp"
#include "engine/lockstep.hpp"
#include "engine/member_batches.hpp"
#include "engine/pool_jacobian.hpp"
#include "engine/spinup.hpp"

namespace {

using namespace quillmoss;
using clock_type = std::chrono::steady_clock;

double distance(std::span<const double> x, std::span<const double> reference) {
  double worst = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double d = std::abs(x[i] - reference[i]) / std::abs(reference[i]);
    if (!(d <= worst)) worst = d;
  }
  return worst;
}

struct member {
  std::string run;
  std::vector<double> parameters;
};

// The table's rows over the base parameters; exits with the file and line on a bad cell.
std::vector<member> read_table(const engine::model_description& d, const std::string& path,
                               const std::vector<double>& base) {
  std::ifstream in(path);
  std::string line;
  std::vector<std::size_t> columns;
  std::vector<member> members;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    std::vector<std::string> cells;
    std::stringstream fields(line);
    for (std::string cell; std::getline(fields, cell, ',');) cells.push_back(cell);
    if (number == 1) {
      for (std::size_t c = 1; c < cells.size(); ++c) {
        columns.push_back(engine::index_of(d.parameters, cells[c]));
        if (columns.back() >= d.parameters.size()) {
          std::fprintf(stderr, "%s:1: expected a parameter name of %s, found %s\n", path.c_str(),
                       std::string(d.name).c_str(), cells[c].c_str());
          std::exit(1);
        }
      }
      continue;
    }
    if (cells.size() != columns.size() + 1) {
      std::fprintf(stderr, "%s:%d: expected %zu cells\n", path.c_str(), number, columns.size() + 1);
      std::exit(1);
    }
    member m{cells[0], base};
    for (std::size_t c = 0; c < columns.size(); ++c) m.parameters[columns[c]] = std::stod(cells[c + 1]);
    members.push_back(std::move(m));
  }
  return members;
}

template <class Model>
std::string study(engine::generation g, const member& m, std::span<const double> start,
                  const engine::forcing_series& f, long min_years) {
  const engine::model_description& d = engine::describe(g);
  const engine::spinup_result r = engine::spinup(g, m.parameters, start, f, {});
  const double rho = r.spectral_radius;
  long years = min_years;
  if (rho > 0.0 && rho < 1.0) {
    years = std::max(years, std::min(40000L, static_cast<long>(std::ceil(-92.0 / std::log(rho)))));
  }
  typename Model::state x = engine::neutral_start<typename Model::state>(f);
  if (!start.empty()) std::copy_n(start.begin(), x.size(), x.begin());
  if (x[d.microbial_pool] == 0.0) x[d.microbial_pool] = engine::microbial_seed_share * r.annual_input;
  auto model = engine::prepared(Model::from_parameters(m.parameters), f,
                                {static_cast<std::int64_t>(f.days.size())});
  std::vector<typename Model::state> path{x};
  path.reserve(static_cast<std::size_t>(years) + 1);
  const auto t0 = clock_type::now();
  for (long y = 0; y < years; ++y) {
    engine::run(model, x, f, {static_cast<std::int64_t>(f.days.size()), false},
                [](std::int64_t, std::span<const double>) {});
    path.push_back(x);
  }
  const double per_year = std::chrono::duration<double>(clock_type::now() - t0).count() /
                          static_cast<double>(years);
  const typename Model::state& end = path.back();
  double floor = 0.0;
  for (std::size_t k = path.size() - 101; k < path.size(); ++k) floor = std::max(floor, distance(path[k], end));
  const double dist = r.state.size() == end.size() ? distance(r.state, end) : INFINITY;
  const double target = std::max(dist, floor);
  long same = years;
  for (std::size_t k = 0; k < path.size(); ++k) {
    if (distance(path[k], end) <= target) {
      same = static_cast<long>(k);
      break;
    }
  }
  const double mic = end[d.microbial_pool];
  char line[512];
  std::snprintf(line, sizeof line,
                "%s %d %d %d %d %s %lld %lld %lld %lld %.6e %.6e %.4e %.3e %.3e %ld %.6g %ld %.4e %d\n",
                m.run.c_str(), r.converged ? 1 : 0, r.noise_floor ? 1 : 0, r.microbe_free ? 1 : 0,
                r.failure.empty() ? 0 : 1, std::string(engine::verdict_name(r.verdict)).c_str(),
                static_cast<long long>(r.year_maps), static_cast<long long>(r.jacobian_maps),
                static_cast<long long>(r.lane_maps), static_cast<long long>(r.answer_maps), r.max_relative_error, r.tolerance,
                r.wall_seconds, dist, floor, years, mic, same, per_year * static_cast<double>(same),
                mic < engine::microbial_collapse_share * r.annual_input ? 1 : 0);
  return line;
}

// The cost of what `timed` runs (it returns its own seconds) in plain years from `start`: the
// smaller of each kind's best time over 300 alternating rounds, so that both see the same load.
template <class Model, class Timed>
double in_plain_years(const std::vector<double>& parameters, std::span<const double> start,
                      const engine::forcing_series& f, Timed timed) {
  auto model = engine::prepared(Model::from_parameters(parameters), f,
                                {static_cast<std::int64_t>(f.days.size())});
  double plain = INFINITY, best = INFINITY, sink = 0.0;
  for (int round = 0; round < 300; ++round) {
    typename Model::state x{};
    std::copy_n(start.begin(), x.size(), x.begin());
    const auto t0 = clock_type::now();
    engine::run(model, x, f, {static_cast<std::int64_t>(f.days.size()), false},
                [](std::int64_t, std::span<const double>) {});
    plain = std::min(plain, std::chrono::duration<double>(clock_type::now() - t0).count());
    sink += x[0];
    best = std::min(best, timed(model, sink));
  }
  if (!(sink != 0.0)) std::fprintf(stderr, "spinup_study: no value\n");
  return best / plain;
}

// A year with derivatives with respect to the five pools, on the lanes the spin-up runs.
template <class Model>
double pool_jacobian_cost(const std::vector<double>& parameters, std::span<const double> start,
                          const engine::forcing_series& f) {
  engine::pool_jacobian_year<Model> year(parameters, f);
  typename Model::state x{};
  std::copy_n(start.begin(), x.size(), x.begin());
  std::array<double, Model::pool_count * Model::pool_count> jacobian{};
  return in_plain_years<Model>(parameters, start, f, [&](const auto&, double& sink) {
    const auto t0 = clock_type::now();
    sink += year.image(x, jacobian)[0];
    return std::chrono::duration<double>(clock_type::now() - t0).count();
  });
}

// One pass of 8 lanes side by side, as the spin-up measures its noise: gen2's from the record
// values its plain years' prepared model holds, gen1's through a new preparer each time (each
// spin-up has its own), its record values computed in the pass.
template <class Model>
double lane_pass_cost(engine::generation g, const std::vector<double>& parameters,
                      std::span<const double> start, const engine::forcing_series& f) {
  std::vector<engine::batch_lane> lanes(8);
  std::vector<typename Model::state> starts;
  for (std::size_t k = 0; k < lanes.size(); ++k) {
    lanes[k].parameters = &parameters;
    lanes[k].start.assign(start.begin(), start.end());
    lanes[k].start[0] *= 1.0 + 1e-9 * static_cast<double>(k);
    typename Model::state& x = starts.emplace_back();
    std::copy_n(lanes[k].start.begin(), x.size(), x.begin());
  }
  const auto days = static_cast<std::int64_t>(f.days.size());
  return in_plain_years<Model>(parameters, start, f, [&](const auto& model, double& sink) {
    const auto t0 = clock_type::now();
    if constexpr (std::is_same_v<Model, gen2::model>) {
      sink += engine::run_prepared_lanes(model, starts, f, days)[0][0];
    } else {
      engine::batch_preparer preparer;
      sink += preparer.run(g, lanes, f, {days})[0].end_state[0];
    }
    return std::chrono::duration<double>(clock_type::now() - t0).count();
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: spinup_study gen2|gen1 RUNS.csv neutral|example MIN_YEARS [THREADS]\n");
    return 64;
  }
  const std::string name = argv[1];
  const engine::generation g = name == "gen1" ? engine::generation::gen1 : engine::generation::gen2;
  const engine::model_description& d = engine::describe(g);
  const std::optional<bench::example_inputs> example = bench::load_example(d, "spinup_study");
  if (!example) return 1;
  if (std::string(argv[2]) == "cost") {
    const std::vector<double>& p = example->parameters;
    const engine::forcing_series& f = example->forcing;
    const double cost = g == engine::generation::gen2
                            ? pool_jacobian_cost<gen2::model>(p, example->initial, f)
                            : pool_jacobian_cost<gen1::model>(p, example->initial, f);
    const double lanes = !engine::lockstep::available() ? 8.0
                         : g == engine::generation::gen2
                             ? lane_pass_cost<gen2::model>(g, p, example->initial, f)
                             : lane_pass_cost<gen1::model>(g, p, example->initial, f);
    std::printf("%.3f %.3f\n", cost, lanes);
    return 0;
  }
  const std::vector<member> members = read_table(d, argv[2], example->parameters);
  const bool example_start = std::string(argv[3]) == "example";
  const std::vector<double> start = example_start ? example->initial : std::vector<double>{};
  const long min_years = std::stol(argv[4]);
  const unsigned threads = argc > 5 ? static_cast<unsigned>(std::stoul(argv[5])) : 1U;
  std::vector<std::string> lines(members.size());
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t k; (k = next++) < members.size();) {
      lines[k] = g == engine::generation::gen2
                     ? study<gen2::model>(g, members[k], start, example->forcing, min_years)
                     : study<gen1::model>(g, members[k], start, example->forcing, min_years);
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) pool.emplace_back(work);
  for (std::thread& t : pool) t.join();
  for (const std::string& l : lines) std::fputs(l.c_str(), stdout);
  return 0;
}
