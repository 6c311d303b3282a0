// Runs with derivatives: the plain run's bits, derivatives against differences, names and elasticities.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/run.hpp"
#include "engine/run_sensitivity.hpp"
#include "example_inputs.hpp"
#include "same_bits.hpp"

namespace quillmoss::testing {
namespace {

using engine::generation;

// Checks runs with derivatives against references computed another way: the plain run for values,
// central differences or a smooth run for derivatives, and daily rows for yearly ones. The helpers
// perform one run each and flatten its rows into vectors, so the tests compare by index arithmetic
// on row, output and name. Parameter sets come from the example inputs and from a repeatable
// scaling of them. The last tests cover how lists of names are read or refused and how a
// derivative becomes an elasticity.
struct rows {
  std::vector<double> values;       // row-major
  std::vector<double> derivatives;  // [(row * width + c) * names + k]
  std::int64_t count = 0;
};

// Appends to `out`, so each run needs a fresh rows object: leftover rows would shift the indices
// and break the numbering check.
engine::sensitivity_outcome run_rows(generation g, std::span<const double> parameters,
                                     std::span<const double> start, const engine::forcing_series& forcing,
                                     engine::run_span span, const std::vector<std::string>& names,
                                     rows& out, bool smooth = false) {
  // The request holds the address of the forcing and views of the inputs, which therefore have to
  // live until the run returns.
  const engine::sensitivity_request rq{g, parameters, start, &forcing, span, names};
  return engine::run_with_sensitivity(
      rq,
      [&](std::int64_t number, std::span<const double> v, std::span<const double> d) {
        // Rows are expected to be numbered from 1 without gaps. The increment sits inside the
        // check, so count ends as the number of rows received.
        EXPECT_EQ(number, ++out.count);
        out.values.insert(out.values.end(), v.begin(), v.end());
        out.derivatives.insert(out.derivatives.end(), d.begin(), d.end());
      },
      smooth);
}

// The plain run's rows and budget, through engine::run as `quillmoss run` steps.
std::vector<double> plain_rows(generation g, std::span<const double> parameters,
                               std::span<const double> start, const engine::forcing_series& forcing,
                               engine::run_span span, engine::carbon_budget& budget) {
  std::vector<double> values;
  // with_model turns the runtime generation into a type: the lambda is called with a tag whose M
  // is the model class. Results leave through the captured references, as the lambda returns
  // nothing.
  engine::with_model(g, [&]<class M>(std::type_identity<M>) {
    const std::vector<double> p(parameters.begin(), parameters.end());
    auto model = engine::prepared(M::from_parameters(p), forcing, span);
    typename M::state x{};
    // Pools are matched by position, so `start` must hold at least as many values as the model's
    // state, in the same order.
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = start[i];
    budget = engine::run(model, x, forcing, span, [&](std::int64_t, std::span<const double> v) {
      values.insert(values.end(), v.begin(), v.end());
    });
  });
  return values;
}

// Parameters of the example scaled by up to +-20 %, a case each.
std::vector<std::vector<double>> varied_parameters(const example_inputs& inputs, int cases) {
  std::vector<std::vector<double>> out;
  // A fixed seed gives the same sets in each test run, so a failure can be repeated. The state
  // carries on from case to case, which makes the sets differ.
  std::uint64_t state = 14;
  for (int c = 0; c < cases; ++c) {
    std::vector<double> p = inputs.parameters;
    for (double& v : p) {
      // Unsigned arithmetic wraps modulo 2^64, which this generator relies on.
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      // The shift keeps the upper 53 bits, as many as a double holds exactly, and the division by
      // 2^53 maps them to [0, 1). The factor thus lies between 0.8 and 1.2; a draw of 0.5 leaves
      // the parameter as it is.
      v *= 0.8 + 0.4 * static_cast<double>(state >> 11) / 9007199254740992.0;
    }
    out.push_back(p);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Values

// Every value and budget total of a run with derivatives has the bits of the plain run, daily
// and yearly, both models, with one name and with all, from the example and varied parameters.
TEST(SensitivityRun, ValuesAreThePlainRunsBits) {
  for (const generation g : {generation::gen2, generation::gen1}) {
    const example_inputs inputs = read_example(g);
    const engine::model_description& d = engine::describe(g);
    std::vector<std::vector<double>> sets = varied_parameters(inputs, 3);
    // The unchanged example goes first, so each model is tried with four sets.
    sets.insert(sets.begin(), inputs.parameters);
    for (const std::string& list : {std::string("mic"), std::string("all")}) {
      const std::vector<std::string> names = engine::parse_sensitivity_names(d, list).names;
      for (const auto& p : sets) {
        // 730 days make two full years for the yearly rows, while 800 days take the daily run
        // beyond a second year's end.
        for (const engine::run_span span : {engine::run_span{800, false, 0}, engine::run_span{730, true, 40}}) {
          SCOPED_TRACE(std::string(d.name) + " " + list + (span.annual ? " yearly" : " daily"));
          engine::carbon_budget plain_budget;
          const std::vector<double> plain =
              plain_rows(g, p, inputs.initial_state, inputs.forcing, span, plain_budget);
          rows r;
          const engine::sensitivity_outcome o =
              run_rows(g, p, inputs.initial_state, inputs.forcing, span, names, r);
          // An assertion, because the loop below indexes both vectors by the plain run's size.
          ASSERT_EQ(r.values.size(), plain.size());
          for (std::size_t i = 0; i < plain.size(); ++i) {
            // Stops at the first difference: later days build on earlier ones, so one wrong value
            // would bring a flood of failures.
            ASSERT_TRUE(same_bits(r.values[i], plain[i])) << i << ": " << digits_and_hex(r.values[i])
                                                          << " against " << digits_and_hex(plain[i]);
          }
          // The rows do not contain the budget totals, so these are compared separately.
          EXPECT_TRUE(same_bits(o.budget.end_stock, plain_budget.end_stock));
          EXPECT_TRUE(same_bits(o.budget.input, plain_budget.input));
          EXPECT_TRUE(same_bits(o.budget.leached, plain_budget.leached));
          EXPECT_TRUE(same_bits(o.budget.respired, plain_budget.respired));
          EXPECT_TRUE(same_bits(o.budget.removed_twice, plain_budget.removed_twice));
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Derivatives

// gen2 over a year without a branch switch: every output's derivative on the last day and every
// end pool's derivative, by every parameter and pool, equal central differences of the plain
// run within 1e-6 relative (or a floor for derivatives lost in the output's rounding).
TEST(SensitivityRun, Gen2MatchesCentralDifferencesOnASmoothYear) {
  const example_inputs inputs = read_example(generation::gen2);
  const engine::model_description& d = engine::describe(generation::gen2);
  const std::vector<std::string> names = engine::parse_sensitivity_names(d, "all").names;
  const engine::run_span span{365, false, 0};
  std::vector<std::vector<double>> sets = varied_parameters(inputs, 6);
  sets.insert(sets.begin(), inputs.parameters);
  int smooth_sets = 0;
  for (const auto& p : sets) {
    rows r;
    const engine::sensitivity_outcome o = run_rows(generation::gen2, p, inputs.initial_state,
                                                   inputs.forcing, span, names, r);
    std::int64_t by_site = 0;
    for (const engine::branch_switch_count& c : o.switches_by_site) by_site += c.switches;
    // The counts by site have to add up to the total, which decides below whether a set is used at
    // all.
    EXPECT_EQ(by_site, o.branch_switches);
    if (o.branch_switches != 0) continue;  // a derivative jumps: differences straddle it
    ++smooth_sets;
    const std::size_t width = d.day_outputs.size();
    // Rows are counted from 1 but stored from 0, so the last of 365 rows has index 364.
    const std::size_t last = static_cast<std::size_t>(r.count - 1);
    for (std::size_t k = 0; k < names.size(); ++k) {
      // index_of gives the list's size for a name it does not find; such a name must then be a
      // pool, since names holds just parameters and pools.
      const std::size_t q = engine::index_of(d.parameters, names[k]);
      // A parameter without effect has nothing to compare and is passed over.
      if (q < d.parameters.size() && !d.parameters[q].has_effect) continue;
      // Fresh copies for each name, so that exactly one input differs between the up and down
      // runs.
      std::vector<double> up_p = p, down_p = p, up_x = inputs.initial_state, down_x = up_x;
      const double v = engine::sensitivity_input_value(d, p, inputs.initial_state, names[k]);
      // The step scales with the input, as inputs differ widely in size. For v = 2 it is 2e-5, and
      // the two runs lie 4e-5 apart. v must not be zero, since both 2h and the floor divide by it.
      const double h = 1e-5 * std::abs(v);
      if (q < d.parameters.size()) {
        up_p[q] = v + h;
        down_p[q] = v - h;
      } else {
        const std::size_t pool = engine::index_of(d.pools, names[k]);
        up_x[pool] = v + h;
        down_x[pool] = v - h;
      }
      engine::carbon_budget unused;
      const std::vector<double> up = plain_rows(generation::gen2, up_p, up_x, inputs.forcing, span, unused);
      const std::vector<double> down = plain_rows(generation::gen2, down_p, down_x, inputs.forcing, span, unused);
      for (std::size_t c = 0; c < width; ++c) {
        const double difference = (up[last * width + c] - down[last * width + c]) / (2.0 * h);
        const double derivative = r.derivatives[(last * width + c) * names.size() + k];
        // Rounding in an output near 1e-16 of its size, divided by a step of 1e-5 v, disturbs the
        // difference by about 1e-11 |output| / |v|; the floor leaves a hundredfold margin. An
        // output of 100 and v = 2 give a floor of 5e-8.
        const double floor = 1e-9 * std::abs(r.values[last * width + c]) / std::abs(v);
        EXPECT_NEAR(derivative, difference, 1e-6 * std::abs(difference) + floor)
            << d.day_outputs[c].name << " by " << names[k];
        // The first daily outputs are the pools in model order, so the last row and the end state
        // must carry the very same derivative, compared without tolerance.
        if (c < d.pools.size()) {
          EXPECT_EQ(o.end_derivatives[c * names.size() + k], derivative);
        }
      }
    }
  }
  // There are seven sets, the example and six varied ones. Two or more must run without a switch,
  // or the comparison above would have checked next to nothing.
  EXPECT_GE(smooth_sets, 2);
  EXPECT_LT(smooth_sets, 7);  // and some set switches, so the count above was of something
}

// gen1's single-precision staircase defeats differences: its run's derivatives are held against
// the smooth run of the same formulas in double, whose derivatives equal its own differences.
TEST(SensitivityRun, Gen1MatchesTheSmoothRunOfItsFormulas) {
  const example_inputs inputs = read_example(generation::gen1);
  const engine::model_description& d = engine::describe(generation::gen1);
  const std::vector<std::string> names = engine::parse_sensitivity_names(d, "all").names;
  const engine::run_span span{365, false, 0};
  rows single, smooth;
  const auto o = run_rows(generation::gen1, inputs.parameters, inputs.initial_state, inputs.forcing,
                          span, names, single);
  // The final true selects the smooth run; both runs share inputs, span and names, so their
  // derivatives line up index by index.
  const auto s = run_rows(generation::gen1, inputs.parameters, inputs.initial_state, inputs.forcing,
                          span, names, smooth, true);
  // A switch in either run would make a derivative jump and the comparison meaningless, so the
  // test ends here rather than skipping.
  ASSERT_EQ(o.branch_switches, 0);
  ASSERT_EQ(s.branch_switches, 0);
  const std::size_t pools = d.pools.size();
  for (std::size_t k = 0; k < names.size(); ++k) {
    const std::size_t q = engine::index_of(d.parameters, names[k]);
    if (q < d.parameters.size() && !d.parameters[q].has_effect) {
      for (std::size_t i = 0; i < pools; ++i) {
        // Exactly zero, not merely small: a parameter the model does not use must not leak into
        // any pool.
        EXPECT_EQ(o.end_derivatives[i * names.size() + k], 0.0);
      }
      continue;
    }
    // One input is moved per name, in fresh copies, and v is read before either copy changes.
    std::vector<double> up_p = inputs.parameters, down_p = up_p, up_x = inputs.initial_state, down_x = up_x;
    const double v = engine::sensitivity_input_value(d, up_p, up_x, names[k]);
    const double h = 1e-5 * std::abs(v);
    if (q < d.parameters.size()) {
      up_p[q] = v + h;
      down_p[q] = v - h;
    } else {
      up_x[engine::index_of(d.pools, names[k])] = v + h;
      down_x[engine::index_of(d.pools, names[k])] = v - h;
    }
    // The shifted runs serve only for their end state, so they ask for no derivatives.
    const std::vector<std::string> none;
    // Declared inside the loop because run_rows appends and counts from the rows already there.
    rows up, down;
    const auto su = run_rows(generation::gen1, up_p, up_x, inputs.forcing, span, none, up, true);
    const auto sd = run_rows(generation::gen1, down_p, down_x, inputs.forcing, span, none, down, true);
    for (std::size_t i = 0; i < pools; ++i) {
      const double difference = (su.end_state[i] - sd.end_state[i]) / (2.0 * h);
      // The check is a chain: the smooth derivative is first held against differences of smooth
      // runs, then serves as reference for the single-precision run.
      const double ds = s.end_derivatives[i * names.size() + k];
      const double floor = 1e-9 * std::abs(s.end_state[i]) / std::abs(v);
      EXPECT_NEAR(ds, difference, 1e-6 * std::abs(difference) + floor)
          << "smooth " << d.pools[i].name << " by " << names[k];
      // Ten times looser than the smooth check, to allow for single-precision rounding. For ds =
      // 0.5 the permitted gap is 5e-6 plus the floor.
      EXPECT_NEAR(o.end_derivatives[i * names.size() + k], ds, 1e-5 * std::abs(ds) + floor)
          << "single " << d.pools[i].name << " by " << names[k];
    }
  }
}

// A yearly row's derivatives are the means of that year's daily derivatives, summed in day order.
TEST(SensitivityRun, YearlyDerivativesAreMeansOfTheDailyOnes) {
  for (const generation g : {generation::gen2, generation::gen1}) {
    const example_inputs inputs = read_example(g);
    const engine::model_description& d = engine::describe(g);
    // One pool and one parameter, so both kinds of input are covered; they are picked by position
    // because the two models name theirs differently.
    const std::vector<std::string> names = {std::string(d.pools[d.microbial_pool].name),
                                            std::string(d.parameters[13].name)};
    rows daily, yearly;
    run_rows(g, inputs.parameters, inputs.initial_state, inputs.forcing, {730, false, 0}, names, daily);
    run_rows(g, inputs.parameters, inputs.initial_state, inputs.forcing, {730, true, 0}, names, yearly);
    // 730 days give two yearly rows, so half the yearly derivatives make one row: outputs times
    // the two names. Daily rows have the same width, which lets per_row index both.
    const std::size_t per_row = yearly.derivatives.size() / 2;
    for (std::size_t y = 0; y < 2; ++y) {
      for (std::size_t i = 0; i < per_row; ++i) {
        double sum = 0.0;
        // For y = 1 this adds daily rows 365 to 729. Floating-point sums depend on their order, so
        // adding from the first day on is part of what the bit comparison below demands.
        for (std::size_t day = 0; day < 365; ++day) sum += daily.derivatives[(y * 365 + day) * per_row + i];
        EXPECT_TRUE(same_bits(yearly.derivatives[y * per_row + i], sum / 365.0)) << y << " " << i;
      }
    }
  }
}

// Names of another model, or too many, run nothing: no row, a reason.
TEST(SensitivityRun, NamesNotOfTheModelRunNothing) {
  const example_inputs inputs = read_example(generation::gen1);
  struct refusal {
    std::vector<std::string> names;
    std::string failure;
  };
  // In the first case one unknown name is enough to refuse the request although another stands
  // before it. In the second, 31 copies of one name count as 31: the run does not merge
  // duplicates, unlike the parser tested below.
  const refusal cases[] = {
      {{"mb", "mic"}, "mic is neither a parameter nor a pool of gen1"},
      {std::vector<std::string>(31, "mb"), "31 names, more than the 30 a run differentiates by"},
  };
  for (const refusal& c : cases) {
    rows r;
    const engine::sensitivity_outcome o = run_rows(generation::gen1, inputs.parameters,
                                                   inputs.initial_state, inputs.forcing,
                                                   {365, false, 0}, c.names, r);
    EXPECT_EQ(o.failure, c.failure);
    // The row callback must not have been called even once, and no end state may be handed out
    // that could pass for a result.
    EXPECT_EQ(r.count, 0);
    EXPECT_TRUE(o.end_state.empty());
  }
}

// ---------------------------------------------------------------------------------------------
// Names and elasticities

TEST(SensitivityNames, ListsAreReadOrRefusedWithTheValidNames) {
  const engine::model_description& d = engine::describe(generation::gen2);
  struct name_case {
    std::string list;
    std::vector<std::string> names;
    std::string error_start;
  };
  // Blanks around a name are dropped, the given order is kept and a repeated name is taken once. A
  // trailing comma or an empty list yields an empty name, which is refused like an unknown one.
  const name_case cases[] = {
      {"mic", {"mic"}, ""},
      {" mic_turnover_rate , mic", {"mic_turnover_rate", "mic"}, ""},
      {"mic,mic", {"mic"}, ""},
      {"kmic", {}, "kmic is neither a parameter nor a pool of gen2; expected all or some of: "
                   "input_to_pom_fraction, breakdown_to_pom_fraction,"},
      {"mic,", {}, "an empty name is neither a parameter nor a pool of gen2; expected"},
      {"", {}, "an empty name is neither"},
  };
  for (const name_case& c : cases) {
    const engine::sensitivity_names r = engine::parse_sensitivity_names(d, c.list);
    EXPECT_EQ(r.names, c.names) << c.list;
    EXPECT_TRUE(r.error.starts_with(c.error_start)) << c.list << ": " << r.error;
    // Every string starts with "", so the check above cannot notice an unwanted error for a valid
    // list; this one does.
    EXPECT_EQ(r.error.empty(), c.error_start.empty()) << c.list;
  }
  const engine::sensitivity_names all = engine::parse_sensitivity_names(d, "all");
  // "all" puts the parameters first and the pools last, hence a parameter at the front and the
  // pool agg at the back.
  ASSERT_EQ(all.names.size(), 29u);
  EXPECT_EQ(all.names.front(), "input_to_pom_fraction");
  EXPECT_EQ(all.names.back(), "agg");
  // The message must run to the last valid name, which the comparison of its start does not show.
  EXPECT_TRUE(engine::parse_sensitivity_names(d, "kmic").error.ends_with(", maom, agg"));
  // gen1 fills the limit exactly, so one more parameter or pool there would need a higher
  // max_sensitivity_names for "all" to keep working.
  EXPECT_EQ(engine::parse_sensitivity_names(engine::describe(generation::gen1), "all").names.size(),
            engine::max_sensitivity_names);
}

TEST(SensitivityNames, ElasticityIsNanWhereALogarithmIsNot) {
  struct elasticity_case {
    double derivative, input, output, expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Elasticity is derivative times input over output: 2 * 3 / 4 = 1.5. A zero derivative still
  // gives 0, but a zero input or output gives NaN, even where the plain formula would yield 0, as
  // in 2 * 0 / 4, or infinity, as in 6 / 0.
  const elasticity_case cases[] = {
      {2.0, 3.0, 4.0, 1.5}, {-2.0, 3.0, 4.0, -1.5}, {0.0, 3.0, 4.0, 0.0},
      {2.0, 0.0, 4.0, nan}, {2.0, 3.0, 0.0, nan},   {0.0, 0.0, 0.0, nan},
      {2.0, 3.0, -0.0, nan},
  };
  for (const elasticity_case& c : cases) {
    const double e = engine::elasticity(c.derivative, c.input, c.output);
    // NaN is unequal to itself, so EXPECT_EQ could not confirm it.
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(e)) << c.derivative << " " << c.input << " " << c.output;
    } else {
      EXPECT_EQ(e, c.expected);
    }
  }
}

}  // namespace
}  // namespace quillmoss::testing
