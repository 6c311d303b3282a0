// A model's year with derivatives with respect to the pools, on 2- or 4-wide lanes.
#include "engine/pool_jacobian.hpp"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include "engine/derivative_model.hpp"

namespace quillmoss::engine {

namespace {

template <class Model, std::size_t Width>
using pool_number = forward::dual<Model::pool_count, double, float, Width>;

template <class Model, std::size_t Width>
using lanes_model =
    std::conditional_t<std::is_same_v<Model, gen2::model>,
                       gen2::derivative_model<double, pool_number<Model, Width>>,
                       gen1::derivative_model<double, pool_number<Model, Width>>>;

template <class Model, std::size_t Width>
lanes_model<Model, Width> make_model(std::span<const double> parameters, const forcing_series& f) {
  if constexpr (std::is_same_v<Model, gen2::model>) {
    return lanes_model<Model, Width>(parameters, f.days);
  } else {
    return lanes_model<Model, Width>(parameters);
  }
}

// The year from x; the Jacobian's rows into `jacobian`.
template <class Model, std::size_t Width>
inline __attribute__((always_inline)) typename Model::state year_of(
    lanes_model<Model, Width>& m, const forcing_series& f, const typename Model::state& x,
    std::span<double> jacobian) {
  constexpr std::size_t n = Model::pool_count;
  using number = pool_number<Model, Width>;
  typename lanes_model<Model, Width>::state p;
  for (std::size_t i = 0; i < n; ++i) p[i] = number::variable(x[i], i);
  typename lanes_model<Model, Width>::day_outputs out{};
  forward::branch_log log;
  const auto days = static_cast<std::int64_t>(f.days.size());
  for (std::int64_t d = 0; d < days; ++d) {
    if constexpr (std::is_same_v<Model, gen2::model>) {
      m.step_record(f.record_of(d), f.on_day(d), p, out, log);
    } else {
      m.step(f.on_day(d), p, out, log);
    }
  }
  typename Model::state image{};
  for (std::size_t r = 0; r < n; ++r) {
    image[r] = p[r].value();
    p[r].copy_derivatives(jacobian.subspan(r * n, n));
  }
  return image;
}

// The year as one function, every step inlined: the calls of a day's dozens of operations on
// dual numbers, when left to the inliner, cost more than their arithmetic.
template <class Model>
__attribute__((flatten)) typename Model::state narrow_year(lanes_model<Model, 2>& m,
                                                           const forcing_series& f,
                                                           const typename Model::state& x,
                                                           std::span<double> jacobian) {
  return year_of<Model, 2>(m, f, x, jacobian);
}

// The same, built for AVX2. Only this function is: the functions it calls it inlines, and an
// inline function instantiated here and elsewhere keeps its baseline copy.
template <class Model>
__attribute__((target("avx2"), flatten)) typename Model::state wide_year(
    lanes_model<Model, 4>& m, const forcing_series& f, const typename Model::state& x,
    std::span<double> jacobian) {
  return year_of<Model, 4>(m, f, x, jacobian);
}

// Sets the model of `width` lanes in `models`, as make(std::integral_constant<std::size_t, W>)
// builds the model of W lanes.
template <class Models, class Make>
void emplace_lanes(Models& models, std::size_t width, std::size_t widest, Make make) {
  if (width == 4 && widest == 4) {
    models.wide.emplace(make(std::integral_constant<std::size_t, 4>{}));
  } else if (width == 2) {
    models.narrow.emplace(make(std::integral_constant<std::size_t, 2>{}));
  } else {
    throw std::invalid_argument("pool_jacobian_year: lanes of 2, or of 4 where the CPU runs AVX2");
  }
}

}  // namespace

template <class Model>
struct pool_jacobian_year<Model>::models {
  std::optional<lanes_model<Model, 2>> narrow;
  std::optional<lanes_model<Model, 4>> wide;
};

template <class Model>
pool_jacobian_year<Model>::pool_jacobian_year(std::span<const double> parameters,
                                              const forcing_series& year_cycle, std::size_t width)
    : models_(std::make_unique<models>()), cycle_(year_cycle) {
  emplace_lanes(*models_, width, widest_lanes(), [&](auto lanes) {
    return make_model<Model, decltype(lanes)::value>(parameters, year_cycle);
  });
}

template <class Model>
pool_jacobian_year<Model>::pool_jacobian_year(const gen2::prepared_model& prepared,
                                              const forcing_series& year_cycle, std::size_t width)
  requires std::is_same_v<Model, gen2::model>
    : models_(std::make_unique<models>()), cycle_(year_cycle) {
  // Explicit instantiation may build this for gen1 too, where it cannot be called.
  if constexpr (std::is_same_v<Model, gen2::model>) {
    emplace_lanes(*models_, width, widest_lanes(), [&](auto lanes) {
      return lanes_model<Model, decltype(lanes)::value>(prepared, year_cycle.days);
    });
  }
}

template <class Model>
pool_jacobian_year<Model>::~pool_jacobian_year() = default;

template <class Model>
typename Model::state pool_jacobian_year<Model>::image(const state& at, std::span<double> jacobian) {
  if (jacobian.size() != pool_count * pool_count) {
    throw std::invalid_argument("pool_jacobian_year: the Jacobian takes pool_count^2 values");
  }
  if (models_->wide) return wide_year<Model>(*models_->wide, cycle_, at, jacobian);
  return narrow_year<Model>(*models_->narrow, cycle_, at, jacobian);
}

template <class Model>
std::size_t pool_jacobian_year<Model>::widest_lanes() {
  static const std::size_t widest = __builtin_cpu_supports("avx2") ? 4 : 2;
  return widest;
}

template class pool_jacobian_year<gen2::model>;
template class pool_jacobian_year<gen1::model>;

}  // namespace quillmoss::engine
