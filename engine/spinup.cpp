// The spin-up's linear algebra: Anderson's weighted least squares and the Jacobian's analysis.
#include "engine/spinup.hpp"

#include <Eigen/Dense>
#include <Eigen/Eigenvalues>

namespace quillmoss::engine::spinup_detail {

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

jacobian_summary analyse_jacobian(const std::vector<double>& jacobian,
                                  const std::vector<double>& residual,
                                  const std::vector<double>& noise,
                                  std::size_t invariant_pool, double jacobian_error) {
  jacobian_summary s;
  const auto n = static_cast<Eigen::Index>(residual.size());
  Eigen::MatrixXd j(n, n);
  Eigen::VectorXd r(n);
  Eigen::VectorXd nu = Eigen::VectorXd::Zero(n);
  for (Eigen::Index row = 0; row < n; ++row) {
    r(row) = residual[static_cast<std::size_t>(row)];
    if (!noise.empty()) nu(row) = std::abs(noise[static_cast<std::size_t>(row)]);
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
  // The bound |(I - J)^-1| (|r| + noise) cannot cancel between pools as the signed
  // correction can, and counts the map's own noise.
  // J itself is off by about jacobian_error relative (its finite differences), which moves
  // (I - J)^-1 by up to jacobian_error |(I - J)^-1| |J| of itself.
  const Eigen::MatrixXd inverse = lu.inverse();
  const double margin = 1.0 + jacobian_error * inverse.cwiseAbs().rowwise().sum().maxCoeff() *
                                  j.cwiseAbs().rowwise().sum().maxCoeff();
  const Eigen::VectorXd bound = margin * (inverse.cwiseAbs() * (r.cwiseAbs() + nu));
  s.correction.assign(correction.data(), correction.data() + n);
  s.error_bound.assign(bound.data(), bound.data() + n);
  s.ok = correction.allFinite() && bound.allFinite() && std::isfinite(s.spectral_radius) &&
         lu.isInvertible();
  return s;
}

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

}  // namespace quillmoss::engine::spinup_detail
