// Sequence generators and the ranges reader of quillmoss sample.
#include "engine/sampling.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <random>
#include <sstream>

#include <boost/random/sobol.hpp>

#include "engine/toml_document.hpp"

namespace quillmoss::engine {

namespace {

// Uniform doubles in [0, 1) and integers below a bound from the 64-bit Mersenne twister,
// whose output the standard fixes; the std:: distributions are each library's own.
struct portable_random {
  std::mt19937_64 engine;

  explicit portable_random(std::uint64_t seed) : engine(seed) {}

  double unit() { return static_cast<double>(engine() >> 11) * 0x1.0p-53; }

  // Uniform in [0, bound), by rejection of the biased top of the range.
  std::uint64_t below(std::uint64_t bound) {
    const std::uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
    std::uint64_t x = engine();
    while (x >= limit) x = engine();
    return x % bound;
  }
};

}  // namespace

unit_points latin_hypercube(std::size_t n, std::size_t dimensions, std::uint64_t seed) {
  portable_random random(seed);
  unit_points points{dimensions, std::vector<double>(n * dimensions)};
  std::vector<std::size_t> strata(n);
  for (std::size_t j = 0; j < dimensions; ++j) {
    for (std::size_t i = 0; i < n; ++i) strata[i] = i;
    for (std::size_t i = n; i > 1; --i) std::swap(strata[i - 1], strata[random.below(i)]);
    for (std::size_t i = 0; i < n; ++i) {
      const double u = (static_cast<double>(strata[i]) + random.unit()) / static_cast<double>(n);
      // Rounding may land u on the upper end of its stratum; keep it inside.
      points.values[i * dimensions + j] =
          std::min(u, std::nextafter(static_cast<double>(strata[i] + 1) / static_cast<double>(n), 0.0));
    }
  }
  return points;
}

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
      const std::uint32_t diagonal = 0x80000000u >> b;
      const std::uint32_t above = b == 0 ? 0u : ~(0xFFFFFFFFu >> b);  // bits 0..b-1
      rows[32 * j + b] = diagonal | (static_cast<std::uint32_t>(random.engine()) & above);
    }
    shifts[j] = static_cast<std::uint32_t>(random.engine());
  }
  // Boost's sequence starts after the origin, the first point of the sequence.
  boost::random::sobol_engine<std::uint32_t, 32> sobol(dimensions);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < dimensions; ++j) {
      const std::uint32_t x = i == 0 ? 0u : sobol();
      std::uint32_t y = 0;
      for (unsigned b = 0; b < 32; ++b) {
        y |= static_cast<std::uint32_t>(std::popcount(rows[32 * j + b] & x) & 1) << (31 - b);
      }
      y ^= shifts[j];
      // The middle of the point's smallest interval: never 0 or 1.
      points.values[i * dimensions + j] = (static_cast<double>(y) + 0.5) * 0x1.0p-32;
    }
  }
  return points;
}

unit_points full_grid(std::size_t levels, std::size_t dimensions) {
  std::size_t count = dimensions == 0 ? 0 : 1;
  for (std::size_t j = 0; j < dimensions; ++j) count *= levels;
  unit_points points{dimensions, std::vector<double>(count * dimensions)};
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t rest = i;
    for (std::size_t j = dimensions; j-- > 0;) {
      const std::size_t k = rest % levels;
      rest /= levels;
      points.values[i * dimensions + j] =
          levels == 1 ? 0.5 : static_cast<double>(k) / static_cast<double>(levels - 1);
    }
  }
  return points;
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

bool number_of(const toml::node* node, double& value) {
  if (node == nullptr) return false;
  if (const auto* f = node->as_floating_point()) {
    value = f->get();
  } else if (const auto* i = node->as_integer()) {
    value = static_cast<double>(i->get());
  } else {
    return false;
  }
  return std::isfinite(value);
}

}  // namespace

loaded<std::vector<named_range>> parse_ranges(const model_description& model,
                                                      std::string_view text,
                                                      const std::string& file_name) {
  const toml_document document = read_toml(text, file_name);
  if (document.too_deep) return failure(at(file_name, document.line, document.column) + document.reason);
  if (!document.table) {
    return failure(at(file_name, document.line, document.column) +
                   "expected `name = [low, high]` lines (" + document.reason + ")");
  }
  const toml::table& table = *document.table;
  struct placed {
    named_range range;
    std::size_t line;
    std::size_t column;
  };
  std::vector<placed> ranges;
  for (auto&& [key, node] : table) {
    const std::size_t line = key.source().begin.line;
    const std::size_t column = key.source().begin.column;
    const std::string_view name = key.str();
    if (index_of(model.parameters, name) == model.parameters.size() &&
        index_of(model.pools, name) == model.pools.size()) {
      return failure(at(file_name, line, column) + "unknown name '" + std::string(name) +
                     "': expected a parameter or a pool of " + std::string(model.name));
    }
    const toml::array* pair = node.as_array();
    named_range r{std::string(name), 0.0, 0.0};
    if (pair == nullptr || pair->size() != 2 || !number_of(pair->get(0), r.low) ||
        !number_of(pair->get(1), r.high) || !(r.low < r.high)) {
      return failure(at(file_name, node.source().begin.line, node.source().begin.column) +
                     "expected [low, high] with low < high, two finite numbers, for '" +
                     std::string(name) + "'");
    }
    ranges.push_back({r, line, column});
  }
  if (ranges.empty()) {
    return failure(at(file_name, 1, 1) + "expected at least one `name = [low, high]` line");
  }
  // toml++ keeps keys sorted; the table's columns follow the file.
  std::sort(ranges.begin(), ranges.end(), [](const placed& a, const placed& b) {
    return a.line != b.line ? a.line < b.line : a.column < b.column;
  });
  loaded<std::vector<named_range>> result;
  result.value.emplace();
  for (const placed& p : ranges) result.value->push_back(p.range);
  return result;
}

loaded<std::vector<named_range>> load_ranges(const model_description& model,
                                             const std::string& path) {
  auto text = read_whole_file(path, input_kind::ranges);
  if (!text) return {std::nullopt, std::move(text.error)};
  return parse_ranges(model, *text.value, path);
}

}  // namespace quillmoss::engine
