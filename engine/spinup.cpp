// The spin-up: its setup, stopping rule, stall detection, next iterate and report, over a
// one-year map that counts its own uses, and the linear algebra they share.
#include "engine/spinup.hpp"

#include <Eigen/Dense>
#include <Eigen/Eigenvalues>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <tuple>
#include <string>
#include <type_traits>

#include "engine/check_run.hpp"
#include "engine/derivative_model.hpp"
#include "engine/lockstep.hpp"
#include "engine/member_batches.hpp"
#include "engine/pool_jacobian.hpp"
#include "shared/line_format.hpp"

namespace quillmoss::engine {
namespace {

// Returns gamma minimising |W (rhs - A gamma)| with W = diag(weights); A's columns are given
// as vectors of rhs.size() values. Rank-deficient columns get the minimum-norm answer.
std::vector<double> weighted_least_squares(const std::vector<std::vector<double>>& columns,
                                           const std::vector<double>& rhs,
                                           const std::vector<double>& weights) {
  const auto rows = static_cast<Eigen::Index>(rhs.size());
  const auto cols = static_cast<Eigen::Index>(columns.size());
  Eigen::MatrixXd a(rows, cols);
  Eigen::VectorXd b(rows);
  for (Eigen::Index r = 0; r < rows; ++r) {
    const double w = weights[static_cast<std::size_t>(r)];
    b(r) = w * rhs[static_cast<std::size_t>(r)];
    for (Eigen::Index c = 0; c < cols; ++c) {
      a(r, c) = w * columns[static_cast<std::size_t>(c)][static_cast<std::size_t>(r)];
    }
  }
  const Eigen::VectorXd gamma = a.completeOrthogonalDecomposition().solve(b);
  std::vector<double> out(static_cast<std::size_t>(cols));
  for (Eigen::Index c = 0; c < cols; ++c) {
    out[static_cast<std::size_t>(c)] = std::isfinite(gamma(c)) ? gamma(c) : 0.0;
  }
  return out;
}

// The Jacobian J (row-major, jacobian[r * n + c] = dF_r / dx_c) as the stopping rule and the
// report use it: its spectral radius, the eigenvector of that eigenvalue (moduli),
// (I - J)^-1 residual, and the estimated error |(I - J)^-1 residual| + coverage s, where s is
// the root mean square of (I - J)^-1 over `samples` of the map's noise (each the difference
// of two independent roundings of F, the spread that separates two answers of the same map;
// none: no noise term). A pool `invariant_pool` that the map keeps at exactly 0 counts for
// the spectral radius but has no error. `ok` is false when J or the solve is not finite or
// I - J is singular.
struct jacobian_summary {
  bool ok = false;
  double spectral_radius = 0.0;
  std::vector<double> slowest_mode;
  std::vector<double> correction;
  std::vector<double> estimated_error;
};

jacobian_summary analyse_jacobian(const std::vector<double>& jacobian,
                                  const std::vector<double>& residual,
                                  const std::vector<std::vector<double>>& samples,
                                  double coverage, std::size_t invariant_pool) {
  jacobian_summary s;
  const auto n = static_cast<Eigen::Index>(residual.size());
  Eigen::MatrixXd j(n, n);
  Eigen::VectorXd r(n);
  for (Eigen::Index row = 0; row < n; ++row) {
    r(row) = residual[static_cast<std::size_t>(row)];
    for (Eigen::Index c = 0; c < n; ++c) {
      j(row, c) = jacobian[static_cast<std::size_t>(row * n + c)];
    }
  }
  if (!j.allFinite() || !r.allFinite()) return s;
  const Eigen::EigenSolver<Eigen::MatrixXd> eigen(j);
  if (eigen.info() != Eigen::Success) return s;
  Eigen::Index slowest = 0;
  for (Eigen::Index k = 0; k < n; ++k) {
    if (std::abs(eigen.eigenvalues()(k)) > std::abs(eigen.eigenvalues()(slowest))) slowest = k;
  }
  s.spectral_radius = std::abs(eigen.eigenvalues()(slowest));
  s.slowest_mode.resize(static_cast<std::size_t>(n));
  for (Eigen::Index k = 0; k < n; ++k) {
    s.slowest_mode[static_cast<std::size_t>(k)] = std::abs(eigen.eigenvectors()(k, slowest));
  }
  // A pool that the map keeps at exactly 0 has no error and no residual: without its row and
  // column the rest is the error within the subspace where it stays 0.
  if (invariant_pool < static_cast<std::size_t>(n)) {
    j.row(static_cast<Eigen::Index>(invariant_pool)).setZero();
    j.col(static_cast<Eigen::Index>(invariant_pool)).setZero();
  }
  const Eigen::MatrixXd i_minus_j = Eigen::MatrixXd::Identity(n, n) - j;
  const Eigen::FullPivLU<Eigen::MatrixXd> lu(i_minus_j);
  const Eigen::VectorXd correction = lu.solve(r);
  // Each sample carried through (I - J)^-1 as a whole, so that pools whose roundings move
  // together are counted together, not summed in absolute value.
  Eigen::VectorXd spread = Eigen::VectorXd::Zero(n);
  for (const std::vector<double>& sample : samples) {
    Eigen::VectorXd v(n);
    for (Eigen::Index row = 0; row < n; ++row) {
      v(row) = row == static_cast<Eigen::Index>(invariant_pool) ? 0.0 : sample[static_cast<std::size_t>(row)];
    }
    spread += lu.solve(v).cwiseAbs2();
  }
  if (!samples.empty()) spread = (spread / static_cast<double>(samples.size())).cwiseSqrt();
  const Eigen::VectorXd bound = correction.cwiseAbs() + coverage * spread;
  s.correction.assign(correction.data(), correction.data() + n);
  s.estimated_error.assign(bound.data(), bound.data() + n);
  s.ok = correction.allFinite() && bound.allFinite() && std::isfinite(s.spectral_radius) &&
         lu.isInvertible();
  return s;
}

// Returns (I - J)^-1 residual, the Newton correction alone (none of analyse_jacobian's
// spectrum and bound: a line search asks for it at every trial); empty when it is not
// finite. The pool `invariant_pool` is left out as there.
std::vector<double> newton_correction(const std::vector<double>& jacobian,
                                      const std::vector<double>& residual,
                                      std::size_t invariant_pool) {
  const auto n = static_cast<Eigen::Index>(residual.size());
  Eigen::MatrixXd i_minus_j = Eigen::MatrixXd::Identity(n, n);
  Eigen::VectorXd r(n);
  for (Eigen::Index row = 0; row < n; ++row) {
    r(row) = residual[static_cast<std::size_t>(row)];
    for (Eigen::Index c = 0; c < n; ++c) {
      const bool invariant = static_cast<std::size_t>(row) == invariant_pool ||
                             static_cast<std::size_t>(c) == invariant_pool;
      if (!invariant) i_minus_j(row, c) -= jacobian[static_cast<std::size_t>(row * n + c)];
    }
  }
  if (!i_minus_j.allFinite() || !r.allFinite()) return {};
  const Eigen::FullPivLU<Eigen::MatrixXd> lu(i_minus_j);
  if (!lu.isInvertible()) return {};
  const Eigen::VectorXd correction = lu.solve(r);
  if (!correction.allFinite()) return {};
  return std::vector<double>(correction.data(), correction.data() + n);
}

// The smallest of 1, 2 and 5 times a power of ten that is at least v (positive and finite):
// a raised tolerance people can read.
//   round_up_125(2.87e-12) -> 5e-12, round_up_125(1.2e-8) -> 2e-8
double round_up_125(double v) {
  const double decade = std::pow(10.0, std::floor(std::log10(v)));
  for (const double step : {1.0, 2.0, 5.0, 10.0}) {
    if (step * decade >= v) return step * decade;
  }
  return 10.0 * decade;
}

// Largest of |residual_i| / |x_i|; a zero pool counts 0 when its residual is 0, else infinity.
double max_relative(std::span<const double> x, std::span<const double> residual) {
  double worst = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double a = std::abs(residual[i]);
    const double rel = x[i] != 0.0 ? a / std::abs(x[i])
                                   : (a == 0.0 ? 0.0 : std::numeric_limits<double>::infinity());
    if (!(rel <= worst)) worst = rel;  // NaN counts as the worst
  }
  return worst;
}

// Index of the largest |value_i| / |x_i| (a zero x_i with a non-zero value wins).
std::size_t dominant_pool(std::span<const double> x, std::span<const double> values) {
  std::size_t best = 0;
  double best_rel = -1.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double a = std::abs(values[i]);
    const double rel = x[i] != 0.0 ? a / std::abs(x[i])
                                   : (a == 0.0 ? 0.0 : std::numeric_limits<double>::infinity());
    if (rel > best_rel) {
      best = i;
      best_rel = rel;
    }
  }
  return best;
}


// A number in a message, by the one formatter: "1.7185800000000001e-12".
std::string number_text(double v) {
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

// The one-year map with derivatives with respect to parameters and start pools, over the
// generation's derivative model with its soil or block, pools and day outputs all of Real (a
// forward::dual); pool_jacobian_year is the year with respect to the pools alone. Its values
// are the plain year's bits.
template <class Model, class Real>
class derivative_year {
 public:
  using state = typename Model::state;
  static constexpr std::size_t n = std::tuple_size_v<state>;
  using derivatives =
      std::conditional_t<std::is_same_v<Model, gen2::model>, gen2::derivative_model<Real, Real>,
                         gen1::derivative_model<Real, Real>>;

  derivative_year(std::span<const Real> parameters, const forcing_series& year_cycle)
      : model_(make(parameters, year_cycle)), cycle_(year_cycle) {}

  // One pass of the cycle from x, the pools in slots 0 to n - 1; returns the pools at the end.
  std::array<Real, n> year(const state& x) {
    std::array<Real, n> pools;
    for (std::size_t i = 0; i < n; ++i) pools[i] = Real::variable(x[i], i);
    typename derivatives::day_outputs out{};
    const auto days = static_cast<std::int64_t>(cycle_.days.size());
    for (std::int64_t d = 0; d < days; ++d) {
      if constexpr (std::is_same_v<Model, gen2::model>) {
        model_.step_record(cycle_.record_of(d), cycle_.on_day(d), pools, out, log_);
      } else {
        model_.step(cycle_.on_day(d), pools, out, log_);
      }
    }
    return pools;
  }

 private:
  static derivatives make(std::span<const Real> parameters, const forcing_series& year_cycle) {
    if constexpr (std::is_same_v<Model, gen2::model>) {
      return derivatives(parameters, year_cycle.days);
    } else {
      return derivatives(parameters);
    }
  }

  derivatives model_;
  const forcing_series& cycle_;
  forward::branch_log log_;
};

// The one-year map F of a model, counting its uses in the result.
template <class Model>
class one_year_map {
 public:
  using state = typename Model::state;
  static constexpr std::size_t n = std::tuple_size_v<state>;

  one_year_map(const Model& model, const forcing_series& year_cycle, spinup_result& result)
      : model_(model), cycle_(year_cycle), result_(result) {}

  // One pass of the cycle from x; counted as a map of the solve. The image of a year with
  // derivatives is kept: plain years ask for it next.
  state year(const state& x) {
    if (cached_ && x == cache_in_) return cache_out_;
    ++(for_report_ ? result_.answer_maps : result_.year_maps);
    return plain_year(x);
  }

  // From here on maps are the report's, at the answer: counted in answer_maps, so that
  // year_maps stays within max_year_maps.
  void count_for_report() { for_report_ = true; }
  bool for_report() const { return for_report_; }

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

  const Model& model() const { return model_; }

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

  // Keeps F(x) = fx, computed elsewhere (a year with derivatives), for year() to return.
  void remember_image(const state& x, const state& fx) {
    cached_ = true;
    cache_in_ = x;
    cache_out_ = fx;
  }

 private:
  Model model_;
  const forcing_series& cycle_;
  spinup_result& result_;
  std::size_t zero_pool_ = n;
  bool for_report_ = false;
  bool cached_ = false;
  state cache_in_{}, cache_out_{};
};

// The setup of what does not depend on the model's type: the cycle, its yearly input, the
// tolerance and the start. Returns false with the failure set.
bool set_up(const model_description& d, std::span<const double> start,
            const forcing_series& year_cycle, const spinup_settings& settings,
            spinup_result& res) {
  const std::size_t days = year_cycle.days.size();
  if (!whole_model_years(days)) {
    res.failure = "the forcing cycle must be a whole number of 365-day years; it has " +
                  std::to_string(days) + " days";
    return false;
  }
  double input = 0.0;
  for (const day_forcing& f : year_cycle.days) input += f.carbon_input;
  res.annual_input = input / static_cast<double>(days / 365);
  res.tolerance = settings.tolerance > 0.0 ? settings.tolerance : default_spinup_tolerance(d.generation);
  if (!(res.annual_input > 0.0) || !std::isfinite(res.annual_input)) {
    res.failure = "the forcing brings no carbon in (yearly input " +
                  number_text(res.annual_input) + "): the only equilibrium is empty pools";
    return false;
  }
  // The start: finite and not negative.
  for (std::size_t i = 0; i < start.size(); ++i) {
    if (!std::isfinite(start[i]) || start[i] < 0.0) {
      res.failure = "start pool " + std::string(d.pools[i].name) + " = " +
                    number_text(start[i]) + " (must be finite and not negative)";
      res.failed_pool = i;
      return false;
    }
  }
  return true;
}

// The search over a one-year map from a set-up start: x is the iterate, fx = F(x); xs and fs
// hold the last iterates and images.
template <class Model>
class search {
 public:
  using state = typename one_year_map<Model>::state;
  static constexpr std::size_t n = one_year_map<Model>::n;

  search(std::span<const double> parameters, state start, const forcing_series& year_cycle,
         const spinup_settings& settings, spinup_result& res)
      : d_(Model::description()),
        settings_(settings),
        res_(res),
        tol_(res.tolerance),
        absolute_limit_(tol_ * res.annual_input),
        default_tolerance_(!(settings.tolerance > 0.0)),
        anderson_(settings.method == spinup_method::anderson),
        guard_microbes_(anderson_),
        stall_window_(anderson_ ? 12 : 50),
        // Every map passes the same cycle: its records' day values are computed once.
        map_(prepared(Model::from_parameters(parameters), year_cycle,
                      {static_cast<std::int64_t>(year_cycle.days.size())}),
             year_cycle, res),
        exact_(make_exact(parameters, map_.model(), year_cycle)),
        parameters_(parameters.begin(), parameters.end()),
        cycle_(year_cycle),
        start_(start) {}

  // Microbes for a start without any, unless told to keep none; the first year. Returns
  // false with the failure set.
  bool begin() {
    const std::size_t mic = d_.microbial_pool;
    if (start_[mic] == 0.0) {
      if (settings_.keep_zero_microbes) {
        map_.allow_zero_microbes(mic);
        guard_microbes_ = false;
        res_.warnings.push_back("the start has no microbes (" + std::string(d_.pools[mic].name) +
                                " = 0): its equilibrium is the microbe-free one, which is unstable");
      } else {
        start_[mic] = microbial_seed_share * res_.annual_input;
        res_.warnings.push_back("the start has no microbes (" + std::string(d_.pools[mic].name) +
                                " = 0), whose equilibrium is unstable; starting them from " +
                                number_text(start_[mic]) + " (--keep-zero-microbes keeps 0)");
      }
    }
    x_ = start_;
    fx_ = anderson_ && map_.good(x_) ? jacobian_year(x_) : map_.year(x_);
    if (!map_.good(fx_)) {
      const std::size_t p = map_.bad_pool(fx_);
      res_.failure = "pool " + std::string(d_.pools[p].name) + " became " + number_text(fx_[p]) +
                     " in the first year from the start (not positive and finite)";
      res_.failed_pool = p;
      res_.state.assign(fx_.begin(), fx_.end());
      return false;
    }
    if (!map_.good(x_)) {  // a start with an empty pool other than the kept microbes: a year on
      x_ = fx_;
      fx_ = map_.year(x_);
    }
    xs_ = {x_};
    fs_ = {fx_};
    best_x_ = x_;
    best_fx_ = fx_;
    return true;
  }

  // Steps until the stopping rule holds, a noise floor is reached or the search fails.
  void iterate() {
    for (;;) {
      const std::vector<double> r = minus(fx_, x_);
      const double rel = max_relative(std::span<const double>(x_), r);
      note_progress(rel);
      bool newton = false;
      if (stopping_rule(r, rel, newton)) {
        res_.converged = true;
        return;
      }
      // The stopping rule may have stepped on to the prediction.
      const std::vector<double> rs = minus(fx_, x_);
      if (noise_floor(rs, rel, newton)) return;
      if (out_of_maps(rs)) return;
      if (!next_iterate(rs, newton)) return;
    }
  }

  // The answer's report: residuals, the Jacobian at the answer, stability.
  void report() {
    map_.count_for_report();
    const std::vector<double> r = minus(fx_, x_);
    // The verdict and the reported error are of the exact J at the answer.
    if (map_.good(x_) && map_.good(fx_) && !jacobian_is_answers()) jacobian_year(x_);
    // Years from the answer: the largest yearly change and the drift.
    if (map_.good(x_)) {
      std::vector<state> years{x_};
      for (std::int64_t k = 0; k < settings_.verification_years; ++k) {
        years.push_back(k == 0 ? fx_ : map_.verification_year(years.back()));
        res_.largest_yearly_change =
            std::max(res_.largest_yearly_change,
                     max_relative(std::span<const double>(years[years.size() - 2]),
                                  minus(years.back(), years[years.size() - 2])));
        ++res_.verification_years;
      }
      res_.verification_drift = max_relative(std::span<const double>(x_), minus(years.back(), x_));
    }
    if (have_jac_ && map_.good(x_)) {
      js_ = analyse_jacobian(jac_, r, noise_samples_near(x_, fx_), noise_coverage, map_.zero_pool());
      scale_estimate(js_);
      // The J of an iterate within answer_reach gives the spectral radius to about that share;
      // near 1 the verdict is taken from J at the answer itself.
      if (js_.ok && std::abs(1.0 - js_.spectral_radius) < verdict_margin && jac_at_ != x_ && map_.good(fx_)) {
        jacobian_year(x_);
        js_ = analyse_jacobian(jac_, r, noise_samples_near(x_, fx_), noise_coverage, map_.zero_pool());
        scale_estimate(js_);
      }
    }
    res_.state.assign(x_.begin(), x_.end());
    res_.max_relative_residual = max_relative(std::span<const double>(x_), r);
    for (std::size_t i = 0; i < n; ++i) {
      spinup_pool p;
      p.name = d_.pools[i].name;
      p.value = x_[i];
      p.residual = r[i];
      p.relative_residual = x_[i] != 0.0 ? std::abs(r[i]) / std::abs(x_[i]) : (r[i] == 0.0 ? 0.0 : INFINITY);
      if (have_jac_ && js_.ok) {
        p.estimated_error = js_.estimated_error[i];
        p.relative_estimated_error =
            x_[i] != 0.0 ? p.estimated_error / std::abs(x_[i]) : (p.estimated_error == 0.0 ? 0.0 : INFINITY);
      } else {
        p.estimated_error = p.relative_estimated_error = INFINITY;
      }
      res_.max_relative_error = std::max(res_.max_relative_error, p.relative_estimated_error);
      res_.pools.push_back(p);
    }
    if (have_jac_ && js_.ok) {
      res_.spectral_radius = js_.spectral_radius;
      // A departure that decays by less than unit_decay_limit a year does not decay within the
      // arithmetic: the microbe-free state's microbes, whose derivative at exactly 0 is 1,
      // came out at 1 - 1e-16 or 1 + 2e-16 by rounding alone.
      res_.verdict = js_.spectral_radius < 1.0 - unit_decay_limit ? spinup_verdict::stable
                                                                   : spinup_verdict::unstable;
      res_.e_folding_years = js_.spectral_radius < 1.0 && js_.spectral_radius > 0.0
                                 ? -1.0 / std::log(js_.spectral_radius)
                                 : INFINITY;
      // Plain years shrink the distance from the start by the spectral radius each year.
      const double start_distance = max_relative(std::span<const double>(x_), minus(start_, x_));
      const double accuracy = std::max(res_.max_relative_error, 1e-16);
      if (js_.spectral_radius >= 1.0) {
        res_.brute_force_years = INFINITY;
      } else if (start_distance > accuracy && js_.spectral_radius > 0.0) {
        res_.brute_force_years =
            std::ceil(std::log(accuracy / start_distance) / std::log(js_.spectral_radius));
      }
    } else if (res_.failure.empty()) {
      res_.failure = "the Jacobian of the one-year map at the answer is not finite";
    }
    const std::size_t mic = d_.microbial_pool;
    if (start_[mic] > 0.0 && x_[mic] < microbial_collapse_share * res_.annual_input) {
      res_.microbe_free = true;
      res_.warnings.push_back(
          "no microbe-positive stable equilibrium was found: the answer is the microbe-free "
          "state (" + std::string(d_.pools[mic].name) + " = " + number_text(x_[mic]) + ", after " +
          std::to_string(res_.microbe_restarts) + " restarts with microbes reseeded)");
    }
    if (res_.failure.empty() && res_.verdict == spinup_verdict::unstable) {
      const std::size_t p = dominant_pool(std::span<const double>(x_), js_.slowest_mode);
      res_.failure = "pool " + std::string(d_.pools[p].name) +
                     ": the equilibrium is unstable (its slowest mode, mostly " +
                     std::string(d_.pools[p].name) + ", grows by a factor " +
                     number_text(js_.spectral_radius) + " a year)";
      res_.failed_pool = p;
    }
    if (res_.failure.empty() && res_.max_relative_error > 1.0) {
      res_.failure = "the estimated error exceeds the answer";  // reachable only at a noise floor
    }
    // At a floor where the residual stopped falling, the residual is noise too: a default
    // tolerance is raised to twice the estimate (rounded up to 1, 2 or 5 in its decade), as the
    // stopping rule raises it to the noise.
    if (res_.noise_floor && default_tolerance_ && !tolerance_raised_ &&
        res_.max_relative_error > tol_ &&
        round_up_125(2.0 * res_.max_relative_error) <= max_tolerance_raise * res_.tolerance) {
      tolerance_raised_ = true;
      tol_ = round_up_125(2.0 * res_.max_relative_error);
      res_.tolerance = tol_;
    }
    // An answer is used only within its tolerance: at a noise floor above it, the tolerance
    // asks for more than the arithmetic allows.
    if (res_.failure.empty() && res_.converged && !(res_.max_relative_error <= res_.tolerance)) {
      const std::size_t p = dominant_pool(std::span<const double>(x_), js_.estimated_error);
      res_.failure = "pool " + std::string(d_.pools[p].name) + ": the estimated error " +
                     number_text(res_.max_relative_error) + " exceeds the tolerance " +
                     number_text(res_.tolerance) +
                     (res_.noise_floor ? " (a floating-point noise floor)" : "");
      res_.failed_pool = p;
    }
  }

 private:
  // F(at) and its exact Jacobian from one year with derivatives, counted as a map of the
  // solve and as a Jacobian (or, for the report, in answer_maps); the image is kept for the plain years that ask for it.
  state jacobian_year(const state& at) {
    std::vector<double> jacobian;
    const state image = derivative_image(at, jacobian);
    install_jacobian(at, image, std::move(jacobian));
    return image;
  }

  // F(at) from one year with derivatives, its Jacobian into `jacobian`, counted as
  // jacobian_year counts it; J at hand is unchanged.
  state derivative_image(const state& at, std::vector<double>& jacobian) {
    jacobian.assign(n * n, 0.0);
    const state image = exact_.image(at, jacobian);
    if (map_.for_report()) {
      ++res_.answer_maps;
    } else {
      ++res_.year_maps;
      ++res_.jacobian_maps;
    }
    return image;
  }

  // Makes `jacobian`, of the point `at` whose image is `image`, the J at hand.
  void install_jacobian(const state& at, const state& image, std::vector<double> jacobian) {
    jac_ = std::move(jacobian);
    jac_at_ = at;
    jac_merit_ = max_relative(std::span<const double>(at), minus(image, at));
    jac_reach_ = std::numeric_limits<double>::infinity();
    have_jac_ = true;
    chord_contraction_ = 0.0;
    map_.remember_image(at, image);
  }

  // The exact Jacobian at `at`, from a year with derivatives unless it is at hand.
  void jacobian_near(const state& at, const state&) {
    if (!have_jac_ || at != jac_at_) jacobian_year(at);
  }

  // True when J at hand is the answer's: at x, or of an iterate within answer_reach of x
  // whose chord steps contracted the residual at least 1 / chord_limit-fold. Such a J is x's
  // to about that share of itself, and its estimate is scaled by stale_factor(); the year
  // with derivatives at x that it spares was a tenth of the cost of a typical search.
  bool jacobian_is_answers() const {
    return have_jac_ &&
           (jac_at_ == x_ || (chord_contraction_ <= chord_limit &&
                              max_relative(std::span<const double>(x_), minus(x_, jac_at_)) <= answer_reach));
  }

  // Samples of the map's noise at `at` (f_at = F(at), J the answer's): at each of
  // noise_lanes points at (1 + 1e-9 u), u of distinct signs and sizes, F less F(at) less
  // J's linear part. What remains is the point's rounding less at's own, distributed as the
  // difference between at and another answer of the same map is: the curvature over 1e-9
  // and J's own distance from at are far below it. For gen2 this is the rounding of a year's
  // steps; gen1's single-precision steps make F a fine staircase whose steps it measures.
  // Measured once per search (one pass of SIMD lanes): the noise of nearby points is of the
  // same size.
  const std::vector<std::vector<double>>& noise_samples_near(const state& at, const state& f_at) {
    if (!noise_.empty()) return noise_;
    std::vector<state> starts(noise_lanes, at);
    for (std::size_t j = 0; j < noise_lanes; ++j) {
      for (std::size_t i = 0; i < n; ++i) {
        const double offset = ((j + i) % 2 == 0 ? 1e-9 : -1e-9) * (1.0 + 0.25 * static_cast<double>(j + i));
        starts[j][i] = at[i] + offset * at[i];
      }
    }
    const std::vector<state> ends = lane_years(starts);
    for (std::size_t j = 0; j < noise_lanes; ++j) {
      std::vector<double> sample(n);
      for (std::size_t r = 0; r < n; ++r) {
        double linear = 0.0;
        for (std::size_t c = 0; c < n; ++c) linear += jac_[r * n + c] * (starts[j][c] - at[c]);
        sample[r] = (ends[j][r] - f_at[r]) - linear;
      }
      noise_.push_back(std::move(sample));
    }
    return noise_;
  }

  // One year from each of `starts`, side by side as SIMD lanes where the CPU has a vector
  // unit (a pass of 8 costs about 1.5 plain gen2 years, 1.2 gen1 years), else one by one:
  // the same bits either way. Counted as that many maps, and as lane maps.
  std::vector<state> lane_years(const std::vector<state>& starts) {
    const auto count = static_cast<std::int64_t>(starts.size());
    (map_.for_report() ? res_.answer_maps : res_.year_maps) += count;
    if (!map_.for_report()) res_.lane_maps += count;
    std::vector<state> ends(starts.size());
    if (!lockstep::available()) {
      for (std::size_t k = 0; k < starts.size(); ++k) ends[k] = map_.plain_year(starts[k]);
      return ends;
    }
    const auto days = static_cast<std::int64_t>(cycle_.days.size());
    if constexpr (std::is_same_v<Model, gen2::model>) {
      // The record values the plain years' prepared model already holds.
      std::vector<state> out = run_prepared_lanes(map_.model(), starts, cycle_, days);
      if (!out.empty()) return out;
    }
    std::vector<batch_lane> lanes(starts.size());
    for (std::size_t k = 0; k < starts.size(); ++k) {
      lanes[k].parameters = &parameters_;
      lanes[k].start.assign(starts[k].begin(), starts[k].end());
    }
    if (!lanes_) lanes_.emplace();
    const std::vector<member_summary> out = lanes_->run(d_.generation, lanes, cycle_, {days});
    for (std::size_t k = 0; k < starts.size(); ++k) std::copy_n(out[k].end_state.begin(), n, ends[k].begin());
    return ends;
  }

  // The factor by which an estimate from the Jacobian at hand may fall short when that
  // Jacobian is of an earlier iterate: 1 / (1 - c), c the residual's contraction in the chord
  // step that kept it (I - J(x) differs from I - J by about c of itself). 1 for the J at x.
  double stale_factor() const {
    if (!have_jac_ || jac_at_ == x_) return 1.0;
    return 1.0 / (1.0 - chord_contraction_);
  }

  // The Jacobian at hand serves the stopping rule and the report when it is at x, or its
  // chord steps contracted the residual fast and its point is within chord_reach of x (its
  // spectral radius then is x's to about that share); otherwise a year with derivatives at x.
  void jacobian_for_estimate() {
    if (have_jac_ && jac_at_ == x_) return;
    const bool near = have_jac_ && chord_contraction_ <= chord_limit &&
                      max_relative(std::span<const double>(x_), minus(x_, jac_at_)) <= chord_reach;
    if (!near) jacobian_year(x_);
  }

  // The estimate's pools scaled by stale_factor() and by 1 + d, d the largest relative
  // correction: the linearisation's remainder is of second order, d times the correction.
  // (A loose tolerance's answer fell short of a brute-force one by 1e-6 of the estimate.)
  void scale_estimate(jacobian_summary& js) const {
    const double d = js.correction.empty() ? 0.0 : max_relative(std::span<const double>(x_), js.correction);
    const double f = stale_factor() * (1.0 + std::min(d, 1.0));
    for (double& e : js.estimated_error) e *= f;
  }

  void clear_history() {
    xs_.assign(1, x_);
    fs_.assign(1, fx_);
  }

  void remember() {
    xs_.push_back(x_);
    fs_.push_back(fx_);
    if (xs_.size() > settings_.history + 1) {
      xs_.erase(xs_.begin());
      fs_.erase(fs_.begin());
    }
  }

  // The best residual so far, and whether it halved since the last clear progress.
  void note_progress(double rel) {
    if (rel < best_) {
      best_ = rel;
      best_x_ = x_;
      best_fx_ = fx_;
      newton_since_best_ = 0;
    }
    if (rel < 0.5 * mark_) {
      mark_ = rel;
      since_progress_ = 0;
    } else {
      ++since_progress_;
    }
  }

  // The stopping rule: (a) relative residual; then (b) absolute residual and (c) the
  // linearised error with the map's noise measured there, at the linear prediction
  // x + (I - J)^-1 (F(x) - x) (the last Newton step). Sets `newton` when a Newton step is at
  // hand instead; x may have moved to the prediction.
  bool stopping_rule(const std::vector<double>& r, double rel, bool& newton) {
    if (rel > tol_) return false;
    jacobian_for_estimate();
    if (!within_absolute(r)) {
      newton = true;
      return false;
    }
    if (anderson_) step_to_prediction(r);
    const std::vector<double> rp = minus(fx_, x_);
    if (max_relative(std::span<const double>(x_), rp) > tol_ || !within_absolute(rp)) {
      newton = true;
      return false;
    }
    // The noise's linear part and the verdict are the answer's J: at x, or of an iterate
    // within answer_reach. Both within the budget, or the search has used its maps.
    const std::int64_t needed = (jacobian_is_answers() ? 0 : 1) +
                                (noise_.empty() ? static_cast<std::int64_t>(noise_lanes) : 0);
    if (res_.year_maps + needed > settings_.max_year_maps) {
      budget_spent_ = true;
      budget_needed_ = needed;
      return false;
    }
    if (!jacobian_is_answers()) jacobian_year(x_);
    const std::vector<std::vector<double>> samples = noise_samples_near(x_, fx_);
    js_ = analyse_jacobian(jac_, rp, samples, noise_coverage, map_.zero_pool());
    scale_estimate(js_);
    if (js_.ok && max_relative(std::span<const double>(x_), js_.estimated_error) <= tol_) return true;
    // The map's own noise alone, through (I - J)^-1, is above the tolerance: no iterate can
    // pass, and further steps only wander within the noise. A default tolerance is raised
    // once to twice that level rounded up to 1, 2 or 5 in its decade (at most
    // max_tolerance_raise times), a given one is not: the
    // search stops at the floor, and the report fails the answer.
    if (js_.ok && anderson_) {
      jacobian_summary noise_only =
          analyse_jacobian(jac_, std::vector<double>(n, 0.0), samples, noise_coverage, map_.zero_pool());
      scale_estimate(noise_only);
      const double floor = max_relative(std::span<const double>(x_), noise_only.estimated_error);
      if (noise_only.ok && floor > tol_) {
        if (default_tolerance_ && !tolerance_raised_ && round_up_125(2.0 * floor) <= max_tolerance_raise * tol_) {
          tolerance_raised_ = true;
          tol_ = round_up_125(2.0 * floor);
          absolute_limit_ = tol_ * res_.annual_input;
          res_.tolerance = tol_;
          if (max_relative(std::span<const double>(x_), js_.estimated_error) <= tol_) return true;
        } else {
          res_.noise_floor = true;
          res_.noise_floor_value = max_relative(std::span<const double>(x_), rp);
          return true;
        }
      }
    }
    newton = js_.ok;
    return false;
  }

  bool within_absolute(const std::vector<double>& r) const {
    for (std::size_t i = 0; i < n; ++i) {
      if (!(std::abs(r[i]) <= absolute_limit_)) return false;
    }
    return true;
  }

  // The last Newton step, from an iterate within the residual rules to the linear prediction
  // with J at hand: taken when the prediction is good and its year stays good.
  void step_to_prediction(const std::vector<double>& r) {
    const std::vector<double> dx = newton_correction(jac_, r, map_.zero_pool());
    if (dx.empty() || res_.year_maps >= settings_.max_year_maps) return;
    // A correction well below the tolerance changes little the estimate would show.
    if (max_relative(std::span<const double>(x_), dx) <= 0.25 * tol_) return;
    state xp{};
    for (std::size_t i = 0; i < n; ++i) xp[i] = x_[i] + dx[i];
    if (xp == x_ || !map_.good(xp) || collapsed(xp)) return;
    const state fp = map_.year(xp);
    if (!map_.good(fp) || collapsed(fp)) return;
    // Its contraction is not J's: within the tolerance the residual is mostly rounding.
    x_ = xp;
    fx_ = fp;
    remember();
  }

  // Stall detection. A residual that stopped falling while small: noise when it is near the
  // map's own noise (returns true, the best iterate taken as the answer), otherwise a stall
  // that a Newton step gets out of. (Far from the equilibrium Anderson may wander for a
  // while; the attempt limit bounds that.)
  bool noise_floor(const std::vector<double>& r, double rel, bool& newton) {
    if (since_progress_ < stall_window_) return false;
    if (best_ <= noise_floor_ceiling) {
      bool floor = false;
      if (anderson_) {
        floor = newton_since_best_ > 0;
      } else {
        // Plain years halve the residual every ln 0.5 / ln rho years: a floor is a stall
        // three times longer than that.
        jacobian_near(x_, fx_);
        js_ = analyse_jacobian(jac_, r, {}, 0.0, map_.zero_pool());
        const double rho = js_.spectral_radius;
        if (js_.ok && rho > 0.0 && rho < 1.0) {
          const double halving = std::log(0.5) / std::log(rho);
          floor = static_cast<double>(stall_window_) >= 3.0 * halving;
          if (!floor) stall_window_ = static_cast<std::int64_t>(std::ceil(3.0 * halving));
        }
      }
      if (floor) {
        res_.noise_floor = true;
        res_.noise_floor_value = best_;
        x_ = best_x_;
        fx_ = best_fx_;
        res_.converged = true;
        return true;
      }
      if (anderson_) {
        jacobian_near(x_, fx_);
        js_ = analyse_jacobian(jac_, r, {}, 0.0, map_.zero_pool());
        newton = js_.ok;
      }
    }
    since_progress_ = 0;
    mark_ = rel;
    return false;
  }

  // True, with the failure set, when the solve has used its one-year maps.
  bool out_of_maps(const std::vector<double>& r) {
    if (res_.year_maps < settings_.max_year_maps && !budget_spent_) return false;
    // The pool farthest outside the rule, relative or absolute.
    std::size_t p = 0;
    double worst = -1.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double outside = std::max(std::abs(r[i]) / (tol_ * std::abs(x_[i])),
                                      std::abs(r[i]) / absolute_limit_);
      if (outside > worst) {
        worst = outside;
        p = i;
      }
    }
    res_.failure = "no convergence within " + std::to_string(settings_.max_year_maps) +
                   " one-year maps: pool " + std::string(d_.pools[p].name) +
                   " still changes by " + number_text(std::abs(r[p])) + " a year (relative " +
                   number_text(std::abs(r[p]) / std::abs(x_[p])) + ")" +
                   (budget_spent_ ? "; its error estimate needs " + std::to_string(budget_needed_) +
                                        " more maps (the exact Jacobian and the map's noise), " +
                                        std::to_string(settings_.max_year_maps - res_.year_maps) +
                                        " are left"
                                  : "");
    res_.failed_pool = p;
    return true;
  }

  // A Newton step x + lambda (I - J)^-1 (F(x) - x), lambda halved until the step's natural
  // measure falls: the largest relative correction (I - J)^-1 (F(x_new) - x_new) that the same
  // J gives at the trial, at most 1 - lambda / 4 of the step's own; or, as near the noise
  // where that correction is rounding, the largest relative residual falls. The residual
  // alone is ruled by the fast pools, whose residual a good step far from the equilibrium may
  // raise hundredfold: on it alone, such steps fail at every lambda and Anderson's slower
  // mixing follows. J is the exact Jacobian of the last year with derivatives: at x, or, while
  // each step contracts the residual at least 1 / chord_limit-fold, of an earlier iterate (a
  // chord step). A trial is a plain year, or a year with derivatives whose J comes with the
  // accepted point: a first trial as wants_fresh_jacobian plans, and every damped one. A slow
  // step reached by a plain trial is followed by a year with derivatives at its point, whose J
  // serves the next step; a chord step that fails is tried again with J at x. An iterate
  // without positive pools, or whose microbes collapse, is a failed trial. Returns false, x
  // unchanged, when no trial is accepted.
  bool newton_step() {
    if (!have_jac_) jacobian_year(x_);
    const std::vector<double> r = minus(fx_, x_);
    const double merit = max_relative(std::span<const double>(x_), r);
    for (;;) {
      const std::vector<double> dx = newton_correction(jac_, r, map_.zero_pool());
      if (dx.empty()) return false;
      ++newton_since_best_;
      const bool chord = jac_at_ != x_;
      if (!chord) jac_reach_ = max_relative(std::span<const double>(x_), dx);
      const bool fresh_trial = wants_fresh_jacobian(merit, dx);
      double lambda = 1.0;
      for (int trial = 0; trial < (chord ? 1 : newton_trials); ++trial, lambda *= 0.5) {
        state xn{};
        for (std::size_t i = 0; i < n; ++i) xn[i] = x_[i] + lambda * dx[i];
        if (!map_.good(xn) || collapsed(xn)) continue;
        if (res_.year_maps >= settings_.max_year_maps) return false;
        // The first trial carries derivatives when J at its point is wanted next; a damped
        // one always: accepted, it contracts the residual by about 1 - lambda at best, a slow
        // step, which J at its point follows anyway.
        std::vector<double> trial_jacobian;
        const bool with_derivatives = trial > 0 || fresh_trial;
        const state fn = with_derivatives ? derivative_image(xn, trial_jacobian) : map_.year(xn);
        if (!map_.good(fn) || collapsed(fn)) continue;
        const std::vector<double> rn = minus(fn, xn);
        const double merit_new = max_relative(std::span<const double>(xn), rn);
        const std::vector<double> simplified = newton_correction(jac_, rn, map_.zero_pool());
        const bool natural = !simplified.empty() &&
                             max_relative(std::span<const double>(xn), simplified) <=
                                 (1.0 - 0.25 * lambda) * max_relative(std::span<const double>(x_), dx);
        if (natural || merit_new <= (1.0 - 1e-4 * lambda) * merit) {
          x_ = xn;
          fx_ = fn;
          const double contraction = merit > 0.0 ? merit_new / merit : 1.0;
          if (lambda == 1.0 && jac_merit_ > 0.0) rate_per_merit_ = contraction / jac_merit_;
          if (with_derivatives) {
            install_jacobian(x_, fx_, std::move(trial_jacobian));
          } else {
            chord_contraction_ = std::max(chord_contraction_, contraction);
            // A slow step: the next one from J at the new point (its image the same bits).
            if (!(contraction <= chord_limit) && res_.year_maps < settings_.max_year_maps) {
              fx_ = jacobian_year(x_);
            }
          }
          remember();
          return true;
        }
      }
      if (!chord || res_.year_maps >= settings_.max_year_maps) return false;
      jacobian_year(x_);  // the chord step failed: once more with J at x
    }
  }

  // Whether the next Newton trial should carry derivatives, so that J at its point serves the
  // steps after it: a year with derivatives costs derivative_cost plain years, a plain trial
  // one, and J at the trial makes the steps after it contract by about rate_per_merit_ times
  // the trial's merit instead of J's own. Yes when the step is predicted slow (a slow step is
  // followed by J at its point anyway), when the trial is the first predicted within
  // answer_reach of the answer (whose J the report needs), or when the fresh J saves more
  // plain years to the tolerance than its extra cost.
  bool wants_fresh_jacobian(double merit, const std::vector<double>& dx) const {
    const double c = rate_per_merit_ * jac_merit_;
    if (!(c <= chord_limit)) return true;
    const double next = c * merit;
    if (!(next > tol_)) return false;
    if (jac_reach_ > answer_reach && c * max_relative(std::span<const double>(x_), dx) <= answer_reach) return true;
    const double fresh = rate_per_merit_ * next;
    if (!(fresh < c)) return false;
    const double digits = std::log(next / tol_);
    const double chord_steps = std::ceil(digits / -std::log(c));
    const double fresh_steps = fresh > 0.0 ? std::ceil(digits / -std::log(fresh)) : 1.0;
    return derivative_cost() - 1.0 + fresh_steps < chord_steps;
  }

  // The years with derivatives, gen2's from the record values of the plain years' model.
  template <class Prepared>
  static pool_jacobian_year<Model> make_exact(std::span<const double> parameters,
                                              const Prepared& prepared,
                                              const forcing_series& year_cycle) {
    if constexpr (std::is_same_v<Model, gen2::model>) {
      return pool_jacobian_year<Model>(prepared, year_cycle);
    } else {
      return pool_jacobian_year<Model>(parameters, year_cycle);
    }
  }

  // About what a year with derivatives with respect to the five pools costs in plain years
  // on 2-wide lanes (pool_jacobian_year; bench/spinup_study cost): the price the planner weighs
  // a fresh J at. The same price on every CPU, so that each plans the same search and finds
  // the same answer; 4-wide lanes are cheaper still (gen2 1.2, gen1 1.55).
  double derivative_cost() const { return d_.generation == generation::gen2 ? 1.5 : 2.0; }

  // True when the microbes of x have all but died out while the start had them: the
  // microbe-free equilibrium, unstable when microbes can grow, attracts the search.
  bool collapsed(const state& x) const {
    return guard_microbes_ && x[d_.microbial_pool] < microbial_collapse_share * res_.annual_input;
  }

  // Goes on from the last good image with its microbes reseeded; after max_microbe_restarts
  // of those, plain years only. Returns the new iterate.
  state microbe_restart() {
    ++res_.microbe_restarts;
    state xn = fx_;
    const std::size_t mic = d_.microbial_pool;
    xn[mic] = std::max(xn[mic], microbial_seed_share * res_.annual_input);
    if (res_.microbe_restarts > max_microbe_restarts) {
      // Plain years decide: from a microbe-positive point they go where the model goes.
      anderson_ = false;
      guard_microbes_ = false;
      stall_window_ = 50;
      plain_left_ = 0;
    }
    newton_pause_ = 0;
    return xn;
  }

  // The next iterate: a Newton step, or while Newton is paused (after a failed line search)
  // Anderson's mix of the history, or a plain year. Returns false, with the failure set, when
  // a plain year from a good state leaves the bounds.
  bool next_iterate(const std::vector<double>& r, bool newton) {
    if (anderson_ && plain_left_ == 0 && (newton || newton_pause_ == 0)) {
      if (newton_step()) return true;
      newton_pause_ = newton_pause_maps;
      if (res_.year_maps >= settings_.max_year_maps) return true;  // out_of_maps reports it
    }
    if (newton_pause_ > 0) --newton_pause_;
    state xn = fx_;
    if (anderson_ && plain_left_ == 0 && attempt_maps_ >= settings_.anderson_attempt_maps) {
      ++res_.fallbacks;
      plain_left_ = settings_.fallback_years;
      attempt_maps_ = 0;
    }
    if (anderson_ && plain_left_ == 0 && xs_.size() > 1) {
      const std::size_t m = xs_.size() - 1;
      std::vector<std::vector<double>> dr(m);
      std::vector<double> weights(n);
      for (std::size_t i = 0; i < n; ++i) weights[i] = x_[i] != 0.0 ? 1.0 / std::abs(x_[i]) : 1.0;
      for (std::size_t k = 0; k < m; ++k) dr[k] = minus(minus(fs_[k + 1], xs_[k + 1]), minus(fs_[k], xs_[k]));
      const std::vector<double> gamma = weighted_least_squares(dr, r, weights);
      for (std::size_t k = 0; k < m; ++k) {
        for (std::size_t i = 0; i < n; ++i) xn[i] -= gamma[k] * (fs_[k + 1][i] - fs_[k][i]);
      }
      // Far from the equilibrium the secants mislead: no pool moves by more than
      // max_step_share of its image in one step.
      double widest = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        if (fx_[i] != 0.0) widest = std::max(widest, std::abs(xn[i] - fx_[i]) / std::abs(fx_[i]));
      }
      if (widest > settings_.max_step_share) {
        const double theta = settings_.max_step_share / widest;
        for (std::size_t i = 0; i < n; ++i) xn[i] = fx_[i] + theta * (xn[i] - fx_[i]);
      }
    }
    if (plain_left_ > 0 && --plain_left_ == 0) clear_history();
    if (!map_.good(xn)) {  // out of bounds: restart from the last good image
      ++res_.restarts;
      xn = fx_;
      clear_history();
    }
    if (collapsed(xn)) {
      xn = microbe_restart();
      clear_history();
    }
    state fn = map_.year(xn);
    if (anderson_ && plain_left_ == 0) ++attempt_maps_;
    if (!map_.good(fn) && xn != fx_) {  // reject the iterate; go on from the last good image
      ++res_.restarts;
      xn = fx_;
      fn = map_.year(xn);
      x_ = xn;
      fx_ = fn;
      clear_history();
    }
    if (!map_.good(fn)) {
      const std::size_t p = map_.bad_pool(fn);
      res_.failure = "pool " + std::string(d_.pools[p].name) + " became " + number_text(fn[p]) +
                     " in a plain year from a good state (not positive and finite)";
      res_.failed_pool = p;
      return false;
    }
    if (collapsed(fn)) {  // the image dies out: reseed it and go on from there
      xn = microbe_restart();
      fn = map_.year(xn);
      clear_history();
      if (!map_.good(fn)) {
        const std::size_t p = map_.bad_pool(fn);
        res_.failure = "pool " + std::string(d_.pools[p].name) + " became " + number_text(fn[p]) +
                       " in a plain year from a reseeded state (not positive and finite)";
        res_.failed_pool = p;
        return false;
      }
    }
    x_ = xn;
    fx_ = fn;
    // Not a chord step: J at hand tells nothing of this iterate's contraction.
    if (have_jac_ && jac_at_ != x_) chord_contraction_ = 1.0;
    remember();
    return true;
  }

  // Trials of one Newton line search (lambda down to 1/8); maps of Anderson or plain years
  // after a failed one before Newton is tried again.
  static constexpr int newton_trials = 4;
  // A chord step keeps J while it contracts the residual by at least this factor.
  static constexpr double chord_limit = 0.25;
  // A spectral radius this close to 1 counts as 1.
  static constexpr double unit_decay_limit = 1e-12;
  // The relative distance within which the Jacobian of an earlier iterate serves the estimate.
  static constexpr double chord_reach = 1e-3;
  // The relative distance within which that Jacobian is the answer's, for its verdict too.
  static constexpr double answer_reach = 1e-6;
  // A spectral radius closer to 1 than this is taken from J at the answer itself.
  static constexpr double verdict_margin = 1e-3;
  // A default tolerance may be raised to the map's noise by at most this factor.
  static constexpr double max_tolerance_raise = 100.0;
  static constexpr std::int64_t newton_pause_maps = 12;
  // Points at which the noise is measured: one SIMD pass of lockstep::lane_multiple lanes.
  static constexpr std::size_t noise_lanes = 8;
  // The noise term: this many times the root mean square of the noise_lanes samples. Four
  // left 2 of 5024 settled members of bench/spinup_study farther from their brute-force end
  // state than the estimate (at 1.2 times it); five leaves a margin.
  static constexpr double noise_coverage = 5.0;

  const model_description& d_;
  const spinup_settings& settings_;
  spinup_result& res_;
  double tol_;             // raised, once, when the default is below the map's noise
  double absolute_limit_;  // tol_ times a year's carbon input
  const bool default_tolerance_;
  bool anderson_;  // false for plain years, or once plain years decide the microbes
  bool guard_microbes_;
  std::int64_t newton_pause_ = 0;  // maps left before Newton is tried again
  bool tolerance_raised_ = false;
  bool budget_spent_ = false;  // the answer's J and noise would take the search past max_year_maps
  std::int64_t budget_needed_ = 0;  // the maps they need
  // Maps without a halving of the residual that make a stall: Anderson halves it every map or
  // two; for plain years the window grows to three halving times once the Jacobian is known.
  std::int64_t stall_window_;
  one_year_map<std::remove_const_t<decltype(prepared(std::declval<const Model&>(),
                                                     std::declval<const forcing_series&>(),
                                                     run_span{}))>>
      map_;
  pool_jacobian_year<Model> exact_;  // years with derivatives with respect to the pools
  std::vector<double> parameters_;
  const forcing_series& cycle_;
  std::optional<batch_preparer> lanes_;  // gen1's lanes, or gen2's where a record is unprepared
  state start_;
  state x_{}, fx_{};
  std::vector<state> xs_, fs_;
  std::vector<double> jac_;
  state jac_at_{};
  bool have_jac_ = false;
  double jac_merit_ = 0.0;  // the relative residual at jac_at_
  // The Newton correction's relative size at jac_at_, about its distance from the answer
  // (infinity until a step from it measured it).
  double jac_reach_ = std::numeric_limits<double>::infinity();
  // A full step's residual contraction per unit of its J point's merit (the quadratic
  // convergence's constant); infinity until a step measured it.
  double rate_per_merit_ = std::numeric_limits<double>::infinity();
  // The largest residual contraction of the chord steps since J was computed (0: J at hand
  // is at its own point).
  double chord_contraction_ = 0.0;

  std::vector<std::vector<double>> noise_;  // samples of the map's noise, once per search
  jacobian_summary js_;
  std::int64_t attempt_maps_ = 0;  // maps of the current Anderson attempt
  std::int64_t plain_left_ = 0;    // plain years left of a fallback
  double best_ = std::numeric_limits<double>::infinity();
  state best_x_{}, best_fx_{};
  double mark_ = std::numeric_limits<double>::infinity();  // the residual at the last halving
  std::int64_t since_progress_ = 0;
  std::int64_t newton_since_best_ = 0;  // a stall that Newton steps do not end is a floor
};

template <class Model>
spinup_result spin(std::span<const double> parameters, typename Model::state start,
                   const forcing_series& year_cycle, const spinup_settings& settings) {
  const auto started = std::chrono::steady_clock::now();
  spinup_result res;
  if (set_up(Model::description(), start, year_cycle, settings, res)) {
    search<Model> s(parameters, start, year_cycle, settings, res);
    if (s.begin()) {
      s.iterate();
      s.report();
    }
  }
  res.wall_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return res;
}

}  // namespace

double default_spinup_tolerance(generation g) { return g == generation::gen1 ? 1e-8 : 1e-12; }

std::string_view verdict_name(spinup_verdict verdict) {
  switch (verdict) {
    case spinup_verdict::stable: return "stable";
    case spinup_verdict::unstable: return "unstable";
    case spinup_verdict::unknown: break;
  }
  return "unknown";
}

double neutral_pool(const forcing_series& year_cycle) {
  double input = 0.0;
  for (const day_forcing& d : year_cycle.days) input += d.carbon_input;
  const double years = static_cast<double>(year_cycle.days.size()) / 365.0;
  return neutral_start_share * (input / years);
}

equilibrium_sensitivity spinup_sensitivity(generation g, std::span<const double> parameters,
                                           std::span<const double> equilibrium,
                                           const forcing_series& year_cycle,
                                           std::span<const std::string> names) {
  return with_model(g, [&]<class Model>(std::type_identity<Model>) {
    constexpr std::size_t n = Model::pool_count;
    // Every pool and every parameter fit in one number; unasked slots stay zero.
    using number = forward::dual<n + Model::parameter_count>;
    const model_description& d = Model::description();
    equilibrium_sensitivity out;
    out.names.assign(names.begin(), names.end());
    std::vector<std::size_t> seeded;     // parameter indices, in slots n, n + 1, ...
    std::vector<std::size_t> column_of;  // names[k] -> its slot, or n + parameter_count for a pool
    for (const std::string& name : names) {
      const std::size_t p = index_of(d.parameters, name);
      if (p < d.parameters.size()) {
        const auto found = std::find(seeded.begin(), seeded.end(), p);
        column_of.push_back(n + static_cast<std::size_t>(found - seeded.begin()));
        if (found == seeded.end()) seeded.push_back(p);
      } else if (index_of(d.pools, name) < d.pools.size()) {
        column_of.push_back(n + Model::parameter_count);
      } else {
        out.failure = "unknown name " + name + ": expected a parameter or pool of " +
                      std::string(d.name);
        return out;
      }
    }
    const std::vector<number> values = forward::with_variables<number>(parameters, seeded, n);
    derivative_year<Model, number> year(std::span<const number>(values), year_cycle);
    typename Model::state x{};
    std::copy_n(equilibrium.begin(), n, x.begin());
    const std::array<number, n> image = year.year(x);
    const auto rows = static_cast<Eigen::Index>(n);
    Eigen::MatrixXd i_minus_j = Eigen::MatrixXd::Identity(rows, rows);
    Eigen::MatrixXd by_input = Eigen::MatrixXd::Zero(rows, static_cast<Eigen::Index>(names.size()));
    for (std::size_t r = 0; r < n; ++r) {
      for (std::size_t c = 0; c < n; ++c) {
        i_minus_j(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c)) -= image[r].derivative(c);
      }
      for (std::size_t k = 0; k < names.size(); ++k) {
        if (column_of[k] < n + Model::parameter_count) {
          by_input(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(k)) =
              image[r].derivative(column_of[k]);
        }
      }
    }
    const Eigen::FullPivLU<Eigen::MatrixXd> lu(i_minus_j);
    const Eigen::MatrixXd s = lu.solve(by_input);
    if (!lu.isInvertible() || !s.allFinite()) {
      out.failure = "I - dF/dx is singular at the equilibrium: no sensitivities";
      return out;
    }
    for (std::size_t r = 0; r < n; ++r) {
      for (std::size_t k = 0; k < names.size(); ++k) {
        const bool pool = column_of[k] == n + Model::parameter_count;
        out.values.push_back(pool ? 0.0 : s(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(k)));
      }
    }
    return out;
  });
}

spinup_result spinup(generation g, std::span<const double> parameters,
                     std::span<const double> start, const forcing_series& year_cycle,
                     const spinup_settings& settings) {
  return with_model(g, [&]<class Model>(std::type_identity<Model>) {
    typename Model::state s = neutral_start<typename Model::state>(year_cycle);
    if (!start.empty()) std::copy_n(start.begin(), s.size(), s.begin());
    return spin<Model>(parameters, s, year_cycle, settings);
  });
}

}  // namespace quillmoss::engine
