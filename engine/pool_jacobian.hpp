// A model's one-year map with its exact Jacobian with respect to the pools, on the widest lanes the CPU has.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <type_traits>

#include "engine/inputs.hpp"
#include "gen1/model.hpp"
#include "gen2/model.hpp"

namespace quillmoss::engine {

// One year of a parameter set of gen2::model or gen1::model with derivatives with respect to
// the five start pools: F(x) and dF/dx, as the spin-up takes them. The whole year is one
// function with every step inlined into it, its derivatives on lanes of 4 doubles (AVX2) where
// the CPU has them, else of 2 (SSE2); each lane does the same operations, so both widths give
// the same bits, and F(x) has the plain year's bits (derivative_model). Measured in plain
// years (bench/spinup_study cost): gen2 1.2 on 4-wide lanes and 1.5 on 2-wide ones, gen1 1.55
// and 1.85; the same year stepped through derivative_model's calls costs 2.2 and 2.3.
//   pool_jacobian_year<gen2::model> year(parameters, cycle);
//   double jacobian[25];
//   const gen2::model::state image = year.image(x, jacobian);  // F(x); jacobian[r * 5 + c] = dF_r / dx_c
template <class Model>
class pool_jacobian_year {
 public:
  using state = typename Model::state;
  static constexpr std::size_t pool_count = Model::pool_count;

  // Lanes of `width` doubles: 2, or 4 where widest_lanes() is.
  pool_jacobian_year(std::span<const double> parameters, const forcing_series& year_cycle,
                     std::size_t width = widest_lanes());
  // gen2's, with the record values that `prepared` (the plain years' prepared model of the
  // same parameters) holds instead of computing them again: the same bits, and about 5 % of
  // a gen2 spin-up saved (`ensemble --initial spinup`).
  pool_jacobian_year(const gen2::prepared_model& prepared, const forcing_series& year_cycle,
                     std::size_t width = widest_lanes())
    requires std::is_same_v<Model, gen2::model>;
  ~pool_jacobian_year();
  pool_jacobian_year(const pool_jacobian_year&) = delete;
  pool_jacobian_year& operator=(const pool_jacobian_year&) = delete;

  // F(at), and the Jacobian row by row into `jacobian` (pool_count * pool_count values).
  state image(const state& at, std::span<double> jacobian);

  // 4 where the CPU runs AVX2, else 2.
  static std::size_t widest_lanes();

 private:
  struct models;
  std::unique_ptr<models> models_;
  const forcing_series& cycle_;
};

extern template class pool_jacobian_year<gen2::model>;
extern template class pool_jacobian_year<gen1::model>;

}  // namespace quillmoss::engine
