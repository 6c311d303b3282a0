// The files of a fit: best parameters, text report, JSON report.
#include "cli/calibration_report.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "cli/number_text.hpp"
#include "cli/sidecar.hpp"
#include "engine/model.hpp"

namespace quillmoss::cli {

namespace {

// Turns a calibration problem and its fit result into three strings: a parameter file in TOML, a
// report for people and a report in JSON. The small helpers hold the wording and layout that these
// builders share. Free inputs, names, best values, standard errors and constrained flags are read
// with one common index, as are observations, predictions and residuals, so their orders and
// lengths must agree. Matrices are flat, row after row, with one row per free input. Both reports
// look up the best start by index, so the result must hold at least one start.
std::string_view prior_name(engine::prior_kind k) {
  switch (k) {
    case engine::prior_kind::uniform: return "uniform";
    case engine::prior_kind::log_uniform: return "log-uniform";
    case engine::prior_kind::normal: return "normal";
  }
  return "uniform";
}

// When an observation is taken, as the reports word it: "day 31", "year 2", "days 32-59".
std::string when_text(const engine::observation& o) {
  // A period runs from first_day to day, so day is its last day here, while for a single-day
  // observation it is the day itself.
  switch (o.at) {
    case engine::observed_at::day: return "day " + std::to_string(o.day);
    case engine::observed_at::year: return "year " + std::to_string(o.year);
    case engine::observed_at::period:
      return "days " + std::to_string(o.first_day) + "-" + std::to_string(o.day);
    case engine::observed_at::equilibrium: return "equilibrium";
  }
  return {};
}

// Gives bare members without braces, to be placed inside an observation's object. The keys differ
// by kind: a period has first_day and day, an equilibrium only a true flag.
std::string when_json(const engine::observation& o) {
  switch (o.at) {
    case engine::observed_at::day: return "\"day\": " + std::to_string(o.day);
    case engine::observed_at::year: return "\"year\": " + std::to_string(o.year);
    case engine::observed_at::period:
      return "\"first_day\": " + std::to_string(o.first_day) + ", \"day\": " + std::to_string(o.day);
    case engine::observed_at::equilibrium: return "\"equilibrium\": true";
  }
  return {};
}

// The format must consume exactly one double. snprintf cuts the text at 63 characters, far more
// than the %g formats used here need.
std::string fixed(const char* format, double v) {
  char text[64];
  std::snprintf(text, sizeof text, format, v);
  return text;
}

// The text and at least one blank, to `width` characters when it is shorter.
std::string padded(std::string text, std::size_t width) {
  // A text as long as the column or longer still gets one blank, so neighbouring columns never run
  // together: "day 31" padded to 16 gains 10 blanks, a 30-character name padded to 30 gains 1.
  text.append(text.size() < width ? width - text.size() : 1, ' ');
  return text;
}

// A JSON object of one number per free input.
std::string by_name(const engine::fit_result& r, const std::vector<double>& values) {
  std::string j = "{";
  // Walks the names, not the values, so values needs at least as many entries, in the order of
  // r.names.
  for (std::size_t c = 0; c < r.names.size(); ++c) {
    j += (c == 0 ? "" : ", ") + json_string(r.names[c]) + ": " + json_number(values[c]);
  }
  return j + "}";
}

// Writes k rows of k numbers, one row to a line. Entry (a, b) sits at m[a * k + b]: with k = 3,
// row 1 column 2 is m[5]. With k = 0 the result is "[]".
std::string matrix_json(std::size_t k, const std::vector<double>& m, const std::string& indent) {
  std::string j = "[";
  for (std::size_t a = 0; a < k; ++a) {
    j += (a == 0 ? "\n" : ",\n") + indent + "[";
    for (std::size_t b = 0; b < k; ++b) j += (b == 0 ? "" : ", ") + json_number(m[a * k + b]);
    j += "]";
  }
  return j + "]";
}

}  // namespace

// Builds the header comments first, then one commented assignment per parameter in the model's own
// order. The best values come from r.theta, which must follow the order of p.free.
std::string best_parameters_toml(const engine::calibration_problem& p, const engine::fit_result& r,
                                 const fit_report_inputs& in) {
  const engine::model_description& model = engine::describe(p.model);
  std::vector<double> values = p.sites.front().parameters;
  // With a sites table the first site's overrides are not the base file's: take the base.
  std::string t = "# Parameters of " + std::string(model.program) + " (--model " +
                  std::string(model.name) + ") fitted by `quillmoss calibrate fit` to " +
                  in.command.observations + ".\n";
  t += "# Free inputs from " + in.command.ranges + "; the others as in " + in.command.parameters + ".\n";
  // The reduced value divides by the degrees of freedom, so at 0 or below the header gives words
  // in place of a number, as with 5 free inputs on 5 observations.
  t += "# Cost " + shortest_real_text(r.cost) + ", reduced chi-square " +
       (r.degrees_of_freedom > 0 ? shortest_real_text(r.reduced_chi_square)
                                 : std::string("none (as many free inputs as observations or more)")) +
       ".\n";
  std::vector<bool> fitted(values.size(), false);
  std::string pools;
  // A free input is either a pool or a parameter. A pool has no place in the parameter table, so
  // it becomes a comment line and its index must not be used on values; a parameter replaces its
  // entry there and is marked as fitted.
  for (std::size_t c = 0; c < p.free.size(); ++c) {
    if (p.free[c].is_pool) {
      pools += "# " + p.free[c].name + " = " + shortest_real_text(r.theta[c]) + " (a start: give it in --initial)\n";
      continue;
    }
    values[p.free[c].index] = r.theta[c];
    fitted[p.free[c].index] = true;
  }
  if (!pools.empty()) t += "# Fitted pools:\n" + pools;
  // The model's name is written as a key of its own, ahead of the parameters, so the file says
  // which model its values belong to.
  t += "\n" + std::string(engine::model_key) + " = \"" + std::string(model.name) + "\"\n";
  for (std::size_t i = 0; i < model.parameters.size(); ++i) {
    t += "\n# " + std::string(model.parameters[i].meaning) + " [" +
         std::string(model.parameters[i].units) + "]" + (fitted[i] ? ", fitted" : "") + "\n";
    // The shortest text that reads back to the same double is used here, not the rounded %g forms
    // of the text report, which would change the values.
    t += std::string(model.parameters[i].name) + " = " + shortest_real_text(values[i]) + "\n";
  }
  return t;
}

// Lays out the report from top to bottom: summary, table of inputs, identifiability, strong
// correlations, starts, residuals. Numbers are mostly rounded for reading; the JSON report carries
// the fuller ones.
std::string fit_report_text(const engine::calibration_problem& p, const engine::fit_result& r,
                            const fit_report_inputs& in) {
  const std::size_t k = r.names.size();
  std::string t = "quillmoss calibrate fit: " + std::string(engine::describe(p.model).name) + ", " +
                  std::to_string(k) + " free inputs, " + std::to_string(p.observations.size()) +
                  " observations, " + std::to_string(p.sites.size()) + " site" +
                  (p.sites.size() == 1 ? "" : "s") + ", " + std::to_string(in.days) + " days\n";
  const engine::start_outcome& best = r.starts[r.best_start];
  // Starts are stored from 0 but shown from 1, matching the numbered list of starts further down:
  // best_start 0 reads "start 1".
  t += "best of " + std::to_string(r.starts.size()) + " starts: start " +
       std::to_string(r.best_start + 1) + ", " + (best.converged ? "converged" : "NOT converged") +
       " (" + best.stopped + ")\n";
  t += "cost " + fixed("%.6g", r.cost) + ", chi-square " + fixed("%.6g", r.chi_square) + " on " +
       std::to_string(r.degrees_of_freedom) + " degrees of freedom, reduced chi-square " +
       fixed("%.4g", r.reduced_chi_square) + "\n";
  // The largest count over the starts, not their sum, so it shows the cost of the hardest start.
  std::int64_t most = 0;
  for (const engine::start_outcome& s : r.starts) most = std::max(most, s.jacobians);
  t += "starts reaching the best cost: " + std::to_string(r.starts_reaching_best) + " of " +
       std::to_string(r.starts.size()) + "; at most " + std::to_string(most) +
       " Jacobian evaluations per start; " + fixed("%.3g", r.wall_seconds) + " s\n\n";
  // The widths 30, 26, 16 and 12 must stay equal to those in the rows below, or the headings drift
  // from their columns. The last column needs no padding.
  t += padded("input", 30) + padded("value", 26) + padded("standard error", 16) +
       padded("prior", 12) + "data\n";
  for (std::size_t c = 0; c < k; ++c) {
    t += padded(r.names[c], 30) + padded(real_text(r.theta[c]), 26) +
         padded(fixed("%.3g", r.standard_errors[c]), 16) +
         padded(std::string(prior_name(p.free[c].belief.shape)), 12) +
         (r.constrained[c] ? "constrained" : "not constrained") + "\n";
  }
  t += "\nidentifiability: the Fisher information in logarithms of the inputs, largest eigenvalue first\n";
  for (std::size_t d = 0; d < r.directions.size(); ++d) {
    t += "  " + std::to_string(d + 1) + ". eigenvalue " + fixed("%.3g", r.directions[d].eigenvalue) +
         ": " + r.directions[d].words + "\n";
  }
  std::string strong;
  // Only pairs above the diagonal are visited, since the matrix is symmetric and its diagonal says
  // nothing. For k = 3 these are entries 1, 2 and 5.
  for (std::size_t a = 0; a < k; ++a) {
    for (std::size_t b = a + 1; b < k; ++b) {
      const double c = r.correlation[a * k + b];
      // The size counts, not the sign: -0.95 is listed and 0.89 is not. A NaN fails the comparison
      // and is left out.
      if (std::fabs(c) >= 0.9) strong += "  " + r.names[a] + " ~ " + r.names[b] + ": " + fixed("%.3f", c) + "\n";
    }
  }
  t += "\ncorrelations of 0.9 or more in size:" + (strong.empty() ? std::string(" none\n") : "\n" + strong);
  t += "\nstarts (cost, Jacobian evaluations, stop):\n";
  for (std::size_t i = 0; i < r.starts.size(); ++i) {
    const engine::start_outcome& s = r.starts[i];
    t += "  " + std::to_string(i + 1) + ". " + fixed("%.6g", s.cost) + ", " + std::to_string(s.jacobians) +
         ", " + s.stopped + (s.reached_best ? "" : " (not the best)") + "\n";
  }
  t += "\nresiduals ((predicted - value) / sigma):\n";
  // The same widths are repeated in the rows below, and both begin with two blanks.
  t += "  " + padded("line", 6) + padded("variable", 24) + padded("site", 10) + padded("when", 16) +
       padded("value", 14) + padded("predicted", 14) + "residual\n";
  for (std::size_t i = 0; i < p.observations.size(); ++i) {
    const engine::observation& o = p.observations[i];
    // The line number points back to the observation's place in its input. A site without a name
    // shows as "-", which keeps the column filled.
    t += "  " + padded(std::to_string(o.line), 6) + padded(o.variable, 24) +
         padded(p.sites[o.site].name.empty() ? "-" : p.sites[o.site].name, 10) + padded(when_text(o), 16) +
         padded(fixed("%.6g", o.value), 14) + padded(fixed("%.6g", r.predicted[i]), 14) +
         fixed("%+.3f", r.residuals[i]) + "\n";
  }
  return t;
}

// Assembles the object by hand, key by key, with json_string and json_number for the values.
// Commas are written before an entry, except the first, so no list ends in a trailing comma and an
// empty one stays valid.
std::string fit_report_json(const engine::calibration_problem& p, const engine::fit_result& r,
                            const fit_report_inputs& in) {
  const std::size_t k = r.names.size();
  const engine::start_outcome& best = r.starts[r.best_start];
  std::string j = "{\n";
  j += "  \"quillmoss\": " + json_string(QUILLMOSS_VERSION) + ",\n";
  j += "  \"model\": " + json_string(engine::describe(p.model).name) + ",\n";
  j += "  \"inputs\": {\"parameters\": " + json_string(in.command.parameters) + ", \"forcing\": " +
       json_string(in.command.forcing) + ", \"initial\": " + json_string(in.command.initial) +
       ", \"observations\": " + json_string(in.command.observations) + ", \"ranges\": " +
       json_string(in.command.ranges) + ", \"sites\": " +
       (in.command.sites.empty() ? std::string("null") : json_string(in.command.sites)) + "},\n";
  j += "  \"days\": " + std::to_string(in.days) + ",\n";
  j += "  \"loss\": " + json_string(in.command.loss) + ",\n";
  j += "  \"seed\": " + std::to_string(in.command.seed) + ",\n";
  // Convergence and stop reason are those of the best start alone; other starts report their own
  // in the starts list.
  j += "  \"converged\": " + std::string(best.converged ? "true" : "false") + ",\n";
  j += "  \"stopped\": " + json_string(best.stopped) + ",\n";
  j += "  \"cost\": " + json_number(r.cost) + ",\n";
  j += "  \"chi_square\": " + json_number(r.chi_square) + ",\n";
  j += "  \"degrees_of_freedom\": " + std::to_string(r.degrees_of_freedom) + ",\n";
  j += "  \"reduced_chi_square\": " + json_number(r.reduced_chi_square) + ",\n";
  j += "  \"parameters\": " + by_name(r, r.theta) + ",\n";
  j += "  \"standard_errors\": " + by_name(r, r.standard_errors) + ",\n";
  j += "  \"constrained\": {";
  for (std::size_t c = 0; c < k; ++c) {
    j += (c == 0 ? "" : ", ") + json_string(r.names[c]) + ": " + (r.constrained[c] ? "true" : "false");
  }
  j += "},\n  \"priors\": {";
  for (std::size_t c = 0; c < k; ++c) {
    const engine::prior& b = p.free[c].belief;
    // The std::string wrapper is needed because C++ cannot add two character literals with +. The
    // same holds for the lists below.
    j += std::string(c == 0 ? "\n" : ",\n") + "    " + json_string(r.names[c]) + ": {\"prior\": " +
         json_string(prior_name(b.shape)) + ", \"low\": " + json_number(b.low) + ", \"high\": " +
         json_number(b.high) + ", \"pool\": " + (p.free[c].is_pool ? "true" : "false");
    // Mean and sd appear only for a normal prior; readers must not expect these keys on the
    // uniform kinds.
    if (b.shape == engine::prior_kind::normal) {
      j += ", \"mean\": " + json_number(b.mean) + ", \"sd\": " + json_number(b.sd);
    }
    j += "}";
  }
  // The names give the order of rows and columns. The correlation matrix that follows uses the
  // same order without repeating them.
  j += "},\n  \"covariance\": {\"names\": [";
  for (std::size_t c = 0; c < k; ++c) j += (c == 0 ? "" : ", ") + json_string(r.names[c]);
  j += "], \"matrix\": " + matrix_json(k, r.covariance, "    ") + "},\n";
  j += "  \"correlation\": " + matrix_json(k, r.correlation, "    ") + ",\n";
  j += "  \"identifiability\": [";
  for (std::size_t d = 0; d < r.directions.size(); ++d) {
    const engine::identified_direction& x = r.directions[d];
    j += std::string(d == 0 ? "\n" : ",\n") + "    {\"eigenvalue\": " + json_number(x.eigenvalue) +
         ", \"relative_error\": " + json_number(x.relative_error) + ", \"verdict\": " +
         json_string(x.verdict) + ", \"vector\": " + by_name(r, x.vector) + ", \"words\": " +
         json_string(x.words) + "}";
  }
  j += "],\n  \"observations\": [";
  for (std::size_t i = 0; i < p.observations.size(); ++i) {
    const engine::observation& o = p.observations[i];
    // A site without a name becomes null here, not the "-" of the text report. The members from
    // when_json are spliced in between commas, so they must bring no comma of their own.
    j += std::string(i == 0 ? "\n" : ",\n") + "    {\"line\": " + std::to_string(o.line) +
         ", \"variable\": " + json_string(o.variable) + ", \"site\": " +
         (p.sites[o.site].name.empty() ? std::string("null") : json_string(p.sites[o.site].name)) +
         ", " + when_json(o) + ", \"value\": " + json_number(o.value) + ", \"sigma\": " +
         json_number(o.sigma) + ", \"predicted\": " + json_number(r.predicted[i]) +
         ", \"residual\": " + json_number(r.residuals[i]) + "}";
  }
  j += "],\n  \"starts\": [";
  for (std::size_t i = 0; i < r.starts.size(); ++i) {
    const engine::start_outcome& s = r.starts[i];
    j += std::string(i == 0 ? "\n" : ",\n") + "    {\"start\": " + by_name(r, s.start) +
         ", \"end\": " + by_name(r, s.end) + ", \"cost\": " + json_number(s.cost) +
         ", \"jacobians\": " + std::to_string(s.jacobians) + ", \"evaluations\": " +
         std::to_string(s.evaluations) + ", \"iterations\": " + std::to_string(s.iterations) +
         ", \"converged\": " + (s.converged ? "true" : "false") + ", \"reached_best\": " +
         (s.reached_best ? "true" : "false") + ", \"stopped\": " + json_string(s.stopped) + "}";
  }
  // Counted from 0, as an index into the starts array above, whereas the text report shows the
  // same start one higher.
  j += "],\n  \"best_start\": " + std::to_string(r.best_start) + ",\n";
  j += "  \"starts_reaching_best\": " + std::to_string(r.starts_reaching_best) + ",\n";
  j += "  \"wall_seconds\": " + json_number(r.wall_seconds) + "\n}\n";
  return j;
}

}  // namespace quillmoss::cli
