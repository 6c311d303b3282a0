// DREAM(ZS): parallel-direction and snooker jumps drawn from an archive of past chain states.
#include "engine/population_sampler.hpp"

#include <algorithm>
#include <atomic>
#include <barrier>
#include <condition_variable>
#include <optional>
#include <chrono>
#include <cmath>
#include <exception>
#include <mutex>
#include <numbers>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "engine/convergence.hpp"
#include "engine/cores.hpp"
#include "engine/portable_random.hpp"
#include "engine/sampling.hpp"

namespace quillmoss::engine {
namespace {

// Width of the uniform scatter of a jump's length, and of the tiny normal jitter (relative to
// the box) that keeps the jumps from collapsing onto the archive's differences.
constexpr double jump_scatter = 0.05;
constexpr double jitter = 1e-6;
// The share of coordinates a parallel jump moves is drawn from this many equal steps: 1/3, 2/3 or
// 1.
constexpr std::size_t crossover_levels = 3;

// The SplitMix64 step. Unsigned overflow wraps, and each operation can be undone, so two different
// inputs never give the same output.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// The seed of chain c's stream for the block before its k-th draw.
std::uint64_t block_seed(std::uint64_t seed, std::size_t chain, std::size_t draw) {
  // Mixing between the two indices keeps them apart: a plain xor of chain and draw would give
  // chain 1, draw 2 the seed of chain 2, draw 1.
  return mix(mix(mix(seed) ^ static_cast<std::uint64_t>(chain)) ^ static_cast<std::uint64_t>(draw));
}

// Box-Muller. It takes two uniforms per call and drops the sine partner, so no half-used pair is
// carried between calls; 1 - u1 keeps a u1 of 0 out of the logarithm.
double standard_normal(portable_random& random) {
  const double u1 = random.unit();
  const double u2 = random.unit();
  return std::sqrt(-2.0 * std::log(1.0 - u1)) * std::cos(2.0 * std::numbers::pi * u2);
}

// A NaN kept as a chain's current density would make every later acceptance comparison false and
// freeze the chain; as -INFINITY it is an ordinary impossible point.
double checked(double log_density) { return std::isnan(log_density) ? -INFINITY : log_density; }

// `logarithmic` may be shorter than the dimensions, or empty; the coordinates it does not reach
// are linear.
bool is_logarithmic(const sampling_target& target, std::size_t j) {
  return j < target.logarithmic.size() && target.logarithmic[j];
}

// A point's coordinates as the chains move them, and back.
void to_moving(const sampling_target& target, std::span<const double> point, std::span<double> y) {
  // A logarithmic coordinate must be above 0 here; check_target's low > 0 ensures that for points
  // inside the box.
  for (std::size_t j = 0; j < point.size(); ++j) y[j] = is_logarithmic(target, j) ? std::log(point[j]) : point[j];
}
void to_point(const sampling_target& target, std::span<const double> y, std::span<double> point) {
  for (std::size_t j = 0; j < y.size(); ++j) point[j] = is_logarithmic(target, j) ? std::exp(y[j]) : y[j];
}

// ln |d point / d y| at a point: the sum of the logarithmic coordinates' logarithms.
double log_volume(const sampling_target& target, std::span<const double> y) {
  // For point = exp(y) the derivative is exp(y), whose logarithm is y itself; a linear coordinate
  // has derivative 1 and adds 0.
  double sum = 0.0;
  for (std::size_t j = 0; j < y.size(); ++j) {
    if (is_logarithmic(target, j)) sum += y[j];
  }
  return sum;
}

void append_moving(const sampling_target& target, std::vector<double>& archive,
                   std::span<const double> point) {
  // The resize may move the storage, so spans taken from `archive` before this call must not be
  // used after it.
  const std::size_t start = archive.size();
  archive.resize(start + point.size());
  to_moving(target, point, std::span<double>(archive).subspan(start));
}

// The archive of moving coordinates of natural points (rows of `d`).
std::vector<double> moving_archive(const sampling_target& target, const std::vector<double>& points) {
  std::vector<double> archive;
  archive.reserve(points.size());
  const std::size_t d = target.dimensions();
  for (std::size_t i = 0; i + d <= points.size(); i += d) {
    append_moving(target, archive, std::span<const double>(&points[i], d));
  }
  return archive;
}

// Runs work(i) for every i below n on up to `threads` threads; rethrows the first exception.
template <class Work>
void for_each_index(std::size_t n, unsigned threads, const Work& work) {
  // The shared counter hands each index to exactly one thread, so work(i) may write its own slot i
  // without a lock.
  std::atomic<std::size_t> next{0};
  std::exception_ptr failure;
  std::mutex failure_mutex;
  const auto body = [&] {
    for (std::size_t i = next++; i < n; i = next++) {
      try {
        work(i);
      } catch (...) {
        const std::lock_guard lock(failure_mutex);
        if (!failure) failure = std::current_exception();
        // Stops the handing out of further indices; calls already running still finish.
        next = n;
      }
    }
  };
  std::vector<std::thread> workers;
  const std::size_t wanted = std::min<std::size_t>(threads, n);
  // Starts at 1 because the calling thread runs body too; with no worker started at all, it does
  // every index alone.
  for (std::size_t t = 1; t < wanted; ++t) {
    try {
      workers.push_back(start_thread(body));
    } catch (const std::system_error&) {
      break;   // go on with the threads there are
    }
  }
  body();
  // The workers use this function's locals by reference, so they are joined before the rethrow
  // leaves the scope.
  for (std::thread& w : workers) w.join();
  if (failure) std::rethrow_exception(failure);
}

// `count` distinct archive rows, below `rows`.
void distinct_rows(portable_random& random, std::size_t rows, std::span<std::size_t> picked) {
  // Draws again on a repeat, so `rows` must be at least picked.size() or the loop cannot end.
  // parallel_jump caps its pairs at rows / 2 for this, and resolved_settings keeps at least 4 rows
  // for the snooker's 3.
  for (std::size_t i = 0; i < picked.size(); ++i) {
    bool fresh = false;
    while (!fresh) {
      picked[i] = static_cast<std::size_t>(random.below(rows));
      fresh = std::find(picked.begin(), picked.begin() + static_cast<std::ptrdiff_t>(i),
                        picked[i]) == picked.begin() + static_cast<std::ptrdiff_t>(i);
    }
  }
}

// A candidate in moving coordinates, with the logarithm of the factor its jump adds to the
// acceptance ratio: 0 for a parallel jump, set by a snooker jump.
struct proposal {
  std::vector<double> point;
  double log_jacobian = 0.0;
};

// A parallel-direction jump: a randomly chosen subset of the coordinates moves along the sum
// of 1..pairs differences of archive rows.
void parallel_jump(const sampling_target& target, const sampler_settings& settings,
                   std::span<const double> archive, std::size_t rows, portable_random& random,
                   proposal& p) {
  const std::size_t d = target.dimensions();
  // Each pair takes two distinct rows, hence the cap: with settings.pairs = 3 and 5 rows, a draw
  // of 3 becomes 2.
  const std::size_t pairs =
      std::min<std::size_t>(1 + static_cast<std::size_t>(random.below(settings.pairs)), rows / 2);
  std::vector<std::size_t> picked(2 * pairs);
  distinct_rows(random, rows, picked);
  const double crossover =
      static_cast<double>(1 + random.below(crossover_levels)) / static_cast<double>(crossover_levels);
  std::vector<bool> moves(d);
  std::size_t moving = 0;
  for (std::size_t j = 0; j < d; ++j) {
    moves[j] = random.unit() < crossover;
    if (moves[j]) ++moving;
  }
  // With no coordinate chosen the jump would go nowhere and gamma would divide by zero, so one is
  // picked at random.
  if (moving == 0) {
    moves[static_cast<std::size_t>(random.below(d))] = true;
    moving = 1;
  }
  // The usual scale shrinks with the number of differences and moving coordinates: 1 pair and 2
  // coordinates give 2.38 / sqrt(4) = 1.19. A gamma of 1 applies the whole difference, which can
  // carry a chain from one mode to another.
  const double gamma = random.unit() < settings.full_jump_probability
                           ? 1.0
                           : 2.38 / std::sqrt(2.0 * static_cast<double>(pairs * moving));
  for (std::size_t j = 0; j < d; ++j) {
    if (!moves[j]) continue;
    double difference = 0.0;
    for (std::size_t k = 0; k < pairs; ++k) {
      difference += archive[picked[2 * k] * d + j] - archive[picked[2 * k + 1] * d + j];
    }
    // Drawn anew for each moving coordinate, a factor from 0.95 to 1.05.
    const double scatter = 1.0 + jump_scatter * (2.0 * random.unit() - 1.0);
    // The width is measured in the coordinate that moves: a logarithmic box from 0.01 to 100 is
    // ln(10000) = 9.21 wide, so its jitter has a standard deviation of about 9.2e-6.
    const double width = is_logarithmic(target, j) ? std::log(target.high[j]) - std::log(target.low[j])
                                                   : target.high[j] - target.low[j];
    p.point[j] += scatter * gamma * difference + jitter * width * standard_normal(random);
  }
}

// A snooker jump: along the line through the current point and an archive row, by the
// difference of two other rows' projections onto it. Its acceptance needs the Jacobian term.
void snooker_jump(std::span<const double> archive, std::size_t rows, std::size_t d,
                  portable_random& random, proposal& p) {
  std::size_t picked[3];
  distinct_rows(random, rows, picked);
  const double* z = &archive[picked[0] * d];
  const double* z1 = &archive[picked[1] * d];
  const double* z2 = &archive[picked[2] * d];
  const double gamma = 1.2 + random.unit();
  double along = 0.0;
  double length_squared = 0.0;
  for (std::size_t j = 0; j < d; ++j) {
    const double e = p.point[j] - z[j];
    // Dot product of z1 - z2 with the line's direction; divided by length_squared below, it is the
    // projection as a fraction of the current distance from z.
    along += (z1[j] - z2[j]) * e;
    length_squared += e * e;
  }
  if (!(length_squared > 0.0)) return;   // on the archive row itself: no line to move along
  const double step = gamma * along / length_squared;
  double new_length_squared = 0.0;
  for (std::size_t j = 0; j < d; ++j) {
    // The right side still reads the old coordinate, so the offset from z is scaled by 1 + step
    // and the point stays on the line.
    p.point[j] += step * (p.point[j] - z[j]);
    const double e = p.point[j] - z[j];
    new_length_squared += e * e;
  }
  // The factor is (new distance / old distance)^(d-1); the 0.5 is there because the lengths are
  // squared. In 3 dimensions, doubling the distance gives 0.5 * 2 * ln 4 = ln 4, that is 2^2.
  p.log_jacobian = 0.5 * static_cast<double>(d - 1) *
                   (std::log(new_length_squared) - std::log(length_squared));
}

// Takes natural coordinates, bounds included. The negated test also turns away a NaN coordinate.
bool inside(const sampling_target& target, std::span<const double> point) {
  for (std::size_t j = 0; j < point.size(); ++j) {
    if (!(point[j] >= target.low[j] && point[j] <= target.high[j])) return false;
  }
  return true;
}

// Chain `chain`'s block of `thin` iterations before its draw number `draw`. The archive holds
// moving coordinates.
chain_draw run_block(const sampling_target& target, const sampler_settings& settings,
                     std::span<const double> archive, const chain_draw& from, std::size_t chain,
                     std::size_t draw) {
  const std::size_t d = target.dimensions();
  const std::size_t rows = archive.size() / d;
  // A fresh generator per block makes the result depend on the seed, chain, draw number, archive
  // and starting state, not on which thread runs it or how the draws are split over calls.
  portable_random random(block_seed(settings.seed, chain, draw));
  chain_draw now = from;
  std::size_t moved = 0;
  proposal p;
  std::vector<double> y(d);
  std::vector<double> point(d);
  to_moving(target, now.point, y);
  for (std::size_t i = 0; i < settings.thin; ++i) {
    p.point = y;
    p.log_jacobian = 0.0;
    if (random.unit() < settings.snooker_probability) {
      snooker_jump(archive, rows, d, random, p);
    } else {
      parallel_jump(target, settings, archive, rows, random, p);
    }
    to_point(target, p.point, point);
    // Outside the box the density is not called; the chain stays put and the iteration still
    // counts in the acceptance rate.
    if (!inside(target, point)) continue;
    density_value there = target.density(point);
    there.log_density = checked(there.log_density);
    // The density is over natural coordinates but the jumps are made in moving ones, so the change
    // of log volume joins the ratio. Without it, logarithmic coordinates would be sampled from the
    // wrong distribution.
    const double log_ratio = there.log_density - now.density.log_density + p.log_jacobian +
                             (log_volume(target, p.point) - log_volume(target, y));
    // A candidate of log density -INFINITY is refused, since no logarithm is below -INFINITY; a
    // NaN ratio also compares false.
    if (std::log(random.unit()) < log_ratio) {
      now.point = point;
      now.density = std::move(there);
      // Recomputed from the point rather than copied from p.point, because exp then log may round
      // differently; y thus matches what the next block derives from the stored point.
      to_moving(target, now.point, y);
      ++moved;
    }
  }
  now.acceptance = static_cast<double>(moved) / static_cast<double>(settings.thin);
  return now;
}

void check_target(const sampling_target& target) {
  if (target.dimensions() == 0 || target.high.size() != target.dimensions() || !target.density) {
    throw std::invalid_argument("sampling target needs a density and low and high of one size");
  }
  for (std::size_t j = 0; j < target.dimensions(); ++j) {
    // Written as a negation so that a NaN bound is refused too.
    if (!(target.low[j] < target.high[j]) || !std::isfinite(target.low[j]) ||
        !std::isfinite(target.high[j])) {
      throw std::invalid_argument("sampling target needs finite low < high in every dimension");
    }
    if (is_logarithmic(target, j) && !(target.low[j] > 0.0)) {
      throw std::invalid_argument("a logarithmic coordinate needs a box above 0");
    }
  }
}

}  // namespace

// Fills in the settings left at 0. The order matters: the archive size and the thread limit both
// use the chain count settled first. With 5 dimensions and 8 chains the archive gets max(50, 8) =
// 50 points.
sampler_settings resolved_settings(const sampling_target& target, sampler_settings settings) {
  if (settings.chains == 0) settings.chains = std::max<std::size_t>(3, usable_cores());
  if (settings.initial_archive == 0) {
    settings.initial_archive = std::max(10 * target.dimensions(), settings.chains);
  }
  settings.initial_archive = std::max<std::size_t>(settings.initial_archive, 4);
  if (settings.thin == 0) settings.thin = sampler_settings{}.thin;
  if (settings.pairs == 0) settings.pairs = 1;
  if (settings.threads == 0) settings.threads = static_cast<unsigned>(usable_cores());
  // A block has one piece of work per chain, so more threads than chains would idle.
  settings.threads = static_cast<unsigned>(std::min<std::size_t>(settings.threads, settings.chains));
  return settings;
}

// Returns natural points, row after row. The same target and settings must give the same points
// again, because resume_sampler rebuilds the start of the archive from here instead of storing it.
std::vector<double> initial_archive(const sampling_target& target,
                                    const sampler_settings& settings) {
  check_target(target);
  const std::size_t d = target.dimensions();
  const unit_points cube = latin_hypercube(settings.initial_archive, d, settings.seed);
  std::vector<double> archive(cube.values.size());
  for (std::size_t i = 0; i < cube.count(); ++i) {
    const std::span<const double> u(&cube.values[i * d], d);
    const std::span<double> x(&archive[i * d], d);
    if (target.place) {
      target.place(u, x);
    } else {
      // Weighting both ends gives exactly low at u = 0 and exactly high at u = 1.
      for (std::size_t j = 0; j < d; ++j) x[j] = (1.0 - u[j]) * target.low[j] + u[j] * target.high[j];
    }
  }
  return archive;
}

// All initial points enter the archive, whatever their density; the chains start at those of
// finite density, taken in row order so that thread timing has no say. The starting points are not
// recorded as draws.
sampler_state start_sampler(const sampling_target& target, const sampler_settings& settings) {
  sampler_state state;
  state.chains = settings.chains;
  const std::vector<double> first_points = initial_archive(target, settings);
  state.archive = moving_archive(target, first_points);
  const std::size_t d = target.dimensions();
  const std::size_t rows = first_points.size() / d;
  std::vector<chain_draw> candidates(rows);
  for_each_index(rows, settings.threads, [&](std::size_t i) {
    candidates[i].point.assign(first_points.begin() + static_cast<std::ptrdiff_t>(i * d),
                               first_points.begin() + static_cast<std::ptrdiff_t>((i + 1) * d));
    // target.place may put a point outside the box; it then counts as impossible without a call to
    // the density.
    if (inside(target, candidates[i].point)) candidates[i].density = target.density(candidates[i].point);
    else candidates[i].density.log_density = -INFINITY;
    candidates[i].density.log_density = checked(candidates[i].density.log_density);
  });
  std::size_t next = 0;
  for (std::size_t c = 0; c < settings.chains; ++c) {
    while (next < rows && !std::isfinite(candidates[next].density.log_density)) ++next;
    if (next == rows) {
      if (c == 0) {
        throw std::runtime_error("no point of the initial archive has a finite log density");
      }
      // Fewer finite points than chains: the rest start where the first ones do.
      state.current.push_back(state.current[c % state.current.size()]);
      continue;
    }
    state.current.push_back(std::move(candidates[next++]));
  }
  return state;
}

// `draws` must be ordered as commit in advance_sampler stores them: all chains of the first draw,
// then all of the second. Appending them to the rebuilt initial archive restores the row order
// that the seeded row picks depend on.
sampler_state resume_sampler(const sampling_target& target, const sampler_settings& settings,
                             std::vector<chain_draw> draws) {
  if (draws.empty() || draws.size() % settings.chains != 0) {
    throw std::invalid_argument("draws to resume from must be a whole number per chain");
  }
  sampler_state state;
  state.chains = settings.chains;
  state.archive = moving_archive(target, initial_archive(target, settings));
  for (const chain_draw& draw : draws) append_moving(target, state.archive, draw.point);
  // The last entry of each chain is its current state; it is copied before `draws` is moved away.
  state.current.assign(draws.end() - static_cast<std::ptrdiff_t>(settings.chains), draws.end());
  state.draws = std::move(draws);
  return state;
}

void advance_sampler(const sampling_target& target, const sampler_settings& settings,
                     sampler_state& state, std::size_t count) {
  check_target(target);
  if (count == 0) return;
  // Threads live for all the blocks; between two blocks one of them, at the barrier, adds the
  // block's draws to the archive, so every block reads the archive its predecessors left.
  std::vector<chain_draw> next(state.chains);
  std::atomic<std::size_t> next_chain{0};
  // Numbering continues from the stored draws, so advancing by 5 twice uses the same block seeds
  // as advancing by 10.
  std::size_t draw = state.stored();
  std::exception_ptr failure;
  std::mutex failure_mutex;
  // The barrier runs this once per block while the other threads wait, so it may change the state
  // they read. std::barrier requires a completion that cannot throw, so exceptions are kept for
  // the caller.
  const auto commit = [&]() noexcept {
    try {
      // Goes by chain number, not by order of finishing, which keeps the archive the same for any
      // number of threads.
      for (std::size_t c = 0; c < state.chains; ++c) {
        append_moving(target, state.archive, next[c].point);
        state.current[c] = next[c];
        state.draws.push_back(std::move(next[c]));
      }
    } catch (...) {
      const std::lock_guard lock(failure_mutex);
      if (!failure) failure = std::current_exception();
    }
    draw = state.stored();
    next_chain = 0;
  };
  // Built late because its count must be the number of threads that really started.
  std::optional<std::barrier<decltype(commit)>> between_blocks;
  std::mutex gate_mutex;
  std::condition_variable gate;
  bool open = false;
  const auto work = [&] {
    for (std::size_t block = 0; block < count; ++block) {
      // Taken anew in each block, since commit may have reallocated the archive.
      const std::span<const double> archive(state.archive);
      for (std::size_t c = next_chain++; c < state.chains; c = next_chain++) {
        try {
          next[c] = run_block(target, settings, archive, state.current[c], c, draw);
        } catch (...) {
          const std::lock_guard lock(failure_mutex);
          if (!failure) failure = std::current_exception();
          // Gives commit a full set of draws; the thread must go on to the barrier, or the others
          // would wait there forever.
          next[c] = state.current[c];
        }
      }
      between_blocks->arrive_and_wait();
    }
  };
  std::vector<std::thread> workers;
  for (std::size_t t = 1; t < settings.threads; ++t) {
    try {
      workers.push_back(start_thread([&] {
        std::unique_lock lock(gate_mutex);
        // Holds the worker until the barrier exists.
        gate.wait(lock, [&] { return open; });
        lock.unlock();
        work();
      }));
    } catch (const std::system_error&) {
      break;   // go on with the threads there are
    }
  }
  between_blocks.emplace(static_cast<std::ptrdiff_t>(workers.size() + 1), commit);
  {
    // Set under the mutex so that a worker between its check and its sleep cannot miss the
    // notification.
    const std::lock_guard lock(gate_mutex);
    open = true;
  }
  gate.notify_all();
  work();
  for (std::thread& w : workers) w.join();
  if (failure) std::rethrow_exception(failure);
}

// Every dimension must pass both limits. No diagnostics means not reached, and the negated tests
// make a NaN fail.
bool draw_diagnostics::reached(double ess, double rhat_limit) const {
  if (rhat.empty()) return false;
  for (std::size_t j = 0; j < rhat.size(); ++j) {
    if (!(rhat[j] < rhat_limit) || !(ess_bulk[j] >= ess)) return false;
  }
  return true;
}

draw_diagnostics diagnose(const sampler_state& state, std::size_t dimensions) {
  draw_diagnostics d;
  const std::size_t stored = state.stored();
  // The first half is dropped as warm-up: of 101 draws, 50 are dropped and 51 kept.
  d.warmup = stored / 2;
  const std::size_t kept = stored - d.warmup;
  std::vector<double> values(state.chains * kept);
  for (std::size_t j = 0; j < dimensions; ++j) {
    for (std::size_t c = 0; c < state.chains; ++c) {
      for (std::size_t i = 0; i < kept; ++i) {
        // Regroups draws stored draw by draw into one run per chain: with 4 chains and a warm-up
        // of 50, chain 1's kept draw 2 is entry 52 * 4 + 1 = 209.
        values[c * kept + i] = state.draws[(d.warmup + i) * state.chains + c].point[j];
      }
    }
    const chain_values x{values, state.chains, kept};
    d.rhat.push_back(split_rhat(x));
    d.ess_bulk.push_back(bulk_ess(x));
  }
  return d;
}

stop_reason sample_until(const sampling_target& target, const sampler_settings& settings,
                         sampler_state& state, const stopping_rule& rule,
                         const std::function<void(const sampler_state&, const draw_diagnostics&)>&
                             after_check) {
  // Without one of these limits the loop below would have no way to return.
  if (!(rule.ess > 0.0) && rule.max_draws == 0 && !(rule.max_seconds > 0.0)) {
    throw std::invalid_argument("sampling needs a target ESS, a draw budget or a time budget");
  }
  const std::size_t every = std::max<std::size_t>(rule.check_every, 1);
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    // The next multiple of `every` above the stored count, so a resumed run checks at the same
    // counts: 130 stored with every = 50 gives 150.
    std::size_t next = (state.stored() / every + 1) * every;
    // Never below the stored count, or the unsigned subtraction would wrap: with 200 stored and a
    // budget of 150, next is 200, nothing is drawn, and the state is still diagnosed.
    if (rule.max_draws > 0) next = std::min(next, std::max(rule.max_draws, state.stored()));
    advance_sampler(target, settings, state, next - state.stored());
    const draw_diagnostics d = diagnose(state, target.dimensions());
    // Called ahead of the stopping tests, so the callback also sees the final state.
    if (after_check) after_check(state, d);
    if (rule.ess > 0.0 && d.reached(rule.ess, rule.rhat)) return stop_reason::target_reached;
    if (rule.max_draws > 0 && state.stored() >= rule.max_draws) return stop_reason::draw_budget;
    // Time is looked at only between checks, so a run can exceed max_seconds by up to one stretch
    // of draws and its diagnosis.
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
    if (rule.max_seconds > 0.0 && spent.count() >= rule.max_seconds) return stop_reason::time_budget;
  }
}

}  // namespace quillmoss::engine
