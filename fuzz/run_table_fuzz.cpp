// Fuzzes the run table reader: any bytes give unique UTF-8 labels and finite members, or one error line.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "engine/run_table.hpp"
#include "engine/text_fields.hpp"

// Parses the same bytes once per generation, because the model description sets the bounds for
// parameter and pool indices. A refused table has its message checked and the loop goes on to the
// next generation; an accepted one has its rows checked. A broken rule aborts, which the fuzzer
// reports as a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillmoss;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const engine::generation g : {engine::generation::gen2, engine::generation::gen1}) {
    const engine::model_description& model = engine::describe(g);
    const engine::loaded<engine::run_table> table = engine::parse_run_table(model, text, "runs.csv");
    if (!table) {
      // One line that starts with the file.
      if (table.error.rfind("runs.csv", 0) != 0) std::abort();
      if (table.error.find('\n') != std::string::npos) std::abort();
      continue;
    }
    std::set<std::string> labels;
    for (const engine::run_row& row : table.value->rows) {
      // The set starts empty for each generation, so only a label repeated within one table makes
      // insert report false and abort.
      if (row.label.empty() || !labels.insert(row.label).second) std::abort();
      if (engine::first_invalid_utf8(row.label) != std::string_view::npos) std::abort();
      for (const auto& [index, value] : row.parameters) {
        if (index >= model.parameters.size() || !std::isfinite(value)) std::abort();
      }
      for (const auto& [index, value] : row.pools) {
        if (index >= model.pools.size() || !std::isfinite(value)) std::abort();
      }
    }
  }
  return 0;
}
