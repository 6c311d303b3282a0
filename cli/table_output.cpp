// CSV text of a run's rows.
#include "cli/table_output.hpp"

#include <charconv>

#include "cli/number_text.hpp"

namespace quillmoss::cli {

output_layout make_layout(const engine::model_description& model, bool annual,
                          const std::vector<std::string>& carried_names) {
  output_layout layout;
  // The layout keeps a pointer to the model, so the description must outlive it.
  layout.model = &model;
  layout.annual = annual;
  layout.columns.assign(model.day_outputs.begin(), model.day_outputs.end());
  // A year's row covers many forcing records and has no single carried text to show, so the names
  // are dropped and csv_header adds no columns for them.
  if (!annual) layout.carried_names = carried_names;
  return layout;
}

std::string csv_header(const output_layout& layout) {
  std::string line(layout.number_name());
  for (const engine::quantity& q : layout.columns) (line += ',') += q.name;
  for (const std::string& name : layout.carried_names) (line += ',') += name;
  return line + '\n';
}

void append_csv_rows(std::string& out, const row_block& block, const output_layout& layout,
                     const carried_source& carried) {
  const std::size_t rows = block.rows();
  const bool with_carried = !layout.carried_names.empty() && carried.forcing != nullptr;
  // Room for a row of reals; carried text is appended as it comes.
  const std::size_t row_bytes = 21 + block.width * (1 + max_real_chars) + 1;
  if (!with_carried) {
    // One resize for the whole block, cut back to what was written.
    const std::size_t start = out.size();
    out.resize(start + rows * row_bytes);
    char* p = out.data() + start;
    for (std::size_t r = 0; r < rows; ++r) {
      p = std::to_chars(p, p + 20, block.first_number + static_cast<std::int64_t>(r)).ptr;
      const double* values = block.values.data() + r * block.width;
      for (std::size_t c = 0; c < block.width; ++c) p = append_separated_real(p, ',', values[c]);
      *p++ = '\n';
    }
    out.resize(static_cast<std::size_t>(p - out.data()));
    return;
  }
  const engine::forcing_table& forcing = *carried.forcing;
  for (std::size_t r = 0; r < rows; ++r) {
    const std::size_t start = out.size();
    // The resize may move the text, so the pointer is taken afresh from out.data() after it.
    out.resize(start + row_bytes);
    char* p = out.data() + start;
    const std::int64_t number = block.first_number + static_cast<std::int64_t>(r);
    p = std::to_chars(p, p + 20, number).ptr;
    const double* values = block.values.data() + r * block.width;
    for (std::size_t c = 0; c < block.width; ++c) p = append_separated_real(p, ',', values[c]);
    out.resize(static_cast<std::size_t>(p - out.data()));
    // Row numbers count from 1 and records from 0. With first_day 0 and 365 days of forcing, row
    // 365 takes record 364 and row 366 wraps to record 0. The carried columns must be in the order
    // of layout.carried_names to match the header.
    const std::size_t record = static_cast<std::size_t>(carried.first_day + number - 1) %
                               forcing.series.days.size();
    for (const std::vector<std::string>& column : forcing.carried_values) {
      (out += ',') += column[record];
    }
    out += '\n';
  }
}

}  // namespace quillmoss::cli
