// Members in lockstep batches against each member stepped alone, on every vector target of this CPU.
#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/column_lanes.hpp"
#include "engine/ensemble.hpp"
#include "engine/lockstep.hpp"
#include "engine/member_batches.hpp"
#include "engine/run.hpp"
#include "example_inputs.hpp"
#include "same_bits.hpp"

namespace quillmoss::testing {
namespace {

using engine::ensemble_member;
using engine::generation;
using engine::member_summary;

// Restores the CPU's own targets after a test that picked one.
struct chosen_target {
  explicit chosen_target(std::int64_t target) { hwy::SetSupportedTargetsForTest(target); }
  ~chosen_target() { hwy::SetSupportedTargetsForTest(0); }
};

// The example's year and a second forcing two degrees warmer and a little wetter.
std::vector<engine::forcing_series> two_forcings(const example_inputs& inputs) {
  engine::forcing_series warmer = inputs.forcing;
  for (engine::day_forcing& day : warmer.days) {
    day.temperature += 2.0;
    day.moisture *= 1.05;
  }
  return {inputs.forcing, warmer};
}

// Members with every parameter and pool scaled at random by up to a factor of three either
// way, on either forcing, and a few that take the model where its numbers stop being finite
// or its guards switch: moisture above saturation, a NaN or huge parameter, pools at zero,
// below zero or huge.
std::vector<ensemble_member> random_members(generation g, const example_inputs& inputs,
                                            std::size_t count) {
  std::mt19937_64 random(18);
  std::uniform_real_distribution<double> log_factor(-std::log(3.0), std::log(3.0));
  std::vector<ensemble_member> members;
  for (std::size_t i = 0; i < count; ++i) {
    ensemble_member m{"m" + std::to_string(i), inputs.parameters, inputs.initial_state, i % 3 % 2};
    for (double& p : m.parameters) p *= std::exp(log_factor(random));
    for (double& p : m.initial_state) p *= std::exp(log_factor(random));
    members.push_back(m);
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::size_t saturation = g == generation::gen2 ? 21 : 4;
  const std::size_t rate = g == generation::gen2 ? 12 : 9;   // uptake prefactor / max rate
  const auto odd = [&](std::size_t at, auto change) {
    ensemble_member& m = members[at % members.size()];
    change(m);
  };
  odd(1, [&](ensemble_member& m) { m.parameters[saturation] = 0.2; });
  odd(4, [&](ensemble_member& m) { m.parameters[rate] = nan; });
  odd(6, [&](ensemble_member& m) { m.parameters[rate] = 1e300; });
  odd(9, [&](ensemble_member& m) { m.initial_state = {0.0, 0.0, 0.0, 0.0, 0.0}; });
  odd(11, [&](ensemble_member& m) { m.initial_state[2] = -5.0; });
  odd(13, [&](ensemble_member& m) { m.initial_state = {1e300, 1e300, 1e300, 1e300, 1e300}; });
  odd(15, [&](ensemble_member& m) { m.initial_state[0] = -0.0; m.initial_state[3] = nan; });
  odd(17, [&](ensemble_member& m) { m.initial_state[2] = 1e-160; });
  return members;
}

// The same bits, or both NaN: where an operation meets two NaNs, x86 keeps its first operand's,
// and the compiler orders the operands of a product or sum either way in the scalar step and
// in the lanes alike, so the sign of a NaN is the build's, not the model's. Every output
// writes a NaN as "NaN".
::testing::AssertionResult same_number(const char* a_text, const char* b_text, double a, double b) {
  if (std::isnan(a) && std::isnan(b)) return ::testing::AssertionSuccess();
  return same_bits_format(a_text, b_text, a, b);
}

void expect_same(const std::vector<member_summary>& got, const std::vector<member_summary>& want,
                 const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  std::size_t failed = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    const std::string at = what + ", member " + std::to_string(i);
    ASSERT_EQ(got[i].failure, want[i].failure) << at;
    failed += got[i].ok() ? 0 : 1;
    ASSERT_EQ(got[i].end_state.size(), want[i].end_state.size()) << at;
    for (std::size_t p = 0; p < got[i].end_state.size(); ++p) {
      ASSERT_PRED_FORMAT2(same_number, got[i].end_state[p], want[i].end_state[p]) << at << ", pool " << p;
    }
    ASSERT_EQ(got[i].last_year_means.size(), want[i].last_year_means.size()) << at;
    for (std::size_t k = 0; k < got[i].last_year_means.size(); ++k) {
      ASSERT_PRED_FORMAT2(same_number, got[i].last_year_means[k], want[i].last_year_means[k])
          << at << ", mean " << k;
    }
    const engine::carbon_budget& a = got[i].budget;
    const engine::carbon_budget& b = want[i].budget;
    const double terms_a[] = {a.start_stock, a.end_stock, a.input, a.leached, a.respired, a.removed_twice};
    const double terms_b[] = {b.start_stock, b.end_stock, b.input, b.leached, b.respired, b.removed_twice};
    for (std::size_t t = 0; t < std::size(terms_a); ++t) {
      ASSERT_PRED_FORMAT2(same_number, terms_a[t], terms_b[t]) << at << ", budget term " << t;
    }
    ASSERT_EQ(got[i].spinup.has_value(), want[i].spinup.has_value()) << at;
  }
  // The odd members must have reached the failures they stand for.
  EXPECT_GE(failed, 3u) << what;
}

struct span_case {
  const char* name;
  engine::run_span span;
};

constexpr span_case spans[] = {
    {"four years and a part", {1600, false, 0}},
    {"two years and a part from day 100", {900, false, 100}},
    {"less than a year, no means", {200, false, 0}},
};

// Batch widths (a part of one vector, a vector, two, and a remainder) with thread counts; a
// width above the members per thread is cut to that.
constexpr struct {
  std::size_t width;
  unsigned threads;
} batchings[] = {{1, 1}, {3, 3}, {8, 1}, {16, 3}, {37, 1}, {24, 2}};

class LockstepBatches : public ::testing::TestWithParam<generation> {};

TEST_P(LockstepBatches, SameBitsAsEachMemberAloneForAnyWidthThreadsAndTarget) {
  const generation g = GetParam();
  const example_inputs inputs = read_example(g);
  const std::vector<engine::forcing_series> forcings = two_forcings(inputs);
  const std::vector<ensemble_member> members = random_members(g, inputs, 41);
  for (const span_case& c : spans) {
    engine::ensemble_settings alone{c.span, 1};
    alone.lockstep_width = 0;
    const std::vector<member_summary> want = engine::run_ensemble(g, members, forcings, alone);
    std::size_t vector_targets = 0;
    for (const std::int64_t target : hwy::SupportedAndGeneratedTargets()) {
      const chosen_target chosen(target);
      vector_targets += engine::lockstep::available() ? 1 : 0;
      for (const auto& [width, threads] : batchings) {
        engine::ensemble_settings batched{c.span, threads};
        batched.lockstep_width = width;
        expect_same(engine::run_ensemble(g, members, forcings, batched), want,
                    std::string(c.name) + " on " + hwy::TargetName(target) + ", width " +
                        std::to_string(width) + ", " + std::to_string(threads) + " threads");
      }
    }
    EXPECT_GE(vector_targets, 1u) << "no vector target ran in lockstep on this CPU";
  }
}

TEST_P(LockstepBatches, SpunUpMembersSameBitsAsAlone) {
  const generation g = GetParam();
  const example_inputs inputs = read_example(g);
  const std::vector<engine::forcing_series> forcings = two_forcings(inputs);
  // Three members a few percent from the example, and one whose moisture lies above its
  // saturation.
  std::vector<ensemble_member> members;
  for (std::size_t i = 0; i < 4; ++i) {
    ensemble_member m{"m" + std::to_string(i), inputs.parameters, inputs.initial_state, i % 2};
    m.parameters[5 + i] *= 1.0 + 0.04 * static_cast<double>(i);
    members.push_back(std::move(m));
  }
  members[3].parameters[g == generation::gen2 ? 21 : 4] = 0.2;
  engine::ensemble_settings alone{{365, false, 0}, 2, engine::spinup_settings{}};
  alone.lockstep_width = 0;
  engine::ensemble_settings batched = alone;
  batched.lockstep_width = 4;
  const std::vector<member_summary> want = engine::run_ensemble(g, members, forcings, alone);
  const std::vector<member_summary> got = engine::run_ensemble(g, members, forcings, batched);
  ASSERT_EQ(got.size(), want.size());
  std::size_t converged = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].failure, want[i].failure) << i;
    ASSERT_EQ(got[i].end_state.size(), want[i].end_state.size()) << i;
    for (std::size_t p = 0; p < got[i].end_state.size(); ++p) {
      EXPECT_SAME_BITS(got[i].end_state[p], want[i].end_state[p]) << i;
    }
    ASSERT_TRUE(got[i].spinup.has_value()) << i;
    EXPECT_EQ(got[i].spinup->year_maps, want[i].spinup->year_maps) << i;
    EXPECT_SAME_BITS(got[i].spinup->max_relative_residual, want[i].spinup->max_relative_residual) << i;
    converged += got[i].ok() ? 1 : 0;
  }
  EXPECT_GE(converged, 2u);
}

INSTANTIATE_TEST_SUITE_P(BothGenerations, LockstepBatches,
                         ::testing::Values(generation::gen2, generation::gen1),
                         [](const auto& generation_case) {
                           return generation_case.param == generation::gen2 ? std::string("gen2") : std::string("gen1");
                         });

// Columns of a grid: each with the random members' parameters and pools and its own forcing,
// the example's records each moved a random few degrees, wetter or drier, with more or less
// carbon input, over `records` records (the example's year repeated or cut).
struct grid_columns {
  std::vector<ensemble_member> members;   // member c reads forcing c
  std::vector<engine::forcing_series> forcings;
  std::size_t records = 0;
  std::vector<double> parameters, initial, temperature, moisture, carbon_input;

  engine::column_inputs inputs() const {
    return {members.size(), parameters, initial, records, temperature, moisture, carbon_input};
  }
};

grid_columns random_columns(generation g, const example_inputs& inputs, std::size_t count,
                            std::size_t records) {
  grid_columns grid;
  grid.members = random_members(g, inputs, count);
  grid.records = records;
  std::mt19937_64 random(37);
  std::uniform_real_distribution<double> shift(-4.0, 4.0);
  std::uniform_real_distribution<double> factor(0.7, 1.3);
  for (std::size_t c = 0; c < count; ++c) {
    ensemble_member& m = grid.members[c];
    m.forcing = c;
    engine::forcing_series f;
    const double warmer = shift(random);
    for (std::size_t r = 0; r < records; ++r) {
      engine::day_forcing day = inputs.forcing.days[r % inputs.forcing.days.size()];
      day.temperature += warmer + 0.1 * shift(random);
      day.moisture *= factor(random);
      day.carbon_input *= factor(random);
      f.days.push_back(day);
    }
    grid.forcings.push_back(f);
    grid.parameters.insert(grid.parameters.end(), m.parameters.begin(), m.parameters.end());
    grid.initial.insert(grid.initial.end(), m.initial_state.begin(), m.initial_state.end());
  }
  for (const engine::forcing_series& f : grid.forcings) {
    for (const engine::day_forcing& day : f.days) grid.temperature.push_back(day.temperature);
    for (const engine::day_forcing& day : f.days) grid.moisture.push_back(day.moisture);
    for (const engine::day_forcing& day : f.days) grid.carbon_input.push_back(day.carbon_input);
  }
  return grid;
}

struct column_span_case {
  const char* name;
  std::size_t records;
  engine::run_span span;
};

constexpr column_span_case column_spans[] = {
    {"daily, two years and a part of a year's forcing", 365, {900, false, 0}},
    {"yearly means of three years and a part from day 100", 365, {1200, true, 100}},
    {"yearly means over a forcing of 400 records", 400, {1100, true, 0}},
    {"daily over a forcing of 7 records from day 3", 7, {50, false, 3}},
    {"yearly means of a run shorter than a year", 365, {200, true, 0}},
    {"no day", 365, {0, false, 0}},
};

class ColumnLanes : public ::testing::TestWithParam<generation> {};

TEST_P(ColumnLanes, SameBitsAsEachColumnAloneForAnyWidthAndTarget) {
  const generation g = GetParam();
  const example_inputs inputs = read_example(g);
  const std::size_t outputs = engine::describe(g).day_outputs.size();
  for (const column_span_case& c : column_spans) {
    const grid_columns grid = random_columns(g, inputs, 41, c.records);
    const std::size_t lines = static_cast<std::size_t>(
        c.span.annual ? c.span.days / engine::days_per_model_year : c.span.days);
    // Each column alone, its series kept: the one-by-one scalar run.
    std::vector<std::vector<double>> want_lines(grid.members.size());
    engine::ensemble_hooks hooks;
    hooks.series = [&](std::size_t member, const engine::member_series& s) {
      ASSERT_EQ(s.lines, lines);
      for (std::size_t l = 0; l < s.lines; ++l) {
        for (std::size_t k = 0; k < outputs; ++k) want_lines[member].push_back(s.values[k * s.lines + l]);
      }
    };
    const std::vector<member_summary> want =
        engine::run_ensemble(g, grid.members, grid.forcings, {c.span, 1}, hooks);
    std::size_t non_finite = 0;
    for (const member_summary& s : want) non_finite += s.ok() ? 0 : 1;
    if (c.span.days >= 365) {
      EXPECT_GE(non_finite, 3u) << c.name << ": the odd columns must fail";
    }
    std::size_t vector_targets = 0;
    for (const std::int64_t target : hwy::SupportedAndGeneratedTargets()) {
      const chosen_target chosen(target);
      if (!engine::columns_in_lanes_available()) continue;
      ++vector_targets;
      for (const std::size_t width : {1, 3, 8, 16, 37}) {
        const std::string at = std::string(c.name) + " on " + hwy::TargetName(target) + ", width " +
                               std::to_string(width);
        std::vector<double> got_lines(grid.members.size() * lines * outputs, -1.0);
        std::vector<double> got_end(grid.members.size() * 5, -1.0);
        const std::vector<engine::carbon_budget> budgets = engine::run_columns_in_lanes(
            g, grid.inputs(), c.span, {got_lines, got_end}, width);
        ASSERT_EQ(budgets.size(), grid.members.size()) << at;
        for (std::size_t m = 0; m < grid.members.size(); ++m) {
          const std::string column = at + ", column " + std::to_string(m);
          for (std::size_t v = 0; v < lines * outputs; ++v) {
            ASSERT_PRED_FORMAT2(same_number, got_lines[m * lines * outputs + v], want_lines[m][v])
                << column << ", line " << v / outputs << ", output " << v % outputs;
          }
          for (std::size_t p = 0; p < 5; ++p) {
            ASSERT_PRED_FORMAT2(same_number, got_end[m * 5 + p], want[m].end_state[p]) << column << ", pool " << p;
          }
          const engine::carbon_budget& a = budgets[m];
          const engine::carbon_budget& b = want[m].budget;
          const double terms_a[] = {a.start_stock, a.end_stock, a.input, a.leached, a.respired, a.removed_twice};
          const double terms_b[] = {b.start_stock, b.end_stock, b.input, b.leached, b.respired, b.removed_twice};
          for (std::size_t t = 0; t < std::size(terms_a); ++t) {
            ASSERT_PRED_FORMAT2(same_number, terms_a[t], terms_b[t]) << column << ", budget term " << t;
          }
        }
      }
    }
    EXPECT_GE(vector_targets, 1u) << "no vector target ran the columns in lanes on this CPU";
  }
}

TEST_P(ColumnLanes, RefusesArraysOfTheWrongSize) {
  const generation g = GetParam();
  const grid_columns grid = random_columns(g, read_example(g), 3, 365);
  std::vector<double> lines(3 * 2 * engine::describe(g).day_outputs.size());
  std::vector<double> end(3 * 5);
  engine::column_inputs short_forcing = grid.inputs();
  short_forcing.moisture = short_forcing.moisture.first(3 * 365 - 1);
  engine::column_inputs no_records = grid.inputs();
  no_records.forcing_days = 0;
  no_records.temperature = no_records.moisture = no_records.carbon_input = {};
  const struct {
    const char* name;
    engine::column_inputs in;
    std::size_t line_values;
    const char* message;
  } cases[] = {
      {"a short forcing", short_forcing, lines.size(),
       "run_columns_in_lanes: moisture holds 1094 values, expected 1095"},
      {"lines for one year too few", grid.inputs(), lines.size() / 2,
       "run_columns_in_lanes: lines holds "},
      {"no forcing record", no_records, lines.size(), "run_columns_in_lanes: a forcing of no days"},
  };
  for (const auto& c : cases) {
    if (!engine::columns_in_lanes_available()) GTEST_SKIP() << "no vector unit";
    try {
      engine::run_columns_in_lanes(g, c.in, {730, true, 0},
                                   {std::span<double>(lines).first(c.line_values), end});
      ADD_FAILURE() << c.name << ": not refused";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()).substr(0, std::string(c.message).size()), c.message) << c.name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BothGenerations, ColumnLanes,
                         ::testing::Values(generation::gen2, generation::gen1),
                         [](const auto& generation_case) {
                           return generation_case.param == generation::gen2 ? std::string("gen2") : std::string("gen1");
                         });

double library_square(double x) {
  const volatile double two = 2.0;
  return std::pow(x, two);
}

// The squares of `values` on every vector target against pow's, bit for bit; the first few
// that differ are shown.
void expect_pows_bits(const std::vector<double>& values, const char* family) {
  for (const std::int64_t target : hwy::SupportedAndGeneratedTargets()) {
    const chosen_target chosen(target);
    if (!engine::lockstep::available()) continue;
    std::vector<double> squares(values.size());
    engine::lockstep::square_as_pow_lanes(values, squares);
    int shown = 0;
    std::size_t mismatches = 0;
    for (std::size_t i = 0; i < values.size(); ++i) {
      const double expected = library_square(values[i]);
      if (same_bits(squares[i], expected)) continue;
      ++mismatches;
      if (shown++ < 5) {
        ADD_FAILURE() << family << " on " << hwy::TargetName(target) << ": " << std::hexfloat
                      << values[i] << " squares to " << squares[i] << ", pow's is " << expected;
      }
    }
    EXPECT_EQ(mismatches, 0u) << family << " on " << hwy::TargetName(target);
  }
}

// The exact square's distance from x * x in ulps of x * x: near 1/2 it is near a tie.
double distance_from_product(double x) {
  const double p = x * x;
  return std::fabs(std::fma(x, x, -p)) / (std::nextafter(p, INFINITY) - p);
}

TEST(LockstepSquare, ReturnsPowsBitsForEdgeValues) {
  using limits = std::numeric_limits<double>;
  std::vector<double> values = {
      0.0, limits::infinity(), limits::quiet_NaN(), limits::denorm_min(), 0x1.fffffffffffffp-1023,
      limits::min(), limits::max(), 0x1p-537, 0x1p-538, 0x1p-486, 0x1p-485, 0x1.0000000000001p-485,
      0x1.fffffffffffffp-486, 0x1.fffffffffffffp+511, 0x1p+512, 1.0, 2.0, 0.5, 3.0, 0.1,
      0x1.0000000000001p+0, 0x1.fffffffffffffp-1, 0x1.6a09e667f3bcdp+0, 0x1.6a09e667f3bccp+0,
      0x1.d6008d6ec117ap+6,
      // The ends of the range with the wider margin: p's exponent 2^-92 and 2^91.
      0x1p-46, 0x1.0000000000001p-46, 0x1.fffffffffffffp-47, 0x1.6a09e667f3bccp+45,
      0x1.6a09e667f3bcdp+45, 0x1.fffffffffffffp+45, 0x1p+46};
  const std::size_t edges = values.size();
  for (std::size_t i = 0; i < edges; ++i) values.push_back(-values[i]);
  expect_pows_bits(values, "edge values");
}

TEST(LockstepSquare, ReturnsPowsBitsNextToTies) {
  // Squares within 0.1 ulp of a tie, where pow may round either way and the margins decide:
  // across the wider margin's range and beyond it, and over the microbial pool's usual values.
  std::mt19937_64 random(2);
  std::vector<double> values;
  const auto near_ties = [&](double low_exponent, double high_exponent, std::size_t count) {
    std::uniform_real_distribution<double> exponent(low_exponent, high_exponent);
    for (std::size_t found = 0; found < count;) {
      const double x = std::exp2(exponent(random));
      if (distance_from_product(x) < 0.4) continue;
      values.push_back(x);
      ++found;
    }
  };
  near_ties(-46.5, 46.5, 400000);
  near_ties(-400.0, 400.0, 100000);
  near_ties(0.0, 12.0, 300000);
  expect_pows_bits(values, "squares next to ties");
}

TEST(LockstepSquare, ReturnsPowsBitsAtTheMarginOfModerateSquares) {
  // Squares between 2^-92 and 2^92 whose remainder lies within 0.002 ulp of the margin there,
  // 123/256 (no square meets it exactly): the closest the lanes that take x * x come to a tie,
  // and the first lanes left to pow. At the ends of the range too, and over the microbial
  // pool's usual values.
  constexpr double margin = 123.0 / 256.0;
  std::mt19937_64 random(4);
  std::vector<double> values;
  std::size_t below = 0;
  const auto at_margin = [&](double low_exponent, double high_exponent, std::size_t count) {
    std::uniform_real_distribution<double> exponent(low_exponent, high_exponent);
    for (std::size_t found = 0; found < count;) {
      const double x = std::exp2(exponent(random));
      const double distance = distance_from_product(x);
      if (std::fabs(distance - margin) > 0.002) continue;
      values.push_back(x);
      below += distance <= margin ? 1 : 0;
      ++found;
    }
  };
  at_margin(-46.0, 46.0, 30000);
  at_margin(-46.0, -45.5, 5000);
  at_margin(45.5, 46.0, 5000);
  at_margin(0.0, 12.0, 20000);
  EXPECT_GT(below, values.size() / 3);
  EXPECT_LT(below, values.size() * 2 / 3);
  expect_pows_bits(values, "squares at the margin");
}

TEST(LockstepSquare, ReturnsPowsBitsForRandomBitPatterns) {
  std::mt19937_64 random(3);
  std::vector<double> values(500000);
  for (double& v : values) v = std::bit_cast<double>(random());
  expect_pows_bits(values, "random bit patterns");
}

TEST(LockstepTargets, TheNameIsTheDispatchedTarget) {
  for (const std::int64_t target : hwy::SupportedAndGeneratedTargets()) {
    const chosen_target chosen(target);
    EXPECT_EQ(engine::lockstep::target_name(),
              engine::lockstep::available() ? std::string(hwy::TargetName(target)) : "none");
  }
}

// Lanes of one gen2 model run from the record values its prepared form holds, as the spin-up
// measures its noise: each lane's end state is the scalar year's from its start, on every
// target, for starts near and far from each other (a tiny microbial pool takes the square's
// fallback); a model prepared for fewer records than the forcing has gives none.
TEST(PreparedLanes, SameBitsAsEachStartAloneOnEveryTarget) {
  const example_inputs inputs = read_example(generation::gen2);
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> log_factor(-std::log(3.0), std::log(3.0));
  for (const engine::forcing_series& forcing : two_forcings(inputs)) {
    std::vector<double> parameters = inputs.parameters;
    for (double& p : parameters) p *= std::exp(0.2 * log_factor(random));
    const gen2::model m = gen2::model::from_parameters(parameters);
    const auto days = static_cast<std::int64_t>(forcing.days.size());
    const gen2::prepared_model prepared = engine::prepared(m, forcing, {days});
    std::vector<gen2::model::state> starts;
    for (std::size_t k = 0; k < 11; ++k) {
      gen2::model::state x{};
      std::copy_n(inputs.initial_state.begin(), x.size(), x.begin());
      for (double& v : x) v *= k < 8 ? 1.0 + 1e-9 * static_cast<double>(k) : std::exp(log_factor(random));
      starts.push_back(x);
    }
    starts.back()[2] = 1e-160;
    std::size_t targets_run = 0;
    for (const std::int64_t target : hwy::SupportedAndGeneratedTargets()) {
      const chosen_target chosen(target);
      if (!engine::lockstep::available()) continue;
      ++targets_run;
      const std::vector<gen2::model::state> ends = engine::run_prepared_lanes(prepared, starts, forcing, days);
      ASSERT_EQ(ends.size(), starts.size()) << hwy::TargetName(target);
      for (std::size_t k = 0; k < starts.size(); ++k) {
        gen2::model::state x = starts[k];
        engine::run(prepared, x, forcing, {days, false}, [](std::int64_t, std::span<const double>) {});
        for (std::size_t p = 0; p < x.size(); ++p) {
          ASSERT_PRED_FORMAT2(same_number, ends[k][p], x[p]) << hwy::TargetName(target) << ", start " << k << ", pool " << p;
        }
      }
    }
    if (engine::lockstep::available()) {
      EXPECT_GT(targets_run, 0u);
    }
    const gen2::prepared_model partial = engine::prepared(m, forcing, {days / 2});
    EXPECT_TRUE(engine::run_prepared_lanes(partial, starts, forcing, days).empty());
  }
}

}  // namespace
}  // namespace quillmoss::testing
