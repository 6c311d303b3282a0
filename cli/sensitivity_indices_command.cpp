// quillmoss sensitivity-indices: Sobol indices or Morris effects of a sampled ensemble.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "cli/commands.hpp"
#include "cli/number_text.hpp"
#include "cli/run_output.hpp"
#include "engine/sensitivity.hpp"

namespace quillmoss::cli {

namespace {

struct indices_options {
  std::string runs;
  std::string summary;
  std::string output = "-";
  engine::bootstrap_settings bootstrap;
};

engine::loaded<std::string> read_whole(const std::string& path) {
  engine::loaded<std::string> result;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    result.error = path + ": cannot open (" + std::strerror(errno) + ")";
    return result;
  }
  std::string text;
  char buffer[1 << 16];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, got);
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) {
    result.error = path + ": cannot read";
    return result;
  }
  result.value = std::move(text);
  return result;
}

int indices_command(const indices_options& o) {
  const auto refuse = [](const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    return exit_bad_input;
  };
  if (!(o.bootstrap.confidence > 0.0 && o.bootstrap.confidence < 1.0)) {
    return refuse("quillmoss sensitivity-indices: --confidence: expected a level between 0 and 1, found " +
                  real_text(o.bootstrap.confidence));
  }
  const auto runs_text = read_whole(o.runs);
  if (!runs_text) return refuse(runs_text.error);
  const auto summary_text = read_whole(o.summary);
  if (!summary_text) return refuse(summary_text.error);
  const auto inputs = engine::parse_study_inputs(*runs_text.value, o.runs);
  if (!inputs) return refuse(inputs.error);
  const auto outputs = engine::parse_study_outputs(*summary_text.value, o.summary);
  if (!outputs) return refuse(outputs.error);
  const auto indices = engine::sensitivity_indices(*inputs.value, *outputs.value, o.bootstrap);
  if (!indices) return refuse("quillmoss sensitivity-indices: " + indices.error);

  std::string table = "output,parameter,index,value,low,high,samples\n";
  char number[1 + max_real_chars];
  for (const engine::index_estimate& e : *indices.value) {
    table += e.output + "," + e.parameter + "," + e.index;
    for (const double v : {e.value, e.low, e.high}) table.append(number, append_separated_real(number, ',', v));
    table += "," + std::to_string(e.samples) + "\n";
  }
  if (is_standard_output(o.output)) {
    std::fwrite(table.data(), 1, table.size(), stdout);
    return std::fflush(stdout) == 0 ? exit_ok : exit_usage;
  }
  std::string error;
  if (!write_text_file(o.output, table, error)) {
    std::fprintf(stderr, "quillmoss sensitivity-indices: %s\n", error.c_str());
    return exit_usage;
  }
  return exit_ok;
}

}  // namespace

void add_sensitivity_indices_command(CLI::App& app, int& status) {
  auto o = std::make_shared<indices_options>();
  CLI::App* cmd = app.add_subcommand(
      "sensitivity-indices",
      "first-order and total Sobol indices (a saltelli design) or Morris' mu, mu* and sigma (a "
      "morris design) of every output of an ensemble's summary, with bootstrap intervals");
  cmd->add_option("--runs", o->runs,
                  "the run table of quillmoss sample --method saltelli or morris; its labels "
                  "say where each run sits in the design")
      ->required();
  cmd->add_option("--summary", o->summary,
                  "the SUMMARY.csv of quillmoss ensemble over that table; members whose status "
                  "is not ok leave their base point or trajectory out")
      ->required();
  cmd->add_option("--output", o->output,
                  "indices CSV (output,parameter,index,value,low,high,samples), or - for "
                  "standard output")
      ->capture_default_str();
  cmd->add_option("--bootstrap", o->bootstrap.resamples,
                  "resamples of the base points or trajectories for the intervals (0: none, "
                  "the interval NaN)")
      ->capture_default_str();
  cmd->add_option("--confidence", o->bootstrap.confidence,
                  "level of the percentile intervals, between 0 and 1")
      ->capture_default_str();
  cmd->add_option("--seed", o->bootstrap.seed, "seed of the resampling; the same seed gives the same file")
      ->capture_default_str();
  cmd->callback([o, &status] { status = indices_command(*o); });
}

}  // namespace quillmoss::cli
