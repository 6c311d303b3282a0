// The periodic equilibrium of a model under a repeating forcing cycle, with its error and stability.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/model.hpp"
#include "engine/run.hpp"
#include "shared/line_format.hpp"

namespace quillmoss::engine {

enum class spinup_method { anderson, brute };

// How to look for the equilibrium and when to stop. Every count is of one-year maps: one pass
// of the whole forcing cycle through the model.
struct spinup_settings {
  // Largest relative error accepted, per pool; 0 takes the generation's default
  // (default_spinup_tolerance).
  double tolerance = 0.0;
  // One-year maps the solve may use, finite-difference Jacobians included.
  std::int64_t max_year_maps = 20000;
  spinup_method method = spinup_method::anderson;
  // A start with no microbes is kept as it is (its equilibrium is the microbe-free one)
  // instead of being seeded with microbial_seed_share of a year's carbon input.
  bool keep_zero_microbes = false;
  // Earlier iterates that Anderson's least squares combines.
  std::size_t history = 4;
  // Anderson maps without convergence after which plain years are run, then Anderson again.
  std::int64_t anderson_attempt_maps = 200;
  std::int64_t fallback_years = 100;
  // An Anderson step moves no pool by more than this share of its plain-year image: measured
  // on the examples from 100 random starts, 0.5 needs 51 (gen2) and 37 (gen1) maps on
  // average and never restarts; without the limit (on an earlier form of the stopping rule)
  // they needed 60 and 97, with restarts.
  double max_step_share = 0.5;
  // Years run from the answer to show it does not drift; not counted in max_year_maps.
  std::int64_t verification_years = 10;
};

// Microbes given to a start without any, as a share of a year's carbon input.
inline constexpr double microbial_seed_share = 0.01;
// The neutral start: every pool holds this share of a year's carbon input.
inline constexpr double neutral_start_share = 1.0;
// A residual that stops falling below this relative level is floating-point noise (a floor);
// above it the iteration has stalled and falls back to plain years.
inline constexpr double noise_floor_ceiling = 1e-8;

// The default tolerance: gen1 ends in a floating-point cycle with a relative spread of about
// 1e-11 (single-precision modifiers), so its default sits above that floor.
inline double default_spinup_tolerance(generation g) {
  return g == generation::gen1 ? 1e-8 : 1e-12;
}

// One pool of the answer. The residual is F(x) - x for the one-year map F; the estimated
// error is the linearised distance to the exact equilibrium, |(I - J)^-1 (F(x) - x)|.
struct spinup_pool {
  std::string_view name;
  double value = 0.0;
  double residual = 0.0;
  double relative_residual = 0.0;
  double estimated_error = 0.0;
  double relative_estimated_error = 0.0;
};

enum class spinup_verdict { stable, unstable, unknown };

// What a spin-up found and how far to trust it.
struct spinup_result {
  bool converged = false;              // the stopping rule held (or a noise floor was reached)
  std::vector<double> state;           // the answer, state order
  std::vector<spinup_pool> pools;      // the answer, pool by pool
  double tolerance = 0.0;              // the tolerance in force
  double annual_input = 0.0;           // carbon input of one year of the cycle
  double max_relative_residual = 0.0;
  double max_relative_error = 0.0;     // largest relative estimated error
  double spectral_radius = 0.0;        // of J: the slowest decay per year
  double e_folding_years = 0.0;        // -1 / ln(spectral_radius)
  spinup_verdict verdict = spinup_verdict::unknown;
  std::int64_t year_maps = 0;          // one-year maps of the solve, Jacobians included
  std::int64_t jacobian_maps = 0;
  std::int64_t restarts = 0;           // iterates or images rejected, iteration restarted
  std::int64_t fallbacks = 0;          // Anderson attempts given up for plain years
  bool noise_floor = false;            // the residual stopped falling: floating-point noise
  double noise_floor_value = 0.0;      // the relative residual at the floor
  double brute_force_years = 0.0;      // plain years for the same accuracy from the same start
  std::int64_t verification_years = 0;
  double largest_yearly_change = 0.0;  // relative, over the verification years
  double verification_drift = 0.0;     // relative, answer to the last verification year
  double wall_seconds = 0.0;
  std::vector<std::string> warnings;   // e.g. microbes seeded
  std::string failure;                 // empty when the answer can be used
  std::size_t failed_pool = static_cast<std::size_t>(-1);
};

// Linear algebra of the spin-up, in spinup.cpp.
namespace spinup_detail {

// Returns gamma minimising |W (rhs - A gamma)| with W = diag(weights); A's columns are given
// as vectors of rhs.size() values. Rank-deficient columns get the minimum-norm answer.
std::vector<double> weighted_least_squares(const std::vector<std::vector<double>>& columns,
                                           const std::vector<double>& rhs,
                                           const std::vector<double>& weights);

// The Jacobian J (row-major, jacobian[r * n + c] = dF_r / dx_c) as the stopping rule and the
// report use it: its spectral radius, the eigenvector of that eigenvalue (moduli),
// (I - J)^-1 residual, and the error bound |(I - J)^-1| (|residual| + |noise|), where noise
// is what the map does beyond its linearisation (empty: none). A pool `invariant_pool` that
// the map keeps at exactly 0 counts for the spectral radius but has no error. The bound is
// widened for J's own relative error `jacobian_error`. `ok` is false when J or the solve is
// not finite or I - J is singular.
struct jacobian_summary {
  bool ok = false;
  double spectral_radius = 0.0;
  std::vector<double> slowest_mode;
  std::vector<double> correction;
  std::vector<double> error_bound;
};
jacobian_summary analyse_jacobian(const std::vector<double>& jacobian,
                                  const std::vector<double>& residual,
                                  const std::vector<double>& noise,
                                  std::size_t invariant_pool, double jacobian_error);

// Largest of |residual_i| / |x_i|; a zero pool counts 0 when its residual is 0, else infinity.
double max_relative(std::span<const double> x, std::span<const double> residual);

// Index of the largest |value_i| / |x_i| (a zero x_i with a non-zero value wins).
std::size_t dominant_pool(std::span<const double> x, std::span<const double> values);

}  // namespace spinup_detail

// Finds the periodic equilibrium x = F(x), F running `model` (copied: gen1's step rewrites its
// block) through one pass of `year_cycle` from forcing day 0, a whole number of 365-day years.
// Anderson acceleration on F (least squares weighted by 1/|x|), or plain years with
// spinup_method::brute. Stops when the largest relative residual, the absolute residual
// against the year's carbon input and the Jacobian's error estimate are all within the
// tolerance; a residual that stops falling below noise_floor_ceiling is reported as a noise
// floor. The result is never thrown: `failure` says what went wrong, `failed_pool` where.
//   spinup(gen2::model::from_parameters(p), start, year, {}) -> converged, stable, ~50 maps
template <class Model>
spinup_result spinup(const Model& model, typename Model::state start,
                     const forcing_series& year_cycle, const spinup_settings& settings);

// The neutral start of a model: every pool neutral_start_share of the cycle's yearly input.
template <class State>
State neutral_start(const forcing_series& year_cycle) {
  State s{};
  double input = 0.0;
  for (const day_forcing& d : year_cycle.days) input += d.carbon_input;
  const double years = static_cast<double>(year_cycle.days.size()) / 365.0;
  for (double& p : s) p = neutral_start_share * (input / years);
  return s;
}

namespace spinup_detail {

// A number in a message, by the one formatter: "1.7185800000000001e-12".
inline std::string number_text(double v) {
  char buf[1 + max_real_chars];
  return std::string(buf + 1, append_real(buf, v));
}

// Returns a - b, element by element.
template <class A, class B>
std::vector<double> minus(const A& a, const B& b) {
  std::vector<double> d(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) d[i] = a[i] - b[i];
  return d;
}

// The search itself, over a one-year map that counts its own uses.
template <class Model>
class solver {
 public:
  using state = typename Model::state;
  static constexpr std::size_t n = std::tuple_size_v<state>;

  solver(const Model& model, const forcing_series& year_cycle, spinup_result& result)
      : model_(model), cycle_(year_cycle), result_(result) {}

  // One pass of the cycle from x; counted as a map of the solve. The image that map_noise
  // computed is kept: plain years ask for it next.
  state year(const state& x) {
    if (cached_ && x == cache_in_) return cache_out_;
    ++result_.year_maps;
    return plain_year(x);
  }

  // A year from x outside the search (not counted): the cached image when there is one.
  state verification_year(const state& x) {
    if (cached_ && x == cache_in_) return cache_out_;
    return plain_year(x);
  }

  state plain_year(state x) {
    engine::run(model_, x, cycle_, {static_cast<std::int64_t>(cycle_.days.size()), false},
                [](std::int64_t, std::span<const double>) {});
    return x;
  }

  void allow_zero_microbes(std::size_t pool) { zero_pool_ = pool; }
  std::size_t zero_pool() const { return zero_pool_; }

  // Every pool finite and positive (the kept microbe-free pool may stay exactly 0).
  bool good(const state& x) const {
    for (std::size_t i = 0; i < n; ++i) {
      if (!std::isfinite(x[i])) return false;
      if (x[i] > 0.0) continue;
      if (i == zero_pool_ && x[i] == 0.0) continue;
      return false;
    }
    return true;
  }

  // Returns the index of the first pool that is not good, or n.
  std::size_t bad_pool(const state& x) const {
    for (std::size_t i = 0; i < n; ++i) {
      if (!std::isfinite(x[i]) || !(x[i] > 0.0 || (i == zero_pool_ && x[i] == 0.0))) return i;
    }
    return n;
  }

  // What F does beyond its linearisation J near x (fx = F(x)), pool by pool: the second
  // year's change less J times the first year's, and F at x (1 +- 1e-9) less its linear
  // prediction. For gen2 this is rounding (about 1e-16 relative); gen1's single-precision
  // steps make F a fine staircase whose steps it measures (about 1e-11). Measured on the
  // examples from 100 random starts each, the error bound with it fell short of the distance
  // to the stored brute-force end state in 5 gen1 cases, by at most 1.24 times; without the
  // two offset points gen1's fell short by up to 3.4 times.
  std::vector<double> map_noise(const std::vector<double>& j, const state& x, const state& fx) {
    const state f2 = year(fx);
    cached_ = true;
    cache_in_ = fx;
    cache_out_ = f2;
    std::vector<double> nu(n, 0.0);
    auto deviation = [&](const state& from, const state& to, const state& f_from, const state& f_to) {
      for (std::size_t r = 0; r < n; ++r) {
        double predicted = 0.0;
        for (std::size_t c = 0; c < n; ++c) predicted += j[r * n + c] * (to[c] - from[c]);
        nu[r] = std::max(nu[r], std::abs((f_to[r] - f_from[r]) - predicted));
      }
    };
    deviation(x, fx, fx, f2);
    for (const double offset : {1e-9, -1e-9}) {
      state xd = x;
      for (std::size_t i = 0; i < n; ++i) xd[i] = x[i] + offset * x[i];
      deviation(x, xd, fx, year(xd));
    }
    return nu;
  }

  // The finite-difference Jacobian of F at x, with fx = F(x): forward steps of `step` times
  // each pool (or of a year's input for an empty pool).
  std::vector<double> jacobian(const state& x, const state& fx, double step) {
    std::vector<double> j(n * n);
    for (std::size_t c = 0; c < n; ++c) {
      state xp = x;
      const double h = step * (x[c] != 0.0 ? std::abs(x[c]) : 1e-3 * result_.annual_input);
      xp[c] = x[c] + h;
      const double dh = xp[c] - x[c];  // the step as represented
      const state fp = year(xp);
      ++result_.jacobian_maps;
      for (std::size_t r = 0; r < n; ++r) j[r * n + c] = (fp[r] - fx[r]) / dh;
    }
    return j;
  }

 private:
  Model model_;
  const forcing_series& cycle_;
  spinup_result& result_;
  std::size_t zero_pool_ = n;
  bool cached_ = false;
  state cache_in_{}, cache_out_{};
};

}  // namespace spinup_detail

template <class Model>
spinup_result spinup(const Model& model, typename Model::state start,
                     const forcing_series& year_cycle, const spinup_settings& settings) {
  using state = typename Model::state;
  using namespace spinup_detail;
  constexpr std::size_t n = std::tuple_size_v<state>;
  const auto started = std::chrono::steady_clock::now();
  const model_description& d = Model::description();
  spinup_result res;
  auto finish = [&]() -> spinup_result {
    res.wall_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return res;
  };

  // 1. The cycle, its yearly input and the tolerance.
  const std::size_t days = year_cycle.days.size();
  if (days == 0 || days % 365 != 0) {
    res.failure = "the forcing cycle must be a whole number of 365-day years; it has " +
                  std::to_string(days) + " days";
    return finish();
  }
  double input = 0.0;
  for (const day_forcing& f : year_cycle.days) input += f.carbon_input;
  res.annual_input = input / static_cast<double>(days / 365);
  generation g = generation::gen2;
  generation_from_name(d.name, g);
  res.tolerance = settings.tolerance > 0.0 ? settings.tolerance : default_spinup_tolerance(g);
  if (!(res.annual_input > 0.0) || !std::isfinite(res.annual_input)) {
    res.failure = "the forcing brings no carbon in (yearly input " +
                  number_text(res.annual_input) + "): the only equilibrium is empty pools";
    return finish();
  }
  const double tol = res.tolerance;
  const double absolute_limit = tol * res.annual_input;
  const double fd_step = std::clamp(std::sqrt(tol), 1e-7, 1e-4);

  // 2. The start: finite, not negative, and with microbes unless told to keep none.
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(start[i]) || start[i] < 0.0) {
      res.failure = "start pool " + std::string(d.pools[i].name) + " = " +
                    number_text(start[i]) + " (must be finite and not negative)";
      res.failed_pool = i;
      return finish();
    }
  }
  // Every map passes the same cycle: its records' day values are computed once.
  const auto fast = prepared(model, year_cycle, {static_cast<std::int64_t>(days)});
  solver<std::remove_const_t<decltype(fast)>> s(fast, year_cycle, res);
  const std::size_t mic = d.microbial_pool;
  if (start[mic] == 0.0) {
    if (settings.keep_zero_microbes) {
      s.allow_zero_microbes(mic);
      res.warnings.push_back("the start has no microbes (" + std::string(d.pools[mic].name) +
                             " = 0): its equilibrium is the microbe-free one, which is unstable");
    } else {
      start[mic] = microbial_seed_share * res.annual_input;
      res.warnings.push_back("the start has no microbes (" + std::string(d.pools[mic].name) +
                             " = 0), whose equilibrium is unstable; starting them from " +
                             number_text(start[mic]) + " (--keep-zero-microbes keeps 0)");
    }
  }

  // 3. The iteration. x is the iterate, fx = F(x); xs and fs hold the last iterates and images.
  state x = start;
  state fx = s.year(x);
  if (!s.good(fx)) {
    const std::size_t p = s.bad_pool(fx);
    res.failure = "pool " + std::string(d.pools[p].name) + " became " + number_text(fx[p]) +
                  " in the first year from the start (not positive and finite)";
    res.failed_pool = p;
    res.state.assign(fx.begin(), fx.end());
    return finish();
  }
  if (!s.good(x)) {  // a start with an empty pool other than the kept microbes: a year on
    x = fx;
    fx = s.year(x);
  }
  const bool anderson = settings.method == spinup_method::anderson;
  std::vector<state> xs{x}, fs{fx};
  auto clear_history = [&] {
    xs.assign(1, x);
    fs.assign(1, fx);
  };
  auto remember = [&] {
    xs.push_back(x);
    fs.push_back(fx);
    if (xs.size() > settings.history + 1) {
      xs.erase(xs.begin());
      fs.erase(fs.begin());
    }
  };
  auto near = [](const state& a, const state& b, double rel) {
    for (std::size_t i = 0; i < n; ++i) {
      if (std::abs(a[i] - b[i]) > rel * std::abs(b[i])) return false;
    }
    return true;
  };
  std::vector<double> jac;
  state jac_at{};
  bool have_jac = false;
  // J is kept while the iterate stays within jacobian_reuse of where it was taken; its error
  // then grows by up to that much, which the bound's margin counts. The noise near that
  // point is measured once per Jacobian (3 maps).
  constexpr double jacobian_reuse = 1e-4;
  const double jacobian_error = fd_step + jacobian_reuse;
  std::vector<double> noise;
  auto jacobian_near = [&](const state& at, const state& f_at) {
    if (!have_jac || !near(at, jac_at, jacobian_reuse)) {
      jac = s.jacobian(at, f_at, fd_step);
      jac_at = at;
      have_jac = true;
      noise.clear();
    }
  };
  auto noise_near = [&](const state& at, const state& f_at) -> const std::vector<double>& {
    if (noise.empty()) noise = s.map_noise(jac, at, f_at);
    return noise;
  };
  jacobian_summary js;

  std::int64_t attempt_maps = 0;  // maps of the current Anderson attempt
  std::int64_t plain_left = 0;    // plain years left of a fallback
  double best = std::numeric_limits<double>::infinity();
  state best_x = x, best_fx = fx;
  double mark = best;  // the residual at the last clear progress (a halving)
  std::int64_t since_progress = 0;
  // Maps without a halving of the residual that make a stall: Anderson halves it every map or
  // two; for plain years the window grows to three halving times once the Jacobian is known.
  std::int64_t stall_window = anderson ? 12 : 50;
  std::int64_t newton_since_best = 0;  // a stall that Newton steps do not end is a floor

  for (;;) {
    const std::vector<double> r = minus(fx, x);
    const double rel = max_relative(std::span<const double>(x), r);
    const bool new_best = rel < best;
    if (new_best) {
      best = rel;
      best_x = x;
      best_fx = fx;
      newton_since_best = 0;
    }
    if (rel < 0.5 * mark) {
      mark = rel;
      since_progress = 0;
    } else {
      ++since_progress;
    }

    // (a) relative residual; then (b) absolute residual and (c) the linearised error.
    bool newton = false;
    if (rel <= tol) {
      jacobian_near(x, fx);
      bool absolute_ok = true;
      for (std::size_t i = 0; i < n; ++i) absolute_ok = absolute_ok && std::abs(r[i]) <= absolute_limit;
      js = analyse_jacobian(jac, r, absolute_ok ? noise_near(x, fx) : std::vector<double>{},
                            s.zero_pool(), jacobian_error);
      if (js.ok && absolute_ok &&
          max_relative(std::span<const double>(x), js.error_bound) <= tol) {
        res.converged = true;
        break;
      }
      newton = js.ok;
    }

    // A residual that stopped falling while small: noise when it is near the map's own noise,
    // otherwise a stall that a Newton step gets out of. (Far from the equilibrium Anderson may
    // wander for a while; the attempt limit bounds that.)
    if (since_progress >= stall_window) {
      if (best <= noise_floor_ceiling) {
        bool floor = false;
        if (anderson) {
          floor = newton_since_best > 0;
        } else {
          // Plain years halve the residual every ln 0.5 / ln rho years: a floor is a stall
          // three times longer than that.
          jacobian_near(x, fx);
          js = analyse_jacobian(jac, r, {}, s.zero_pool(), jacobian_error);
          const double rho = js.spectral_radius;
          if (js.ok && rho > 0.0 && rho < 1.0) {
            const double halving = std::log(0.5) / std::log(rho);
            floor = static_cast<double>(stall_window) >= 3.0 * halving;
            if (!floor) stall_window = static_cast<std::int64_t>(std::ceil(3.0 * halving));
          }
        }
        if (floor) {
          res.noise_floor = true;
          res.noise_floor_value = best;
          x = best_x;
          fx = best_fx;
          res.converged = true;
          break;
        }
        if (anderson) {
          jacobian_near(x, fx);
          js = analyse_jacobian(jac, r, {}, s.zero_pool(), jacobian_error);
          newton = js.ok;
        }
      }
      since_progress = 0;
      mark = rel;
    }
    if (res.year_maps >= settings.max_year_maps) {
      // The pool farthest outside the rule, relative or absolute.
      std::size_t p = 0;
      double worst = -1.0;
      for (std::size_t i = 0; i < n; ++i) {
        const double outside = std::max(std::abs(r[i]) / (tol * std::abs(x[i])),
                                        std::abs(r[i]) / absolute_limit);
        if (outside > worst) {
          worst = outside;
          p = i;
        }
      }
      res.failure = "no convergence within " + std::to_string(settings.max_year_maps) +
                    " one-year maps: pool " + std::string(d.pools[p].name) +
                    " still changes by " + number_text(std::abs(r[p])) + " a year (relative " +
                    number_text(std::abs(r[p]) / std::abs(x[p])) + ")";
      res.failed_pool = p;
      break;
    }

    // The next iterate: a Newton step when the Jacobian is at hand, Anderson's mix of the
    // history, or a plain year.
    state xn = fx;
    if (anderson && plain_left == 0 && attempt_maps >= settings.anderson_attempt_maps) {
      ++res.fallbacks;
      plain_left = settings.fallback_years;
      attempt_maps = 0;
    }
    if (anderson && newton) {
      for (std::size_t i = 0; i < n; ++i) xn[i] = x[i] + js.correction[i];
      ++newton_since_best;
    } else if (anderson && plain_left == 0 && xs.size() > 1) {
      const std::size_t m = xs.size() - 1;
      std::vector<std::vector<double>> dr(m);
      std::vector<double> weights(n);
      for (std::size_t i = 0; i < n; ++i) weights[i] = x[i] != 0.0 ? 1.0 / std::abs(x[i]) : 1.0;
      for (std::size_t k = 0; k < m; ++k) dr[k] = minus(minus(fs[k + 1], xs[k + 1]), minus(fs[k], xs[k]));
      const std::vector<double> gamma = weighted_least_squares(dr, r, weights);
      for (std::size_t k = 0; k < m; ++k) {
        for (std::size_t i = 0; i < n; ++i) xn[i] -= gamma[k] * (fs[k + 1][i] - fs[k][i]);
      }
      // Far from the equilibrium the secants mislead: no pool moves by more than
      // max_step_share of its image in one step.
      double widest = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        if (fx[i] != 0.0) widest = std::max(widest, std::abs(xn[i] - fx[i]) / std::abs(fx[i]));
      }
      if (widest > settings.max_step_share) {
        const double theta = settings.max_step_share / widest;
        for (std::size_t i = 0; i < n; ++i) xn[i] = fx[i] + theta * (xn[i] - fx[i]);
      }
    }
    if (plain_left > 0 && --plain_left == 0) clear_history();
    if (!s.good(xn)) {  // out of bounds: restart from the last good image
      ++res.restarts;
      xn = fx;
      clear_history();
    }
    state fn = s.year(xn);
    if (anderson && plain_left == 0) ++attempt_maps;
    if (!s.good(fn) && xn != fx) {  // reject the iterate; go on from the last good image
      ++res.restarts;
      xn = fx;
      fn = s.year(xn);
      x = xn;
      fx = fn;
      clear_history();
    }
    if (!s.good(fn)) {
      const std::size_t p = s.bad_pool(fn);
      res.failure = "pool " + std::string(d.pools[p].name) + " became " + number_text(fn[p]) +
                    " in a plain year from a good state (not positive and finite)";
      res.failed_pool = p;
      break;
    }
    x = xn;
    fx = fn;
    remember();
  }

  // 4. The answer's report: residuals, the Jacobian at the answer, stability.
  const std::vector<double> r = minus(fx, x);
  if (s.good(x) && s.good(fx)) jacobian_near(x, fx);
  // Years from the answer: the largest yearly change and the drift.
  if (s.good(x)) {
    std::vector<state> years{x};
    for (std::int64_t k = 0; k < settings.verification_years; ++k) {
      years.push_back(k == 0 ? fx : s.verification_year(years.back()));
      res.largest_yearly_change =
          std::max(res.largest_yearly_change,
                   max_relative(std::span<const double>(years[years.size() - 2]),
                                minus(years.back(), years[years.size() - 2])));
      ++res.verification_years;
    }
    res.verification_drift = max_relative(std::span<const double>(x), minus(years.back(), x));
  }
  if (have_jac && s.good(x) && s.good(fx)) noise_near(x, fx);
  if (have_jac) js = analyse_jacobian(jac, r, noise, s.zero_pool(), jacobian_error);
  res.state.assign(x.begin(), x.end());
  res.max_relative_residual = max_relative(std::span<const double>(x), r);
  for (std::size_t i = 0; i < n; ++i) {
    spinup_pool p;
    p.name = d.pools[i].name;
    p.value = x[i];
    p.residual = r[i];
    p.relative_residual = x[i] != 0.0 ? std::abs(r[i]) / std::abs(x[i]) : (r[i] == 0.0 ? 0.0 : INFINITY);
    if (have_jac && js.ok) {
      p.estimated_error = js.error_bound[i];
      p.relative_estimated_error =
          x[i] != 0.0 ? p.estimated_error / std::abs(x[i]) : (p.estimated_error == 0.0 ? 0.0 : INFINITY);
    } else {
      p.estimated_error = p.relative_estimated_error = INFINITY;
    }
    res.max_relative_error = std::max(res.max_relative_error, p.relative_estimated_error);
    res.pools.push_back(p);
  }
  if (have_jac && js.ok) {
    res.spectral_radius = js.spectral_radius;
    res.verdict = js.spectral_radius < 1.0 ? spinup_verdict::stable : spinup_verdict::unstable;
    res.e_folding_years = js.spectral_radius < 1.0 && js.spectral_radius > 0.0
                              ? -1.0 / std::log(js.spectral_radius)
                              : INFINITY;
    // Plain years shrink the distance from the start by the spectral radius each year.
    const double start_distance = max_relative(std::span<const double>(x), minus(start, x));
    const double accuracy = std::max(res.max_relative_error, 1e-16);
    if (js.spectral_radius >= 1.0) {
      res.brute_force_years = INFINITY;
    } else if (start_distance > accuracy && js.spectral_radius > 0.0) {
      res.brute_force_years = std::ceil(std::log(accuracy / start_distance) / std::log(js.spectral_radius));
    }
  } else if (res.failure.empty()) {
    res.failure = "the Jacobian of the one-year map at the answer is not finite";
  }
  if (res.failure.empty() && res.verdict == spinup_verdict::unstable) {
    const std::size_t p = dominant_pool(std::span<const double>(x), js.slowest_mode);
    res.failure = "pool " + std::string(d.pools[p].name) +
                  ": the equilibrium is unstable (its slowest mode, mostly " +
                  std::string(d.pools[p].name) + ", grows by a factor " +
                  number_text(js.spectral_radius) + " a year)";
    res.failed_pool = p;
  }
  if (res.failure.empty() && res.max_relative_error > 1.0) {
    res.failure = "the estimated error exceeds the answer";  // reachable only at a noise floor
  }

  return finish();
}

}  // namespace quillmoss::engine
