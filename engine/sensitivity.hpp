// Sensitivity indices of a sampled study: Sobol indices of a Saltelli design, Morris' effects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/inputs.hpp"

namespace quillmoss::engine {

// The varied inputs of a study, as the run table gives them.
struct study_inputs {
  std::vector<std::string> labels;       // one per row, in table order
  std::vector<std::string> places;       // "runs.csv:5:1: " of each label, or empty
  std::vector<std::string> parameters;   // the varied names, in column order
  std::vector<double> values;            // row r, parameter j at [r * parameters.size() + j]
};

// The outputs of every row of the study, as the ensemble's summary gives them.
struct study_outputs {
  std::vector<std::string> labels;       // one per row, the table's labels in its order
  std::vector<std::string> places;       // "summary.csv:5:1: " of each label, or empty
  std::vector<std::string> names;        // end_*, mean_* and the budget's columns
  std::vector<double> values;            // row r, output k at [r * names.size() + k]
  std::vector<bool> ok;                  // the member ran (status ok)
};

// Parses a run table for a study: a header naming `run` and the varied columns; every column
// but run, forcing and initial is a varied input and each of its cells a finite number.
//   "run,lmwc\ns1-A,2\n" -> {{"s1-A"}, ..., {"lmwc"}, {2}}
loaded<study_inputs> parse_study_inputs(std::string_view text, const std::string& file_name);

// Parses an ensemble's summary: `run`, `status` (a cell in double quotes may hold commas,
// a doubled quote standing for one), then the outputs: the columns named end_*, mean_*
// and start_stock, input, leached, respired, removed_twice; the others (imbalance, the
// budget's rounding, and the spin-up's figures) are not outputs. A member is ok when its status is `ok`.
//   "run,status,end_lmwc\ns1-A,ok,1.5\n" -> {{"s1-A"}, ..., {"end_lmwc"}, {1.5}, {true}}
loaded<study_outputs> parse_study_outputs(std::string_view text, const std::string& file_name);

// The percentile bootstrap of every index: `resamples` redraws of the design's units (base
// points or trajectories) with replacement, the same redraws for every output.
struct bootstrap_settings {
  std::size_t resamples = 1000;
  double confidence = 0.95;
  std::uint64_t seed = 1;
};

// One index of one output's dependence on one parameter, and its bootstrap interval.
struct index_estimate {
  std::string output;
  std::string parameter;
  std::string index;      // S1, ST (Saltelli design), mu, mu_star, sigma (Morris design)
  double value = 0.0;
  double low = 0.0;
  double high = 0.0;
  std::size_t samples = 0;   // base points or trajectories used
};

// The design's estimators over one unit set: the units' numbers, each listed once per draw.
// Saltelli: f holds per base point the outputs of A, B, A_B^(1) ... A_B^(k) (k + 2 values);
// returns S1 (Saltelli 2010, over f less its mean m) then ST (Jansen) of each parameter:
//   m = the mean of the f(A) and f(B) values of the units, 2 n of them; V their population
//   variance, sum (f - m)^2 / (2n); sums in unit order, f(A) before f(B)
//   S1_j = ((1/n) sum (f(B) - m) (f(A_B^(j)) - f(A))) / V
//   ST_j = ((1/(2n)) sum (f(A) - f(A_B^(j)))^2) / V
// Without the mean taken off, S1's spread grows with the output's mean (a pool of 1500 g m-2
// varying by 10 %), not with its variance.
std::vector<double> sobol_indices(std::span<const double> f, std::size_t parameters,
                                  std::span<const std::size_t> units);
// Morris: effects holds per trajectory the k elementary effects in parameter order; returns
// mu, mu_star (mean of |effect|) and sigma (standard deviation, divisor r - 1) of each.
std::vector<double> morris_indices(std::span<const double> effects, std::size_t parameters,
                                   std::span<const std::size_t> units);

// The indices of a study, and how much of its design they used.
struct study_indices {
  std::string design;            // saltelli or morris
  std::size_t units = 0;         // base points or trajectories of the design
  std::size_t units_used = 0;    // those whose every member ran
  std::vector<index_estimate> estimates;
};

// Rebuilds the design from the labels (saltelli_labels or morris_labels), checks that the
// values agree with it (A_B^(j) is A but for column j, which is B's; a Morris step moves one
// column), and estimates every index of every output that is not the same in every member
// used. A unit with a member that did not run is left out. Rows: by output, then parameter,
// then index. Errors name the run:
//   "runs.csv:7:1: run 's01-AB2' differs from 's01-A' in column 'lmwc' too: not a Saltelli design"
loaded<study_indices> sensitivity_indices(const study_inputs& inputs,
                                          const study_outputs& outputs,
                                          const bootstrap_settings& bootstrap);

}  // namespace quillmoss::engine
