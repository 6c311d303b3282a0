// quillmoss sample: a run table over named ranges, for quillmoss ensemble.
#include <bit>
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
  std::size_t levels = 4;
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
  const bool sobol_based = o.method == "sobol" || o.method == "saltelli";
  if (sobol_based && !std::has_single_bit(o.n)) {
    return refuse("quillmoss sample: -n " + std::to_string(o.n) + ": " + o.method +
                  " keeps its properties only at a power of two; use " +
                  std::to_string(std::bit_floor(o.n)) + " or " + std::to_string(std::bit_floor(o.n) * 2));
  }
  if (o.method == "morris" && (o.levels < 2 || o.levels % 2 != 0)) {
    return refuse("quillmoss sample: --levels " + std::to_string(o.levels) +
                  ": expected an even number of levels, at least 2 (a morris step is half of them)");
  }
  std::size_t rows = o.n;
  if (o.method == "grid") {
    rows = 1;
    for (std::size_t j = 0; j < names.size() && rows <= max_sample_rows; ++j) rows *= o.n;
  } else if (o.method == "saltelli" || o.method == "morris") {
    const std::size_t per = names.size() + (o.method == "saltelli" ? 2 : 1);
    rows = o.n > max_sample_rows / per ? max_sample_rows + 1 : o.n * per;
  }
  if (rows > max_sample_rows) {
    return refuse("quillmoss sample: " + o.method + " of " + std::to_string(names.size()) +
                  " names with -n " + std::to_string(o.n) + " gives more than " +
                  std::to_string(max_sample_rows) + " runs");
  }
  if (o.method == "sobol" && names.size() > 3667) {
    return refuse("quillmoss sample: sobol: at most 3667 names");
  }
  if (o.method == "saltelli" && names.size() > 1833) {
    return refuse("quillmoss sample: saltelli: at most 1833 names");
  }
  const engine::unit_points points =
      o.method == "lhs"        ? engine::latin_hypercube(o.n, names.size(), o.seed)
      : o.method == "sobol"    ? engine::scrambled_sobol(o.n, names.size(), o.seed)
      : o.method == "saltelli" ? engine::saltelli_design(o.n, names.size(), o.seed)
      : o.method == "morris"   ? engine::morris_design(o.n, names.size(), o.levels, o.seed)
                               : engine::full_grid(o.n, names.size());
  const std::vector<std::string> labels =
      o.method == "saltelli" ? engine::saltelli_labels(o.n, names.size())
      : o.method == "morris" ? engine::morris_labels(o.n, names.size(), o.levels)
                             : std::vector<std::string>();

  std::string table = "run";
  for (const engine::named_range& r : names) table += "," + r.name;
  table += '\n';
  const std::size_t width = std::to_string(points.count()).size();
  char number[1 + max_real_chars];
  for (std::size_t i = 0; i < points.count(); ++i) {
    const std::string index = std::to_string(i + 1);
    table += labels.empty() ? "s" + std::string(width - index.size(), '0') + index : labels[i];
    for (std::size_t j = 0; j < names.size(); ++j) {
      table.append(number, append_separated_real(number, ',', engine::value_at(names[j], points.at(i, j))));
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
      "hypercube, a scrambled Sobol sequence, a full grid, or the Saltelli or Morris design of "
      "quillmoss sensitivity-indices");
  add_model_option(cmd, o->model, "model generation whose names the ranges use: gen2 or gen1");
  cmd->add_option("--ranges", o->ranges,
                  "TOML of `name = [low, high]` (uniform) or `name = { low = ..., high = ..., "
                  "prior = \"log-uniform\" }` lines, one per parameter or pool to vary; the "
                  "table's columns follow the file's order")
      ->required();
  cmd->add_option("-n", o->n,
                  "number of runs (lhs; sobol: a power of two), of base points (saltelli, a "
                  "power of two: n (k + 2) runs for k names), of trajectories (morris: n (k + 1) "
                  "runs), or of levels per name (grid: n to the power of the names runs)")
      ->required();
  cmd->add_option("--method", o->method,
                  "lhs: Latin hypercube; sobol: Sobol sequence with a random linear scramble "
                  "and digital shift; grid: every combination of n evenly spaced levels, ends "
                  "included; saltelli: A, B and A_B^(i) rows over a scrambled Sobol base; "
                  "morris: one-at-a-time trajectories on a grid of --levels levels")
      ->check(CLI::IsMember({"lhs", "sobol", "grid", "saltelli", "morris"}))
      ->capture_default_str();
  cmd->add_option("--levels", o->levels,
                  "morris: the levels of each name's grid, even; a step moves half of them")
      ->capture_default_str();
  cmd->add_option("--seed", o->seed, "seed of lhs, morris and the Sobol scramble; the same "
                                     "seed gives the same table")
      ->capture_default_str();
  cmd->add_option("--output", o->output, "run table file, or - for standard output")
      ->capture_default_str();
  cmd->callback([o, &status] { status = sample_command(*o); });
}

}  // namespace quillmoss::cli
