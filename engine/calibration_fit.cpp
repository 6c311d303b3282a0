// Bounded Levenberg-Marquardt from Latin-hypercube starts, the Laplace covariance and the Fisher information's directions.
#include "engine/calibration_fit.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include <Eigen/Dense>

#include "engine/cores.hpp"
#include "engine/sampling.hpp"

namespace quillmoss::engine {

bool robust_loss_from_name(std::string_view name, robust_loss& loss) {
  if (name == "none") {
    loss = robust_loss::none;
  } else if (name == "soft_l1") {
    loss = robust_loss::soft_l1;
  } else if (name == "cauchy") {
    loss = robust_loss::cauchy;
  } else {
    return false;
  }
  return true;
}

namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();

// rho(z) and rho'(z) of a loss.
double rho(robust_loss loss, double z) {
  switch (loss) {
    case robust_loss::none: return z;
    case robust_loss::soft_l1: return 2.0 * (std::sqrt(1.0 + z) - 1.0);
    case robust_loss::cauchy: return std::log1p(z);
  }
  return z;
}
double rho_slope(robust_loss loss, double z) {
  switch (loss) {
    case robust_loss::none: return 1.0;
    case robust_loss::soft_l1: return 1.0 / std::sqrt(1.0 + z);
    case robust_loss::cauchy: return 1.0 / (1.0 + z);
  }
  return 1.0;
}

// The least-squares system of one point: residuals (observations, then normal priors) and
// their Jacobian, weighted by the loss (sqrt(rho') r, sqrt(rho') J: the first-order form).
struct weighted_system {
  bool ok = false;
  double cost = infinity;
  Eigen::VectorXd r;
  Eigen::MatrixXd j;
};

class objective {
 public:
  objective(const calibration_problem& p, robust_loss loss) : p_(p), loss_(loss) {
    for (std::size_t k = 0; k < p.free.size(); ++k) {
      if (p.free[k].belief.shape == prior_kind::normal) normal_.push_back(k);
    }
  }

  std::size_t rows() const { return p_.observations.size() + normal_.size(); }

  // Evaluates at x; the Jacobian only when asked.
  weighted_system at(const std::vector<double>& x, bool with_jacobian, evaluation* kept = nullptr) const {
    weighted_system s;
    evaluation e = evaluate(p_, x, with_jacobian);
    if (!e.ok) {
      if (kept != nullptr) *kept = std::move(e);
      return s;
    }
    const std::size_t m = p_.observations.size();
    const std::size_t k = p_.free.size();
    s.r.resize(static_cast<Eigen::Index>(rows()));
    if (with_jacobian) s.j = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(rows()), static_cast<Eigen::Index>(k));
    double cost = 0.0;
    for (std::size_t i = 0; i < m; ++i) {
      const double z = e.residuals[i] * e.residuals[i];
      cost += rho(loss_, z);
      const double w = std::sqrt(rho_slope(loss_, z));
      s.r(static_cast<Eigen::Index>(i)) = w * e.residuals[i];
      if (with_jacobian) {
        for (std::size_t c = 0; c < k; ++c) {
          s.j(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(c)) = w * e.jacobian[i * k + c];
        }
      }
    }
    for (std::size_t q = 0; q < normal_.size(); ++q) {
      const prior& b = p_.free[normal_[q]].belief;
      const double r = (x[normal_[q]] - b.mean) / b.sd;
      cost += r * r;
      s.r(static_cast<Eigen::Index>(m + q)) = r;
      if (with_jacobian) s.j(static_cast<Eigen::Index>(m + q), static_cast<Eigen::Index>(normal_[q])) = 1.0 / b.sd;
    }
    s.cost = 0.5 * cost;
    s.ok = std::isfinite(s.cost);
    if (kept != nullptr) *kept = std::move(e);
    return s;
  }

 private:
  const calibration_problem& p_;
  robust_loss loss_;
  std::vector<std::size_t> normal_;
};

// The coordinates a descent moves in: the logarithm of an input whose box is positive (rates
// and energies move by factors, and the model's response is closer to linear in them), the
// input itself otherwise.
struct coordinates {
  std::vector<bool> logarithmic;

  explicit coordinates(const calibration_problem& p) {
    for (const free_input& f : p.free) logarithmic.push_back(f.belief.low > 0.0);
  }
  double to_u(std::size_t c, double x) const { return logarithmic[c] ? std::log(x) : x; }
  // The input at u, within [low, high] (exp of ln high may round above high).
  double to_x(const prior& b, std::size_t c, double u) const {
    return std::clamp(logarithmic[c] ? std::exp(u) : u, b.low, b.high);
  }
};

// The system at x in the coordinates: d r / d ln x = x d r / d x.
weighted_system system_at(const objective& f, const coordinates& u, const std::vector<double>& x,
                          bool with_jacobian, evaluation* kept = nullptr) {
  weighted_system s = f.at(x, with_jacobian, kept);
  if (s.ok && with_jacobian) {
    for (Eigen::Index c = 0; c < s.j.cols(); ++c) {
      if (u.logarithmic[static_cast<std::size_t>(c)]) s.j.col(c) *= x[static_cast<std::size_t>(c)];
    }
  }
  return s;
}

// One bounded Levenberg-Marquardt descent from `start`.
start_outcome descend(const calibration_problem& p, const objective& f, const fit_settings& settings,
                      std::vector<double> start) {
  start_outcome out;
  out.start = start;
  const auto k = static_cast<Eigen::Index>(p.free.size());
  const coordinates space(p);
  std::vector<double> x = std::move(start);
  evaluation first;
  weighted_system s = system_at(f, space, x, true, &first);
  ++out.jacobians;
  if (!s.ok) {
    out.end = x;
    out.cost = infinity;
    out.stopped = "the model failed at the start: " + first.why;
    return out;
  }
  Eigen::VectorXd scale = Eigen::VectorXd::Zero(k);
  double lambda = -1.0;  // set from the first J^T J
  double nu = 2.0;
  const auto low = [&](Eigen::Index c) {
    const auto i = static_cast<std::size_t>(c);
    return space.to_u(i, p.free[i].belief.low);
  };
  const auto high = [&](Eigen::Index c) {
    const auto i = static_cast<std::size_t>(c);
    return space.to_u(i, p.free[i].belief.high);
  };
  // At a bound, or within rounding of it (a step shortened to reach it may stop a hair short).
  const auto near = [](double a, double b) { return std::fabs(a - b) <= 1e-12 * std::max(1.0, std::fabs(b)); };
  const auto at_low = [&](Eigen::Index c) {
    const auto i = static_cast<std::size_t>(c);
    return x[i] <= p.free[i].belief.low || near(space.to_u(i, x[i]), low(c));
  };
  const auto at_high = [&](Eigen::Index c) {
    const auto i = static_cast<std::size_t>(c);
    return x[i] >= p.free[i].belief.high || near(space.to_u(i, x[i]), high(c));
  };
  while (true) {
    const Eigen::MatrixXd jtj = s.j.transpose() * s.j;
    const Eigen::VectorXd g = s.j.transpose() * s.r;
    for (Eigen::Index c = 0; c < k; ++c) scale(c) = std::max(scale(c), jtj(c, c));
    if (lambda < 0.0) lambda = 1e-3;  // of Marquardt's scale, the diagonal of J^T J
    // The gradient test: each column's cosine with the residuals.
    const double r_norm = s.r.norm();
    double cosine = 0.0;
    for (Eigen::Index c = 0; c < k; ++c) {
      const double column = std::sqrt(jtj(c, c));
      const bool held_out = (at_low(c) && g(c) > 0.0) || (at_high(c) && g(c) < 0.0);
      if (column > 0.0 && r_norm > 0.0 && !held_out) cosine = std::max(cosine, std::fabs(g(c)) / (column * r_norm));
    }
    if (r_norm == 0.0 || cosine <= settings.gradient_tolerance) {
      out.converged = true;
      out.stopped = "gradient: the residuals are orthogonal to every free column";
      break;
    }
    if (out.jacobians >= settings.max_jacobians) {
      out.stopped = "budget: " + std::to_string(settings.max_jacobians) + " Jacobian evaluations";
      break;
    }
    bool accepted = false;
    bool small_step = false;
    for (int attempt = 0; attempt < 60 && !accepted; ++attempt) {
      // An input at its bound that the step would push out is held there for this step, and
      // the others' step solved again; a step that would cross a bound is then shortened to
      // reach it. A shortened step of the damped model still descends the model.
      std::vector<bool> held(static_cast<std::size_t>(k), false);
      Eigen::VectorXd step = Eigen::VectorXd::Zero(k);
      for (Eigen::Index pass = 0; pass <= k; ++pass) {
        std::vector<Eigen::Index> moving;
        for (Eigen::Index c = 0; c < k; ++c) {
          if (!held[static_cast<std::size_t>(c)]) moving.push_back(c);
        }
        const auto n = static_cast<Eigen::Index>(moving.size());
        step.setZero();
        if (n == 0) break;
        Eigen::MatrixXd a(n, n);
        Eigen::VectorXd b(n);
        for (Eigen::Index r = 0; r < n; ++r) {
          const Eigen::Index row = moving[static_cast<std::size_t>(r)];
          b(r) = -g(row);
          for (Eigen::Index c = 0; c < n; ++c) a(r, c) = jtj(row, moving[static_cast<std::size_t>(c)]);
          a(r, r) += lambda * scale(row);
        }
        const Eigen::VectorXd d = a.ldlt().solve(b);
        for (Eigen::Index r = 0; r < n; ++r) step(moving[static_cast<std::size_t>(r)]) = d(r);
        bool more = false;
        for (const Eigen::Index c : moving) {
          if ((at_low(c) && step(c) < 0.0) || (at_high(c) && step(c) > 0.0)) {
            held[static_cast<std::size_t>(c)] = true;
            more = true;
          }
        }
        if (!more) break;
      }
      // The whole step shortened to the first bound it meets, when that keeps a tenth of it;
      // else the step cut back into the box input by input, as long as that descends the
      // model. Cutting every input back at once sends a long first step into a corner of
      // the box, where the descent can stop with every input held.
      Eigen::VectorXd projected = step;
      double reach = 1.0;
      for (Eigen::Index c = 0; c < k; ++c) {
        const double from = space.to_u(static_cast<std::size_t>(c), x[static_cast<std::size_t>(c)]);
        projected(c) = std::clamp(from + step(c), low(c), high(c)) - from;
        if (from + step(c) < low(c)) reach = std::min(reach, (low(c) - from) / step(c));
        if (from + step(c) > high(c)) reach = std::min(reach, (high(c) - from) / step(c));
      }
      if (reach < 0.1 && -(g.dot(projected) + 0.5 * projected.dot(jtj * projected)) > 0.0) {
        step = projected;
      } else {
        step *= std::max(0.0, reach);
      }
      std::vector<double> trial = x;
      Eigen::VectorXd moved(k);
      double largest_move = 0.0;
      for (Eigen::Index c = 0; c < k; ++c) {
        const auto i = static_cast<std::size_t>(c);
        const double from = space.to_u(i, x[i]);
        const double to = std::clamp(from + step(c), low(c), high(c));
        trial[i] = space.to_x(p.free[i].belief, i, to);
        moved(c) = to - from;
        // A logarithm's move is already relative; a plain input's is taken against its size.
        const double size = space.logarithmic[i] ? 1.0 : std::max(std::fabs(x[i]), 1e-3 * (high(c) - low(c)));
        largest_move = std::max(largest_move, std::fabs(moved(c)) / size);
      }
      if (largest_move <= settings.step_tolerance) {
        small_step = true;
        break;
      }
      const double predicted = -(g.dot(moved) + 0.5 * moved.dot(jtj * moved));
      const weighted_system t = f.at(trial, false);
      ++out.evaluations;
      const double ratio = t.ok && predicted > 0.0 ? (s.cost - t.cost) / predicted : -1.0;
      if (t.ok && t.cost < s.cost && ratio > 1e-4) {
        const double drop = s.cost - t.cost;
        x = trial;
        weighted_system next = system_at(f, space, x, true);
        ++out.jacobians;
        if (!next.ok) {
          out.stopped = "the model's derivatives failed at an accepted point";
          out.end = x;
          out.cost = t.cost;
          return out;
        }
        const double before = s.cost;
        s = std::move(next);
        lambda *= std::max(0.1, 1.0 - std::pow(2.0 * ratio - 1.0, 3));
        nu = 2.0;
        accepted = true;
        if (drop <= settings.cost_tolerance * before) {
          out.converged = true;
          out.stopped = "cost: the last step lowered it by less than the tolerance";
        }
      } else {
        lambda *= nu;
        nu *= 2.0;
      }
    }
    ++out.iterations;
    if (out.converged) break;
    if (small_step) {
      out.converged = true;
      out.stopped = "step: no input moves by more than the tolerance";
      break;
    }
    if (!accepted) {
      out.stopped = "no step lowers the cost";
      break;
    }
  }
  out.end = x;
  out.cost = s.cost;
  return out;
}

// The words of one direction: its largest components as a combination of logarithms.
std::string direction_words(const std::vector<std::string>& names, const std::vector<double>& v,
                            const std::string& verdict, double relative_error) {
  std::size_t largest = 0;
  for (std::size_t c = 1; c < v.size(); ++c) {
    if (std::fabs(v[c]) > std::fabs(v[largest])) largest = c;
  }
  const double unit = v[largest];
  std::string text;
  for (std::size_t c = 0; c < v.size(); ++c) {
    const double w = v[c] / unit;
    if (std::fabs(w) < 0.2) continue;
    char coefficient[32];
    std::snprintf(coefficient, sizeof coefficient, "%.2g", std::fabs(w));
    const bool one = std::fabs(std::fabs(w) - 1.0) < 0.005;
    if (text.empty()) {
      text += w < 0 ? "-" : "";
    } else {
      text += w < 0 ? " - " : " + ";
    }
    text += (one ? std::string() : std::string(coefficient) + " ") + "ln " + names[c];
  }
  char error[48];
  if (std::isfinite(relative_error)) {
    std::snprintf(error, sizeof error, "%.2g %%", 100.0 * relative_error);
  } else {
    std::snprintf(error, sizeof error, "nothing");
  }
  if (verdict == "unconstrained") return text + " is unconstrained by the data (±" + error + ")";
  return text + " is " + verdict + " to ±" + error;
}

// Covariance, standard errors and the directions of the Fisher information at the best point.
void describe_uncertainty(const calibration_problem& p, const fit_settings& settings,
                          fit_result& r) {
  const std::size_t k = p.free.size();
  const std::size_t m = p.observations.size();
  const auto n = static_cast<Eigen::Index>(k);
  Eigen::MatrixXd j(static_cast<Eigen::Index>(m), n);
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t c = 0; c < k; ++c) j(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(c)) = r.jacobian[i * k + c];
  }
  const Eigen::MatrixXd fisher = j.transpose() * j;
  Eigen::MatrixXd h = fisher;
  for (std::size_t c = 0; c < k; ++c) {
    if (p.free[c].belief.shape == prior_kind::normal) {
      h(static_cast<Eigen::Index>(c), static_cast<Eigen::Index>(c)) += 1.0 / (p.free[c].belief.sd * p.free[c].belief.sd);
    }
  }
  // Every input relative to its size (its box when it is 0): d r / d ln theta = theta d r /
  // d theta, so that rates of 1e-4 and energies of 5e4 compare.
  Eigen::VectorXd s(n);
  for (std::size_t c = 0; c < k; ++c) {
    s(static_cast<Eigen::Index>(c)) = r.theta[c] != 0.0 ? std::fabs(r.theta[c]) : p.free[c].belief.high - p.free[c].belief.low;
  }
  // The inverse through the eigen-decomposition of the scaled H: directions with no
  // information have infinite variance instead of a meaningless huge one.
  const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eh(s.asDiagonal() * h * s.asDiagonal());
  const double top = eh.eigenvalues().maxCoeff();
  Eigen::MatrixXd scaled_cov = Eigen::MatrixXd::Zero(n, n);
  std::vector<bool> infinite(k, false);
  for (Eigen::Index e = 0; e < n; ++e) {
    const double lambda = eh.eigenvalues()(e);
    const Eigen::VectorXd v = eh.eigenvectors().col(e);
    if (!(lambda > 1e-14 * top)) {
      // Components below 1e-3 are the eigen-solver's rounding, not a share in the direction.
      for (Eigen::Index c = 0; c < n; ++c) {
        if (std::fabs(v(c)) > 1e-3) infinite[static_cast<std::size_t>(c)] = true;
      }
      continue;
    }
    scaled_cov += v * v.transpose() / lambda;
  }
  // Symmetric in its bits, as a covariance is: the sums above round in either order.
  const Eigen::MatrixXd unsymmetric = s.asDiagonal() * scaled_cov * s.asDiagonal();
  const Eigen::MatrixXd cov = 0.5 * (unsymmetric + unsymmetric.transpose());
  r.covariance.assign(k * k, 0.0);
  r.correlation.assign(k * k, 0.0);
  for (std::size_t a = 0; a < k; ++a) {
    for (std::size_t b = 0; b < k; ++b) {
      const bool none = infinite[a] || infinite[b];
      r.covariance[a * k + b] = none ? (a == b ? infinity : std::numeric_limits<double>::quiet_NaN())
                                     : cov(static_cast<Eigen::Index>(a), static_cast<Eigen::Index>(b));
    }
  }
  for (std::size_t a = 0; a < k; ++a) r.standard_errors.push_back(std::sqrt(r.covariance[a * k + a]));
  for (std::size_t a = 0; a < k; ++a) {
    for (std::size_t b = 0; b < k; ++b) {
      r.correlation[a * k + b] = a == b ? 1.0 : r.covariance[a * k + b] / (r.standard_errors[a] * r.standard_errors[b]);
    }
    r.constrained.push_back(std::isfinite(r.standard_errors[a]) &&
                            r.standard_errors[a] <= settings.constrained_share * std::fabs(r.theta[a]));
  }
  // The data's own directions, in the same relative terms.
  const Eigen::MatrixXd scaled = s.asDiagonal() * fisher * s.asDiagonal();
  const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> ef(scaled);
  for (Eigen::Index e = n - 1; e >= 0; --e) {
    identified_direction d;
    d.eigenvalue = std::max(0.0, ef.eigenvalues()(e));
    d.relative_error = d.eigenvalue > 0.0 ? 1.0 / std::sqrt(d.eigenvalue) : infinity;
    for (Eigen::Index c = 0; c < n; ++c) d.vector.push_back(ef.eigenvectors()(c, e));
    d.verdict = d.relative_error <= settings.constrained_share ? "constrained"
                : d.relative_error <= 1.0                      ? "weakly constrained"
                                                               : "unconstrained";
    d.words = direction_words(r.names, d.vector, d.verdict, d.relative_error);
    r.directions.push_back(std::move(d));
  }
}

}  // namespace

fit_result fit(const calibration_problem& problem, const fit_settings& settings) {
  const auto started = std::chrono::steady_clock::now();
  fit_result r;
  for (const free_input& f : problem.free) r.names.push_back(f.name);
  const objective f(problem, settings.loss);
  const std::size_t k = problem.free.size();
  const std::size_t count = std::max<std::size_t>(1, settings.starts);
  std::vector<std::vector<double>> starts;
  if (count == 1) {
    starts.push_back(point_in_box(problem, std::vector<double>(k, 0.5)));
  } else {
    const unit_points u = latin_hypercube(count, k, settings.seed);
    for (std::size_t i = 0; i < count; ++i) {
      starts.push_back(point_in_box(problem, std::span<const double>(u.values).subspan(i * k, k)));
    }
  }
  r.starts.resize(count);
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i = next++; i < count; i = next++) r.starts[i] = descend(problem, f, settings, starts[i]);
  };
  const std::size_t threads = std::min(count, settings.threads == 0 ? usable_cores() : settings.threads);
  std::vector<std::thread> pool;
  for (std::size_t t = 1; t < threads; ++t) {
    try {
      pool.push_back(start_thread(work));
    } catch (const std::system_error&) {
      break;  // the threads started share the starts
    }
  }
  work();
  for (std::thread& t : pool) t.join();

  std::size_t best = count;
  for (std::size_t i = 0; i < count; ++i) {
    if (std::isfinite(r.starts[i].cost) && (best == count || r.starts[i].cost < r.starts[best].cost)) best = i;
  }
  r.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (best == count) {
    r.failure = "the model failed at every start: " + r.starts.front().stopped;
    return r;
  }
  r.best_start = best;
  const double best_cost = r.starts[best].cost;
  for (start_outcome& s : r.starts) {
    s.reached_best = s.converged && s.cost <= best_cost + 1e-6 * std::max(best_cost, 1e-12);
    r.starts_reaching_best += s.reached_best ? 1 : 0;
  }
  r.theta = r.starts[best].end;
  evaluation e;
  const weighted_system s = f.at(r.theta, true, &e);
  if (!s.ok) {
    r.failure = "the model failed at the best point: " + e.why;
    return r;
  }
  r.cost = s.cost;
  r.predicted = e.predicted;
  r.residuals = e.residuals;
  r.jacobian = e.jacobian;
  for (const double x : r.residuals) r.chi_square += x * x;
  const std::size_t m = problem.observations.size();
  r.degrees_of_freedom = m > k ? m - k : 0;
  r.reduced_chi_square = r.degrees_of_freedom > 0 ? r.chi_square / static_cast<double>(r.degrees_of_freedom)
                                                  : std::numeric_limits<double>::quiet_NaN();
  describe_uncertainty(problem, settings, r);
  r.ok = true;
  r.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return r;
}

}  // namespace quillmoss::engine
