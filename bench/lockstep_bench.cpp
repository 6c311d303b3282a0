// Ensembles in lockstep against members one by one, and the machine's own scaling, in one run.
//
// Usage: lockstep_bench [members] [years] [thread counts...]   (10000, 10, 1 2 4 8 and every
// usable core). Prints, for each generation, member-days per second of the ensemble engine
// with every member stepped alone (one thread) and in lockstep batches on each thread count,
// beside a busy loop that touches no memory on the same thread counts: an ensemble's scaling
// efficiency is read against that loop's, the most this machine gives at the time.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/example_inputs.hpp"
#include "engine/cores.hpp"
#include "engine/ensemble.hpp"
#include "engine/inputs.hpp"
#include "engine/lockstep.hpp"

namespace {

using namespace quillmoss;
using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Busy-loop iterations per second on `threads` threads, each a chain of dependent operations
// on registers alone.
double busy_rate(unsigned threads) {
  constexpr long iterations = 60'000'000;
  std::atomic<double> sink{0.0};
  const auto start = clock_type::now();
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      double x = 1.0 + t;
      for (long i = 0; i < iterations; ++i) x = x * 0.9999999 + 1e-9;
      sink.store(x, std::memory_order_relaxed);
    });
  }
  for (std::thread& w : workers) w.join();
  return static_cast<double>(iterations) * threads / seconds_since(start);
}

// Members that vary five parameters by up to 20 % either way around the example.
std::vector<engine::ensemble_member> members_of(const engine::model_description& d,
                                                const std::vector<double>& parameters,
                                                const std::vector<double>& initial,
                                                std::size_t count) {
  const char* const gen2_varied[] = {"pom_to_agg_rate", "agg_breakdown_rate", "uptake_rate_prefactor",
                                     "mic_turnover_rate", "efficiency_at_ref_temp"};
  const char* const gen1_varied[] = {"uptake_max_rate", "pom_to_lmwc_max_rate", "mb_turnover_rate",
                                     "pom_to_soilagg_max_rate", "growth_efficiency_base"};
  std::mt19937_64 random(1);
  std::uniform_real_distribution<double> factor(0.8, 1.2);
  std::vector<engine::ensemble_member> members;
  for (std::size_t i = 0; i < count; ++i) {
    engine::ensemble_member m{"m" + std::to_string(i), parameters, initial, 0};
    for (const char* name : d.generation == engine::generation::gen2 ? gen2_varied : gen1_varied) {
      m.parameters[engine::index_of(d.parameters, name)] *= factor(random);
    }
    members.push_back(std::move(m));
  }
  return members;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t members = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
  const long years = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 10;
  std::vector<unsigned> thread_counts;
  for (int a = 3; a < argc; ++a) thread_counts.push_back(static_cast<unsigned>(std::strtoul(argv[a], nullptr, 10)));
  if (thread_counts.empty()) {
    const unsigned cores = static_cast<unsigned>(engine::usable_cores());
    for (unsigned t : {1u, 2u, 4u, 8u}) if (t < cores) thread_counts.push_back(t);
    thread_counts.push_back(cores);
  }
  const double member_days = static_cast<double>(members) * static_cast<double>(years) * 365.0;
  std::printf("lockstep target %s; %zu members x %ld years\n", engine::lockstep::target_name().c_str(),
              members, years);
  std::vector<double> busy(thread_counts.size());
  for (const engine::generation g : {engine::generation::gen2, engine::generation::gen1}) {
    const engine::model_description& d = engine::describe(g);
    const std::optional<bench::example_inputs> example = bench::load_example(d, "lockstep_bench");
    if (!example) return 1;
    const auto ensemble = members_of(d, example->parameters, example->initial, members);
    const std::vector<engine::forcing_series> forcings = {example->forcing};
    const auto rate = [&](unsigned threads, std::size_t width) {
      engine::ensemble_settings s{{years * 365, false, 0}, threads};
      s.lockstep_width = width;
      const auto start = clock_type::now();
      const auto summaries = engine::run_ensemble(g, ensemble, forcings, s);
      const double r = member_days / seconds_since(start);
      if (summaries.size() != members) std::abort();
      return r;
    };
    const double alone = rate(1, 0);
    std::printf("\n%s: members one by one, 1 thread: %.3g member-days/s\n", std::string(d.name).c_str(), alone);
    std::printf("%8s %16s %10s %12s %12s %10s\n", "threads", "member-days/s", "x alone", "efficiency",
                "busy loop", "of ceiling");
    double one = 0.0;
    for (std::size_t k = 0; k < thread_counts.size(); ++k) {
      const unsigned t = thread_counts[k];
      // The busy loop just before its ensemble, so both meet the same load.
      const double busy_t = busy_rate(t);
      if (k == 0 || busy[0] == 0.0) busy[0] = t == 1 ? busy_t : busy_rate(1);
      busy[k] = busy_t;
      const double r = rate(t, engine::default_lockstep_width);
      if (t == 1) one = r;
      const double efficiency = one > 0.0 ? r / (one * t) : 0.0;
      const double ceiling = busy[k] / (busy[0] * t);
      std::printf("%8u %16.4g %10.2f %12.3f %12.3f %10.3f\n", t, r, r / alone, efficiency, ceiling,
                  ceiling > 0.0 ? efficiency / ceiling : 0.0);
    }
  }
  return 0;
}
