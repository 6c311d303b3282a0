// Derivative-carrying day steps: the plain runs' bits, derivatives against differences, branch switches.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/derivative_model.hpp"
#include "engine/pool_jacobian.hpp"
#include "engine/run.hpp"
#include "example_inputs.hpp"
#include "same_bits.hpp"

namespace quillmoss::testing {
namespace {

using engine::generation;
using forward::dual;

// ---------------------------------------------------------------------------------------------
// The number type

template <class A, class B>
concept multipliable = requires(A a, B b) { a * b; };

// A scalar that the plain expression would not convert exactly cannot meet a dual number.
static_assert(multipliable<dual<1>, float>);
static_assert(!multipliable<dual<1, float>, double>);
static_assert(!multipliable<dual<1>, int>);

// Division is a / b; a * (1 / b) differs from it on some of these pairs, which would show.
TEST(DualNumber, ValuesAreThePlainOperationsOnTheValues) {
  std::mt19937_64 random(14);
  int reciprocal_differs = 0;
  for (int k = 0; k < 2000; ++k) {
    const double a = std::ldexp(static_cast<double>(random() >> 11), -53) * 900.0 + 0.1;
    const double b = std::ldexp(static_cast<double>(random() >> 11), -53) * 7.0 + 0.01;
    const dual<2> x = dual<2>::variable(a, 0), y = dual<2>::variable(b, 1);
    EXPECT_TRUE(same_bits((x / y).value(), a / b));
    EXPECT_TRUE(same_bits((a / y).value(), a / b));
    EXPECT_TRUE(same_bits((x / b).value(), a / b));
    EXPECT_TRUE(same_bits((x * y - y).value(), a * b - b));
    EXPECT_TRUE(same_bits(exp(-(x / y)).value(), std::exp(-(a / b))));
    const float fa = static_cast<float>(a), fb = static_cast<float>(b);
    const auto sx = to_single(x), sy = to_single(y);
    EXPECT_EQ(std::bit_cast<std::uint32_t>((sx / sy).value()), std::bit_cast<std::uint32_t>(fa / fb));
    EXPECT_EQ(std::bit_cast<std::uint32_t>(logf(sx * 100.0f).value()),
              std::bit_cast<std::uint32_t>(::logf(fa * 100.0f)));
    EXPECT_EQ(std::bit_cast<std::uint32_t>(powf(10.0f, sy).value()),
              std::bit_cast<std::uint32_t>(::powf(10.0f, fb)));
    if (!same_bits(a / b, a * (1.0 / b))) ++reciprocal_differs;
  }
  EXPECT_GT(reciprocal_differs, 100);
}

// Each rule against its derivative written out, at x = 0.7 (slot 0) and y = 2.5 (slot 1).
TEST(DualNumber, DerivativesFollowTheRules) {
  const double xv = 0.7, yv = 2.5;
  const dual<2> x = dual<2>::variable(xv, 0), y = dual<2>::variable(yv, 1);
  const auto sx = to_single(x);
  const double fx = static_cast<float>(xv);
  const struct {
    const char* rule;
    std::array<double, 2> got, want;
  } cases[] = {
      {"x * y", (x * y).derivatives(), {yv, xv}},
      {"x / y", (x / y).derivatives(), {1.0 / yv, -xv / (yv * yv)}},
      {"3 / y", (3.0 / y).derivatives(), {0.0, -3.0 / (yv * yv)}},
      {"exp(x)", exp(x).derivatives(), {std::exp(xv), 0.0}},
      {"atanf(x)", atanf(sx).derivatives(), {1.0 / (1.0 + fx * fx), 0.0}},
      {"expf(x)", expf(sx).derivatives(), {static_cast<double>(::expf(static_cast<float>(xv))), 0.0}},
      {"logf(x)", logf(sx).derivatives(), {1.0 / fx, 0.0}},
      {"powf(10, x)", powf(10.0f, sx).derivatives(),
       {std::log(10.0) * static_cast<double>(::powf(10.0f, static_cast<float>(xv))), 0.0}},
      {"widen(to_single(x))", widen(sx).derivatives(), {1.0, 0.0}},
      {"turnover square", gen2::turnover_square(y).derivatives(), {0.0, 2.0 * yv}},
      {"square root", gen2::general_power(x, 0.5).derivatives(), {0.5 / std::sqrt(xv), 0.0}},
      {"square root at 0", gen2::general_power(dual<2>::variable(0.0, 1), 0.5).derivatives(),
       {0.0, std::numeric_limits<double>::infinity()}},
  };
  for (const auto& c : cases) {
    for (std::size_t i = 0; i < 2; ++i) {
      if (std::isinf(c.want[i])) {
        EXPECT_EQ(c.got[i], c.want[i]) << c.rule << " slot " << i;
      } else {
        EXPECT_NEAR(c.got[i], c.want[i], 1e-14 * std::abs(c.want[i])) << c.rule << " slot " << i;
      }
    }
  }
}

// A row of derivatives gathered in one pass, for the first slots only; an odd N has no slot
// past its last, and what lies beyond the row is left alone.
TEST(DualNumber, DerivativesCopiedIntoARow) {
  const dual<5> x = dual<5>::with_derivatives(1.0, {0.5, -2.0, 3.25, 1e-300, -0.0});
  const struct {
    const char* what;
    std::size_t row_size, count;
    std::vector<double> want;
  } cases[] = {
      {"all five", 6, 5, {0.5, -2.0, 3.25, 1e-300, -0.0, 9.0}},
      {"the first two", 6, 2, {0.5, -2.0, 9.0, 9.0, 9.0, 9.0}},
      {"none", 6, 0, {9.0, 9.0, 9.0, 9.0, 9.0, 9.0}},
      {"none, into a row without storage", 0, 0, {}},
  };
  for (const auto& c : cases) {
    std::vector<double> row(c.row_size, 9.0);
    x.copy_derivatives(std::span<double>(row).first(c.count));
    ASSERT_EQ(row.size(), c.want.size()) << c.what;
    for (std::size_t k = 0; k < row.size(); ++k) {
      EXPECT_TRUE(same_bits(row[k], c.want[k])) << c.what << " slot " << k << ": " << row[k];
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Runs

// A day that is not its forcing record's own (a scenario's warmer, wetter or richer day under
// the same record number) is stepped from its own forcing: the bits of step, never a mix with
// the record's prepared values.
TEST(DerivativeRun, Gen2DayOtherThanItsRecordIsSteppedFromItsOwnForcing) {
  const example_inputs inputs = read_example(generation::gen2);
  using number = dual<5>;
  const gen2::derivative_model<double, number> m(inputs.parameters, inputs.forcing.days);
  const struct {
    const char* what;
    double temperature_offset, moisture_scale, input_scale;
  } cases[] = {{"the record's own day", 0.0, 1.0, 1.0},
               {"warmer", 2.0, 1.0, 1.0},
               {"wetter", 0.0, 1.1, 1.0},
               {"richer", 0.0, 1.0, 1.5},
               {"warmer, drier and richer", 0.5, 0.9, 1.1}};
  for (const auto& c : cases) {
    engine::day_forcing changed = inputs.forcing.days[40];
    changed.temperature += c.temperature_offset;
    changed.moisture *= c.moisture_scale;
    changed.carbon_input *= c.input_scale;
    gen2::derivative_model<double, number>::state by_record{}, by_day{};
    for (std::size_t p = 0; p < 5; ++p) by_record[p] = by_day[p] = number::variable(inputs.initial_state[p], p);
    gen2::derivative_model<double, number>::day_outputs out_record{}, out_day{};
    forward::branch_log log_record, log_day;
    m.step_record(40, changed, by_record, out_record, log_record);
    m.step(changed, by_day, out_day, log_day);
    for (std::size_t o = 0; o < out_day.size(); ++o) {
      EXPECT_TRUE(same_bits(out_record[o].value(), out_day[o].value())) << c.what << " output " << o;
      for (std::size_t k = 0; k < number::size; ++k) {
        EXPECT_TRUE(same_bits(out_record[o].derivative(k), out_day[o].derivative(k)))
            << c.what << " output " << o << " slot " << k;
      }
    }
    EXPECT_EQ(log_record.days(), 1) << c.what;
  }
}

// Random parameters within a quarter of the example's effective values, a random start within
// half to twice the example's.
struct random_case {
  std::vector<double> parameters;
  std::vector<double> start;
};

random_case random_inputs(const example_inputs& inputs, const engine::model_description& d,
                          std::mt19937_64& random) {
  auto uniform = [&](double low, double high) {
    return low + (high - low) * std::ldexp(static_cast<double>(random() >> 11), -53);
  };
  random_case c{inputs.parameters, inputs.initial_state};
  for (std::size_t k = 0; k < c.parameters.size(); ++k) {
    if (d.parameters[k].has_effect) c.parameters[k] *= uniform(0.8, 1.25);
  }
  for (double& pool : c.start) pool *= uniform(0.5, 2.0);
  return c;
}

template <class Number>
std::vector<Number> constants(std::span<const double> values) {
  return {values.begin(), values.end()};
}

// Every output of every day of the plain run, and the engine's end state.
template <class Model>
std::vector<double> plain_outputs(const Model& model, const random_case& c,
                                  const engine::forcing_series& forcing, std::int64_t days) {
  std::vector<double> values;
  typename Model::state x{};
  for (std::size_t p = 0; p < x.size(); ++p) x[p] = c.start[p];
  auto fast = engine::prepared(model, forcing, {days});
  engine::run(fast, x, forcing, {days}, [&](std::int64_t, std::span<const double> out) {
    values.insert(values.end(), out.begin(), out.end());
  });
  return values;
}

// The same days on a derivative model, with every parameter and pool seeded (or the pools
// only), the day's values appended as they come; by forcing record where the model is
// prepared for them, unless `by_record` is false.
template <class Model>
std::vector<double> derivative_outputs(Model& m, const random_case& c,
                                       const engine::forcing_series& forcing, std::int64_t days,
                                       forward::branch_log& log, bool by_record = true) {
  using number = typename Model::state::value_type;
  const std::size_t first_pool_slot = number::size - Model::pool_count;
  std::vector<double> values;
  typename Model::state x{};
  for (std::size_t p = 0; p < x.size(); ++p) x[p] = number::variable(c.start[p], first_pool_slot + p);
  typename Model::day_outputs out{};
  for (std::int64_t d = 0; d < days; ++d) {
    if constexpr (requires { m.step_record(0, forcing.days[0], x, out, log); }) {
      if (by_record) {
        m.step_record(forcing.record_of(d), forcing.on_day(d), x, out, log);
      } else {
        m.step(forcing.on_day(d), x, out, log);
      }
    } else {
      m.step(forcing.on_day(d), x, out, log);
    }
    for (const number& v : out) values.push_back(static_cast<double>(v.value()));
  }
  return values;
}

void expect_same_values(const std::vector<double>& want, const std::vector<double>& got,
                        const std::string& label) {
  ASSERT_EQ(want.size(), got.size()) << label;
  std::size_t differing = 0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (!same_bits(want[i], got[i])) ++differing;
  }
  EXPECT_EQ(differing, 0u) << label << ": values that differ from the plain run";
}

// Three years on random soils and starts: every value of every day, with derivatives with
// respect to every parameter and pool or the pools alone, has the plain run's bits.
TEST(DerivativeRun, EveryValueHasThePlainRunsBits) {
  constexpr std::int64_t days = 3 * 365;
  std::mt19937_64 random(20261221);
  const example_inputs gen2_inputs = read_example(generation::gen2);
  const example_inputs gen1_inputs = read_example(generation::gen1);
  for (int k = 0; k < 6; ++k) {
    const std::string label = "case " + std::to_string(k);
    {
      const random_case c = random_inputs(gen2_inputs, gen2::model::description(), random);
      const std::vector<double> want =
          plain_outputs(gen2::model::from_parameters(c.parameters), c, gen2_inputs.forcing, days);
      using all = dual<29>;
      forward::branch_log log_all, log_pools;
      std::vector<std::size_t> every(24);
      for (std::size_t p = 0; p < every.size(); ++p) every[p] = p;
      const gen2::derivative_model<all, all> with_all(forward::with_variables<all>(c.parameters, every),
                                                      gen2_inputs.forcing.days);
      expect_same_values(want, derivative_outputs(with_all, c, gen2_inputs.forcing, days, log_all),
                         "gen2 all, " + label);
      const gen2::derivative_model<double, dual<5>> with_pools(c.parameters, gen2_inputs.forcing.days);
      expect_same_values(want, derivative_outputs(with_pools, c, gen2_inputs.forcing, days, log_pools),
                         "gen2 pools, " + label);
      forward::branch_log log_daily;
      expect_same_values(
          want, derivative_outputs(with_pools, c, gen2_inputs.forcing, days, log_daily, false),
          "gen2 pools without the prepared records, " + label);
      EXPECT_EQ(log_all.switches(), log_pools.switches());
    }
    {
      const random_case c = random_inputs(gen1_inputs, gen1::model::description(), random);
      const std::vector<double> want =
          plain_outputs(gen1::model::from_parameters(c.parameters), c, gen1_inputs.forcing, days);
      using all = dual<30>;
      forward::branch_log log_all, log_pools;
      std::vector<std::size_t> every(25);
      for (std::size_t p = 0; p < every.size(); ++p) every[p] = p;
      gen1::derivative_model<all, all> with_all(forward::with_variables<all>(c.parameters, every));
      expect_same_values(want, derivative_outputs(with_all, c, gen1_inputs.forcing, days, log_all),
                         "gen1 all, " + label);
      gen1::derivative_model<double, dual<5>> with_pools(c.parameters);
      expect_same_values(want, derivative_outputs(with_pools, c, gen1_inputs.forcing, days, log_pools),
                         "gen1 pools, " + label);
      EXPECT_EQ(log_all.switches(), log_pools.switches());
    }
  }
}

// A year of the spin-up's derivatives with respect to the pools, on random soils and starts,
// on every width of lanes this CPU runs (gen2's 4-wide lanes in AVX2 code): F(x) has the
// plain year's bits, and dF/dx the bits of the same year stepped day by day over dual<5>.
template <class Model>
void expect_pool_jacobian_bits(generation g, std::uint64_t seed) {
  constexpr std::size_t n = Model::pool_count;
  using number = dual<n>;
  using derivatives = std::conditional_t<std::is_same_v<Model, gen2::model>,
                                         gen2::derivative_model<double, number>,
                                         gen1::derivative_model<double, number>>;
  std::mt19937_64 random(seed);
  const example_inputs inputs = read_example(g);
  const engine::forcing_series& year = inputs.forcing;
  const auto days = static_cast<std::int64_t>(year.days.size());
  std::vector<std::size_t> widths{2};
  if (engine::pool_jacobian_year<Model>::widest_lanes() == 4) widths.push_back(4);
  for (int k = 0; k < 6; ++k) {
    const random_case c = random_inputs(inputs, Model::description(), random);
    typename Model::state plain{};
    for (std::size_t p = 0; p < n; ++p) plain[p] = c.start[p];
    auto fast = engine::prepared(Model::from_parameters(c.parameters), year, {days});
    engine::run(fast, plain, year, {days}, [](std::int64_t, std::span<const double>) {});
    derivatives m = [&] {
      if constexpr (std::is_same_v<Model, gen2::model>) {
        return derivatives(c.parameters, year.days);
      } else {
        return derivatives(c.parameters);
      }
    }();
    forward::branch_log log;
    typename derivatives::state x{};
    for (std::size_t p = 0; p < n; ++p) x[p] = number::variable(c.start[p], p);
    typename derivatives::day_outputs out{};
    for (std::int64_t d = 0; d < days; ++d) {
      if constexpr (std::is_same_v<Model, gen2::model>) {
        m.step_record(year.record_of(d), year.on_day(d), x, out, log);
      } else {
        m.step(year.on_day(d), x, out, log);
      }
    }
    typename Model::state at{};
    for (std::size_t p = 0; p < n; ++p) at[p] = c.start[p];
    auto expect_same = [&](engine::pool_jacobian_year<Model>& jacobian_year, const std::string& label) {
      std::array<double, n * n> jacobian{};
      const typename Model::state image = jacobian_year.image(at, jacobian);
      for (std::size_t r = 0; r < n; ++r) {
        EXPECT_TRUE(same_bits(image[r], plain[r])) << label << ", F of pool " << r;
        for (std::size_t col = 0; col < n; ++col) {
          EXPECT_TRUE(same_bits(jacobian[r * n + col], x[r].derivative(col)))
              << label << ", dF_" << r << "/dx_" << col;
        }
      }
    };
    for (const std::size_t width : widths) {
      const std::string label = std::string(Model::description().name) + " case " +
                                std::to_string(k) + ", lanes of " + std::to_string(width);
      engine::pool_jacobian_year<Model> from_parameters(c.parameters, year, width);
      expect_same(from_parameters, label);
      if constexpr (std::is_same_v<Model, gen2::model>) {
        // As the spin-up makes it: with the record values of its plain years' model.
        engine::pool_jacobian_year<Model> from_prepared(fast, year, width);
        expect_same(from_prepared, label + ", from the prepared model");
      }
    }
  }
}

TEST(PoolJacobianYear, EveryWidthHasTheBitsOfTheDualYear) {
  expect_pool_jacobian_bits<gen2::model>(generation::gen2, 20270105);
  expect_pool_jacobian_bits<gen1::model>(generation::gen1, 20270106);
}

// The end pools of one year of the example (no branch switches: a smooth stretch) on a model
// whose parameters and pools at the start are all seeded, slot p for parameter p and then the
// pools.
template <class Model, class Number>
typename Model::state end_of_year(const std::vector<Number>& parameters,
                                  const std::vector<Number>& start,
                                  const engine::forcing_series& forcing, forward::branch_log& log) {
  Model m = [&] {
    if constexpr (requires { Model(parameters, forcing.days); }) {
      return Model(parameters, forcing.days);
    } else {
      return Model(parameters);
    }
  }();
  typename Model::state x{};
  for (std::size_t p = 0; p < x.size(); ++p) x[p] = start[p];
  typename Model::day_outputs out{};
  for (std::int64_t d = 0; d < 365; ++d) {
    if constexpr (requires { m.step_record(0, forcing.days[0], x, out, log); }) {
      m.step_record(forcing.record_of(d), forcing.on_day(d), x, out, log);
    } else {
      m.step(forcing.on_day(d), x, out, log);
    }
  }
  return x;
}

// Central differences of the end pools with respect to input `slot` (a parameter, then the
// pools), on the model of number `Plain` without derivatives; relative step h.
template <template <class, class> class Model, class Plain>
std::array<double, 5> central_difference(const random_case& c, std::size_t slot, double h,
                                         const engine::forcing_series& forcing) {
  std::array<double, 5> result{};
  std::vector<double> p = c.parameters, s = c.start;
  double& input = slot < p.size() ? p[slot] : s[slot - p.size()];
  const double centre = input;
  const double step = h * std::abs(centre);
  std::array<double, 5> ends[2];
  for (int side = 0; side < 2; ++side) {
    input = side == 0 ? centre + step : centre - step;
    forward::branch_log log;
    const auto x = end_of_year<Model<Plain, Plain>>(constants<Plain>(p), constants<Plain>(s),
                                                    forcing, log);
    for (std::size_t i = 0; i < 5; ++i) ends[side][i] = static_cast<double>(x[i].value());
  }
  for (std::size_t i = 0; i < 5; ++i) result[i] = (ends[0][i] - ends[1][i]) / (2.0 * step);
  return result;
}

// The end of one year with every parameter (slots 0 on) and start pool (after them) seeded.
template <template <class, class> class Model, class Number>
std::array<Number, 5> seeded_year(const random_case& c, const engine::forcing_series& forcing,
                                  forward::branch_log& log) {
  std::vector<double> all = c.parameters;
  all.insert(all.end(), c.start.begin(), c.start.end());
  std::vector<std::size_t> slots(all.size());
  for (std::size_t k = 0; k < slots.size(); ++k) slots[k] = k;
  const std::vector<Number> seeded = forward::with_variables<Number>(all, slots);
  const auto pools_from = seeded.begin() + static_cast<std::ptrdiff_t>(c.parameters.size());
  return end_of_year<Model<Number, Number>>(std::vector<Number>(seeded.begin(), pools_from),
                                            std::vector<Number>(pools_from, seeded.end()),
                                            forcing, log);
}

// The example and two soils and starts near it, each over a year without branch switches.
std::vector<random_case> smooth_cases(const example_inputs& inputs,
                                      const engine::model_description& d) {
  std::mt19937_64 random(1414);
  std::vector<random_case> cases{{inputs.parameters, inputs.initial_state}};
  for (int k = 0; k < 2; ++k) cases.push_back(random_inputs(inputs, d, random));
  return cases;
}

// The size of a derivative whose elasticity (d ln pool / d ln input) is 1e-9: below it, the
// differences of a year's run cannot resolve it.
double measurable(double pool, double input) { return 1e-9 * std::abs(pool) / std::abs(input); }

// gen2 over a smooth year: the derivative of each end pool with respect to each parameter and
// start pool equals the central difference within 1e-6 of it.
TEST(DerivativeRun, Gen2MatchesCentralDifferencesOnSmoothYears) {
  const example_inputs inputs = read_example(generation::gen2);
  for (const random_case& c : smooth_cases(inputs, gen2::model::description())) {
    forward::branch_log log;
    const auto end = seeded_year<gen2::derivative_model, dual<29>>(c, inputs.forcing, log);
    ASSERT_EQ(log.switches(), 0);
    for (std::size_t slot = 0; slot < 29; ++slot) {
      const auto fd = central_difference<gen2::derivative_model, dual<0>>(c, slot, 1e-5, inputs.forcing);
      const double input = slot < 24 ? c.parameters[slot] : c.start[slot - 24];
      for (std::size_t i = 0; i < 5; ++i) {
        const double d = end[i].derivative(slot);
        EXPECT_NEAR(d, fd[i], 1e-6 * std::abs(d) + measurable(end[i].value(), input))
            << "slot " << slot << " pool " << i;
      }
    }
  }
}

// gen1's single-precision staircase defeats differences, so its derivatives are held against
// the smooth double-precision run of the same formulas (smooth_dual), whose own derivatives
// equal its central differences. The parameters that the step replaces or never reads carry
// no derivative at all.
TEST(DerivativeRun, Gen1MatchesTheSmoothRunOfItsFormulas) {
  const example_inputs inputs = read_example(generation::gen1);
  const engine::model_description& d = gen1::model::description();
  for (const random_case& c : smooth_cases(inputs, d)) {
    forward::branch_log single_log, smooth_log;
    const auto single = seeded_year<gen1::derivative_model, dual<30>>(c, inputs.forcing, single_log);
    const auto smooth =
        seeded_year<gen1::derivative_model, forward::smooth_dual<30>>(c, inputs.forcing, smooth_log);
    ASSERT_EQ(single_log.switches(), 0);
    ASSERT_EQ(smooth_log.switches(), 0);
    for (std::size_t slot = 0; slot < 30; ++slot) {
      if (slot < 25 && !d.parameters[slot].has_effect) {
        for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(single[i].derivative(slot), 0.0) << slot;
        continue;
      }
      const auto fd = central_difference<gen1::derivative_model, forward::smooth_dual<0>>(
          c, slot, 1e-5, inputs.forcing);
      const double input = slot < 25 ? c.parameters[slot] : c.start[slot - 25];
      for (std::size_t i = 0; i < 5; ++i) {
        const double scale = measurable(smooth[i].value(), input);
        const double ds = smooth[i].derivative(slot);
        EXPECT_NEAR(ds, fd[i], 1e-6 * std::abs(ds) + scale) << "smooth, slot " << slot << " pool " << i;
        EXPECT_NEAR(single[i].derivative(slot), ds, 1e-5 * std::abs(ds) + scale)
            << "single, slot " << slot << " pool " << i;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Branch switches

// An empty lmwc pool on the first day turns its guarded fluxes off; the day's input fills it,
// so on the second day each of them switches on, once, and nothing else changes for a year.
TEST(BranchLog, CountsEachGuardThatChangesFromOneDayToTheNext) {
  {
    const example_inputs inputs = read_example(generation::gen2);
    const gen2::derivative_model<double, dual<5>> m(inputs.parameters, inputs.forcing.days);
    gen2::derivative_model<double, dual<5>>::state x{};
    for (std::size_t p = 0; p < 5; ++p) x[p] = dual<5>::variable(inputs.initial_state[p], p);
    x[0] = dual<5>::variable(0.0, 0);
    gen2::derivative_model<double, dual<5>>::day_outputs out{};
    forward::branch_log log;
    for (std::int64_t d = 0; d < 365; ++d) m.step_record(inputs.forcing.record_of(d), inputs.forcing.on_day(d), x, out, log);
    using gen2::branch;
    for (const branch site : {branch::f_lm_leach, branch::f_lm_ma, branch::f_lm_mb, branch::f_mb_atm}) {
      EXPECT_EQ(log.switches_at(site), 1) << static_cast<unsigned>(site);
    }
    EXPECT_EQ(log.switches(), 4);
    EXPECT_EQ(log.days(), 365);
  }
  {
    const example_inputs inputs = read_example(generation::gen1);
    gen1::derivative_model<double, dual<5>> m(inputs.parameters);
    gen1::derivative_model<double, dual<5>>::state x{};
    for (std::size_t p = 0; p < 5; ++p) x[p] = dual<5>::variable(inputs.initial_state[p], p);
    x[0] = dual<5>::variable(0.0, 0);
    gen1::derivative_model<double, dual<5>>::day_outputs out{};
    forward::branch_log log;
    for (std::int64_t d = 0; d < 365; ++d) m.step(inputs.forcing.on_day(d), x, out, log);
    using gen1::branch;
    // With lmwc = 0 the sorption flux is 0, which its cap (0.9 lmwc = 0) replaces.
    for (const branch site : {branch::f_lm_leaching, branch::uptake, branch::f_lm_mi_sor_cap}) {
      EXPECT_EQ(log.switches_at(site), 1) << static_cast<unsigned>(site);
    }
    EXPECT_EQ(log.switches(), 3);
  }
}

}  // namespace
}  // namespace quillmoss::testing
