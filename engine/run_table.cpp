// The run table reader: a pure parser over the table's text.
#include "engine/run_table.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <span>
#include <system_error>
#include <thread>

#include "engine/cores.hpp"
#include "engine/text_fields.hpp"
#include "shared/free_form.hpp"

namespace quillmoss::engine {

namespace {

// What a header cell names.
enum class column_kind { label, parameter, pool, forcing, initial, scenario };

// One header cell after lookup. Entry f of the vector describes cell f of every data row, so the
// order of the header must be kept. The name is a view and not a copy: the characters behind it
// must outlive the columns, since read_row still puts the name into its errors.
struct column {
  column_kind kind;
  // Stays 0 for the other kinds, where it is not read.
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
    // Each name is compared with the cells before it, so the second of two equal cells is the one
    // reported. As no name can repeat, a row has at most one cell of each special kind, and
    // read_row can assign label, forcing, initial and scenario without overwriting an earlier
    // cell.
    for (std::size_t g = 0; g < f; ++g) {
      if (fields[g].text == name) return at + "repeated column '" + std::string(name) + "'";
    }
    column c{column_kind::label, 0, name};
    // index_of gives the size of the list for a name it does not hold. Both lookups are made up
    // front, but the four fixed names are tested first and win over a parameter or pool of the
    // same name.
    const std::size_t parameter = index_of(model.parameters, name);
    const std::size_t pool = index_of(model.pools, name);
    if (name == "run") {
      c.kind = column_kind::label;
    } else if (name == "forcing") {
      c.kind = column_kind::forcing;
    } else if (name == "initial") {
      c.kind = column_kind::initial;
    } else if (name == "scenario") {
      c.kind = column_kind::scenario;
    } else if (parameter < model.parameters.size()) {
      c = {column_kind::parameter, parameter, name};
    } else if (pool < model.pools.size()) {
      c = {column_kind::pool, pool, name};
    } else {
      std::string_view nearest;
      // The limit for a suggestion: a candidate must be strictly nearer than this. The 14
      // characters of "pom_to_ag_rate" give 8, so up to 7 edits pass, while a name of 3 characters
      // allows one edit. On a tie the candidate considered first stays.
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
      for (const std::string_view fixed : {"run", "forcing", "initial", "scenario"}) consider(fixed);
      // A name that belongs exactly to the other model says more than a similar spelling in this
      // one, so it is looked up there before the nearest candidate is offered.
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
             ": expected run, forcing, initial, scenario, or a parameter or pool of " +
             std::string(model.name);
    }
    columns.push_back(c);
  }
  // Checked after all cells, so a wrong cell is reported before a missing run column. No single
  // cell is to blame here, hence column 1.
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

namespace {

// A data row's cells, or the first that is wrong. `label_read` tells that the row's label
// passed its own checks before a later cell failed: its repetition is then the row's error,
// as the cells are read in order.
struct row_reading {
  // Partly filled when error is set: it holds the cells to the left of the failing one.
  run_row row;
  std::string error;   // empty: every cell read
  bool label_read = false;
};

// Reads the cells from left to right and returns at the first wrong one. It only reads its
// arguments and writes to its own result, so several threads can share the columns and the file
// name.
row_reading read_row(const std::vector<column>& columns, std::string_view line,
                     std::size_t line_number, const std::string& file_name) {
  row_reading r;
  // Looked for in the whole line before it is split, so a quote is reported even if the number of
  // cells is wrong too. find counts from 0 and columns from 1, hence the + 1.
  if (const std::size_t quote = line.find('"'); quote != std::string_view::npos) {
    r.error = place_text(file_name, {line_number, quote + 1}) +
              "quoted cells are not read: labels and file names may hold neither "
              "commas nor quotes";
    return r;
  }
  const std::vector<csv_field> fields = split_csv_line(line);
  // With too few cells the error points just past the line's end, where the next cell would start,
  // not counting a carriage return: "a,1" under three columns gives column 4, with or without one.
  // With too many it points to the first surplus cell. Past this check columns[f] exists for every
  // cell.
  if (fields.size() != columns.size()) {
    const std::size_t column_number = fields.size() < columns.size()
                                          ? line.size() + 1 - (line.ends_with('\r') ? 1 : 0)
                                          : fields[columns.size()].column;
    r.error = place_text(file_name, {line_number, column_number}) + "expected " +
              std::to_string(columns.size()) + " cells as in the header, found " +
              std::to_string(fields.size());
    return r;
  }
  run_row& row = r.row;
  for (std::size_t f = 0; f < fields.size(); ++f) {
    const column& c = columns[f];
    const csv_field& cell = fields[f];
    const cell_place place{line_number, cell.column};
    switch (c.kind) {
      case column_kind::label: {
        if (cell.text.empty()) {
          r.error = place_text(file_name, place) + "expected a run label, found an empty cell";
          return r;
        }
        // Labels become strings of a NetCDF file and cells of the summary, read as UTF-8.
        if (std::string error = utf8_cell_error(cell.text, file_name, line_number, cell.column,
                                                "run label");
            !error.empty()) {
          r.error = std::move(error);
          return r;
        }
        row.label = cell.text;
        row.place = place;
        r.label_read = true;
        break;
      }
      case column_kind::forcing:
      // Only the name is taken here and no file is opened. Its place is kept so that a later error
      // about the file can still point to this cell.
      case column_kind::initial: {
        if (cell.text.empty()) {
          r.error = place_text(file_name, place) + "expected a file name for " +
                    std::string(c.name) + ", found an empty cell";
          return r;
        }
        (c.kind == column_kind::forcing ? row.forcing : row.initial) = cell.text;
        (c.kind == column_kind::forcing ? row.forcing_place : row.initial_place) = place;
        break;
      }
      case column_kind::scenario:  // an empty cell: the ensemble's own scenario, if any
        row.scenario = cell.text;
        row.scenario_place = place;
        break;
      case column_kind::parameter:
      // Values are appended as pairs of index and number, in header order. An index occurs at most
      // once in a row, because the header refuses repeated names.
      case column_kind::pool: {
        const std::optional<double> value = parse_real(cell.text);
        if (!value || !std::isfinite(*value)) {
          r.error = place_text(file_name, place) + "expected a finite number for " +
                    std::string(c.name) + ", found " +
                    (cell.text.empty() ? std::string("an empty cell")
                                       : "'" + std::string(cell.text) + "'");
          return r;
        }
        (c.kind == column_kind::parameter ? row.parameters : row.pools).emplace_back(c.index, *value);
        break;
      }
    }
  }
  return r;
}

// A line with its number in the file. Blank lines are skipped, so the position in the list does
// not tell the number.
struct numbered_line {
  std::string_view text;
  std::size_t number;
};

// The rows of consecutive lines up to the first that is wrong, which `failed` then holds.
struct chunk_reading {
  std::vector<run_row> rows;
  // Unset when every line of the chunk was read.
  std::optional<row_reading> failed;
};

// Stops at the first wrong line, since no later line of the chunk can hold the file's first error.
// The rows before it are still returned: one of them may repeat a label, which is then the earlier
// error.
chunk_reading read_chunk(const std::vector<column>& columns, std::span<const numbered_line> lines,
                         const std::string& file_name) {
  chunk_reading chunk;
  chunk.rows.reserve(lines.size());
  for (const numbered_line& line : lines) {
    row_reading r = read_row(columns, line.text, line.number, file_name);
    if (!r.error.empty()) {
      chunk.failed = std::move(r);
      break;
    }
    chunk.rows.push_back(std::move(r.row));
  }
  return chunk;
}

// Rows per thread below which a table is read on the calling thread alone.
constexpr std::size_t rows_per_reading_thread = 4096;

}  // namespace

// Works in three steps: the lines are split and the header is read on this thread, the data rows
// are read in chunks, and the chunks are joined in file order. A wrong header returns before any
// data row is read. The error told is therefore the same however many threads ran.
loaded<run_table> parse_run_table(const model_description& model,
                                          std::string_view text, const std::string& file_name) {
  text = without_byte_order_mark(text);
  run_table table;
  std::vector<column> columns;
  text_lines lines(text);
  std::size_t line_number = 0;
  bool have_header = false;
  std::vector<numbered_line> data_lines;

  for (std::string_view line; lines.next(line);) {
    line_number = lines.number();
    if (is_blank_line(line)) continue;
    if (have_header) {
      data_lines.push_back({line, line_number});
      continue;
    }
    if (const std::size_t quote = line.find('"'); quote != std::string_view::npos) {
      return failure(place_text(file_name, {line_number, quote + 1}) +
                     "quoted cells are not read: labels and file names may hold neither "
                     "commas nor quotes");
    }
    const std::vector<csv_field> fields = split_csv_line(line);
    have_header = true;
    if (auto error = read_header(model, fields, line_number, file_name, columns)) {
      return failure(*error);
    }
    // read_header pushed one column for each field, so f indexes both lists. An empty
    // first_start_column means none was found yet, which works because header names are never
    // empty.
    for (std::size_t f = 0; f < columns.size(); ++f) {
      const column& c = columns[f];
      table.has_forcing = table.has_forcing || c.kind == column_kind::forcing;
      table.has_initial = table.has_initial || c.kind == column_kind::initial;
      table.has_scenario = table.has_scenario || c.kind == column_kind::scenario;
      if ((c.kind == column_kind::pool || c.kind == column_kind::initial) &&
          table.first_start_column.empty()) {
        table.first_start_column = c.name;
        table.first_start_place = {line_number, fields[f].column};
      }
    }
  }

  // The rows' cells are read in chunks on several threads; what the rows say together (their
  // labels are unique) and the first error in the file's order are found here, in order.
  const std::size_t threads = std::min<std::size_t>(
      {usable_cores(), 8, std::max<std::size_t>(data_lines.size() / rows_per_reading_thread, 1)});
  // Rounded up so that the chunks cover every line: 10001 lines allow at most 2 threads (10001 /
  // 4096), and two then take 5001 and 5000 lines.
  const std::size_t per_chunk = (data_lines.size() + threads - 1) / std::max<std::size_t>(threads, 1);
  std::vector<chunk_reading> chunks(threads);
  {
    std::vector<std::thread> readers;
    // Each call writes only chunks[k], and the vector is not resized while readers run, so no lock
    // is needed. Both ends are clamped to the number of lines, which leaves the last chunk short
    // or a chunk empty.
    const auto read = [&](std::size_t k) {
      const std::size_t first = std::min(k * per_chunk, data_lines.size());
      const std::size_t last = std::min(first + per_chunk, data_lines.size());
      chunks[k] = read_chunk(columns, std::span(data_lines).subspan(first, last - first), file_name);
    };
    // Counts from 1 because this thread reads chunk 0 itself. It grows only after a start
    // succeeded, so after an exception it is the first chunk without a thread.
    std::size_t started = 1;
    try {
      // The chunk number is captured by value, since the loop changes it while the thread runs.
      for (; started < threads; ++started) readers.push_back(start_thread([&read, started] { read(started); }));
    } catch (const std::system_error&) {
      // The chunks of threads that did not start are read here.
    }
    read(0);
    for (std::size_t k = started; k < threads; ++k) read(k);
    // The readers refer to locals of this function, so all must be joined before the block ends
    // and before the chunks are looked at.
    for (std::thread& reader : readers) reader.join();
  }
  std::map<std::string, std::size_t, std::less<>> label_lines;
  const auto repeated = [&](const run_row& row) -> std::optional<std::string> {
    // emplace leaves an existing entry as it is, so the line stored stays that of the label's
    // first use.
    const auto [it, added] = label_lines.emplace(row.label, row.place.line);
    if (added) return std::nullopt;
    return place_text(file_name, row.place) + "repeated run label '" + row.label +
           "' (first on line " + std::to_string(it->second) + ")";
  };
  table.rows.reserve(data_lines.size());
  for (chunk_reading& chunk : chunks) {
    for (run_row& row : chunk.rows) {
      // The label is checked before the row is moved into the table, as the move may empty it.
      if (auto error = repeated(row)) return failure(std::move(*error));
      table.rows.push_back(std::move(row));
    }
    if (chunk.failed) {
      // With the header "run,x", a row "a,oops" that repeats label a is told as a repeated label.
      // With "x,run" the number comes first and is the error.
      if (chunk.failed->label_read) {
        if (auto error = repeated(chunk.failed->row)) return failure(std::move(*error));
      }
      return failure(std::move(chunk.failed->error));
    }
  }

  // Reached with no data lines, also for a text of blank lines only.
  if (!have_header) {
    return failure(place_text(file_name, {1, 1}) +
                   "expected a header with a run column, found an empty file");
  }
  // line_number is the last line read, blank ones included, so the error points to the line after
  // it.
  if (table.rows.empty()) {
    return failure(place_text(file_name, {line_number + 1, 1}) +
                   "expected at least one run after the header");
  }
  loaded<run_table> result;
  result.value = std::move(table);
  return result;
}

// A read error is passed on as it is. The path also serves as the file name in the parser's
// errors.
loaded<run_table> load_run_table(const model_description& model, const std::string& path) {
  auto text = read_whole_file(path, input_kind::run_table);
  if (!text) return {std::nullopt, std::move(text.error)};
  return parse_run_table(model, *text.value, path);
}

}  // namespace quillmoss::engine
