// The spin-up: one equilibrium from every start, its error and stability, and its failures.
#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/lockstep.hpp"
#include "engine/spinup.hpp"
#include "example_inputs.hpp"
#include "run_program.hpp"
#include "same_bits.hpp"
#include "shared/dialogue.hpp"
#include "shared/forcing.hpp"
#include "shared/line_format.hpp"

namespace quillmoss::testing {
namespace {

using engine::generation;
using engine::spinup_result;
using engine::spinup_settings;

// Spins the example of `g` up from `start` (state order).
spinup_result spin(generation g, const std::vector<double>& start, const spinup_settings& settings = {},
                   const engine::forcing_series* forcing = nullptr) {
  const example_inputs inputs = read_example(g);
  return engine::with_model(g, [&]<class Model>(std::type_identity<Model>) {
    typename Model::state s{};
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = start[i];
    return engine::spinup(g, inputs.parameters, s, forcing ? *forcing : inputs.forcing, settings);
  });
}

// The example's gen2 parameters with those a member of the README's Sobol table varies set by
// name.
std::vector<double> sobol_member(std::initializer_list<std::pair<const char*, double>> values) {
  const engine::model_description& d = engine::describe(generation::gen2);
  std::vector<double> p = read_example(generation::gen2).parameters;
  for (const auto& [name, value] : values) p[engine::index_of(d.parameters, name)] = value;
  return p;
}

std::vector<double> scaled(std::vector<double> v, double factor) {
  for (double& p : v) p *= factor;
  return v;
}

// Two answers are the same equilibrium when every pool differs by no more than the sum of
// their estimated errors.
void expect_same_equilibrium(const spinup_result& a, const spinup_result& b, const std::string& what) {
  ASSERT_EQ(a.state.size(), b.state.size());
  for (std::size_t i = 0; i < a.state.size(); ++i) {
    const double allowed = a.pools[i].estimated_error + b.pools[i].estimated_error;
    EXPECT_LE(std::abs(a.state[i] - b.state[i]), allowed)
        << what << ": pool " << a.pools[i].name << " " << a.state[i] << " vs " << b.state[i];
  }
}

void expect_usable(const spinup_result& r, const std::string& what) {
  EXPECT_TRUE(r.converged) << what << ": " << r.failure;
  EXPECT_EQ(r.failure, "") << what;
  EXPECT_EQ(r.verdict, engine::spinup_verdict::stable) << what;
  EXPECT_LE(r.max_relative_residual, r.tolerance) << what;
  // At a noise floor the residual rule held and the error bound is what the arithmetic
  // allows: within a few times a tolerance that sits at the floor (gen2's 1e-12).
  EXPECT_LE(r.max_relative_error, r.noise_floor ? 3.0 * r.tolerance : r.tolerance) << what;
  for (const engine::spinup_pool& p : r.pools) {
    EXPECT_LE(std::abs(p.residual), r.tolerance * r.annual_input) << what << " " << p.name;
  }
}

class SpinupOfExample : public ::testing::TestWithParam<generation> {};

TEST_P(SpinupOfExample, SameEquilibriumFromEveryStart) {
  const generation g = GetParam();
  const example_inputs inputs = read_example(g);
  const spinup_result reference = spin(g, inputs.initial_state);
  expect_usable(reference, "example start");
  std::vector<std::pair<std::string, std::vector<double>>> starts = {
      {"all pools 1", std::vector<double>(inputs.initial_state.size(), 1.0)},
      {"10x example", scaled(inputs.initial_state, 10.0)},
      {"0.1x example", scaled(inputs.initial_state, 0.1)},
  };
  std::mt19937_64 random(20261221);
  std::uniform_real_distribution<double> log_factor(std::log(0.01), std::log(100.0));
  for (int k = 0; k < 8; ++k) {
    std::vector<double> s = inputs.initial_state;
    for (double& p : s) p *= std::exp(log_factor(random));
    starts.push_back({"random start " + std::to_string(k), s});
  }
  for (const auto& [what, start] : starts) {
    const spinup_result r = spin(g, start);
    expect_usable(r, what);
    expect_same_equilibrium(r, reference, what);
    EXPECT_EQ(r.restarts, 0) << what;
  }
}

// Ten years from the answer move it by no more than its reported error.
TEST_P(SpinupOfExample, VerificationYearsShowNoDrift) {
  const generation g = GetParam();
  const spinup_result r = spin(g, read_example(g).initial_state);
  expect_usable(r, "example");
  EXPECT_EQ(r.verification_years, 10);
  EXPECT_LE(r.verification_drift, r.max_relative_error);
  EXPECT_LE(r.largest_yearly_change, r.max_relative_error);
  EXPECT_GT(r.largest_yearly_change, 0.0);
}

// The slowest mode decays; its e-folding time and the years brute force would need follow
// from the spectral radius.
TEST_P(SpinupOfExample, ReportsStabilityAndTheBruteForceYears) {
  const generation g = GetParam();
  const spinup_result r = spin(g, read_example(g).initial_state);
  ASSERT_EQ(r.verdict, engine::spinup_verdict::stable);
  EXPECT_GT(r.spectral_radius, 0.9);
  EXPECT_LT(r.spectral_radius, 1.0);
  EXPECT_NEAR(r.e_folding_years, -1.0 / std::log(r.spectral_radius), 1e-9 * r.e_folding_years);
  EXPECT_GT(r.brute_force_years, 10.0 * static_cast<double>(r.year_maps));
  // Jacobians come from years with derivatives, each one of the year maps.
  EXPECT_GE(r.jacobian_maps, 1);
  EXPECT_LT(r.jacobian_maps, r.year_maps);
  EXPECT_LT(r.year_maps, 100);
}

// A start without microbes is seeded (its own equilibrium is microbe-free and unstable) and
// reaches the example's equilibrium; kept at zero it reaches the microbe-free one, reported
// unstable with the microbial pool named.
TEST_P(SpinupOfExample, MicrobeFreeStart) {
  const generation g = GetParam();
  const engine::model_description& d = engine::describe(g);
  const example_inputs inputs = read_example(g);
  std::vector<double> start = inputs.initial_state;
  start[d.microbial_pool] = 0.0;

  const spinup_result seeded = spin(g, start);
  expect_usable(seeded, "seeded");
  ASSERT_EQ(seeded.warnings.size(), 1u);
  EXPECT_NE(seeded.warnings[0].find("no microbes"), std::string::npos);
  expect_same_equilibrium(seeded, spin(g, inputs.initial_state), "seeded");

  spinup_settings keep;
  keep.keep_zero_microbes = true;
  const spinup_result kept = spin(g, start, keep);
  EXPECT_TRUE(kept.converged) << kept.failure;
  EXPECT_EQ(kept.state[d.microbial_pool], 0.0);
  EXPECT_EQ(kept.verdict, engine::spinup_verdict::unstable);
  // The microbes' derivative at exactly 0 is 1: the radius is 1 to within rounding, either side.
  EXPECT_GE(kept.spectral_radius, 1.0 - 1e-12);
  EXPECT_EQ(kept.failed_pool, d.microbial_pool);
  EXPECT_NE(kept.failure.find("unstable"), std::string::npos) << kept.failure;
  EXPECT_NE(kept.failure.find(std::string(d.pools[d.microbial_pool].name)), std::string::npos);
}

// A start whose microbes have all but died out (though not 0) draws the search to the
// microbe-free state; the guard reseeds them and the search ends at the example's equilibrium.
TEST_P(SpinupOfExample, CollapsedMicrobesAreReseeded) {
  const generation g = GetParam();
  const engine::model_description& d = engine::describe(g);
  const example_inputs inputs = read_example(g);
  std::vector<double> start = inputs.initial_state;
  start[d.microbial_pool] = 1e-12;
  const spinup_result r = spin(g, start);
  expect_usable(r, "collapsed start");
  EXPECT_GE(r.microbe_restarts, 1);
  EXPECT_FALSE(r.microbe_free);
  expect_same_equilibrium(r, spin(g, inputs.initial_state), "collapsed start");
}

// Plain years meet the same stopping rule at the same equilibrium, in many more maps. They
// start 0.03 % off it, so that they take a few hundred years, not thousands.
TEST_P(SpinupOfExample, BruteForceReachesTheSameEquilibrium) {
  const generation g = GetParam();
  const example_inputs inputs = read_example(g);
  const spinup_result anderson = spin(g, inputs.initial_state);
  expect_usable(anderson, "anderson");
  spinup_settings loose;
  loose.tolerance = 3e-5;
  const std::vector<double> near = scaled(anderson.state, 1.0003);
  const spinup_result accelerated = spin(g, near, loose);
  loose.method = engine::spinup_method::brute;
  const spinup_result brute = spin(g, near, loose);
  expect_usable(brute, "brute");
  expect_same_equilibrium(anderson, brute, "brute");
  EXPECT_GT(brute.year_maps, 5 * accelerated.year_maps);
  EXPECT_EQ(brute.restarts, 0);
  EXPECT_EQ(brute.fallbacks, 0);
}

INSTANTIATE_TEST_SUITE_P(BothGenerations, SpinupOfExample,
                         ::testing::Values(generation::gen2, generation::gen1),
                         [](const auto& test) { return std::string(engine::describe(test.param).name); });

// The stored end states of long plain runs, keyed "gen2 lmwc".
std::map<std::string, double> brute_force_end_states() {
  std::ifstream in(source_dir + "/tests/fixtures/spinup_brute_force_end_states.txt");
  std::map<std::string, double> values;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string model, pool, value;
    fields >> model >> pool >> value;
    values[model + " " + pool] = std::strtod(value.c_str(), nullptr);
  }
  return values;
}

TEST(SpinupAgainstBruteForce, StoredEndStatesOfTwentyThousandYears) {
  const std::map<std::string, double> stored = brute_force_end_states();
  ASSERT_EQ(stored.size(), 10u);
  for (const auto& [g, allowed] : {std::pair{generation::gen2, 1e-11}, std::pair{generation::gen1, 1e-7}}) {
    const engine::model_description& d = engine::describe(g);
    const spinup_result r = spin(g, read_example(g).initial_state);
    expect_usable(r, std::string(d.name));
    for (std::size_t i = 0; i < r.state.size(); ++i) {
      const double want = stored.at(std::string(d.name) + " " + std::string(d.pools[i].name));
      EXPECT_LE(std::abs(r.state[i] - want), allowed * want) << d.name << " " << d.pools[i].name;
      // The estimate is honest: the brute-force end state lies within it.
      EXPECT_LE(std::abs(r.state[i] - want), r.pools[i].estimated_error) << d.name << " " << d.pools[i].name;
    }
  }
}

// Writes the fixture above: 20000 plain years from each example's initial state. Run with
// --gtest_also_run_disabled_tests --gtest_filter='*WriteBruteForceFixture'.
TEST(SpinupAgainstBruteForce, DISABLED_WriteBruteForceFixture) {
  std::string text =
      "# The end states of 20000 plain years (7.3 million days) from each example's initial\n"
      "# state with examples/forcing_year.txt, through engine::run: gen2 is then at its fixed\n"
      "# point to rounding, gen1 in its floating-point cycle (relative spread about 5e-11).\n"
      "# Made by DISABLED_WriteBruteForceFixture in tests/spinup_test.cpp; it ran 2.5 s (-O2).\n";
  for (const generation g : {generation::gen2, generation::gen1}) {
    const engine::model_description& d = engine::describe(g);
    const example_inputs inputs = read_example(g);
    engine::with_model(g, [&]<class Model>(std::type_identity<Model>) {
      Model model = Model::from_parameters(inputs.parameters);
      typename Model::state s{};
      for (std::size_t i = 0; i < s.size(); ++i) s[i] = inputs.initial_state[i];
      engine::run(model, s, inputs.forcing, {20000 * 365, false}, [](auto, auto) {});
      for (std::size_t i = 0; i < s.size(); ++i) {
        text += std::string(d.name) + " " + std::string(d.pools[i].name) + real_line(s[i]);
      }
    });
  }
  std::ofstream(source_dir + "/tests/fixtures/spinup_brute_force_end_states.txt") << text;
}

// Member s013 of the README's Sobol table from the example start: its slowest mode decays by
// 0.996 a year, and the residual's rounding through (I - J)^-1 puts the error bound above
// gen2's default 1e-12. The default is raised to the bound's noise and the answer
// used; the same 1e-12 given is held, and the answer refused. (s174, this test's member
// before the noise was counted once, now ends within 1e-12.)
TEST(SpinupNoiseFloor, DefaultToleranceRaisedGivenToleranceHeld) {
  const example_inputs inputs = read_example(generation::gen2);
  const std::vector<double> p = sobol_member({{"pom_to_agg_rate", 1.3627881773281844e-03},
                                              {"mic_turnover_rate", 5.4226385045330973e-05},
                                              {"efficiency_at_ref_temp", 4.7052913432708010e-01},
                                              {"uptake_activation_energy", 4.6396726213162765e+04}});
  const spinup_result raised = engine::spinup(generation::gen2, p, inputs.initial_state, inputs.forcing, {});
  expect_usable(raised, "default tolerance");
  EXPECT_GT(raised.tolerance, 1e-12);
  EXPECT_LE(raised.tolerance, 1e-10);
  EXPECT_LE(raised.max_relative_error, raised.tolerance);
  spinup_settings given;
  given.tolerance = 1e-12;
  const spinup_result held = engine::spinup(generation::gen2, p, inputs.initial_state, inputs.forcing, given);
  EXPECT_EQ(held.tolerance, 1e-12);
  EXPECT_GT(held.max_relative_error, 1e-12);
  EXPECT_NE(held.failure.find("exceeds the tolerance 9.9999999999999998e-13"), std::string::npos)
      << held.failure;
  for (std::size_t i = 0; i < raised.state.size(); ++i) {
    EXPECT_EQ(raised.state[i], held.state[i]) << "the same search, only the verdict differs";
  }
}

// gen1 ends in a floating-point cycle: a tolerance below it ends at the floor, reported as
// such, instead of running to the map limit.
TEST(SpinupNoiseFloor, ToleranceBelowTheFloorStopsAtIt) {
  spinup_settings tight;
  tight.tolerance = 1e-15;
  const spinup_result r = spin(generation::gen1, read_example(generation::gen1).initial_state, tight);
  EXPECT_TRUE(r.converged) << r.failure;
  EXPECT_TRUE(r.noise_floor);
  EXPECT_GT(r.noise_floor_value, 1e-15);
  EXPECT_LT(r.noise_floor_value, 1e-9);
  EXPECT_EQ(r.noise_floor_value, r.max_relative_residual);
  EXPECT_LT(r.year_maps, 300);
  EXPECT_EQ(r.verdict, engine::spinup_verdict::stable);
}

// A pom so large that it drains by a constant amount a year changes by less than the
// tolerance relative to itself: the absolute rule keeps that from passing as equilibrium.
TEST(SpinupHugePom, ConstantDrainIsNotEquilibrium) {
  const engine::model_description& d = engine::describe(generation::gen1);
  std::vector<double> start = read_example(generation::gen1).initial_state;
  const std::size_t pom = engine::index_of(d.pools, "pom");
  start[pom] = 1e13;
  spinup_settings few;
  few.max_year_maps = 200;
  for (const auto method : {engine::spinup_method::anderson, engine::spinup_method::brute}) {
    few.method = method;
    const spinup_result r = spin(generation::gen1, start, few);
    EXPECT_FALSE(r.converged);
    EXPECT_EQ(r.failed_pool, pom) << r.failure;
    EXPECT_NE(r.failure.find("no convergence within 200 one-year maps: pool pom"), std::string::npos)
        << r.failure;
    EXPECT_LT(r.pools[pom].relative_residual, r.tolerance);
    EXPECT_GT(std::abs(r.pools[pom].residual), 100.0);
  }
}

// A large pom that the years can drain is handled: the same equilibrium in either generation.
TEST(SpinupHugePom, DrainableStartReachesTheEquilibrium) {
  for (const generation g : {generation::gen2, generation::gen1}) {
    const engine::model_description& d = engine::describe(g);
    const example_inputs inputs = read_example(g);
    std::vector<double> start = inputs.initial_state;
    start[engine::index_of(d.pools, "pom")] *= 1e4;
    const spinup_result r = spin(g, start);
    expect_usable(r, std::string(d.name));
    expect_same_equilibrium(r, spin(g, inputs.initial_state), std::string(d.name));
  }
}

struct bad_input_case {
  std::string name;
  std::vector<double> start;
  std::size_t forcing_days;
  double input_factor;
  std::string failure;
};

TEST(SpinupBadInput, NamesWhatIsWrong) {
  const example_inputs inputs = read_example(generation::gen2);
  std::vector<double> negative = inputs.initial_state;
  negative[1] = -1.0;
  std::vector<double> infinite = inputs.initial_state;
  infinite[3] = INFINITY;
  const std::vector<bad_input_case> cases = {
      {"partial year", inputs.initial_state, 200, 1.0, "whole number of 365-day years; it has 200 days"},
      {"no input", inputs.initial_state, 365, 0.0, "brings no carbon in"},
      {"negative pool", negative, 365, 1.0, "start pool pom = -1.0000000000000000e+00"},
      {"infinite pool", infinite, 365, 1.0, "start pool maom = Infinity"},
  };
  for (const bad_input_case& c : cases) {
    engine::forcing_series f;
    for (std::size_t k = 0; k < c.forcing_days; ++k) {
      engine::day_forcing day = inputs.forcing.on_day(static_cast<std::int64_t>(k));
      day.carbon_input *= c.input_factor;
      f.days.push_back(day);
    }
    const spinup_result r = spin(generation::gen2, c.start, {}, &f);
    EXPECT_FALSE(r.converged) << c.name;
    EXPECT_NE(r.failure.find(c.failure), std::string::npos) << c.name << ": " << r.failure;
  }
}

// A forcing of two identical years is one cycle of two years: the same equilibrium.
TEST(SpinupCycle, TwoYearCycleOfTheSameYear) {
  const example_inputs inputs = read_example(generation::gen2);
  engine::forcing_series two = inputs.forcing;
  two.days.insert(two.days.end(), inputs.forcing.days.begin(), inputs.forcing.days.end());
  const spinup_result one_year = spin(generation::gen2, inputs.initial_state);
  const spinup_result two_years = spin(generation::gen2, inputs.initial_state, {}, &two);
  expect_usable(two_years, "two years");
  EXPECT_NEAR(two_years.annual_input, one_year.annual_input, 1e-12 * one_year.annual_input);
  expect_same_equilibrium(one_year, two_years, "two years");
  EXPECT_LT(two_years.spectral_radius, one_year.spectral_radius);  // squared: two years a map
}

// Member s039 of the README's Sobol table (sensitivity_ranges.toml, 256 members, seed 1):
// from the neutral start an earlier search collapsed its microbes to 1.8e-297 and called the
// microbe-free state unstable, where plain years find mic = 11.56 with spectral radius 0.928.
// The map's noise is measured on SIMD lanes where the CPU has them and year by year where it
// has none: the answer, its estimate and its maps are the same bits on every target.
TEST(SpinupNoiseLanes, SameAnswerOnEveryTargetAndWithoutOne) {
  for (const generation g : {generation::gen2, generation::gen1}) {
    const engine::model_description& d = engine::describe(g);
    std::vector<spinup_result> results;
    bool scalar_seen = false;
    for (const std::int64_t target : hwy::SupportedAndGeneratedTargets()) {
      hwy::SetSupportedTargetsForTest(target);
      scalar_seen = scalar_seen || !engine::lockstep::available();
      results.push_back(spin(g, read_example(g).initial_state));
      hwy::SetSupportedTargetsForTest(0);
      const spinup_result& r = results.back();
      const spinup_result& first = results.front();
      SCOPED_TRACE(std::string(d.name) + " " + hwy::TargetName(target));
      EXPECT_EQ(r.lane_maps, 8);
      EXPECT_EQ(r.year_maps, first.year_maps);
      for (std::size_t i = 0; i < r.state.size(); ++i) {
        EXPECT_PRED_FORMAT2(same_bits_format, r.state[i], first.state[i]);
        EXPECT_PRED_FORMAT2(same_bits_format, r.pools[i].estimated_error, first.pools[i].estimated_error);
      }
    }
    // The build's baseline target has no vector unit the lanes run on: the year-by-year path.
    EXPECT_TRUE(scalar_seen) << d.name;
    EXPECT_GE(results.size(), 2u) << d.name;
  }
}

TEST(SpinupRegression, SobolMemberS039KeepsItsMicrobes) {
  const example_inputs inputs = read_example(generation::gen2);
  const engine::model_description& d = engine::describe(generation::gen2);
  const std::vector<double> parameters = sobol_member({{"pom_to_agg_rate", 2.9590511305723341e-03},
                                                       {"mic_turnover_rate", 9.7697161801625046e-05},
                                                       {"efficiency_at_ref_temp", 4.6334065868286417e-01},
                                                       {"uptake_activation_energy", 5.1069649070734158e+04}});
  const spinup_result newton = engine::spinup(generation::gen2, parameters, {}, inputs.forcing, {});
  expect_usable(newton, "s039");
  EXPECT_FALSE(newton.microbe_free);
  EXPECT_NEAR(newton.state[d.microbial_pool], 11.56, 0.005);
  EXPECT_NEAR(newton.spectral_radius, 0.928, 0.0005);
  spinup_settings plain;
  plain.method = engine::spinup_method::brute;
  const spinup_result brute = engine::spinup(generation::gen2, parameters, {}, inputs.forcing, plain);
  EXPECT_TRUE(brute.converged) << brute.failure;
  expect_same_equilibrium(newton, brute, "s039 brute");
  EXPECT_GT(brute.year_maps, 10 * newton.year_maps);
}

// Member s001 of the README's Sobol table from the example start, whose pools lie 40 to 150
// times below its equilibrium: Newton's full step leaves the fast pools a hundred times off
// their balance for a year, and a line search on the residual alone refused every lambda and
// took 109 maps (9 years with derivatives). On the step's natural measure it takes 20.
TEST(SpinupRegression, FarStartOfSobolMemberS001TakesNewtonSteps) {
  const example_inputs inputs = read_example(generation::gen2);
  const std::vector<double> parameters = sobol_member({{"pom_to_agg_rate", 1.5139135725330561e-03},
                                                       {"mic_turnover_rate", 7.0609533542301500e-05},
                                                       {"efficiency_at_ref_temp", 3.7987539008026938e-01},
                                                       {"uptake_activation_energy", 5.0518387376097962e+04}});
  const spinup_result newton =
      engine::spinup(generation::gen2, parameters, inputs.initial_state, inputs.forcing, {});
  expect_usable(newton, "s001");
  EXPECT_LE(newton.year_maps, 30);
  EXPECT_EQ(newton.fallbacks, 0);
  spinup_settings plain;
  plain.method = engine::spinup_method::brute;
  const spinup_result brute =
      engine::spinup(generation::gen2, parameters, inputs.initial_state, inputs.forcing, plain);
  EXPECT_TRUE(brute.converged) << brute.failure;
  expect_same_equilibrium(newton, brute, "s001 brute");
}

// dx*/dtheta by implicit differentiation against central differences of converged
// equilibria, (x*(theta (1 + h)) - x*(theta (1 - h))) / (2 h theta). gen1's equilibria are
// known to 1e-8 of themselves (its single-precision floor), so its step is wider and its
// agreement looser. A pool name has no sensitivity.
TEST(SpinupSensitivity, ImplicitDerivativesMatchDifferencesOfEquilibria) {
  struct case_ {
    generation g;
    std::vector<std::string> names;
    double step;
    double tolerance;  // of the largest |sensitivity| of each name
  };
  const case_ cases[] = {
      {generation::gen2, {"mic_turnover_rate", "uptake_activation_energy", "pom_to_agg_rate"}, 1e-5, 1e-5},
      {generation::gen1, {"mb_turnover_rate", "growth_efficiency_base", "soilagg_breakdown_rate"}, 1e-3, 1e-3},
  };
  for (const case_& c : cases) {
    const example_inputs inputs = read_example(c.g);
    const engine::model_description& d = engine::describe(c.g);
    const spinup_result at = engine::spinup(c.g, inputs.parameters, {}, inputs.forcing, {});
    ASSERT_TRUE(at.converged) << at.failure;
    std::vector<std::string> names = c.names;
    names.push_back(std::string(d.pools[0].name));
    const engine::equilibrium_sensitivity s =
        engine::spinup_sensitivity(c.g, inputs.parameters, at.state, inputs.forcing, names);
    ASSERT_EQ(s.failure, "");
    ASSERT_EQ(s.values.size(), d.pools.size() * names.size());
    for (std::size_t k = 0; k < c.names.size(); ++k) {
      const std::size_t p = engine::index_of(d.parameters, c.names[k]);
      std::vector<double> up = inputs.parameters, down = inputs.parameters;
      up[p] *= 1.0 + c.step;
      down[p] *= 1.0 - c.step;
      const spinup_result a = engine::spinup(c.g, up, at.state, inputs.forcing, {});
      const spinup_result b = engine::spinup(c.g, down, at.state, inputs.forcing, {});
      ASSERT_TRUE(a.converged && b.converged) << c.names[k];
      double largest = 0.0;
      for (std::size_t i = 0; i < d.pools.size(); ++i) {
        largest = std::max(largest, std::abs(s.values[i * names.size() + k]));
      }
      EXPECT_GT(largest, 0.0) << c.names[k];
      for (std::size_t i = 0; i < d.pools.size(); ++i) {
        const double difference = (a.state[i] - b.state[i]) / (up[p] - down[p]);
        EXPECT_NEAR(s.values[i * names.size() + k], difference, c.tolerance * largest)
            << d.name << " d " << d.pools[i].name << " / d " << c.names[k];
      }
    }
    for (std::size_t i = 0; i < d.pools.size(); ++i) {
      EXPECT_EQ(s.values[i * names.size() + c.names.size()], 0.0) << d.name << " pool name";
    }
  }
  const engine::equilibrium_sensitivity unknown = engine::spinup_sensitivity(
      generation::gen2, read_example(generation::gen2).parameters, std::vector<double>(5, 100.0),
      read_example(generation::gen2).forcing, std::vector<std::string>{"no_such_rate"});
  EXPECT_EQ(unknown.failure, "unknown name no_such_rate: expected a parameter or pool of gen2");
}

}  // namespace
}  // namespace quillmoss::testing
