// The estimators of quillmoss sensitivity-indices, and the readers of the study's two tables.
#include "engine/sensitivity.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

#include "engine/portable_random.hpp"
#include "engine/run_table.hpp"
#include "engine/sampling.hpp"
#include "engine/text_fields.hpp"
#include "shared/free_form.hpp"

namespace quillmoss::engine {

namespace {

// The lines of a text with their numbers, blank lines left out.
struct numbered_line {
  // A view into the text given to lines_of, valid as long as that text.
  std::string_view text;
  std::size_t number;
};

std::vector<numbered_line> lines_of(std::string_view text) {
  // A byte order mark left in place would become part of the first header cell, which would then
  // no longer equal "run".
  text = without_byte_order_mark(text);
  std::vector<numbered_line> lines;
  std::size_t number = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t nl = text.find('\n', pos);
    // A last line without a newline ends at the end of the text and is still taken; a newline at
    // the very end adds no further line.
    const std::size_t stop = nl == std::string_view::npos ? text.size() : nl;
    const std::string_view line = text.substr(pos, stop - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    ++number;
    if (!is_blank_line(line)) lines.push_back({line, number});
  }
  return lines;
}

// A cell of a summary line: its text without the quotes, and its 1-based column.
struct summary_cell {
  // An owned string and not a view, because a doubled quote is stored as one and the text may
  // differ from the line's bytes.
  std::string text;
  // For a quoted cell this is the column of the opening quote.
  std::size_t column;
};

// Splits a summary line at the commas outside double quotes; "" inside quotes is one quote.
std::optional<std::vector<summary_cell>> split_quoted(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  std::vector<summary_cell> cells;
  std::size_t i = 0;
  // The loop ends only after storing a cell, so a trailing comma yields an empty last cell: `a,`
  // gives "a" and "". The caller's comparison with the header's cell count depends on that.
  while (true) {
    summary_cell cell{{}, i + 1};
    if (i < line.size() && line[i] == '"') {
      for (++i;; ++i) {
        if (i >= line.size()) return std::nullopt;   // no closing quote
        if (line[i] == '"') {
          // The doubled quote has to be recognised before a closing one: `"a""b",c` gives a"b and
          // c, and the comma after the closing quote separates them.
          if (i + 1 < line.size() && line[i + 1] == '"') {
            cell.text += '"';
            ++i;
          } else {
            ++i;
            break;
          }
        } else {
          cell.text += line[i];
        }
      }
      // After the closing quote only a comma or the end of the line may follow; `"a"b` makes the
      // whole line unreadable.
      if (i < line.size() && line[i] != ',') return std::nullopt;
    } else {
      const std::size_t comma = std::min(line.find(',', i), line.size());
      cell.text = std::string(line.substr(i, comma - i));
      i = comma;
    }
    cells.push_back(std::move(cell));
    if (i >= line.size()) break;
    ++i;   // the comma
  }
  return cells;
}

std::string at(const std::string& file_name, std::size_t line, std::size_t column) {
  return place_text(file_name, {line, column});
}

// The summary's outputs; `imbalance` is the budget's rounding, no output of the model.
bool is_output_column(std::string_view name) {
  // The end_ and mean_ columns match by prefix, the budget columns by their full name. Other
  // columns are passed over without an error.
  if (name.starts_with("end_") || name.starts_with("mean_")) return true;
  for (std::string_view budget :
       {"start_stock", "input", "leached", "respired", "removed_twice"}) {
    if (name == budget) return true;
  }
  return false;
}

}  // namespace

loaded<study_inputs> parse_study_inputs(std::string_view text, const std::string& file_name) {
  const std::vector<numbered_line> lines = lines_of(text);
  if (lines.empty()) {
    return failure<study_inputs>(at(file_name, 1, 1) + "expected a header with a run column, found an empty file");
  }
  const std::vector<csv_field> header = split_csv_line(lines[0].text);
  study_inputs study;
  // The header's size is no valid position, so it marks the run column as not found.
  std::size_t label_column = header.size();
  std::vector<std::size_t> varied;   // header positions of the varied columns
  for (std::size_t f = 0; f < header.size(); ++f) {
    const std::string_view name = header[f].text;
    if (name == "run") {
      label_column = f;
    } else if (name != "forcing" && name != "initial") {
      // The forcing and initial columns are allowed in a run table but are not varied parameters,
      // so their cells are never read as numbers.
      varied.push_back(f);
      study.parameters.emplace_back(name);
    }
  }
  if (label_column == header.size()) {
    return failure<study_inputs>(at(file_name, lines[0].number, 1) + "expected a column named run in the header");
  }
  if (varied.empty()) {
    return failure<study_inputs>(at(file_name, lines[0].number, 1) +
                                 "expected varied columns beside run (the run table of quillmoss sample)");
  }
  for (std::size_t l = 1; l < lines.size(); ++l) {
    const std::vector<csv_field> cells = split_csv_line(lines[l].text);
    // The cells below are indexed by header positions, which holds only when the counts agree.
    if (cells.size() != header.size()) {
      return failure<study_inputs>(at(file_name, lines[l].number, 1) + "expected " +
                                   std::to_string(header.size()) + " cells as in the header, found " +
                                   std::to_string(cells.size()));
    }
    study.labels.emplace_back(cells[label_column].text);
    // Kept as a ready prefix for errors that are found later, when the design is rebuilt and the
    // text is no longer at hand.
    study.places.push_back(at(file_name, lines[l].number, cells[label_column].column));
    for (std::size_t f : varied) {
      const std::optional<double> value = parse_real(cells[f].text);
      // The design check compares cells for exact equality, and a NaN would differ even from
      // itself.
      if (!value || !std::isfinite(*value)) {
        return failure<study_inputs>(at(file_name, lines[l].number, cells[f].column) +
                                     "expected a finite number for " + std::string(header[f].text) +
                                     ", found '" + std::string(cells[f].text) + "'");
      }
      // Values are stored run by run in the order of the parameters: run r, parameter j is at [r *
      // parameters + j], which rebuild_design relies on.
      study.values.push_back(*value);
    }
  }
  // rebuild_design reads the first label without a test, so a table of a header alone is refused
  // here.
  if (study.labels.empty()) {
    return failure<study_inputs>(at(file_name, lines[0].number + 1, 1) + "expected at least one run after the header");
  }
  loaded<study_inputs> result;
  result.value = std::move(study);
  return result;
}

loaded<study_outputs> parse_study_outputs(std::string_view text, const std::string& file_name) {
  const std::vector<numbered_line> lines = lines_of(text);
  if (lines.empty()) {
    return failure<study_outputs>(at(file_name, 1, 1) + "expected the header of an ensemble summary, found an empty file");
  }
  const auto header = split_quoted(lines[0].text);
  // The first two columns have fixed places, so the rows below can take label and status from
  // cells 0 and 1 and the search for outputs starts at 2.
  if (!header || header->size() < 2 || (*header)[0].text != "run" || (*header)[1].text != "status") {
    return failure<study_outputs>(at(file_name, lines[0].number, 1) +
                                  "expected a header starting run,status (the summary of quillmoss ensemble)");
  }
  study_outputs study;
  std::vector<std::size_t> used;
  for (std::size_t f = 2; f < header->size(); ++f) {
    if (is_output_column((*header)[f].text)) {
      used.push_back(f);
      study.names.push_back((*header)[f].text);
    }
  }
  if (used.empty()) {
    return failure<study_outputs>(at(file_name, lines[0].number, 1) + "expected end_*, mean_* or budget columns");
  }
  for (std::size_t l = 1; l < lines.size(); ++l) {
    const auto cells = split_quoted(lines[l].text);
    if (!cells) {
      return failure<study_outputs>(at(file_name, lines[l].number, 1) + "a quoted cell without its closing quote");
    }
    if (cells->size() != header->size()) {
      return failure<study_outputs>(at(file_name, lines[l].number, 1) + "expected " +
                                    std::to_string(header->size()) + " cells as in the header, found " +
                                    std::to_string(cells->size()));
    }
    study.labels.push_back((*cells)[0].text);
    study.places.push_back(at(file_name, lines[l].number, 1));
    // Any status other than exactly "ok" counts as a run that failed; its row stays in the table
    // so that positions still match the run table.
    study.ok.push_back((*cells)[1].text == "ok");
    for (std::size_t f : used) {
      const std::optional<double> value = parse_real((*cells)[f].text);
      // Unlike for the inputs, finiteness is not required: sensitivity_indices leaves out the
      // units that hold a non-finite output.
      if (!value) {
        return failure<study_outputs>(at(file_name, lines[l].number, (*cells)[f].column) +
                                      "expected a number for " + (*header)[f].text + ", found '" +
                                      (*cells)[f].text + "'");
      }
      study.values.push_back(*value);
    }
  }
  loaded<study_outputs> result;
  result.value = std::move(study);
  return result;
}

// `f` holds k + 2 outputs per base point: A, B, then A_B for each parameter. `units` picks the
// base points and may name one several times, as a bootstrap draw does. The result has the k
// first-order indices followed by the k total ones. `units` must not be empty, since its size is a
// divisor.
std::vector<double> sobol_indices(std::span<const double> f, std::size_t parameters,
                                  std::span<const std::size_t> units) {
  const std::size_t k = parameters;
  const std::size_t width = k + 2;
  const double n = static_cast<double>(units.size());
  double sum = 0.0;
  // Mean and variance come from the A and B runs alone, which are independent points of the cube;
  // the A_B runs repeat their coordinates.
  for (std::size_t u : units) {
    sum += f[u * width];
    sum += f[u * width + 1];
  }
  const double mean = sum / (2.0 * n);
  double squares = 0.0;
  for (std::size_t u : units) {
    const double a = f[u * width] - mean;
    const double b = f[u * width + 1] - mean;
    squares += a * a;
    squares += b * b;
  }
  // If all these outputs are equal the variance is 0 and the indices become inf or NaN;
  // sensitivity_indices drops such values from its resamples.
  const double variance = squares / (2.0 * n);
  std::vector<double> indices(2 * k);
  for (std::size_t j = 0; j < k; ++j) {
    double first = 0.0;
    double total = 0.0;
    for (std::size_t u : units) {
      const double fa = f[u * width];
      const double fb = f[u * width + 1];
      const double fab = f[u * width + 2 + j];
      // A_B shares only column j with B, so the product measures what that column alone explains.
      // Taking the mean off fb leaves the expected value as it is and lowers the noise when
      // outputs lie far from 0.
      first += (fb - mean) * (fab - fa);
      const double d = fa - fab;
      // A and A_B differ only in column j, so half their mean squared difference is the variance
      // involving it. With one parameter and (A, B) outputs (0,0), (0,1), (1,0), (1,1), A_B equals
      // B, the variance is 0.25, and both indices are 1: 1 / 4 / 0.25 and 2 / 8 / 0.25.
      total += d * d;
    }
    indices[j] = first / n / variance;
    indices[k + j] = total / (2.0 * n) / variance;
  }
  return indices;
}

// `effects` holds one row of k effects per path, by parameter and not by the order of the moves.
// The result is three blocks of k: mu, mu_star, sigma, the order in which sensitivity_indices
// names them.
std::vector<double> morris_indices(std::span<const double> effects, std::size_t parameters,
                                   std::span<const std::size_t> units) {
  const std::size_t k = parameters;
  const double r = static_cast<double>(units.size());
  std::vector<double> indices(3 * k);
  for (std::size_t j = 0; j < k; ++j) {
    double sum = 0.0;
    double magnitude = 0.0;
    for (std::size_t u : units) {
      sum += effects[u * k + j];
      // Absolute values keep effects of opposite sign from cancelling: 2 and -2 give mu 0 but
      // mu_star 2, and a sigma of sqrt(8 / 1), about 2.83.
      magnitude += std::fabs(effects[u * k + j]);
    }
    const double mu = sum / r;
    double squares = 0.0;
    for (std::size_t u : units) {
      const double d = effects[u * k + j] - mu;
      squares += d * d;
    }
    indices[j] = mu;
    indices[k + j] = magnitude / r;
    // This is the sample standard deviation, with r - 1 below; a single path gives 0 / 0, so its
    // sigma is NaN.
    indices[2 * k + j] = std::sqrt(squares / (r - 1.0));
  }
  return indices;
}

namespace {

// A label split at its dashes.
std::vector<std::string_view> parts_of(std::string_view label) {
  std::vector<std::string_view> parts;
  // There is at least one part, even for an empty label, and a trailing dash adds an empty one.
  // The parts are views into the label.
  for (std::size_t pos = 0;;) {
    const std::size_t dash = label.find('-', pos);
    parts.push_back(label.substr(pos, dash == std::string_view::npos ? std::string_view::npos : dash - pos));
    if (dash == std::string_view::npos) break;
    pos = dash + 1;
  }
  return parts;
}

bool all_digits(std::string_view text) {
  // all_of is true for an empty range, so the empty text has to be excluded separately.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The design the labels describe: for each unit, the rows of its members in design order.
struct rebuilt_design {
  bool morris = false;
  std::size_t width = 0;          // rows per unit: k + 2 or k + 1
  std::size_t units = 0;
  // Step s of unit u, counted from 1, is at [u * k + s - 1]; `up` is laid out the same way.
  std::vector<std::size_t> moved;    // Morris: per unit and step, the parameter moved
  std::vector<bool> up;              // and whether it moved up
  // The step in the unit cube, taken from the number of levels; it stays 0 for a Saltelli design.
  double step = 0.0;
};

std::string run_named(const study_inputs& in, std::size_t row) {
  // Places may be empty when the inputs did not come from a file; the message then names the run
  // by its label alone.
  return (in.places.empty() ? std::string() : in.places[row]) + "run '" + in.labels[row] + "'";
}

// Labels are checked first, row by row against the position each must have, then the number of
// rows, then the values themselves. Later code can therefore find every member of a unit by
// arithmetic, without looking at a label again.
loaded<rebuilt_design> rebuild_design(const study_inputs& in) {
  const std::size_t k = in.parameters.size();
  const std::size_t rows = in.labels.size();
  rebuilt_design d;
  // The first label alone decides the kind of design; the rows after it must follow suit. Anything
  // not starting with m is checked as a Saltelli label.
  d.morris = in.labels[0].starts_with("m");
  const std::string expected =
      d.morris ? "a label m<levels>-t<path>-<point> of a Morris design (quillmoss sample --method morris)"
               : "a label s<point>-A, -B or -AB<column> of a Saltelli design (quillmoss sample --method saltelli)";
  d.width = d.morris ? k + 1 : k + 2;
  std::string levels_text;
  std::string_view unit_name;
  for (std::size_t row = 0; row < rows; ++row) {
    // The place within the unit: with two varied columns a Saltelli unit has 4 rows, so row 5 has
    // m = 1 and must be a B run.
    const std::size_t m = row % d.width;
    const std::vector<std::string_view> parts = parts_of(in.labels[row]);
    bool good = false;
    if (d.morris) {
      good = parts.size() == 3 && parts[0].size() > 1 && parts[0][0] == 'm' && all_digits(parts[0].substr(1)) &&
             parts[1].size() > 1 && parts[1][0] == 't' && all_digits(parts[1].substr(1)) &&
             parts[2] == std::to_string(m);
      // The levels of the first row are kept as text and must be repeated exactly, so m4 and m6,
      // or m4 and m04, cannot share a table.
      if (good && levels_text.empty()) levels_text = std::string(parts[0].substr(1));
      good = good && parts[0].substr(1) == levels_text;
    } else {
      const std::string block = m == 0 ? "A" : m == 1 ? "B" : "AB" + std::to_string(m - 1);
      good = parts.size() == 2 && parts[0].size() > 1 && parts[0][0] == 's' && all_digits(parts[0].substr(1)) &&
             parts[1] == block;
    }
    const std::string_view this_unit = good ? (d.morris ? parts[1] : parts[0]) : std::string_view();
    // The first member names the unit and the others must agree: s01-A followed by s02-B fails at
    // the second row. Between units the names are not compared.
    if (good && m == 0) unit_name = this_unit;
    if (!good || this_unit != unit_name) {
      std::string want = d.morris ? "point " + std::to_string(m) + " of a path"
                                  : m == 0 ? std::string("the A run of a base point")
                                           : m == 1 ? std::string("its B run") : "its AB" + std::to_string(m - 1) + " run";
      if (good) want += " (of " + std::string(unit_name) + ")";
      return failure<rebuilt_design>(run_named(in, row) + ": expected " + want + " here: " + expected +
                                     ", over the table's " + std::to_string(k) + " varied columns");
    }
  }
  // The loop accepts a last unit that is cut short, since each of its rows is in place. With two
  // columns, 7 Saltelli runs leave 3 over after one group of 4 and are refused.
  if (rows % d.width != 0) {
    return failure<rebuilt_design>(run_named(in, rows - 1) + ": the table has " + std::to_string(rows) +
                                   " runs, not a whole number of " + std::to_string(d.width) +
                                   "-run groups of a design over " + std::to_string(k) + " columns");
  }
  d.units = rows / d.width;
  const auto value = [&](std::size_t row, std::size_t j) { return in.values[row * k + j]; };
  if (!d.morris) {
    for (std::size_t u = 0; u < d.units; ++u) {
      const std::size_t a = u * d.width;
      for (std::size_t j = 0; j < k; ++j) {
        const std::size_t ab = a + 2 + j;
        for (std::size_t c = 0; c < k; ++c) {
          // Column j of the A_B row must come from B, which is row a + 1, and every other column
          // from A. A table whose labels fit but whose cells were altered or exchanged is caught
          // here.
          const double want = c == j ? value(a + 1, c) : value(a, c);
          if (value(ab, c) != want) {
            return failure<rebuilt_design>(
                run_named(in, ab) + " differs from '" + in.labels[c == j ? a + 1 : a] + "' in column '" +
                in.parameters[c] + "': not a Saltelli design (A_B^(" + std::to_string(j + 1) +
                ") is A but for column " + std::to_string(j + 1) + ", which is B's)");
          }
        }
      }
    }
    return {d, {}};
  }
  std::size_t levels = 0;
  // On a number too large for size_t from_chars leaves `levels` at 0, so the test below refuses
  // that as well.
  std::from_chars(levels_text.data(), levels_text.data() + levels_text.size(), levels);
  if (levels < 2 || levels % 2 != 0) {
    return failure<rebuilt_design>(run_named(in, 0) + ": expected an even number of levels, at least 2");
  }
  d.step = morris_step(levels);
  // There are k moves per path, one fewer than its points.
  d.moved.resize(d.units * k);
  d.up.resize(d.units * k);
  for (std::size_t u = 0; u < d.units; ++u) {
    std::vector<bool> seen(k, false);
    for (std::size_t s = 1; s <= k; ++s) {
      const std::size_t row = u * d.width + s;
      // k is no valid column and stands for no change found yet.
      std::size_t changed = k;
      for (std::size_t c = 0; c < k; ++c) {
        if (value(row, c) == value(row - 1, c)) continue;
        // Refusing a second change in one step and a column already moved, together with the test
        // for no change, means that k steps move each of the k columns exactly once.
        if (changed != k || seen[c]) {
          return failure<rebuilt_design>(run_named(in, row) + " moves column '" + in.parameters[c] +
                                         "' besides another or again: not a Morris path (each step moves "
                                         "one column, each column once)");
        }
        changed = c;
      }
      if (changed == k) {
        return failure<rebuilt_design>(run_named(in, row) + " is the previous point: not a Morris path");
      }
      seen[changed] = true;
      d.moved[u * k + s - 1] = changed;
      // Only the direction is read from the table. Its cells are in the parameters' own units, so
      // the length of the move is not comparable with the step in the unit cube.
      d.up[u * k + s - 1] = value(row, changed) > value(row - 1, changed);
    }
  }
  return {d, {}};
}

// The value at probability p of sorted values, linear between neighbours: at h = (n - 1) p,
// x[floor h] + (h - floor h) (x[floor h + 1] - x[floor h]).
double quantile(const std::vector<double>& sorted, double p) {
  // No values at all, as with zero resamples, give NaN and not an error.
  if (sorted.empty()) return std::nan("");
  const double h = static_cast<double>(sorted.size() - 1) * p;
  const std::size_t below = static_cast<std::size_t>(std::floor(h));
  // Covers p = 1 and a single value, where there is no right-hand neighbour to read.
  if (below + 1 >= sorted.size()) return sorted.back();
  // For the values 1 to 5 and p = 0.025, h is 0.1 and the result 1 + 0.1 * (2 - 1) = 1.1.
  return sorted[below] + (h - static_cast<double>(below)) * (sorted[below + 1] - sorted[below]);
}

}  // namespace

loaded<study_indices> sensitivity_indices(const study_inputs& inputs,
                                          const study_outputs& outputs,
                                          const bootstrap_settings& bootstrap) {
  using result_type = study_indices;
  const std::size_t k = inputs.parameters.size();
  const std::size_t rows = inputs.labels.size();
  if (rows == 0 || k == 0) return failure<result_type>("expected a run table with runs and varied columns");
  // Running to the longer of the two tables reports a surplus row on either side at the first
  // place where they part.
  for (std::size_t r = 0; r < std::max(rows, outputs.labels.size()); ++r) {
    if (r >= outputs.labels.size()) {
      return failure<result_type>(run_named(inputs, r) + " has no row in the summary: expected the summary of this run table");
    }
    // The bound is tested first because inputs.labels has no entry r beyond its rows.
    if (r >= rows || outputs.labels[r] != inputs.labels[r]) {
      const std::string where = outputs.places.empty() ? std::string() : outputs.places[r];
      return failure<result_type>(where + "run '" + outputs.labels[r] + "' where the run table has " +
                                  (r < rows ? "'" + inputs.labels[r] + "'" : std::string("no more runs")) +
                                  ": expected the summary of this run table, in its order");
    }
  }
  loaded<rebuilt_design> rebuilt = rebuild_design(inputs);
  if (!rebuilt) return failure<result_type>(rebuilt.error);
  const rebuilt_design& d = *rebuilt.value;
  const std::size_t outputs_count = outputs.names.size();
  const auto output = [&](std::size_t row, std::size_t o) { return outputs.values[row * outputs_count + o]; };

  // The units whose every member ran.
  std::vector<std::size_t> kept;
  // A unit counts only as a whole, since each index compares its members with one another. One
  // failed run or one non-finite output removes it for all outputs, so the estimates of every
  // output rest on the same units.
  for (std::size_t u = 0; u < d.units; ++u) {
    bool all = true;
    for (std::size_t m = 0; m < d.width; ++m) {
      const std::size_t row = u * d.width + m;
      all = all && outputs.ok[row];
      for (std::size_t o = 0; o < outputs_count; ++o) all = all && std::isfinite(output(row, o));
    }
    if (all) kept.push_back(u);
  }
  if (kept.empty()) {
    return failure<result_type>(std::string(d.morris ? "no trajectory" : "no base point") +
                                " whose every member ran: no index can be estimated");
  }
  const std::vector<std::string> names =
      d.morris ? std::vector<std::string>{"mu", "mu_star", "sigma"} : std::vector<std::string>{"S1", "ST"};

  std::vector<index_estimate> estimates;
  std::vector<double> f;   // per unit, the design's numbers for one output
  std::vector<std::size_t> draw(kept.size());
  for (std::size_t o = 0; o < outputs_count; ++o) {
    bool varies = false;
    for (std::size_t u : kept) {
      // An output with the same value in all kept runs has no variance to divide among parameters;
      // it gets no rows in the result.
      for (std::size_t m = 0; m < d.width; ++m) varies = varies || output(u * d.width + m, o) != output(kept[0] * d.width, o);
    }
    if (!varies) continue;
    const std::size_t per_unit = d.morris ? k : d.width;
    // `f` is indexed by the original unit numbers, which `kept` and `draw` hold. Units left out
    // keep their zeros, which the estimators never read.
    f.assign(d.units * per_unit, 0.0);
    for (std::size_t u : kept) {
      for (std::size_t m = 0; m < d.width; ++m) {
        if (!d.morris) {
          f[u * per_unit + m] = output(u * d.width + m, o);
        } else if (m > 0) {
          const double change = output(u * d.width + m, o) - output(u * d.width + m - 1, o);
          const std::size_t j = d.moved[u * k + m - 1];
          // The effect goes to the column of the parameter moved, whatever the order of the path.
          // A downward move turns the sign: with step 2/3, an output going from 3 to 5 on the way
          // up or from 5 to 3 on the way down gives +3 both times.
          f[u * per_unit + j] = (d.up[u * k + m - 1] ? change : -change) / d.step;
        }
      }
    }
    const auto estimate = [&](std::span<const std::size_t> units) {
      return d.morris ? morris_indices(f, k, units) : sobol_indices(f, k, units);
    };
    const std::vector<double> point = estimate(kept);
    std::vector<std::vector<double>> redrawn(point.size());
    // The generator starts from the same seed for each output, so all outputs are resampled with
    // the same draws and an interval does not depend on which other outputs are present.
    portable_random random(bootstrap.seed);
    for (std::size_t b = 0; b < bootstrap.resamples; ++b) {
      // Whole units are drawn with replacement, as many as were kept, so that the members of a
      // unit stay together.
      for (std::size_t& unit : draw) unit = kept[random.below(kept.size())];
      const std::vector<double> values = estimate(draw);
      for (std::size_t i = 0; i < values.size(); ++i) {
        // A draw can make an index undefined, for instance by picking one path every time; such
        // values are left out, so a sample may be shorter than the number of resamples.
        if (std::isfinite(values[i])) redrawn[i].push_back(values[i]);
      }
    }
    // The rest is split evenly between both ends: a confidence of 0.95 gives 0.025 and 0.975.
    const double tail = (1.0 - bootstrap.confidence) / 2.0;
    for (std::size_t j = 0; j < k; ++j) {
      for (std::size_t i = 0; i < names.size(); ++i) {
        // The estimators return one block of k per index, so index i of parameter j is at i * k +
        // j. The loops run the other way round, which puts the indices of one parameter next to
        // each other in the result.
        std::vector<double>& sample = redrawn[i * k + j];
        std::sort(sample.begin(), sample.end());
        estimates.push_back({outputs.names[o], inputs.parameters[j], names[i], point[i * k + j],
                             quantile(sample, tail), quantile(sample, 1.0 - tail), kept.size()});
      }
    }
  }
  loaded<result_type> result;
  // Both the number of units in the design and the number used are returned, so the units left out
  // can be told from the result.
  result.value = {d.morris ? "morris" : "saltelli", d.units, kept.size(), std::move(estimates)};
  return result;
}

}  // namespace quillmoss::engine
