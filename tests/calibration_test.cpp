// The calibration problem: its readers' refusals, its predictions against the run driver, its Jacobian.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/calibration.hpp"
#include "engine/calibration_fit.hpp"
#include "engine/run.hpp"
#include "engine/spinup.hpp"
#include "example_inputs.hpp"
#include "run_program.hpp"
#include "same_bits.hpp"

namespace quillmoss {
namespace {

using engine::calibration_problem;
using engine::calibration_site;
using engine::generation;
using engine::observed_at;

// The gen2 example as one site: its parameters, start and one-year forcing, run for `days`.
calibration_problem example_problem(generation g, std::int64_t days, bool spun_up = false) {
  // Takes the inputs of whichever generation `g` names. Observations and free inputs stay empty; a
  // test adds them through observations_of and add_free.
  const testing::example_inputs in = testing::read_example(g);
  calibration_problem p;
  p.model = g;
  p.days = days;
  calibration_site s;
  // A label here: the forcing itself is set in memory on the next line. The refusal of a date row
  // quotes this name, so changing it changes an expected message below.
  s.forcing_path = "forcing_year.txt";
  s.forcing = in.forcing;
  s.parameters = in.parameters;
  // A spun-up site carries no start of its own, as its start is the equilibrium that the spin-up
  // finds. expect_driver_values therefore computes that state itself when it needs one to compare
  // with.
  s.initial = spun_up ? std::vector<double>{} : in.initial_state;
  s.spinup = spun_up;
  p.sites.push_back(s);
  return p;
}

// Parses `text` against the problem's model, run length and sites, which decide the outputs, days
// and site names a row may use. No file is read: "obs.csv" is the name that error messages start
// with. The result is not stored in `p`; the caller does that.
engine::loaded<std::vector<engine::observation>> observations_of(const calibration_problem& p,
                                                                 std::string_view text) {
  return engine::parse_observations({p.model, p.days, p.sites}, text, "obs.csv");
}

// Frees one input by name, over the box from `low` to `high`. The order of calls is the order of
// the values in theta, so a test must push its theta values in the same order.
void add_free(calibration_problem& p, const std::string& name, double low, double high) {
  const engine::model_description& d = engine::describe(p.model);
  engine::free_input f;
  f.name = name;
  // index_of gives the length of the list for a name that is not in it, which is how a pool is
  // told from a parameter. `name` must be one or the other, and a parameter wins if both lists
  // have it.
  const std::size_t k = engine::index_of(d.parameters, name);
  f.is_pool = k == d.parameters.size();
  f.index = f.is_pool ? engine::index_of(d.pools, name) : k;
  // The fields are kind, low, high, mean and sd; a uniform prior has no use for the last two.
  // Tests that need another prior change the shape or replace the belief after this call.
  f.belief = {engine::prior_kind::uniform, low, high, 0.0, 0.0};
  p.free.push_back(f);
}

TEST(ObservationFile, RefusesBadRowsWithTheirPlace) {
  // 730 days are two complete years, so day 731 and year 3 are the first values beyond the run.
  const calibration_problem p = example_problem(generation::gen2, 730);
  // The equilibrium cases marked `true` need a spun-up site: on `p` they would meet the refusal
  // that EquilibriumOfARun expects, not the one they are about.
  const calibration_problem spun = example_problem(generation::gen2, 730, true);
  struct bad_case {
    const char* name;
    const char* text;
    const char* error;
    bool spun_up = false;
  };
  // The place is that of the offending cell where there is one: 'depth' follows 25 characters of
  // header, hence 1:26. A row that lacks something is reported at its first cell (NoTime, 2:1),
  // and a row that ends early just past its end (ShortRow, seven characters long, 2:8).
  const bad_case cases[] = {
      {"Empty", "", "obs.csv:1:1: expected a header naming variable, value and sigma or sigma_relative"},
      {"UnknownColumn", "variable,day,value,sigma,depth\n",
       "obs.csv:1:26: unknown column 'depth': expected variable, value, sigma or sigma_relative, "
       "and day, first_day, date, year or site"},
      {"NoSigma", "variable,day,value\npom,1,2\n",
       "obs.csv:1:1: the header has no column 'sigma' or 'sigma_relative'"},
      {"NoRows", "variable,day,value,sigma\n", "obs.csv:1:1: expected at least one observation"},
      {"UnknownOutput", "variable,day,value,sigma\npon,1,2,1\n",
       "obs.csv:2:1: unknown output 'pon' of gen2 (did you mean 'pom'?): expected a day output "
       "or pool, total_carbon, a sum such as pom+agg, mean:<output>, sum:<output> or "
       "equilibrium:<pool>"},
      {"UnknownTermOfSum", "variable,day,value,sigma\npom+agregate,1,2,1\n",
       "obs.csv:2:1: unknown output 'agregate' of gen2: expected a day output or pool, "
       "total_carbon, a sum such as pom+agg, mean:<output>, sum:<output> or equilibrium:<pool>"},
      {"DayZero", "variable,day,value,sigma\npom,0,2,1\n",
       "obs.csv:2:5: expected a day from 1 to 730, found '0'"},
      {"DayAfterTheRun", "variable,day,value,sigma\npom,731,2,1\n",
       "obs.csv:2:5: day 731 is outside the run of 730 days"},
      {"YearAfterTheRun", "variable,year,value,sigma\nmean:pom,3,2,1\n",
       "obs.csv:2:10: year 3 is outside the run of 2 complete years"},
      {"DayAndYear", "variable,day,year,value,sigma\npom,3,1,2,1\n",
       "obs.csv:2:7: expected exactly one of day, date and year, found 2"},
      {"NoTime", "variable,day,value,sigma\npom,,2,1\n",
       "obs.csv:2:1: expected exactly one of day, date and year, found 0"},
      {"MeanWithoutYear", "variable,day,value,sigma\nmean:pom,4,2,1\n",
       "obs.csv:2:1: a yearly mean needs year"},
      {"SumWithoutFirstDay", "variable,day,value,sigma\nsum:f_mb_atm,31,2,1\n",
       "obs.csv:2:1: a sum over days needs first_day and day"},
      {"SumBackwards", "variable,first_day,day,value,sigma\nsum:f_mb_atm,40,31,2,1\n",
       "obs.csv:2:14: first_day 40 is after day 31"},
      {"FirstDayWithoutSum", "variable,first_day,day,value,sigma\npom,1,31,2,1\n",
       "obs.csv:2:5: first_day belongs to a sum: write sum:pom"},
      {"ValueNotANumber", "variable,day,value,sigma\npom,1,two,1\n",
       "obs.csv:2:7: expected a finite number for value, found 'two'"},
      {"ValueInfinite", "variable,day,value,sigma\npom,1,inf,1\n",
       "obs.csv:2:7: expected a finite number for value, found 'inf'"},
      {"SigmaZero", "variable,day,value,sigma\npom,1,2,0\n",
       "obs.csv:2:9: expected a finite number above 0 for sigma, found '0'"},
      {"BothSigmas", "variable,day,value,sigma,sigma_relative\npom,1,2,1,0.1\n",
       "obs.csv:2:11: expected exactly one of sigma and sigma_relative"},
      {"RelativeSigmaOfZero", "variable,day,value,sigma_relative\npom,1,0,0.1\n",
       "obs.csv:2:9: sigma_relative of a value of 0 is 0: give sigma"},
      {"ShortRow", "variable,day,value,sigma\npom,1,2\n",
       "obs.csv:2:8: expected 4 cells as the header has, found 3"},
      {"SiteWithoutTable", "variable,day,value,sigma,site\npom,1,2,1,north\n",
       "obs.csv:2:11: site 'north' but no sites table was given (--sites)"},
      {"DateWithoutDates", "variable,date,value,sigma\npom,2001-01-01,2,1\n",
       "obs.csv:2:5: a date, but the forcing 'forcing_year.txt' has no date column"},
      {"EquilibriumOfARun", "variable,value,sigma\nequilibrium:pom,2,1\n",
       "obs.csv:2:1: an equilibrium value, but the site's start is not spun up (--initial "
       "spinup or the sites table's initial)"},
      {"EquilibriumOfAFlux", "variable,value,sigma\nequilibrium:f_mb_atm,2,1\n",
       "obs.csv:2:1: expected a pool of gen2 or total_carbon after 'equilibrium:', found "
       "'f_mb_atm'", true},
      {"EquilibriumWithADay", "variable,day,value,sigma\nequilibrium:pom,3,2,1\n",
       "obs.csv:2:17: an equilibrium value has no time: leave day, first_day, date and year "
       "empty", true},
  };
  for (const bad_case& c : cases) {
    const auto read = observations_of(c.spun_up ? spun : p, c.text);
    // EXPECT rather than ASSERT, so that one wrong case does not hide those after it; the name
    // tells which case failed.
    EXPECT_FALSE(read) << c.name;
    EXPECT_EQ(read.error, c.error) << c.name;
  }
}

TEST(ObservationFile, ReadsEveryFormOfVariableAndTime) {
  // Spun up because the last row asks for an equilibrium, which a site with a given start refuses.
  calibration_problem p = example_problem(generation::gen2, 730, true);
  p.sites[0].forcing_dates.assign(365, "");
  // Dates are indexed from 0, so element 40 is day 41: the 31 days of January and 10 of February.
  // The 'mic' row below must resolve to that day.
  p.sites[0].forcing_dates[40] = "2001-02-10";
  // The text starts with a UTF-8 byte order mark, pads the name of a column with spaces, and has
  // an empty line; none of these may disturb the reading. A hex escape runs on through hex digits,
  // so the last one ends here just because 'v' is not one; a header starting with a to f would
  // need a split literal.
  const auto read = observations_of(
      p,
      "\xEF\xBB\xBFvariable, year ,day,first_day,date,value,sigma_relative\n"
      "total_carbon,,10,,,5000,0.01\n"
      "\n"
      "mean:pom+agg,2,,,,300,0.1\n"
      "sum:f_mb_atm,,59,32,,12,0.5\n"
      "mic,,,,2001-02-10,4,0.25\n"
      "equilibrium:maom,,,,,2000,0.5\n");
  // Must stop the test on failure, since the next line dereferences the value.
  ASSERT_TRUE(read) << read.error;
  const std::vector<engine::observation>& o = *read.value;
  ASSERT_EQ(o.size(), 5u);
  // Terms are places among the model's outputs, where the pools come first: total_carbon expands
  // to the five pools, and pom+agg below to places 1 and 4.
  EXPECT_EQ(o[0].terms, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(o[0].at, observed_at::day);
  EXPECT_EQ(o[0].day, 10);
  // sigma is stored in absolute terms, whichever column gave it: 0.01 of 5000 is 50, and 0.25 of 4
  // is 1 for the 'mic' row.
  EXPECT_EQ(o[0].sigma, 50.0);
  EXPECT_EQ(o[0].line, 2u);
  EXPECT_EQ(o[1].terms, (std::vector<std::size_t>{1, 4}));
  EXPECT_EQ(o[1].at, observed_at::year);
  EXPECT_EQ(o[1].year, 2);
  EXPECT_EQ(o[1].line, 4u);
  EXPECT_EQ(o[2].at, observed_at::period);
  // Both ends belong to the period: days 32 to 59 are the 28 days of February.
  EXPECT_EQ(o[2].first_day, 32);
  EXPECT_EQ(o[2].day, 59);
  EXPECT_EQ(o[3].at, observed_at::day);
  EXPECT_EQ(o[3].day, 41);
  EXPECT_EQ(o[3].sigma, 1.0);
  EXPECT_EQ(o[4].at, observed_at::equilibrium);
  EXPECT_EQ(o[4].terms, (std::vector<std::size_t>{3}));
}

TEST(RangesOfACalibration, TakeNormalPriorsThatSamplingRefuses) {
  const engine::model_description& d = engine::describe(generation::gen2);
  const char* text = "pom_to_agg_rate = { low = 0.001, high = 0.004, prior = \"normal\", mean = 0.002, sd = 0.0005 }\n";
  const auto calibration = engine::parse_ranges(d, text, "r.toml", engine::ranges_use::calibration);
  ASSERT_TRUE(calibration) << calibration.error;
  EXPECT_EQ((*calibration.value)[0].prior, engine::prior_kind::normal);
  EXPECT_EQ((*calibration.value)[0].mean, 0.002);
  EXPECT_EQ((*calibration.value)[0].sd, 0.0005);
  // Without the last argument the same text is refused, so a normal prior gets through just where
  // the caller states that the ranges serve a calibration.
  EXPECT_FALSE(engine::parse_ranges(d, text, "r.toml"));
  struct bad_case {
    const char* text;
    const char* error;
  };
  // The place depends on the mistake: a missing key points at the opening brace (column 19), a key
  // that does not belong at that key (48), and an unknown prior at its value, quote included (56).
  const bad_case cases[] = {
      {"pom_to_agg_rate = { low = 0.001, high = 0.004, prior = \"normal\", mean = 0.002 }\n",
       "r.toml:1:19: expected mean and sd, finite numbers with sd > 0, for the normal prior for "
       "'pom_to_agg_rate'"},
      {"pom_to_agg_rate = { low = 0.001, high = 0.004, mean = 0.002 }\n",
       "r.toml:1:48: 'mean' belongs to a normal prior for 'pom_to_agg_rate': give prior = "
       "\"normal\" or leave it out"},
      {"pom_to_agg_rate = { low = 0.001, high = 0.004, prior = \"gamma\" }\n",
       "r.toml:1:56: expected prior \"uniform\", \"log-uniform\" or \"normal\" for 'pom_to_agg_rate'"},
  };
  for (const bad_case& c : cases) {
    EXPECT_EQ(engine::parse_ranges(d, c.text, "r.toml", engine::ranges_use::calibration).error,
              c.error);
  }
}

TEST(LogPrior, IsEachDensityInsideItsBoxAndMinusInfinityOutside) {
  calibration_problem p = example_problem(generation::gen2, 365);
  add_free(p, "pom_to_agg_rate", 0.001, 0.004);
  add_free(p, "mic_turnover_rate", 1e-5, 1e-3);
  // add_free made both priors uniform; this turns the second into a log-uniform one over the same
  // box.
  p.free[1].belief.shape = engine::prior_kind::log_uniform;
  const double inside[] = {0.002, 1e-4};
  // The uniform density is 1 / (0.004 - 0.001). The log-uniform density at x is 1 / (x log(high /
  // low)), with high / low = 100 here. The inputs are independent, so their logs add.
  EXPECT_DOUBLE_EQ(engine::log_prior(p, inside),
                   -std::log(0.003) - std::log(1e-4) - std::log(std::log(100.0)));
  // Just the first input leaves its box, by 0.0001; that alone must make the whole prior minus
  // infinity.
  const double outside[] = {0.0041, 1e-4};
  EXPECT_EQ(engine::log_prior(p, outside), -std::numeric_limits<double>::infinity());
  p.free[0].belief = {engine::prior_kind::normal, 0.001, 0.004, 0.002, 0.001};
  const double at_mean[] = {0.002, 1e-4};
  const double one_sd_off[] = {0.003, 1e-4};
  // In the difference the normalising constant and the second input's term cancel. What remains is
  // (0.003 - 0.002)^2 / (2 * 0.001^2) = 0.5, whether or not the density is normalised over the
  // box.
  EXPECT_NEAR(engine::log_prior(p, at_mean) - engine::log_prior(p, one_sd_off), 0.5, 1e-12);
}

// The predictions of each kind of observation, from the run driver's own outputs.
void expect_driver_values(generation g, bool spun_up) {
  calibration_problem p = example_problem(g, 730, spun_up);
  const engine::model_description& d = engine::describe(g);
  const std::string pool1(d.pools[1].name), pool4(d.pools[4].name);
  const std::string flux(d.budget.respired);
  // Covers a day in the second year, a sum of pools, a yearly mean of two pools, a flux summed
  // over a period, and day 1. Names come from the model's description so that the text suits both
  // generations. Value 1 and sigma 2 make each residual (predicted - 1) / 2.
  const std::string text = "variable,day,first_day,year,value,sigma\n" + pool1 + ",400,,,1,2\n" +
                           "total_carbon,31,,,1,2\nmean:" + pool1 + "+" + pool4 + ",,,2,1,2\n" +
                           "sum:" + flux + ",59,32,,1,2\n" + pool4 + ",1,,,1,2\n";
  auto read = observations_of(p, text);
  ASSERT_TRUE(read) << read.error;
  p.observations = *read.value;
  add_free(p, std::string(d.parameters[0].name), 0.0, 1.0);
  // The free parameter keeps the site's own value, so evaluate must run the very model that the
  // driver runs below.
  const double theta[] = {p.sites[0].parameters[0]};

  std::vector<double> start = p.sites[0].initial;
  // Spins up with the same parameters and forcing, and default settings, so that the driver starts
  // where evaluate is expected to start.
  if (spun_up) start = engine::spinup(g, p.sites[0].parameters, {}, p.sites[0].forcing, {}).state;
  std::vector<std::vector<double>> daily, yearly;
  engine::with_model(g, [&]<class Model>(std::type_identity<Model>) {
    typename Model::state s{};
    std::copy_n(start.begin(), s.size(), s.begin());
    auto m = engine::prepared(Model::from_parameters(p.sites[0].parameters), p.sites[0].forcing, {730});
    // Copied before the first run takes `s`, so that the yearly run below begins at the same start
    // and not at the end of the daily one.
    typename Model::state t = s;
    engine::run(m, s, p.sites[0].forcing, {730}, [&](std::int64_t, std::span<const double> v) {
      daily.emplace_back(v.begin(), v.end());
    });
    // The second setting makes the driver hand out one row per year instead of per day, so
    // yearly[1] is year 2.
    auto m2 = engine::prepared(Model::from_parameters(p.sites[0].parameters), p.sites[0].forcing, {730, true});
    engine::run(m2, t, p.sites[0].forcing, {730, true}, [&](std::int64_t, std::span<const double> v) {
      yearly.emplace_back(v.begin(), v.end());
    });
  });
  // daily[30] is day 31. The pools are added from the first to the last because floating-point
  // addition depends on its order, and the comparison below is bit for bit.
  double total = daily[30][0];
  for (std::size_t k = 1; k < d.pools.size(); ++k) total += daily[30][k];
  const std::size_t f = engine::index_of(d.day_outputs, flux);
  double respired = daily[31][f];
  // Rows 31 to 58 are days 32 to 59, added in day order for the same reason.
  for (std::size_t day = 32; day < 59; ++day) respired += daily[day][f];
  // In the order of the rows of `text`: day 400 is row 399, and the mean of a sum of pools is the
  // sum of their yearly means.
  const double expected[] = {daily[399][1], total, yearly[1][1] + yearly[1][4], respired, daily[0][4]};
  // Asking for the Jacobian must not alter a single bit of the predictions or residuals.
  for (const bool with_jacobian : {false, true}) {
    const engine::evaluation e = engine::evaluate(p, theta, with_jacobian);
    ASSERT_TRUE(e.ok) << e.why;
    for (std::size_t i = 0; i < 5; ++i) {
      EXPECT_TRUE(testing::same_bits(e.predicted[i], expected[i]))
          << d.name << " observation " << i << ": " << e.predicted[i] << " vs " << expected[i];
      EXPECT_TRUE(testing::same_bits(e.residuals[i], (expected[i] - 1.0) / 2.0));
    }
  }
}

TEST(Evaluation, PredictsTheRunDriversBitsForEveryKindOfObservation) {
  for (const generation g : {generation::gen2, generation::gen1}) {
    expect_driver_values(g, false);
    expect_driver_values(g, true);
  }
}

// d residual / d theta against central differences, on inputs where gen2 is smooth.
void expect_jacobian_matches_differences(bool spun_up) {
  calibration_problem p = example_problem(generation::gen2, 730, spun_up);
  auto read = observations_of(p,
                              "variable,day,year,value,sigma\n"
                              "mic,200,,1,2\ntotal_carbon,,2,1,3\nmean:f_mb_atm,,1,1,0.5\n"
                              "maom,700,,1,7\n");
  ASSERT_TRUE(read) << read.error;
  p.observations = *read.value;
  const std::string names[] = {"pom_to_agg_rate", "mic_turnover_rate", "uptake_activation_energy"};
  std::vector<double> theta;
  const engine::model_description& d = engine::describe(p.model);
  for (const std::string& n : names) {
    const double v = p.sites[0].parameters[engine::index_of(d.parameters, n)];
    // Puts each value in the middle of its box, so that the small steps up and down stay inside
    // it.
    add_free(p, n, 0.0, 2.0 * v);
    theta.push_back(v);
  }
  // A pool's start can be free just where the start is given: an equilibrium does not depend on
  // it, and load_calibration refuses the pair. Element 1 is 'pom'.
  if (!spun_up) {
    add_free(p, "pom", 0.0, 1e6);
    theta.push_back(p.sites[0].initial[1]);
  }
  const engine::evaluation e = engine::evaluate(p, theta, true);
  ASSERT_TRUE(e.ok) << e.why;
  const std::size_t k = theta.size();
  for (std::size_t j = 0; j < k; ++j) {
    // A spun-up site's equilibrium is the computed map's, defined only to its rounding
    // through (I - J)^-1, about 1e-13 of itself; the example's equilibrium moves by 4e-9 of
    // itself per 1e-5 of pom_to_agg_rate, so differences over that step were up to 6e-5 off
    // (over steps of 0.5e-5 to 2e-5; from brute-force end states too) and need a wider one.
    // Curvature keeps the other inputs' steps at 1e-5.
    const double step = spun_up && names[std::min(j, std::size(names) - 1)] == "pom_to_agg_rate" ? 1e-4 : 1e-5;
    // The step is relative to the input, as rates and an activation energy differ widely in size.
    const double h = step * std::fabs(theta[j]);
    std::vector<double> up = theta, down = theta;
    up[j] += h;
    down[j] -= h;
    const engine::evaluation a = engine::evaluate(p, up, false);
    const engine::evaluation b = engine::evaluate(p, down, false);
    ASSERT_TRUE(a.ok && b.ok);
    for (std::size_t i = 0; i < p.observations.size(); ++i) {
      // Divides by the distance between the two points as stored, not by 2h, since adding and
      // subtracting h rounds.
      const double difference = (a.residuals[i] - b.residuals[i]) / (up[j] - down[j]);
      // One row per observation, one column per free input in the order of add_free: with k = 4,
      // observation 2 and input 1 are element 9.
      const double exact = e.jacobian[i * k + j];
      // The absolute part keeps the tolerance above zero where the derivative itself is zero.
      EXPECT_NEAR(difference, exact, 1e-5 * std::fabs(exact) + 1e-12)
          << "spun up " << spun_up << ", observation " << i << ", input " << j;
    }
  }
}

TEST(Evaluation, JacobianMatchesCentralDifferencesWhereTheModelIsSmooth) {
  expect_jacobian_matches_differences(false);
  expect_jacobian_matches_differences(true);
}

TEST(LoadCalibration, RefusesAFreePoolOfASpunUpStartAndReadsTheRest) {
  testing::scratch_dir dir;
  const std::string examples = QUILLMOSS_SOURCE_DIR "/examples/";
  // 'pom' is a pool, so its range frees the start of that pool; this is what clashes with the
  // spun-up start below.
  dir.write("ranges.toml", "pom_to_agg_rate = [0.001, 0.004]\npom = [10, 1000]\n");
  dir.write("obs.csv", "variable,year,value,sigma\ntotal_carbon,1,5000,50\n");
  engine::calibration_files files;
  files.parameters = examples + "quillmoss2/parameters.toml";
  files.forcing = examples + "forcing_year.txt";
  files.initial = "spinup";
  files.observations = dir.file("obs.csv");
  files.ranges = dir.file("ranges.toml");
  files.days = 365;
  const auto spun = engine::load_calibration(files);
  EXPECT_EQ(spun.error, dir.file("ranges.toml") +
                            ": the pool 'pom' is free, but the start is spun up, whose "
                            "equilibrium does not depend on its start");
  // The same files with a given start are accepted, which shows that the pair was refused and not
  // the ranges file.
  files.initial = examples + "quillmoss2/initial_state.toml";
  const auto loaded = engine::load_calibration(files);
  ASSERT_TRUE(loaded) << loaded.error;
  EXPECT_EQ(loaded.value->free.size(), 2u);
  EXPECT_TRUE(loaded.value->free[1].is_pool);
  // The position among the pools, not among the parameters or the free inputs.
  EXPECT_EQ(loaded.value->free[1].index, 1u);
  // One day short of a year leaves no complete year, so the observation of year 1, accepted at 365
  // days, is now refused.
  files.days = 364;
  EXPECT_EQ(engine::load_calibration(files).error,
            dir.file("obs.csv") + ":2:14: year 1 is outside the run of 0 complete years");
}

TEST(LoadCalibration, ReadsASitesTableWithItsOwnStartsAndOverrides) {
  testing::scratch_dir dir;
  const std::string examples = QUILLMOSS_SOURCE_DIR "/examples/";
  dir.write("ranges.toml", "pom_to_agg_rate = [0.001, 0.004]\n");
  // North has its own start and leaching rate. South leaves both cells empty and so falls back on
  // files.initial and the parameter file, whose rate is the 0.001 expected below.
  dir.write("sites.csv", "site,initial,lmwc_leaching_rate\nnorth,spinup,0.002\nsouth,,\n");
  dir.write("obs.csv",
            "variable,year,value,sigma,site\ntotal_carbon,1,5000,50,north\npom,1,50,5,south\n");
  engine::calibration_files files;
  files.parameters = examples + "quillmoss2/parameters.toml";
  files.forcing = examples + "forcing_year.txt";
  files.initial = examples + "quillmoss2/initial_state.toml";
  files.observations = dir.file("obs.csv");
  files.ranges = dir.file("ranges.toml");
  files.sites = dir.file("sites.csv");
  files.days = 365;
  const auto loaded = engine::load_calibration(files);
  ASSERT_TRUE(loaded) << loaded.error;
  ASSERT_EQ(loaded.value->sites.size(), 2u);
  EXPECT_TRUE(loaded.value->sites[0].spinup);
  EXPECT_FALSE(loaded.value->sites[1].spinup);
  EXPECT_EQ(loaded.value->observations[1].site, 1u);
  const std::size_t leaching = engine::index_of(engine::describe(generation::gen2).parameters, "lmwc_leaching_rate");
  EXPECT_EQ(loaded.value->sites[0].parameters[leaching], 0.002);
  EXPECT_EQ(loaded.value->sites[1].parameters[leaching], 0.001);
  const double theta[] = {0.002};
  EXPECT_TRUE(engine::evaluate(*loaded.value, theta, true).ok);
  // Replaces the table with one that sets a free parameter, whose value would then have two
  // sources. obs.csv still names 'south', which this table lacks, yet the expected error is the
  // table's own.
  dir.write("sites.csv", "site,pom_to_agg_rate\nnorth,0.002\n");
  EXPECT_EQ(engine::load_calibration(files).error,
            dir.file("sites.csv") + ":1:6: 'pom_to_agg_rate' is free in the ranges and cannot be "
                                    "set per site");
}

}  // namespace
}  // namespace quillmoss

namespace quillmoss {
namespace {

// Observations of gen2 over three years that the inputs `truth` predict exactly.
calibration_problem noiseless_twin(const std::vector<std::string>& names, std::vector<double>& truth) {
  calibration_problem p = example_problem(generation::gen2, 3 * 365);
  // With a value of 1, sigma comes out equal to sigma_relative, which lets the last loop scale it
  // by the prediction.
  std::string text = "variable,day,first_day,year,value,sigma_relative\n";
  for (int year = 1; year <= 3; ++year) {
    text += "total_carbon,,," + std::to_string(year) + ",1,0.02\n";
    text += "mean:maom,,," + std::to_string(year) + ",1,0.05\n";
    text += "mean:mic,,," + std::to_string(year) + ",1,0.05\n";
    for (int month = 0; month < 12; ++month) {
      // Windows of 30 days, not calendar months: days 1 to 30, then 31 to 60, up to 331 to 360.
      // The last five days of each year fall in none. With the three yearly rows this makes 15
      // observations a year, 45 in total.
      const int first = (year - 1) * 365 + month * 30 + 1;
      text += "sum:f_mb_atm," + std::to_string(first + 29) + "," + std::to_string(first) + ",,1,0.05\n";
    }
  }
  auto read = observations_of(p, text);
  // An ASSERT would not compile here: it returns without a value, and this function returns the
  // problem.
  EXPECT_TRUE(read) << read.error;
  p.observations = *read.value;
  const engine::model_description& d = engine::describe(p.model);
  truth.clear();
  for (const std::string& n : names) {
    const double v = p.sites[0].parameters[engine::index_of(d.parameters, n)];
    // A quarter to four times the truth, log-uniform, puts the truth at the middle of the range on
    // a log scale.
    add_free(p, n, 0.25 * v, 4.0 * v);
    p.free.back().belief.shape = engine::prior_kind::log_uniform;
    truth.push_back(v);
  }
  const engine::evaluation e = engine::evaluate(p, truth, false);
  EXPECT_TRUE(e.ok) << e.why;
  for (std::size_t i = 0; i < p.observations.size(); ++i) {
    // Each observation becomes the model's own prediction, so the residuals at `truth` are zero.
    // sigma becomes 2 or 5 percent of it; fabs keeps it from turning negative with a negative
    // flux.
    p.observations[i].value = e.predicted[i];
    p.observations[i].sigma = p.observations[i].sigma * std::fabs(e.predicted[i]);
  }
  return p;
}

TEST(Fit, RecoversTheTruthOfANoiselessTwinFromEveryStart) {
  std::vector<double> truth;
  const calibration_problem p =
      noiseless_twin({"mic_turnover_rate", "pom_to_agg_rate", "efficiency_at_ref_temp"}, truth);
  engine::fit_settings settings;
  settings.starts = 4;
  settings.threads = 2;
  const engine::fit_result r = engine::fit(p, settings);
  ASSERT_TRUE(r.ok) << r.failure;
  for (std::size_t j = 0; j < truth.size(); ++j) {
    // Relative to each truth, since the three inputs differ in size.
    EXPECT_NEAR(r.theta[j], truth[j], 1e-7 * truth[j]) << r.names[j];
  }
  // The twin has no noise, so the best fit is a perfect one and chi-square falls to rounding
  // level.
  EXPECT_LT(r.chi_square, 1e-12);
  EXPECT_EQ(r.starts_reaching_best, 4u);
  for (const engine::start_outcome& s : r.starts) {
    EXPECT_TRUE(s.converged) << s.stopped;
    // Bounds the work as well as the result: a start that gets there slowly fails too.
    EXPECT_LE(s.jacobians, 30) << s.stopped;
  }
  // 45 observations less the three free inputs leave 42.
  EXPECT_EQ(r.degrees_of_freedom, p.observations.size() - 3);
  // Every direction of three well-observed inputs is constrained; the covariance is symmetric.
  ASSERT_EQ(r.directions.size(), 3u);
  // Directions come with the largest eigenvalue first.
  EXPECT_GE(r.directions[0].eigenvalue, r.directions[2].eigenvalue);
  for (std::size_t a = 0; a < 3; ++a) {
    EXPECT_EQ(r.correlation[a * 3 + a], 1.0);
    // Compared exactly, without a tolerance: the two halves must hold the same numbers.
    for (std::size_t b = 0; b < 3; ++b) EXPECT_EQ(r.covariance[a * 3 + b], r.covariance[b * 3 + a]);
  }
}

}  // namespace
}  // namespace quillmoss
