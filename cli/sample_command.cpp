// quillmoss sample: a run table over named ranges, for quillmoss ensemble.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "cli/commands.hpp"
#include "cli/number_text.hpp"
#include "cli/run_output.hpp"
#include "engine/sampling.hpp"

namespace quillmoss::cli {

namespace {

// More rows than a run table of any study needs; a grid of many names reaches it quickly.
inline constexpr std::size_t max_sample_rows = 10'000'000;

struct sample_options {
  std::string model = "gen2";
  std::string ranges;
  std::size_t n = 0;
  std::string method = "lhs";
  std::uint64_t seed = 1;
  std::string output = "-";
};

int refuse(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return exit_bad_input;
}

int sample_command(const sample_options& o) {
  engine::generation generation{};
  engine::generation_from_name(o.model, generation);
  const engine::model_description& model = engine::describe(generation);

  std::FILE* file = std::fopen(o.ranges.c_str(), "rb");
  if (file == nullptr) return refuse(o.ranges + ": cannot open (" + std::strerror(errno) + ")");
  std::string text;
  char buffer[1 << 16];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, got);
  std::fclose(file);
  auto ranges = engine::parse_ranges(model, text, o.ranges);
  if (!ranges) return refuse(ranges.error);
  const std::vector<engine::named_range>& names = *ranges.value;

  if (o.n == 0) return refuse("quillmoss sample: -n: expected a positive number of runs, found 0");
  std::size_t rows = o.n;
  if (o.method == "grid") {
    rows = 1;
    for (std::size_t j = 0; j < names.size() && rows <= max_sample_rows; ++j) rows *= o.n;
  }
  if (rows > max_sample_rows) {
    return refuse("quillmoss sample: " + o.method + " of " + std::to_string(names.size()) +
                  " names with -n " + std::to_string(o.n) + " gives more than " +
                  std::to_string(max_sample_rows) + " runs");
  }
  if (o.method == "sobol" && names.size() > 3667) {
    return refuse("quillmoss sample: sobol: at most 3667 names");
  }
  const engine::unit_points points = o.method == "lhs"     ? engine::latin_hypercube(o.n, names.size(), o.seed)
                             : o.method == "sobol" ? engine::scrambled_sobol(o.n, names.size(), o.seed)
                                                   : engine::full_grid(o.n, names.size());

  std::string table = "run";
  for (const engine::named_range& r : names) table += "," + r.name;
  table += '\n';
  const std::size_t width = std::to_string(points.count()).size();
  char number[1 + max_real_chars];
  for (std::size_t i = 0; i < points.count(); ++i) {
    const std::string index = std::to_string(i + 1);
    table += "s" + std::string(width - index.size(), '0') + index;
    for (std::size_t j = 0; j < names.size(); ++j) {
      // The ends of the range exactly at 0 and 1.
      const double u = points.at(i, j);
      const double value = (1.0 - u) * names[j].low + u * names[j].high;
      table.append(number, append_separated_real(number, ',', value));
    }
    table += '\n';
  }
  if (is_standard_output(o.output)) {
    std::fwrite(table.data(), 1, table.size(), stdout);
    return std::fflush(stdout) == 0 ? exit_ok : exit_usage;
  }
  std::string error;
  if (!write_text_file(o.output, table, error)) {
    std::fprintf(stderr, "quillmoss sample: %s\n", error.c_str());
    return exit_usage;
  }
  return exit_ok;
}

}  // namespace

void add_sample_command(CLI::App& app, int& status) {
  auto o = std::make_shared<sample_options>();
  CLI::App* cmd = app.add_subcommand(
      "sample",
      "write a run table for quillmoss ensemble over named parameter and pool ranges: a Latin "
      "hypercube, a scrambled Sobol sequence or a full grid");
  add_model_option(cmd, o->model, "model generation whose names the ranges use: gen2 or gen1");
  cmd->add_option("--ranges", o->ranges,
                  "TOML of `name = [low, high]` lines, one per parameter or pool to vary; the "
                  "table's columns follow the file's order")
      ->required();
  cmd->add_option("-n", o->n,
                  "number of runs (lhs, sobol: a power of two keeps the Sobol nets), or of "
                  "levels per name (grid: n to the power of the names runs)")
      ->required();
  cmd->add_option("--method", o->method,
                  "lhs: Latin hypercube; sobol: Sobol sequence with a random linear scramble "
                  "and digital shift; grid: every combination of n evenly spaced levels, ends "
                  "included")
      ->check(CLI::IsMember({"lhs", "sobol", "grid"}))
      ->capture_default_str();
  cmd->add_option("--seed", o->seed, "seed of lhs and of the Sobol scramble; the same seed "
                                     "gives the same table")
      ->capture_default_str();
  cmd->add_option("--output", o->output, "run table file, or - for standard output")
      ->capture_default_str();
  cmd->callback([o, &status] { status = sample_command(*o); });
}

}  // namespace quillmoss::cli
