// Forward-mode derivatives: a number carrying its value and N derivatives, and a log of branches.
#pragma once

#include <array>
#include <bit>
#include <cassert>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <math.h>  // atanf, expf, logf, powf: the single-precision functions themselves
#include <type_traits>

namespace quillmoss::forward {

// A scalar that converts to Value without rounding, as it would in the plain expression.
template <class S, class Value>
concept exact_scalar = std::floating_point<S> && std::same_as<std::common_type_t<Value, S>, Value>;

// Width doubles in one vector register: 2 (SSE2) or 4 (AVX2).
template <std::size_t Width>
struct vector_lane;
template <>
struct vector_lane<2> {
  using type = double __attribute__((vector_size(16)));
};
template <>
struct vector_lane<4> {
  using type = double __attribute__((vector_size(32)));
};

// A value with its derivatives with respect to N chosen inputs, for the day steps written over
// their number type (gen2/day_step.hpp, gen1/day_step.hpp).
//
// Contract: every operation computes its value as the plain operation on the values, in
// `Value` (a / b is the division a / b, exp is std::exp), so a run over dual numbers has the
// bits of the plain run; the derivatives are carried in double. A scalar operand must widen
// exactly to `Value`, as the plain expression would convert it: dual<N> * 0.9f is allowed
// (the float is widened, as double * float is), dual<N, float> * 0.5 does not compile.
// Comparisons compare the values; a branch has the derivative of the branch taken.
//
// `Single` is what the model's single-precision steps become (to_single): float, or double for
// a smooth double-precision evaluation of the same formulas (smooth_dual), which finite
// differences can check where the single-precision staircase defeats them.
//
// N is fixed at compile time: every parameter and pool of a generation is 29 (gen2) or 30
// (gen1) slots; a caller with a count known at run time picks a capacity at least that large
// and leaves the other slots unseeded (they stay zero and cost their share of each operation).
//
//   using number = forward::dual<2>;
//   number k = number::variable(0.002, 0);   // d/dk in slot 0
//   number pool = number::variable(300.0, 1);
//   number flux = k * pool;                   // value 0.002 * 300, derivatives {300, 0.002}
//   flux.derivative(0) -> 300
template <std::size_t N, class Value = double, class Single = float, std::size_t Width = 2>
class dual {
  static_assert(std::is_same_v<Value, double> || std::is_same_v<Value, Single>);
  static_assert(std::is_same_v<Single, float> || std::is_same_v<Single, double>);
  static_assert(Width == 2 || Width == 4);

  // The derivatives are kept in lanes of Width, so that each operation on them is one SSE2
  // (Width 2) or AVX2 (Width 4, in code built for it) instruction a lane whatever the optimiser
  // does; the spare slots of the last lane are never read.
  using lane = typename vector_lane<Width>::type;
  static constexpr std::size_t lane_count = (N + Width - 1) / Width;
  using lanes = std::array<lane, lane_count>;

 public:
  static constexpr std::size_t size = N;
  using value_type = Value;
  using single_type = dual<N, Single, Single, Width>;
  using double_type = dual<N, double, Single, Width>;

  constexpr dual() : value_(0), d_{} {}
  template <class S>
    requires exact_scalar<S, Value>
  constexpr dual(S v) : value_(static_cast<Value>(v)), d_{} {}  // NOLINT: a constant

  // The input `index` itself: derivative 1 in its slot.
  static constexpr dual variable(Value v, std::size_t index) {
    dual x(v);
    x.d_[index / Width][index % Width] = 1.0;
    return x;
  }

  // A value with given derivatives.
  static constexpr dual with_derivatives(Value v, const std::array<double, N>& d) {
    dual x(v);
    for (std::size_t i = 0; i < N; ++i) x.d_[i / Width][i % Width] = d[i];
    return x;
  }

  constexpr Value value() const { return value_; }
  constexpr double derivative(std::size_t index) const { return d_[index / Width][index % Width]; }
  constexpr std::array<double, N> derivatives() const {
    std::array<double, N> d{};
    for (std::size_t i = 0; i < N; ++i) d[i] = derivative(i);
    return d;
  }

  // The first to.size() derivatives (at most N) written to `to` in slot order, in one pass.
  //   x.copy_derivatives(std::span(row, 3)) -> row[k] = x.derivative(k), k < 3
  void copy_derivatives(std::span<double> to) const {
    assert(to.size() <= N);
    if (!to.empty()) std::memcpy(to.data(), &d_, to.size() * sizeof(double));  // data() may be null
  }

  // The same derivatives with another value, of this or another precision: the model's
  // roundings to single precision and its widenings, whose slope is taken as 1.
  template <class V>
  constexpr dual<N, V, Single, Width> with_value(V v) const {
    dual<N, V, Single, Width> r(v, typename dual<N, V, Single, Width>::uninitialised{});
    r.d_ = d_;
    return r;
  }

  // The number f(x) from its value fx and slope f'(x): derivatives slope * dx. A derivative
  // that is zero stays zero where the slope is infinite (the square root at 0): it does not move.
  constexpr dual with_slope(Value fx, double slope) const {
    dual r(fx, uninitialised{});
    if (std::isfinite(slope)) {
      #pragma GCC unroll 16
      for (std::size_t k = 0; k < lane_count; ++k) r.d_[k] = d_[k] * slope;
    } else {
      #pragma GCC unroll 16
      for (std::size_t k = 0; k < lane_count; ++k) {
        for (std::size_t j = 0; j < Width; ++j) r.d_[k][j] = d_[k][j] == 0.0 ? 0.0 : d_[k][j] * slope;
      }
    }
    return r;
  }

  friend constexpr dual operator-(const dual& a) {
    dual r(-a.value_, uninitialised{});
    #pragma GCC unroll 16
    for (std::size_t k = 0; k < lane_count; ++k) r.d_[k] = -a.d_[k];
    return r;
  }

  friend constexpr dual operator+(const dual& a, const dual& b) {
    dual r(a.value_ + b.value_, uninitialised{});
    #pragma GCC unroll 16
    for (std::size_t k = 0; k < lane_count; ++k) r.d_[k] = a.d_[k] + b.d_[k];
    return r;
  }
  friend constexpr dual operator-(const dual& a, const dual& b) {
    dual r(a.value_ - b.value_, uninitialised{});
    #pragma GCC unroll 16
    for (std::size_t k = 0; k < lane_count; ++k) r.d_[k] = a.d_[k] - b.d_[k];
    return r;
  }
  friend constexpr dual operator*(const dual& a, const dual& b) {
    dual r(a.value_ * b.value_, uninitialised{});
    const double av = a.value_;
    const double bv = b.value_;
    #pragma GCC unroll 16
    for (std::size_t k = 0; k < lane_count; ++k) r.d_[k] = a.d_[k] * bv + b.d_[k] * av;
    return r;
  }
  // The value is a / b itself, never a * (1 / b); only the derivatives use the reciprocal.
  friend constexpr dual operator/(const dual& a, const dual& b) {
    dual r(a.value_ / b.value_, uninitialised{});
    const double q = r.value_;
    const double inverse = 1.0 / static_cast<double>(b.value_);
    #pragma GCC unroll 16
    for (std::size_t k = 0; k < lane_count; ++k) r.d_[k] = (a.d_[k] - b.d_[k] * q) * inverse;
    return r;
  }

  template <class S>
    requires exact_scalar<S, Value>
  friend constexpr dual operator+(const dual& a, S b) {
    return a.with_value(a.value_ + static_cast<Value>(b));
  }
  template <class S>
    requires exact_scalar<S, Value>
  friend constexpr dual operator+(S a, const dual& b) {
    return b.with_value(static_cast<Value>(a) + b.value_);
  }
  template <class S>
    requires exact_scalar<S, Value>
  friend constexpr dual operator-(const dual& a, S b) {
    return a.with_value(a.value_ - static_cast<Value>(b));
  }
  template <class S>
    requires exact_scalar<S, Value>
  friend constexpr dual operator-(S a, const dual& b) {
    dual r(static_cast<Value>(a) - b.value_, uninitialised{});
    #pragma GCC unroll 16
    for (std::size_t k = 0; k < lane_count; ++k) r.d_[k] = -b.d_[k];
    return r;
  }
  template <class S>
    requires exact_scalar<S, Value>
  friend constexpr dual operator*(const dual& a, S b) {
    dual r(a.value_ * static_cast<Value>(b), uninitialised{});
    const double s = static_cast<Value>(b);
    #pragma GCC unroll 16
    for (std::size_t k = 0; k < lane_count; ++k) r.d_[k] = a.d_[k] * s;
    return r;
  }
  template <class S>
    requires exact_scalar<S, Value>
  friend constexpr dual operator*(S a, const dual& b) {
    dual r(static_cast<Value>(a) * b.value_, uninitialised{});
    const double s = static_cast<Value>(a);
    #pragma GCC unroll 16
    for (std::size_t k = 0; k < lane_count; ++k) r.d_[k] = b.d_[k] * s;
    return r;
  }
  template <class S>
    requires exact_scalar<S, Value>
  friend constexpr dual operator/(const dual& a, S b) {
    dual r(a.value_ / static_cast<Value>(b), uninitialised{});
    const double inverse = 1.0 / static_cast<double>(static_cast<Value>(b));
    #pragma GCC unroll 16
    for (std::size_t k = 0; k < lane_count; ++k) r.d_[k] = a.d_[k] * inverse;
    return r;
  }
  template <class S>
    requires exact_scalar<S, Value>
  friend constexpr dual operator/(S a, const dual& b) {
    dual r(static_cast<Value>(a) / b.value_, uninitialised{});
    const double slope = -static_cast<double>(r.value_) / static_cast<double>(b.value_);
    #pragma GCC unroll 16
    for (std::size_t k = 0; k < lane_count; ++k) r.d_[k] = b.d_[k] * slope;
    return r;
  }

  friend constexpr bool operator==(const dual& a, const dual& b) { return a.value_ == b.value_; }
  friend constexpr bool operator<(const dual& a, const dual& b) { return a.value_ < b.value_; }
  friend constexpr bool operator>(const dual& a, const dual& b) { return a.value_ > b.value_; }
  friend constexpr bool operator<=(const dual& a, const dual& b) { return a.value_ <= b.value_; }
  friend constexpr bool operator>=(const dual& a, const dual& b) { return a.value_ >= b.value_; }
  template <class S>
    requires exact_scalar<S, Value>
  friend constexpr bool operator==(const dual& a, S b) { return a.value_ == b; }
  template <class S>
    requires exact_scalar<S, Value>
  friend constexpr bool operator<(const dual& a, S b) { return a.value_ < b; }
  template <class S>
    requires exact_scalar<S, Value>
  friend constexpr bool operator>(const dual& a, S b) { return a.value_ > b; }
  template <class S>
    requires exact_scalar<S, Value>
  friend constexpr bool operator<(S a, const dual& b) { return a < b.value_; }
  template <class S>
    requires exact_scalar<S, Value>
  friend constexpr bool operator>(S a, const dual& b) { return a > b.value_; }

 private:
  template <std::size_t, class, class, std::size_t>
  friend class dual;
  struct uninitialised {};
  constexpr dual(Value v, uninitialised) : value_(v) {}

  Value value_;
  lanes d_;
};

// A dual number whose single-precision steps run in double: the smooth twin of dual<N>.
template <std::size_t N>
using smooth_dual = dual<N, double, double>;

template <std::size_t N, class V, class S, std::size_t W>
constexpr V value_of(const dual<N, V, S, W>& x) {
  return x.value();
}

// The number f(x) from its value fx and slope f'(x) (dual::with_slope).
template <std::size_t N, class V, class S, std::size_t W>
constexpr dual<N, V, S, W> chain_rule(const dual<N, V, S, W>& x, V fx, double slope) {
  return x.with_slope(fx, slope);
}

// std::exp of the value; derivative exp(x) dx.
template <std::size_t N, class S, std::size_t W>
dual<N, double, S, W> exp(const dual<N, double, S, W>& x) {
  const double e = std::exp(x.value());
  return chain_rule(x, e, e);
}

// The model's rounding to single precision (static_cast<float>); its derivative is taken as 1.
template <std::size_t N, class V, class S, std::size_t W>
constexpr typename dual<N, V, S, W>::single_type to_single(const dual<N, V, S, W>& x) {
  return x.with_value(static_cast<S>(x.value()));
}

// The model's widening of a single-precision value to double: exact.
template <std::size_t N, class V, class S, std::size_t W>
constexpr typename dual<N, V, S, W>::double_type widen(const dual<N, V, S, W>& x) {
  return x.with_value(static_cast<double>(x.value()));
}

// The single-precision library functions on the value (their double counterparts on a smooth
// number); the slopes are computed in double from the widened values.
template <std::size_t N, class V, std::size_t W>
dual<N, V, V, W> atanf(const dual<N, V, V, W>& x) {
  const V v = x.value();
  V r;
  if constexpr (std::is_same_v<V, float>) r = ::atanf(v); else r = std::atan(v);
  const double w = v;
  return chain_rule(x, r, 1.0 / (1.0 + w * w));
}
template <std::size_t N, class V, std::size_t W>
dual<N, V, V, W> expf(const dual<N, V, V, W>& x) {
  V r;
  if constexpr (std::is_same_v<V, float>) r = ::expf(x.value()); else r = std::exp(x.value());
  return chain_rule(x, r, static_cast<double>(r));
}
template <std::size_t N, class V, std::size_t W>
dual<N, V, V, W> logf(const dual<N, V, V, W>& x) {
  V r;
  if constexpr (std::is_same_v<V, float>) r = ::logf(x.value()); else r = std::log(x.value());
  return chain_rule(x, r, 1.0 / static_cast<double>(x.value()));
}
// A constant base to the power of a number: slope ln(base) base^x.
template <std::size_t N, class V, std::size_t W>
dual<N, V, V, W> powf(V base, const dual<N, V, V, W>& x) {
  V r;
  if constexpr (std::is_same_v<V, float>) r = ::powf(base, x.value()); else r = std::pow(base, x.value());
  return chain_rule(x, r, std::log(static_cast<double>(base)) * static_cast<double>(r));
}
template <std::size_t N, std::size_t W>
dual<N, double, double, W> powf(float base, const dual<N, double, double, W>& x) {
  return powf(static_cast<double>(base), x);
}

// Where a derivative-carrying run chose between formulas, day by day. A day step notes each
// choice (a guard, a cap, min or max) through operator(); end_day compares the day's choices
// with the previous day's, and every choice that changed is a switch: a place where the
// derivatives jump rather than follow the smooth formula.
//   forward::branch_log log;
//   model.step_record(r, day, pools, out, log);   // each day
//   log.switches() -> switches so far; log.switches_at(gen2::branch::f_mb_turn) -> at one site
class branch_log {
 public:
  static constexpr std::size_t max_sites = 64;

  template <class Site>
  constexpr bool operator()(Site site, bool taken) {
    if (taken) today_ |= std::uint64_t{1} << static_cast<unsigned>(site);
    return taken;
  }

  // Closes the day: counts the sites whose choice differs from the previous day's.
  constexpr void end_day() {
    if (days_ > 0) {
      std::uint64_t changed = today_ ^ previous_;
      while (changed != 0) {
        const int site = std::countr_zero(changed);
        ++switches_[static_cast<std::size_t>(site)];
        ++total_;
        changed &= changed - 1;
      }
    }
    previous_ = today_;
    today_ = 0;
    ++days_;
  }

  constexpr std::int64_t switches() const { return total_; }
  template <class Site>
  constexpr std::int64_t switches_at(Site site) const {
    return switches_[static_cast<std::size_t>(site)];
  }
  constexpr std::int64_t days() const { return days_; }

 private:
  std::uint64_t today_ = 0;
  std::uint64_t previous_ = 0;
  std::int64_t days_ = 0;
  std::int64_t total_ = 0;
  std::array<std::int64_t, max_sites> switches_{};
};

}  // namespace quillmoss::forward
