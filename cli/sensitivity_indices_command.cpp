// quillmoss sensitivity-indices: Sobol indices or Morris effects of a sampled ensemble.
#include <string>

#include "cli/number_text.hpp"
#include "cli/options.hpp"
#include "cli/run_output.hpp"
#include "engine/inputs.hpp"
#include "engine/sensitivity.hpp"

namespace quillmoss::cli {

// Reads a run table and the summary of its ensemble, pairs them into sensitivity estimates and
// writes these as a CSV table with one row for each estimate. Each stage returns either a value or
// an error, and the first error ends the command before any output is opened. Units left out
// because a member did not run are only reported, and the command still completes.
int sensitivity_indices_command(const sensitivity_indices_options& o) {
  // Written as a negated range test so that NaN, which fails both comparisons, is refused too; 0
  // and 1 themselves are outside the range.
  if (!(o.confidence > 0.0 && o.confidence < 1.0)) {
    return refuse("sensitivity-indices", exit_bad_input,
                  "--confidence: expected a level between 0 and 1, found " + real_text(o.confidence));
  }
  if (!is_standard_output(o.output)) {
    // Both files are listed, because the result table would replace either one if --output named
    // it.
    const named_input inputs[] = {{"run table", o.runs}, {"summary", o.summary}};
    const named_output outputs[] = {{"--output", o.output}};
    if (const int status = refuse_output_over_input("sensitivity-indices", "study", inputs, outputs);
        status != exit_completed) {
      return status;
    }
  }
  const auto runs_text = engine::read_whole_file(o.runs, engine::input_kind::run_table);
  if (!runs_text) return refuse_input(runs_text.error);
  const auto summary_text = engine::read_whole_file(o.summary, engine::input_kind::run_table);
  if (!summary_text) return refuse_input(summary_text.error);
  // The path goes along with the text so that a parse error can name the file it came from.
  const auto inputs = engine::parse_study_inputs(*runs_text.value, o.runs);
  if (!inputs) return refuse_input(inputs.error);
  const auto outputs = engine::parse_study_outputs(*summary_text.value, o.summary);
  if (!outputs) return refuse_input(outputs.error);
  const auto indices =
      engine::sensitivity_indices(*inputs.value, *outputs.value, {o.bootstrap, o.confidence, o.seed});
  if (!indices) return refuse("sensitivity-indices", exit_bad_input, indices.error);
  const engine::study_indices& study = *indices.value;
  // With 64 units of which 61 were used, the message begins "3 of 64".
  if (study.units_used < study.units) {
    // Told, not refused: the indices of the rest stand, with a wider interval.
    report("sensitivity-indices",
           std::to_string(study.units - study.units_used) + " of " + std::to_string(study.units) +
               (study.design == "saltelli" ? " base points" : " trajectories") +
               " left out: a member of each did not run (status not ok in " + o.summary + ")");
  }

  std::string table = "output,parameter,index,value,low,high,samples\n";
  char number[1 + max_real_chars];
  for (const engine::index_estimate& e : indices.value->estimates) {
    table += e.output + "," + e.parameter + "," + e.index;
    // Each number brings its own leading comma, so the text before this loop ends without one and
    // the sample count after it adds its own.
    for (const double v : {e.value, e.low, e.high}) table.append(number, append_separated_real(number, ',', v));
    table += "," + std::to_string(e.samples) + "\n";
  }
  std::string error;
  if (!write_text_file(is_standard_output(o.output) ? "-" : o.output, table, error)) {
    return refuse("sensitivity-indices", exit_output_not_saved, error);
  }
  return exit_completed;
}

}  // namespace quillmoss::cli
