// The run table reader: a pure parser over the table's text.
#include "engine/run_table.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>

#include "engine/text_fields.hpp"
#include "shared/free_form.hpp"

namespace quillmoss::engine {

namespace {

// What a header cell names.
enum class column_kind { label, parameter, pool, forcing, initial };

struct column {
  column_kind kind;
  std::size_t index = 0;   // parameter or pool index
  std::string_view name;
};

loaded<run_table> failure(std::string message) {
  loaded<run_table> result;
  result.error = std::move(message);
  return result;
}

// The header's columns, or the error about the first cell that names nothing.
std::optional<std::string> read_header(const model_description& model,
                                       const std::vector<csv_field>& fields, std::size_t line,
                                       const std::string& file_name, std::vector<column>& columns) {
  for (std::size_t f = 0; f < fields.size(); ++f) {
    const std::string_view name = fields[f].text;
    const std::string at = place_text(file_name, {line, fields[f].column});
    if (name.empty()) return at + "expected a column name in the header";
    for (std::size_t g = 0; g < f; ++g) {
      if (fields[g].text == name) return at + "repeated column '" + std::string(name) + "'";
    }
    column c{column_kind::label, 0, name};
    const std::size_t parameter = index_of(model.parameters, name);
    const std::size_t pool = index_of(model.pools, name);
    if (name == "run") {
      c.kind = column_kind::label;
    } else if (name == "forcing") {
      c.kind = column_kind::forcing;
    } else if (name == "initial") {
      c.kind = column_kind::initial;
    } else if (parameter < model.parameters.size()) {
      c = {column_kind::parameter, parameter, name};
    } else if (pool < model.pools.size()) {
      c = {column_kind::pool, pool, name};
    } else {
      std::string_view nearest;
      std::size_t best = name.size() / 2 + 1;
      const auto consider = [&](std::string_view candidate) {
        const std::size_t d = edit_distance(name, candidate);
        if (d < best) {
          best = d;
          nearest = candidate;
        }
      };
      for (const auto& p : model.parameters) consider(p.name);
      for (const auto& p : model.pools) consider(p.name);
      for (const std::string_view fixed : {"run", "forcing", "initial"}) consider(fixed);
      const model_description& other = describe(
          model.generation == generation::gen2 ? generation::gen1 : generation::gen2);
      std::string hint;
      if (index_of(other.pools, name) < other.pools.size()) {
        hint = " (a pool of " + std::string(other.name) + ": give --model " + std::string(other.name) + ")";
      } else if (index_of(other.parameters, name) < other.parameters.size()) {
        hint = " (a parameter of " + std::string(other.name) + ": give --model " +
               std::string(other.name) + ")";
      } else if (!nearest.empty()) {
        hint = " (did you mean '" + std::string(nearest) + "'?)";
      }
      return at + "unknown column '" + std::string(name) + "'" + hint +
             ": expected run, forcing, initial, or a parameter or pool of " +
             std::string(model.name);
    }
    columns.push_back(c);
  }
  if (std::none_of(columns.begin(), columns.end(),
                   [](const column& c) { return c.kind == column_kind::label; })) {
    return place_text(file_name, {line, 1}) + "expected a column named run in the header";
  }
  return std::nullopt;
}

}  // namespace

std::string place_text(const std::string& file_name, const cell_place& place) {
  return file_name + ":" + std::to_string(place.line) + ":" + std::to_string(place.column) + ": ";
}

loaded<run_table> parse_run_table(const model_description& model,
                                          std::string_view text, const std::string& file_name) {
  text = without_byte_order_mark(text);
  run_table table;
  std::vector<column> columns;
  std::map<std::string, std::size_t, std::less<>> label_lines;
  text_lines lines(text);
  std::size_t line_number = 0;
  bool have_header = false;

  for (std::string_view line; lines.next(line);) {
    line_number = lines.number();
    if (is_blank_line(line)) continue;
    if (const std::size_t quote = line.find('"'); quote != std::string_view::npos) {
      return failure(place_text(file_name, {line_number, quote + 1}) +
                     "quoted cells are not read: labels and file names may hold neither "
                     "commas nor quotes");
    }
    const std::vector<csv_field> fields = split_csv_line(line);

    if (!have_header) {
      have_header = true;
      if (auto error = read_header(model, fields, line_number, file_name, columns)) {
        return failure(*error);
      }
      for (std::size_t f = 0; f < columns.size(); ++f) {
        const column& c = columns[f];
        table.has_forcing = table.has_forcing || c.kind == column_kind::forcing;
        table.has_initial = table.has_initial || c.kind == column_kind::initial;
        if ((c.kind == column_kind::pool || c.kind == column_kind::initial) &&
            table.first_start_column.empty()) {
          table.first_start_column = c.name;
          table.first_start_place = {line_number, fields[f].column};
        }
      }
      continue;
    }

    if (fields.size() != columns.size()) {
      const std::size_t column_number = fields.size() < columns.size()
                                            ? line.size() + 1 - (line.ends_with('\r') ? 1 : 0)
                                            : fields[columns.size()].column;
      return failure(place_text(file_name, {line_number, column_number}) + "expected " +
                     std::to_string(columns.size()) + " cells as in the header, found " +
                     std::to_string(fields.size()));
    }
    run_row row;
    for (std::size_t f = 0; f < fields.size(); ++f) {
      const column& c = columns[f];
      const csv_field& cell = fields[f];
      const cell_place place{line_number, cell.column};
      switch (c.kind) {
        case column_kind::label: {
          if (cell.text.empty()) {
            return failure(place_text(file_name, place) + "expected a run label, found an empty cell");
          }
          // Labels become strings of a NetCDF file and cells of the summary, read as UTF-8.
          if (std::string error = utf8_cell_error(cell.text, file_name, line_number, cell.column,
                                                  "run label");
              !error.empty()) {
            return failure(std::move(error));
          }
          const auto [it, added] = label_lines.emplace(std::string(cell.text), line_number);
          if (!added) {
            return failure(place_text(file_name, place) + "repeated run label '" +
                           std::string(cell.text) + "' (first on line " +
                           std::to_string(it->second) + ")");
          }
          row.label = cell.text;
          row.place = place;
          break;
        }
        case column_kind::forcing:
        case column_kind::initial: {
          if (cell.text.empty()) {
            return failure(place_text(file_name, place) + "expected a file name for " +
                           std::string(c.name) + ", found an empty cell");
          }
          (c.kind == column_kind::forcing ? row.forcing : row.initial) = cell.text;
          (c.kind == column_kind::forcing ? row.forcing_place : row.initial_place) = place;
          break;
        }
        case column_kind::parameter:
        case column_kind::pool: {
          const std::optional<double> value = parse_real(cell.text);
          if (!value || !std::isfinite(*value)) {
            return failure(place_text(file_name, place) + "expected a finite number for " +
                           std::string(c.name) + ", found " +
                           (cell.text.empty() ? std::string("an empty cell")
                                              : "'" + std::string(cell.text) + "'"));
          }
          (c.kind == column_kind::parameter ? row.parameters : row.pools).emplace_back(c.index, *value);
          break;
        }
      }
    }
    table.rows.push_back(std::move(row));
  }

  if (!have_header) {
    return failure(place_text(file_name, {1, 1}) +
                   "expected a header with a run column, found an empty file");
  }
  if (table.rows.empty()) {
    return failure(place_text(file_name, {line_number + 1, 1}) +
                   "expected at least one run after the header");
  }
  loaded<run_table> result;
  result.value = std::move(table);
  return result;
}

loaded<run_table> load_run_table(const model_description& model, const std::string& path) {
  auto text = read_whole_file(path, input_kind::run_table);
  if (!text) return {std::nullopt, std::move(text.error)};
  return parse_run_table(model, *text.value, path);
}

}  // namespace quillmoss::engine
