// The sensitivity estimators and design rebuilding on functions whose indices are known.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "engine/sampling.hpp"
#include "engine/sensitivity.hpp"

namespace quillmoss {
namespace {

using engine::index_estimate;
using engine::named_range;

// A design's table as quillmoss sample writes it and the outputs of `f` at each row, as the
// ensemble's summary gives them: one output, "y".
struct study {
  // Values are stored run by run, one per parameter, so the cell of run i and column j is at i *
  // columns + j.
  engine::study_inputs inputs;
  // One value per run and output name in the same run-by-run order, and one `ok` flag per run.
  engine::study_outputs outputs;
};

// The labels must be those of the same design in the same order as the points, since they are
// copied without a check. `places` stays empty; a test that compares error positions has to fill
// it in.
study run_design(const engine::unit_points& points, const std::vector<std::string>& labels,
                 const std::vector<named_range>& ranges,
                 const std::function<double(const std::vector<double>&)>& f) {
  study s;
  s.inputs.labels = labels;
  s.outputs.labels = labels;
  s.outputs.names = {"y"};
  for (const named_range& r : ranges) s.inputs.parameters.push_back(r.name);
  std::vector<double> x(ranges.size());
  for (std::size_t i = 0; i < points.count(); ++i) {
    for (std::size_t j = 0; j < ranges.size(); ++j) {
      // Maps a coordinate of the unit cube into the range by the range's prior. The same double
      // goes to the table and to f, so inputs and output agree exactly.
      x[j] = engine::value_at(ranges[j], points.at(i, j));
      s.inputs.values.push_back(x[j]);
    }
    s.outputs.values.push_back(f(x));
    s.outputs.ok.push_back(true);
  }
  return s;
}

// On an error this records a failure and returns an empty list, so callers check the size before
// they index it.
std::vector<index_estimate> indices_of(const study& s, engine::bootstrap_settings b = {}) {
  const auto result = engine::sensitivity_indices(s.inputs, s.outputs, b);
  EXPECT_TRUE(result) << result.error;
  return result ? result.value->estimates : std::vector<index_estimate>{};
}

// Returns a reference into `all`, which has to outlive it.
const index_estimate& find(const std::vector<index_estimate>& all, const std::string& parameter,
                           const std::string& index) {
  for (const index_estimate& e : all) {
    if (e.parameter == parameter && e.index == index) return e;
  }
  // Static, so that the reference stays valid after the return. Its NaN values fail any comparison
  // the caller makes with them.
  static const index_estimate none{"", "", "", NAN, NAN, NAN, 0};
  ADD_FAILURE() << "no " << index << " of " << parameter;
  return none;
}

struct known_index {
  std::string parameter;
  std::string index;
  double value;
};

// Asks for three things: the estimate is within the tolerance, the interval holds the known value,
// and the interval holds the estimate itself. A good estimate with too narrow an interval still
// fails.
void expect_known(const std::vector<index_estimate>& all, const std::vector<known_index>& known,
                  double tolerance) {
  for (const known_index& k : known) {
    const index_estimate& e = find(all, k.parameter, k.index);
    EXPECT_NEAR(e.value, k.value, tolerance) << k.index << " of " << k.parameter;
    EXPECT_LE(e.low, k.value) << k.index << " of " << k.parameter << ": interval [" << e.low << ", " << e.high << "]";
    EXPECT_GE(e.high, k.value) << k.index << " of " << k.parameter << ": interval [" << e.low << ", " << e.high << "]";
    EXPECT_LE(e.low, e.value);
    EXPECT_GE(e.high, e.value);
  }
}

const std::vector<named_range> ishigami_ranges = {
    {"x1", -std::numbers::pi, std::numbers::pi},
    {"x2", -std::numbers::pi, std::numbers::pi},
    {"x3", -std::numbers::pi, std::numbers::pi}};

// x3 acts only as a factor of sin(x1). Alone it explains nothing, S1 = 0, yet its total index is
// 0.2437, so this function tells the two kinds of index apart.
double ishigami(const std::vector<double>& x) {
  const double a = 7.0;
  const double b = 0.1;
  const double s2 = std::sin(x[1]);
  return std::sin(x[0]) + a * s2 * s2 + b * std::pow(x[2], 4) * std::sin(x[0]);
}

// S1 = 0.5 (1 + b pi^4 / 5)^2 / V, S2 = a^2 / 8 / V, S3 = 0, ST1 = S1 + S13, ST3 = S13, with
// V = a^2 / 8 + b pi^4 / 5 + b^2 pi^8 / 18 + 1/2 (a = 7, b = 0.1), to four places.
TEST(SobolIndices, IshigamiFunction) {
  // 4096 base points of 5 runs each (A, B and one AB for each of the 3 columns), 20480 runs in
  // all.
  const std::size_t n = 1 << 12;
  const study s = run_design(engine::saltelli_design(n, 3, 1), engine::saltelli_labels(n, 3),
                             ishigami_ranges, ishigami);
  const std::vector<index_estimate> all = indices_of(s);
  ASSERT_EQ(all.size(), 6u);
  // Samples count base points, not runs.
  EXPECT_EQ(all[0].samples, n);
  expect_known(all,
               {{"x1", "S1", 0.3139}, {"x2", "S1", 0.4424}, {"x3", "S1", 0.0},
                {"x1", "ST", 0.5576}, {"x2", "ST", 0.4424}, {"x3", "ST", 0.2437}},
               0.02);
}

// Sobol's g-function, prod (|4 x - 2| + a) / (1 + a) on [0, 1]: V_j = 1 / (3 (1 + a_j)^2),
// S1_j = V_j / V and ST_j = V_j prod_{i != j} (1 + V_i) / V, V = prod (1 + V_j) - 1.
TEST(SobolIndices, SobolGFunction) {
  // The larger a_j is, the less x_j matters: with a = 0 the factor goes from 0 to 2, with a = 9
  // only from 0.9 to 1.1.
  const std::vector<double> a = {0.0, 1.0, 4.5, 9.0};
  std::vector<named_range> ranges;
  for (std::size_t j = 0; j < a.size(); ++j) ranges.push_back({"x" + std::to_string(j + 1), 0.0, 1.0});
  const auto g = [&](const std::vector<double>& x) {
    double product = 1.0;
    for (std::size_t j = 0; j < a.size(); ++j) product *= (std::fabs(4.0 * x[j] - 2.0) + a[j]) / (1.0 + a[j]);
    return product;
  };
  std::vector<double> v(a.size());
  double all_terms = 1.0;
  for (std::size_t j = 0; j < a.size(); ++j) {
    // For a = 0, 1, 4.5 and 9 this gives about 0.3333, 0.0833, 0.0110 and 0.0033.
    v[j] = 1.0 / (3.0 * (1.0 + a[j]) * (1.0 + a[j]));
    all_terms *= 1.0 + v[j];
  }
  std::vector<known_index> known;
  for (std::size_t j = 0; j < a.size(); ++j) {
    const std::string name = "x" + std::to_string(j + 1);
    known.push_back({name, "S1", v[j] / (all_terms - 1.0)});
    // Dividing by 1 + v[j] takes x_j's own factor out of the product. For x1 it is 0.3333 * 1.0989
    // / 0.4652, about 0.787, against an S1 of about 0.716.
    known.push_back({name, "ST", v[j] * all_terms / (1.0 + v[j]) / (all_terms - 1.0)});
  }
  const std::size_t n = 1 << 12;
  const study s = run_design(engine::saltelli_design(n, a.size(), 3), engine::saltelli_labels(n, a.size()),
                             ranges, g);
  expect_known(indices_of(s), known, 0.03);
}

// f = 10 x1 + 3 x2 + x3^2 on [0, 1]^4: x4 does nothing, the linear terms' effects are their
// slopes, and x3's are 2 x + step, x being a level from which the step stays in [0, 1].
TEST(MorrisEffects, KnownRankingAndLinearSlopes) {
  std::vector<named_range> ranges;
  for (const char* name : {"x1", "x2", "x3", "x4"}) ranges.push_back({name, 0.0, 1.0});
  const auto f = [](const std::vector<double>& x) { return 10.0 * x[0] + 3.0 * x[1] + x[2] * x[2]; };
  const std::size_t r = 40;
  // 40 trajectories over 4 columns on 4 levels; each has a start and one step per column, so 200
  // runs.
  const study s = run_design(engine::morris_design(r, 4, 4, 5), engine::morris_labels(r, 4, 4), ranges, f);
  const std::vector<index_estimate> all = indices_of(s);
  // mu, mu_star and sigma for each of the 4 parameters.
  ASSERT_EQ(all.size(), 12u);
  // Every effect of x1 is the slope 10, so mu and mu_star agree and sigma is 0 up to rounding.
  EXPECT_NEAR(find(all, "x1", "mu_star").value, 10.0, 1e-12);
  EXPECT_NEAR(find(all, "x1", "mu").value, 10.0, 1e-12);
  EXPECT_NEAR(find(all, "x1", "sigma").value, 0.0, 1e-12);
  EXPECT_NEAR(find(all, "x2", "mu_star").value, 3.0, 1e-12);
  // Exactly zero: f never reads x4, so a step in it gives the same double twice.
  EXPECT_EQ(find(all, "x4", "mu_star").value, 0.0);
  // Levels 0 or 1/3 and a step of 2/3: effects 2/3 and 4/3.
  const double x3 = find(all, "x3", "mu_star").value;
  // The strict bounds need both starting levels among the 40 trajectories; with only one of them
  // the mean would sit on a bound and sigma would be 0.
  EXPECT_GT(x3, 2.0 / 3.0);
  EXPECT_LT(x3, 4.0 / 3.0);
  EXPECT_GT(find(all, "x3", "sigma").value, 0.0);
  EXPECT_EQ(find(all, "x1", "mu_star").samples, r);
}

// A design of log-uniform ranges: the indices are those of the function of the logarithms.
TEST(SobolIndices, LogUniformRangesAreTheIndicesOfTheLogarithms) {
  std::vector<named_range> logs = ishigami_ranges;
  for (named_range& r : logs) {
    // A range of -pi to pi becomes about 0.0432 to 23.14, whose logarithms are uniform over the
    // old range.
    r = {r.name, std::exp(r.low), std::exp(r.high), engine::prior_kind::log_uniform};
  }
  const std::size_t n = 1 << 10;
  const auto of_logs = [](const std::vector<double>& x) {
    return ishigami({std::log(x[0]), std::log(x[1]), std::log(x[2])});
  };
  // Built with the same design arguments as `plain`, so both studies use the same unit points and
  // can be compared estimate by estimate.
  const study in_logs = run_design(engine::saltelli_design(n, 3, 1), engine::saltelli_labels(n, 3), logs, of_logs);
  const study plain = run_design(engine::saltelli_design(n, 3, 1), engine::saltelli_labels(n, 3),
                                 ishigami_ranges, ishigami);
  const std::vector<index_estimate> a = indices_of(in_logs);
  const std::vector<index_estimate> b = indices_of(plain);
  ASSERT_EQ(a.size(), b.size());
  // Not exact, because taking exp and then log rounds.
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i].value, b[i].value, 1e-9) << a[i].index << a[i].parameter;
}

// A member that did not run leaves its base point (or trajectory) out, and nothing else.
TEST(SensitivityIndices, AFailedMemberLeavesItsUnitOut) {
  const std::size_t n = 64;
  study s = run_design(engine::saltelli_design(n, 3, 1), engine::saltelli_labels(n, 3), ishigami_ranges, ishigami);
  // Run 38 is the fourth run, AB2, of the eighth base point: five runs per point, seven points
  // before it.
  s.outputs.ok[5 * 7 + 3] = false;
  // If the failed run were used after all, the NaN would spread into the estimates and fail the
  // isfinite check below.
  s.outputs.values[5 * 7 + 3] = NAN;
  const std::vector<index_estimate> all = indices_of(s);
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all[0].samples, n - 1);
  const auto whole = engine::sensitivity_indices(s.inputs, s.outputs, {});
  EXPECT_EQ(whole.value->units, n);
  // `units` counts the base points of the design, `units_used` those whose runs all succeeded.
  EXPECT_EQ(whole.value->units_used, n - 1);
  EXPECT_EQ(whole.value->design, "saltelli");
  EXPECT_TRUE(std::isfinite(all[0].value));
  // The same seed, the same intervals; another seed, others.
  EXPECT_EQ(indices_of(s)[0].low, all[0].low);
  EXPECT_NE(indices_of(s, {1000, 0.95, 2})[0].low, all[0].low);
}

// An output that is the same in every member has no indices.
TEST(SensitivityIndices, AConstantOutputIsLeftOut) {
  study s = run_design(engine::saltelli_design(8, 3, 1), engine::saltelli_labels(8, 3), ishigami_ranges, ishigami);
  s.outputs.names = {"removed_twice", "y"};
  std::vector<double> values;
  // Puts a constant 0.0 before each y, since the values go run by run with one entry per output
  // name.
  for (double y : s.outputs.values) values.insert(values.end(), {0.0, y});
  s.outputs.values = values;
  const std::vector<index_estimate> all = indices_of(s);
  // Six and not twelve: with no variance to divide by, the constant output gets no estimates at
  // all.
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[0].output, "y");
}

struct bad_study {
  std::string name;
  std::function<void(study&)> change;
  std::string message;
};

TEST(SensitivityIndices, ATableThatIsNotTheDesignIsRefused) {
  // ChangedCell alters x2 of the third run, s1-AB1, which may differ from s1-A in x1 only.
  const std::vector<bad_study> cases = {
      {"ChangedCell", [](study& s) { s.inputs.values[2 * 3 + 1] += 1.0; },
       "r:3: run 's1-AB1' differs from 's1-A' in column 'x2': not a Saltelli design (A_B^(1) is A "
       "but for column 1, which is B's)"},
      {"SwappedRows",
       [](study& s) {
         // Both tables get the swapped labels; otherwise the summary would no longer match the run
         // table, which is a different error.
         std::swap(s.inputs.labels[0], s.inputs.labels[1]);
         s.outputs.labels = s.inputs.labels;
       },
       "r:1: run 's1-B': expected the A run of a base point here: a label s<point>-A, -B or "
       "-AB<column> of a Saltelli design (quillmoss sample --method saltelli), over the table's 3 "
       "varied columns"},
      {"MissingRow",
       [](study& s) {
         // Takes the last run out of the table with its three cells, leaving 9 runs where groups
         // of 5 are needed. The message points at the last run still there.
         s.inputs.labels.pop_back();
         s.inputs.values.resize(s.inputs.values.size() - 3);
         s.inputs.places.pop_back();
         s.outputs.labels.pop_back();
       },
       "r:9: run 's2-AB2': the table has 9 runs, not a whole number of 5-run groups of a design "
       "over 3 columns"},
      {"OtherSummary", [](study& s) { s.outputs.labels[4] = "x"; },
       "summary:5: run 'x' where the run table has 's1-AB3': expected the summary of this run "
       "table, in its order"},
  };
  for (const bad_study& c : cases) {
    study s = run_design(engine::saltelli_design(2, 3, 1), engine::saltelli_labels(2, 3), ishigami_ranges, ishigami);
    for (std::size_t r = 0; r < s.inputs.labels.size(); ++r) {
      // Each place is the prefix of a message and carries its own colon and space.
      s.inputs.places.push_back("r:" + std::to_string(r + 1) + ": ");
      s.outputs.places.push_back("summary:" + std::to_string(r + 1) + ": ");
    }
    c.change(s);
    const auto result = engine::sensitivity_indices(s.inputs, s.outputs, {});
    EXPECT_FALSE(result) << c.name;
    EXPECT_EQ(result.error, c.message) << c.name;
  }
}

TEST(SensitivityIndices, AMorrisPathThatMovesTwoColumnsIsRefused) {
  std::vector<named_range> ranges = {{"x1", 0, 1}, {"x2", 0, 1}};
  study s = run_design(engine::morris_design(3, 2, 4, 1), engine::morris_labels(3, 2, 4), ranges,
                       [](const std::vector<double>& x) { return x[0]; });
  // Row 1 is the second point of the first trajectory, which should differ from the first point in
  // one column. Moving both columns by 0.25 makes it differ in two.
  s.inputs.values[1 * 2 + 0] = s.inputs.values[1 * 2 + 0] + 0.25;
  s.inputs.values[1 * 2 + 1] = s.inputs.values[1 * 2 + 1] + 0.25;
  const auto result = engine::sensitivity_indices(s.inputs, s.outputs, {});
  ASSERT_FALSE(result);
  // Only part of the message is checked, as which columns it names depends on the order in which
  // the design moves them.
  EXPECT_NE(result.error.find("run 'm4-t1-1' moves column"), std::string::npos) << result.error;
}

// The summary's status cell may be quoted and hold commas; only `ok` members count.
TEST(StudyTables, SummaryCellsInQuotes) {
  const auto s = engine::parse_study_outputs(
      "run,status,end_lmwc,mean_pom,spinup_verdict\n"
      "a,ok,1.5,2,stable\n"
      "b,\"failed: lmwc is not finite, on day 1 (\"\"NaN\"\")\",NaN,NaN,unknown\n",
      "summary.csv");
  ASSERT_TRUE(s) << s.error;
  // run, status and spinup_verdict are not outputs, so only the two numeric columns are named.
  EXPECT_EQ(s.value->names, (std::vector<std::string>{"end_lmwc", "mean_pom"}));
  EXPECT_EQ(s.value->ok, (std::vector<bool>{true, false}));
  // Index 1 is the second output of the first run, since values go row by row.
  EXPECT_EQ(s.value->values[1], 2.0);
  EXPECT_EQ(s.value->places[1], "summary.csv:3:1: ");
  const auto bad = engine::parse_study_outputs("run,status,end_lmwc\na,ok,x\n", "s.csv");
  // Column 6 is the cell after `a,ok,`.
  EXPECT_EQ(bad.error, "s.csv:2:6: expected a number for end_lmwc, found 'x'");
  const auto runs = engine::parse_study_inputs("run,lmwc,forcing\na,1,f.csv\nb,two,f.csv\n", "r.csv");
  // The first row passes with `f.csv` in its forcing cell, so that column is not read as a number.
  EXPECT_EQ(runs.error, "r.csv:3:3: expected a finite number for lmwc, found 'two'");
}

}  // namespace
}  // namespace quillmoss
