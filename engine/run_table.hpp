// The run table of an ensemble: one row per member, naming what it changes from the base.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/inputs.hpp"
#include "engine/model.hpp"

namespace quillmoss::engine {

// A cell's place in the table, for errors about what it names: "runs.csv:4:12: ".
struct cell_place {
  std::size_t line = 0;
  std::size_t column = 0;   // 1-based character column of the cell's first character
};

// One member as the table gives it.
struct run_row {
  std::string label;
  cell_place place;                                      // of the label
  std::vector<std::pair<std::size_t, double>> parameters;  // positional index, value
  std::vector<std::pair<std::size_t, double>> pools;       // state index, value
  std::string forcing;   // as written; empty when the table has no forcing column
  cell_place forcing_place;
  std::string initial;   // as written; empty when the table has no initial column
  cell_place initial_place;
  std::string scenario;  // as written; empty when the table has no scenario column or the cell is empty
  cell_place scenario_place;
};

struct run_table {
  std::vector<run_row> rows;
  bool has_forcing = false;
  bool has_initial = false;
  bool has_scenario = false;
  // The first header cell that names a start (a pool or `initial`), if any.
  std::string first_start_column;
  cell_place first_start_place;
};

// Parses a run table: a header naming `run` (required), any parameters and pools of `model`,
// and optionally `forcing`, `initial` and `scenario` (file names; a scenario cell may be empty),
// in any order; then one row per member.
// Blank lines are skipped; blanks around a cell are not part of it. Every value must be a
// finite number, every label non-empty and unique. `file_name` only labels the errors, which
// name the line and column:
//   "run,pom_to_agg_rate\na,0.003\na,0.004\n" -> "runs.csv:3:1: repeated run label 'a' (first on line 2)"
//   "run,pom_to_ag_rate\n..." -> "runs.csv:1:5: unknown column 'pom_to_ag_rate' (did you mean 'pom_to_agg_rate'?) ..."
loaded<run_table> parse_run_table(const model_description& model,
                                          std::string_view text, const std::string& file_name);

// Reads the run table of file `path` (read_whole_file, then parse_run_table).
loaded<run_table> load_run_table(const model_description& model, const std::string& path);

// Returns "file:line:column: ", the start of an error about a cell.
std::string place_text(const std::string& file_name, const cell_place& place);

}  // namespace quillmoss::engine
