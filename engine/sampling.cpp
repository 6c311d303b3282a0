// Sequence generators and the ranges reader of quillmoss sample.
#include "engine/sampling.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <sstream>

#include <boost/random/sobol.hpp>

#include "engine/portable_random.hpp"
#include "engine/toml_document.hpp"

namespace quillmoss::engine {

// Gives each of the n equal strata of a dimension exactly one point, with the strata shuffled
// separately for each dimension. Values are stored point by point, [i * dimensions + j]. Each
// dimension draws its shuffle first and then its n offsets, so another order of draws would change
// the points of a seed.
unit_points latin_hypercube(std::size_t n, std::size_t dimensions, std::uint64_t seed) {
  portable_random random(seed);
  unit_points points{dimensions, std::vector<double>(n * dimensions)};
  std::vector<std::size_t> strata(n);
  for (std::size_t j = 0; j < dimensions; ++j) {
    for (std::size_t i = 0; i < n; ++i) strata[i] = i;
    // A Fisher-Yates shuffle from the end: the swap partner comes from positions 0 to i - 1, the
    // element itself included, so that every order can occur.
    for (std::size_t i = n; i > 1; --i) std::swap(strata[i - 1], strata[random.below(i)]);
    for (std::size_t i = 0; i < n; ++i) {
      // With n = 4, stratum 2 and an offset of 0.5 this is 2.5 / 4 = 0.625, inside [0.5, 0.75).
      const double u = (static_cast<double>(strata[i]) + random.unit()) / static_cast<double>(n);
      // Rounding may land u on the upper end of its stratum; keep it inside.
      points.values[i * dimensions + j] =
          std::min(u, std::nextafter(static_cast<double>(strata[i] + 1) / static_cast<double>(n), 0.0));
    }
  }
  return points;
}

// Multiplies each Sobol number, taken as 32 bits, by its dimension's random bit matrix and flips
// bits by its shift. The whole scramble is drawn before the first point and does not depend on n,
// so with the same seed and dimensions a larger n only adds points at the end.
unit_points scrambled_sobol(std::size_t n, std::size_t dimensions, std::uint64_t seed) {
  unit_points points{dimensions, std::vector<double>(n * dimensions)};
  if (n == 0 || dimensions == 0) return points;
  // The scramble of each dimension: the rows of a random lower-triangular bit matrix with a
  // unit diagonal (row b, for output bit b counted from the most significant, may take the
  // input bits 0..b) and a random shift. Both keep every elementary interval's point count.
  portable_random random(seed);
  std::vector<std::uint32_t> rows(32 * dimensions);
  std::vector<std::uint32_t> shifts(dimensions);
  for (std::size_t j = 0; j < dimensions; ++j) {
    for (unsigned b = 0; b < 32; ++b) {
      // For b = 2 the diagonal is 0x20000000 and the mask above is 0xC0000000: output bit 2 takes
      // input bit 2 and, at random, bits 0 and 1.
      const std::uint32_t diagonal = 0x80000000u >> b;
      const std::uint32_t above = b == 0 ? 0u : ~(0xFFFFFFFFu >> b);  // bits 0..b-1
      // A number is drawn for b = 0 as well, though the mask removes it, so each dimension uses 33
      // draws with its shift.
      rows[32 * j + b] = diagonal | (static_cast<std::uint32_t>(random.engine()) & above);
    }
    shifts[j] = static_cast<std::uint32_t>(random.engine());
  }
  // Boost's sequence starts after the origin, the first point of the sequence.
  boost::random::sobol_engine<std::uint32_t, 32> sobol(dimensions);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < dimensions; ++j) {
      // The engine hands out one coordinate per call, dimension after dimension, so the loop over
      // j must stay the inner one and no call may be skipped after point 0.
      const std::uint32_t x = i == 0 ? 0u : sobol();
      std::uint32_t y = 0;
      for (unsigned b = 0; b < 32; ++b) {
        // The parity of the common bits is the row's product with x in arithmetic modulo 2. A row
        // 0xC0000000 and x = 0x40000000 share one bit, so the parity is 1, and for b = 1 it lands
        // on bit 30.
        y |= static_cast<std::uint32_t>(std::popcount(rows[32 * j + b] & x) & 1) << (31 - b);
      }
      // Point 0 has x = 0, so its result is the shift itself.
      y ^= shifts[j];
      // The middle of the point's smallest interval: never 0 or 1.
      points.values[i * dimensions + j] = (static_cast<double>(y) + 0.5) * 0x1.0p-32;
    }
  }
  return points;
}

// Counts through levels^dimensions points and reads each number's digits in base `levels`, the
// last dimension changing fastest. With 3 levels and 2 dimensions, point 5 has the digits 1 and 2
// and becomes (0.5, 1.0). No dimensions give no points. The product must fit in std::size_t.
unit_points full_grid(std::size_t levels, std::size_t dimensions) {
  std::size_t count = dimensions == 0 ? 0 : 1;
  for (std::size_t j = 0; j < dimensions; ++j) count *= levels;
  unit_points points{dimensions, std::vector<double>(count * dimensions)};
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t rest = i;
    for (std::size_t j = dimensions; j-- > 0;) {
      const std::size_t k = rest % levels;
      rest /= levels;
      // A single level sits in the middle, which also avoids dividing by levels - 1 = 0.
      points.values[i * dimensions + j] =
          levels == 1 ? 0.5 : static_cast<double>(k) / static_cast<double>(levels - 1);
    }
  }
  return points;
}

// Takes A and B as the first and last k columns of one sequence in 2k dimensions; two calls with
// the same seed would make them equal. For k = 2, a point with A = (a1, a2) and B = (b1, b2) gives
// the rows (a1, a2), (b1, b2), (b1, a2), (a1, b2). saltelli_labels names the rows in this order,
// so the two must change together.
unit_points saltelli_design(std::size_t n, std::size_t dimensions, std::uint64_t seed) {
  const std::size_t k = dimensions;
  const unit_points base = scrambled_sobol(n, 2 * k, seed);
  unit_points points{k, std::vector<double>(n * (k + 2) * k)};
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t row = 0; row < k + 2; ++row) {
      for (std::size_t j = 0; j < k; ++j) {
        // Row 0 is A, row 1 is B, row 2 + c is A with column c from B.
        const bool from_b = row == 1 || (row >= 2 && row - 2 == j);
        points.values[(i * (k + 2) + row) * k + j] = base.at(i, from_b ? k + j : j);
      }
    }
  }
  return points;
}

// The distance of one move of morris_design on the unit scale: 4 levels give 2 / 3 and 5 give 2 /
// 4, as the half is rounded down. Needs at least 2 levels, or the divisor is 0.
double morris_step(std::size_t levels) {
  return static_cast<double>(levels / 2) / static_cast<double>(levels - 1);
}

// Each trajectory is a start and k moves, each changing one coordinate by morris_step, so every
// coordinate moves once. With 4 levels, start levels (1, 2), the first going up, the second down
// and the second moved first, the levels run (1, 2), (1, 0), (3, 0). Needs at least 2 levels,
// since `half` bounds the random start.
unit_points morris_design(std::size_t trajectories, std::size_t dimensions, std::size_t levels,
                          std::uint64_t seed) {
  const std::size_t k = dimensions;
  const std::size_t half = levels / 2;   // the step, in levels
  portable_random random(seed);
  unit_points points{k, std::vector<double>(trajectories * (k + 1) * k)};
  std::vector<std::size_t> level(k);
  std::vector<bool> up(k);
  std::vector<std::size_t> order(k);
  for (std::size_t t = 0; t < trajectories; ++t) {
    // A start from which the step stays on the grid: the lower half going up, the upper down.
    for (std::size_t j = 0; j < k; ++j) {
      up[j] = random.below(2) == 0;
      level[j] = random.below(half) + (up[j] ? 0 : half);
      order[j] = j;
    }
    // A new random order of the coordinates for each trajectory.
    for (std::size_t j = k; j > 1; --j) std::swap(order[j - 1], order[random.below(j)]);
    for (std::size_t s = 0; s <= k; ++s) {
      if (s > 0) {
        const std::size_t j = order[s - 1];
        // Cannot wrap below 0: a coordinate going down started at `half` or above and moves only
        // once.
        level[j] = up[j] ? level[j] + half : level[j] - half;
      }
      for (std::size_t j = 0; j < k; ++j) {
        points.values[(t * (k + 1) + s) * k + j] =
            static_cast<double>(level[j]) / static_cast<double>(levels - 1);
      }
    }
  }
  return points;
}

namespace {

// Zeros in front up to the width of `count`, so that labels sort as text in number order:
// padded(7, 120) is "007". The number must not exceed the count, or the difference of the lengths
// could wrap.
std::string padded(std::size_t number, std::size_t count) {
  const std::string digits = std::to_string(number);
  return std::string(std::to_string(count).size() - digits.size(), '0') + digits;
}

}  // namespace

// One label for each row of saltelli_design, in its order. For n = 10 and 2 dimensions they start
// s01-A, s01-B, s01-AB1, s01-AB2, where ABj is A with column j, counted from 1, taken from B.
std::vector<std::string> saltelli_labels(std::size_t n, std::size_t dimensions) {
  std::vector<std::string> labels;
  labels.reserve(n * (dimensions + 2));
  for (std::size_t i = 1; i <= n; ++i) {
    const std::string point = "s" + padded(i, n) + "-";
    labels.push_back(point + "A");
    labels.push_back(point + "B");
    for (std::size_t j = 1; j <= dimensions; ++j) labels.push_back(point + "AB" + std::to_string(j));
  }
  return labels;
}

// One label for each point of morris_design, in its order, with the levels in front: the start of
// the first of 10 trajectories on 4 levels is m4-t01-0, and the number at the end counts the moves
// made.
std::vector<std::string> morris_labels(std::size_t trajectories, std::size_t dimensions,
                                       std::size_t levels) {
  std::vector<std::string> labels;
  labels.reserve(trajectories * (dimensions + 1));
  for (std::size_t t = 1; t <= trajectories; ++t) {
    const std::string path = "m" + std::to_string(levels) + "-t" + padded(t, trajectories) + "-";
    for (std::size_t s = 0; s <= dimensions; ++s) labels.push_back(path + std::to_string(s));
  }
  return labels;
}

// Maps u in [0, 1] to the range. Between 1 and 100 the middle u = 0.5 gives 10 on the logarithmic
// scale and 50.5 on the linear one, which every other prior takes. The logarithms need low > 0,
// which read_range_table checks.
double value_at(const named_range& range, double u) {
  if (range.prior == prior_kind::log_uniform) {
    // exp(log(x)) may differ from x in the last bits, so the ends are returned directly.
    if (u == 0.0) return range.low;
    if (u == 1.0) return range.high;
    return std::exp((1.0 - u) * std::log(range.low) + u * std::log(range.high));
  }
  // The ends of the range exactly at 0 and 1.
  return (1.0 - u) * range.low + u * range.high;
}

namespace {

std::string at(const std::string& file, std::size_t line, std::size_t column) {
  return file + ":" + std::to_string(line) + ":" + std::to_string(column) + ": ";
}

loaded<std::vector<named_range>> failure(std::string message) {
  loaded<std::vector<named_range>> result;
  result.error = std::move(message);
  return result;
}

// A null node counts as no number, so the result of a lookup can be passed in unchecked. Integers
// are taken too, so `low = 1` works.
bool number_of(const toml::node* node, double& value) {
  if (node == nullptr) return false;
  if (const auto* f = node->as_floating_point()) {
    value = f->get();
  } else if (const auto* i = node->as_integer()) {
    value = static_cast<double>(i->get());
  } else {
    return false;
  }
  // TOML can write inf and nan, which are refused here. The value is already stored by then, so it
  // must not be used after false.
  return std::isfinite(value);
}

// Reads `{ low = ..., high = ..., prior = "..." }` (with mean and sd for a calibration's
// normal prior) into `range`; returns the located error, or nothing.
std::string read_range_table(const toml::table& form, const std::string& file_name,
                             const toml::node& node, named_range& range, ranges_use use) {
  const auto place = [&](const toml::source_region& where) {
    return at(file_name, where.begin.line, where.begin.column);
  };
  const std::string of = " for '" + range.name + "'";
  const bool calibration = use == ranges_use::calibration;
  if (const toml::node* prior = form.get("prior")) {
    const auto* text = prior->as_string();
    // A prior that is not a string becomes an empty kind and is refused by the last branch.
    // Without a prior key the range keeps the uniform prior its caller gave it.
    const std::string kind = text == nullptr ? std::string() : text->get();
    if (kind == "log-uniform") {
      range.prior = prior_kind::log_uniform;
    } else if (kind == "normal" && calibration) {
      range.prior = prior_kind::normal;
    } else if (kind == "normal") {
      return place(prior->source()) + "prior \"normal\" is not available for sampling yet" + of +
             ": expected \"uniform\" or \"log-uniform\"";
    } else if (kind != "uniform") {
      return place(prior->source()) +
             (calibration ? "expected prior \"uniform\", \"log-uniform\" or \"normal\""
                          : "expected prior \"uniform\" or \"log-uniform\"") +
             of;
    }
  }
  // The prior is settled before the other keys are looked at, because it decides whether mean and
  // sd may appear, wherever it stands in the table.
  const bool normal = range.prior == prior_kind::normal;
  // Keys are checked before values, so a misspelt high is told as an unknown key and not as a
  // missing number.
  for (auto&& [key, value] : form) {
    const std::string_view k = key.str();
    if (k == "low" || k == "high" || k == "prior") continue;
    if (calibration && (k == "mean" || k == "sd")) {
      if (normal) continue;
      return place(key.source()) + "'" + std::string(k) +
             "' belongs to a normal prior" + of + ": give prior = \"normal\" or leave it out";
    }
    return place(key.source()) + "unknown key '" + std::string(k) + "' in the range" + of +
           (calibration ? ": expected low, high, prior, and mean and sd for a normal prior"
                        : ": expected low, high and prior");
  }
  // A missing key gives a null node and fails in number_of. Equal ends are refused as well.
  if (!number_of(form.get("low"), range.low) || !number_of(form.get("high"), range.high) ||
      !(range.low < range.high)) {
    return place(node.source()) + "expected low and high, finite numbers with low < high," + of;
  }
  if (range.prior == prior_kind::log_uniform && !(range.low > 0.0)) {
    return place(node.source()) + "expected 0 < low for the log-uniform range" + of;
  }
  // The mean may lie outside low and high; only sd has a bound.
  if (normal && (!number_of(form.get("mean"), range.mean) ||
                 !number_of(form.get("sd"), range.sd) || !(range.sd > 0.0))) {
    return place(node.source()) + "expected mean and sd, finite numbers with sd > 0, for the "
                                  "normal prior" + of;
  }
  return {};
}

}  // namespace

// Every entry takes one of two forms: a pair [low, high], which is uniform, or a table that can
// name its prior. Reading stops at the first wrong entry, and nothing is returned from a list that
// is only partly right.
loaded<std::vector<named_range>> parse_ranges(const model_description& model,
                                                      std::string_view text,
                                                      const std::string& file_name,
                                                      ranges_use use) {
  const toml_document document = read_toml(text, file_name);
  // Tested before the missing table, so that this reason is told alone, without the hint about the
  // expected lines.
  if (document.too_deep) return failure(at(file_name, document.line, document.column) + document.reason);
  if (!document.table) {
    return failure(at(file_name, document.line, document.column) +
                   "expected `name = [low, high]` lines (" + document.reason + ")");
  }
  const toml::table& table = *document.table;
  // toml++ keeps keys sorted; they are checked, and the table's columns follow, in file order,
  // so that the first error told is the first in the file.
  struct entry {
    // Both pointers lead into the parsed document, which must stay alive until the last entry is
    // read.
    const toml::key* key;
    const toml::node* node;
  };
  std::vector<entry> entries;
  for (auto&& [key, node] : table) entries.push_back({&key, &node});
  std::sort(entries.begin(), entries.end(), [](const entry& a, const entry& b) {
    const auto& x = a.key->source().begin;
    const auto& y = b.key->source().begin;
    return x.line != y.line ? x.line < y.line : x.column < y.column;
  });
  std::vector<named_range> ranges;
  for (const entry& e : entries) {
    const toml::node& node = *e.node;
    const std::size_t line = e.key->source().begin.line;
    const std::size_t column = e.key->source().begin.column;
    const std::string_view name = e.key->str();
    // An index equal to the list's size means not found, and only a name missing from both lists
    // is refused. Repeated names need no check, as TOML does not allow a key twice.
    if (index_of(model.parameters, name) == model.parameters.size() &&
        index_of(model.pools, name) == model.pools.size()) {
      return failure(at(file_name, line, column) + "unknown name '" + std::string(name) +
                     "': expected a parameter or a pool of " + std::string(model.name));
    }
    named_range r{std::string(name), 0.0, 0.0, prior_kind::uniform};
    if (const toml::table* form = node.as_table()) {
      if (std::string error = read_range_table(*form, file_name, node, r, use); !error.empty()) {
        return failure(std::move(error));
      }
    } else {
      const toml::array* pair = node.as_array();
      // The order of the tests matters: the array must exist and hold two elements before they are
      // read.
      if (pair == nullptr || pair->size() != 2 || !number_of(pair->get(0), r.low) ||
          !number_of(pair->get(1), r.high) || !(r.low < r.high)) {
        return failure(at(file_name, node.source().begin.line, node.source().begin.column) +
                       "expected [low, high] with low < high, two finite numbers, for '" +
                       std::string(name) + "'");
      }
    }
    ranges.push_back(std::move(r));
  }
  // An empty text or one with only comments is valid TOML, so it gets this far and needs its own
  // error.
  if (ranges.empty()) {
    return failure(at(file_name, 1, 1) + "expected at least one `name = [low, high]` line");
  }
  loaded<std::vector<named_range>> result;
  result.value = std::move(ranges);
  return result;
}

loaded<std::vector<named_range>> load_ranges(const model_description& model,
                                             const std::string& path, ranges_use use) {
  auto text = read_whole_file(path, input_kind::ranges);
  if (!text) return {std::nullopt, std::move(text.error)};
  return parse_ranges(model, *text.value, path, use);
}

}  // namespace quillmoss::engine
