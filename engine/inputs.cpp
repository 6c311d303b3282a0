// Readers of a run's named and positional inputs, with one-line errors that point at the text.
#include "engine/inputs.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "engine/column_selection.hpp"
#include "engine/digest.hpp"
#include "engine/netcdf_forcing.hpp"
#include "engine/text_fields.hpp"
#include "engine/toml_document.hpp"
#include "shared/free_form.hpp"
#include "shared/memory_budget.hpp"

namespace quillmoss::engine {

namespace {

// Turns parameter, initial-state and forcing files into checked values, or into a one-line error
// that begins with the file and, where known, the place. A loader reads the bytes once within the
// limit of their kind, picks a parser by extension or, for NetCDF, by the first bytes, and
// attaches the digest of those bytes to the result. The parsers work on text in memory and stop at
// the first fault, so a caller gets a whole result or none. Positional texts are matched by order,
// TOML and CSV by name. generation_of_file is a separate look ahead that tells which model a TOML
// file belongs to and leaves the reporting of faults to the loaders.
std::string at(const std::string& file, std::size_t line) {
  return file + ":" + std::to_string(line) + ": ";
}

std::string at(const std::string& file, std::size_t line, std::size_t column) {
  return file + ":" + std::to_string(line) + ":" + std::to_string(column) + ": ";
}

// Case counts: a path ending in .TOML does not match ".toml". The length test comes first because
// the subtraction would wrap for a text shorter than the suffix.
bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The valid name a user most likely meant: one that holds the typed name or is held in it
// (a shortened or lengthened name), else the one of the fewest edits.
//   "pom_decay_rate" -> "pom_decay_rate_prefactor", "lmcw" -> "lmwc"
template <class Item>
std::string_view nearest_name(std::span<const Item> items, std::string_view name) {
  // Stays empty when there are no items. Otherwise it is a view of an item's own name, valid as
  // long as that name is.
  std::string_view best;
  std::size_t best_score = static_cast<std::size_t>(-1);
  for (const Item& item : items) {
    const std::string_view candidate = item.name;
    // An empty name is found inside every candidate, so it is kept out of the nested case and
    // ranked by edits alone.
    const bool nested = !name.empty() && (candidate.find(name) != std::string_view::npos ||
                                          name.find(candidate) != std::string_view::npos);
    // Nested names rank before all others, the closest in length first.
    const std::size_t score =
        nested ? (candidate.size() > name.size() ? candidate.size() - name.size()
                                                 : name.size() - candidate.size())
               : (std::size_t{1} << 20) + edit_distance(name, candidate);
    // Strictly less, so the earlier item wins a tie. For "pom_decay_rate" the nested
    // "pom_decay_rate_prefactor" scores 24 - 14 = 10, while a name that is not nested starts at
    // 1048576.
    if (score < best_score) {
      best_score = score;
      best = candidate;
    }
  }
  return best;
}

// The number of the line that holds offset `pos` of `text` (1-based).
std::size_t line_of(std::string_view text, std::size_t pos) {
  pos = std::min(pos, text.size());
  return 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(pos), '\n'));
}

// The line on which the last free-form read stopped: the one just before `text_pos`.
std::size_t last_read_line(const line_source& source) {
  if (source.text_pos == 0) return 1;
  return line_of(source.text, source.text_pos - 1);
}

// The line where a read that ran out of text stopped: the one after a final line feed.
std::size_t end_of_text_line(std::string_view text) {
  // "a\nb\n" gives 3 and "a\nb" gives 2, so the error points to where the next record would have
  // been written.
  return line_of(text, text.size());
}

// Seventeen significant digits tell any two doubles apart, so the error shows the value actually
// held: 0.1 appears as 0.10000000000000001.
std::string number_text(double value) {
  std::ostringstream s;
  s.precision(17);
  s << value;
  return s.str();
}

// ---- TOML: `name = number` lines naming the items of `items` -------------------------------

struct named_value {
  double value;
  // The line of the key, which may differ from that of the value.
  std::size_t line;
};

// Reads a flat TOML table whose keys must be names of `items` ("parameter" or "pool" in the
// errors). Returns the values by item index; absent items stay empty.
template <class Item>
loaded<std::vector<std::optional<named_value>>> parse_named_numbers(
    std::span<const Item> items, std::string_view what, std::string_view text,
    const std::string& file_name, std::string_view model_name) {
  using result_type = std::vector<std::optional<named_value>>;
  toml_document document = read_toml(text, file_name);
  // Tested before the missing table because this reason is complete as it stands and should not be
  // wrapped in "expected `name = number`".
  if (document.too_deep) {
    return failure<result_type>(at(file_name, document.line, document.column) + document.reason);
  }
  if (!document.table) {
    const std::size_t line = document.line;
    std::size_t column = document.column;
    const std::string_view description = document.reason;
    // A repeated name: toml++ says "cannot redefine existing <type> 'name'".
    const std::size_t redefine = description.find("cannot redefine existing");
    // Relies on the library's wording. If the phrase is not found, a repeated name still fails,
    // through the general message further down.
    if (redefine != std::string_view::npos) {
      const std::size_t open = description.find('\'', redefine);
      // When no opening quote was found, open + 1 wraps to 0 and the search is merely useless:
      // both positions are tested before either is used.
      const std::size_t close = description.find('\'', open + 1);
      if (open != std::string_view::npos && close != std::string_view::npos) {
        const std::string_view name = description.substr(open + 1, close - open - 1);
        // Point at the name on its line rather than where the parser stopped.
        std::size_t line_start = 0;
        for (std::size_t l = 1; l < line && line_start < text.size(); ++l) {
          const std::size_t nl = text.find('\n', line_start);
          line_start = nl == std::string_view::npos ? text.size() : nl + 1;
        }
        // The offset from the start of the line plus one is the column, so a name at the very
        // start gives column 1. If the name is not found, the parser's column stays.
        const std::size_t found = text.find(name, line_start);
        if (found != std::string_view::npos) column = found - line_start + 1;
        return failure<result_type>(at(file_name, line, column) + "repeated " + std::string(what) +
                                    " '" + std::string(name) + "'");
      }
    }
    // The parser's own words.
    return failure<result_type>(at(file_name, line, column) + "expected `name = number` (" +
                                document.reason + ")");
  }
  const toml::table& table = *document.table;

  // One empty slot per item lets the caller tell an absent name from a written 0 and decide for
  // itself whether absence is an error.
  result_type values(items.size());
  // toml++ walks a table in key order rather than file order, so of two bad entries the one whose
  // name sorts first is reported.
  for (auto&& [key, node] : table) {
    const std::size_t key_line = key.source().begin.line;
    const std::size_t key_column = key.source().begin.column;
    // This key is optional and is handled before the item lookup, where it would be an unknown
    // name. When present it must be a string equal to the expected model's name, which keeps one
    // model's file from being read as another's.
    if (key.str() == model_key) {
      const auto* named = node.as_string();
      if (named == nullptr || named->get() != model_name) {
        return failure<result_type>(at(file_name, key_line, key_column) + "expected " +
                                    std::string(model_key) + " = \"" + std::string(model_name) +
                                    "\" (the file is read as " + std::string(model_name) +
                                    "'s), found " +
                                    (named ? "\"" + named->get() + "\"" : type_name(node.type())));
      }
      continue;
    }
    // index_of gives the number of items for a name it does not find; past this check the index is
    // a valid slot of `values`.
    const std::size_t index = index_of(items, key.str());
    if (index == items.size()) {
      return failure<result_type>(at(file_name, key_line, key_column) + "unknown " +
                                  std::string(what) + " '" + std::string(key.str()) +
                                  "' (did you mean '" +
                                  std::string(nearest_name(items, key.str())) + "'?)");
    }
    double value = 0.0;
    // Floating-point and integer literals are both taken, so 500 and 500.0 give the same double.
    // Other types, a quoted "500" included, are refused at the position of the value.
    if (const auto* f = node.as_floating_point()) {
      value = f->get();
    } else if (const auto* i = node.as_integer()) {
      value = static_cast<double>(i->get());
    } else {
      return failure<result_type>(at(file_name, node.source().begin.line,
                                     node.source().begin.column) +
                                  "expected a number for '" + std::string(key.str()) +
                                  "', found " + type_name(node.type()));
    }
    // TOML has literals for inf and nan, so having a number type does not yet make the value
    // usable.
    if (!std::isfinite(value)) {
      return failure<result_type>(at(file_name, node.source().begin.line,
                                     node.source().begin.column) +
                                  "expected a finite number for '" + std::string(key.str()) +
                                  "', found " + number_text(value));
    }
    // The parser has already refused repeated keys, so a slot is written at most once.
    values[index] = named_value{value, key_line};
  }
  return loaded<result_type>{std::move(values), {}};
}

// ---- Positional files read as the programs read them ----------------------------------------

// Reads `count` records of one label and one value, as the programs' parameter reader does.
// Whether `label` is the name of a parameter of either generation.
bool is_parameter_name(std::string_view label) {
  // Both generations are asked because the positional reader objects to a label only when it is a
  // real parameter name; other labels count as free text.
  for (const generation g : {generation::gen2, generation::gen1}) {
    const model_description& d = describe(g);
    if (index_of(d.parameters, label) < d.parameters.size()) return true;
  }
  return false;
}

// "; is it gen1's file? (give --model gen1)" when `label` names a parameter of the other
// generation only, else "".
std::string other_model_hint(const model_description& model, std::string_view label) {
  const model_description& other =
      describe(model.generation == generation::gen2 ? generation::gen1 : generation::gen2);
  // Stays silent unless the label belongs to the other model alone. A name that both models share
  // says nothing about which one the file was written for.
  if (index_of(other.parameters, label) == other.parameters.size() ||
      index_of(model.parameters, label) < model.parameters.size()) {
    return {};
  }
  return "; is it " + std::string(other.name) + "'s file? (give --model " +
         std::string(other.name) + ")";
}

// The order of the records decides which parameter a number belongs to; labels serve only to catch
// a foreign or shuffled file. The text must hold one label and number for each parameter of the
// model, and a further such record is refused.
loaded<std::vector<double>> parse_parameters_positional(const model_description& model,
                                                        std::string_view text,
                                                        const std::string& file_name) {
  // Without this the mark would become part of the first label. `text` itself is replaced, so the
  // line counts in the errors refer to the same characters that the source reads.
  text = without_byte_order_mark(text);
  line_source source = source_from_text(text);
  std::vector<double> values(model.parameters.size());
  std::string label;
  for (std::size_t k = 0; k < values.size(); ++k) {
    const std::string_view name = model.parameters[k].name;
    // The items point at `label` and at the slot of parameter k, so a successful read stores
    // straight into the result. `values` has its final size already and its elements do not move.
    const record_item items[] = {text_item{&label, parameter_label_width}, &values[k]};
    const read_result read = read_record(source, items);
    // Running out of text is separated from a bad number because there is no token to quote, and
    // the line to name is the end of the text instead of the last one read.
    if (read.failure == read_failure::end_of_source) {
      return failure<std::vector<double>>(
          at(file_name, end_of_text_line(text)) +
          "expected a label and a number for parameter " + std::to_string(k + 1) + " '" +
          std::string(name) + "', found the end of the file (" +
          std::to_string(values.size()) + " records are needed)");
    }
    if (!read) {
      return failure<std::vector<double>>(at(file_name, last_read_line(source)) +
                                          "expected a number for parameter " +
                                          std::to_string(k + 1) + " '" + std::string(name) +
                                          "', found '" + read.bad_token + "'");
    }
    // A token can read as a number and still be NaN or infinite, and a run must not start from
    // such a value.
    if (!std::isfinite(values[k])) {
      return failure<std::vector<double>>(at(file_name, last_read_line(source)) +
                                          "expected a finite number for parameter " +
                                          std::to_string(k + 1) + " '" + std::string(name) +
                                          "', found " + number_text(values[k]));
    }
    // A label that is another parameter's name is a file of another model (or out of order).
    if (label != name && is_parameter_name(label)) {
      // In a gen2 file, a first record labelled "my share" passes, while one labelled
      // "lmwc_leaching_rate" stops here, since position 1 is input_to_pom_fraction. Unknown labels
      // pass because their wording carries no meaning.
      return failure<std::vector<double>>(
          at(file_name, last_read_line(source)) + "expected parameter " + std::to_string(k + 1) +
          " '" + std::string(name) + "' of " + std::string(model.name) + ", found the label '" +
          label + "'" + other_model_hint(model, label));
    }
  }
  // One more record of a label and a number: a longer file, not to be cut to this model's.
  std::string extra_label;
  double extra_value = 0.0;
  const record_item extra[] = {text_item{&extra_label, parameter_label_width}, &extra_value};
  // Success is the error here. Trailing text that does not read as a label followed by a number
  // leaves the file accepted.
  if (read_record(source, extra)) {
    return failure<std::vector<double>>(
        at(file_name, last_read_line(source)) + "expected " + std::to_string(values.size()) +
        " parameter records for " + std::string(model.name) + ", found another ('" +
        extra_label + "')" + other_model_hint(model, extra_label));
  }
  return loaded<std::vector<double>>{std::move(values), {}};
}

// Reads the five initial values in the file's own pool order and puts them in state order.
loaded<std::vector<double>> parse_initial_state_positional(const model_description& model,
                                                           std::string_view text,
                                                           const std::string& file_name) {
  text = without_byte_order_mark(text);
  line_source source = source_from_text(text);
  const std::size_t count = model.initial_file_order.size();
  std::vector<double> in_file_order(count);
  std::vector<record_item> items;
  // The items hold pointers into in_file_order, so that vector must not change size between here
  // and the read.
  for (double& v : in_file_order) items.emplace_back(&v);
  std::string names;
  // Listed in file order so the message shows what to type: for gen2 "pom lmwc agg mic maom".
  for (const std::size_t pool : model.initial_file_order) {
    names += (names.empty() ? "" : " ") + std::string(model.pools[pool].name);
  }
  const read_result read = read_record(source, items);
  if (read.failure == read_failure::end_of_source) {
    return failure<std::vector<double>>(
        at(file_name, end_of_text_line(text)) +
        "expected " + std::to_string(count) + " numbers (" + names +
        "), found the end of the file");
  }
  if (!read) {
    return failure<std::vector<double>>(at(file_name, last_read_line(source)) + "expected " +
                                        std::to_string(count) + " numbers (" + names +
                                        "), found '" + read.bad_token + "'");
  }
  std::vector<double> state(count);
  // Number k of the file goes to pool initial_file_order[k]. For gen2, 300 10 500 40 1500 becomes
  // the state 10 300 40 1500 500. The order has to name each pool once, or a pool would silently
  // stay 0.
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t pool = model.initial_file_order[k];
    if (!std::isfinite(in_file_order[k])) {
      return failure<std::vector<double>>(at(file_name, last_read_line(source)) +
                                          "expected a finite number for pool '" +
                                          std::string(model.pools[pool].name) + "', found " +
                                          number_text(in_file_order[k]));
    }
    state[pool] = in_file_order[k];
  }
  return loaded<std::vector<double>>{std::move(state), {}};
}

// Reads the programs' forcing year: 365 records of temperature, moisture and carbon input.
loaded<forcing_table> parse_forcing_positional(std::string_view text, const std::string& file_name) {
  text = without_byte_order_mark(text);
  line_source source = source_from_text(text);
  forcing_table table;
  // The CSV reader leaves this flag at its default, so the fixed model year can be told from a
  // series of free length.
  table.repeats_by_design = true;
  // The length is fixed beforehand and the loop stops there: a shorter file is an error, and text
  // after the last day is not looked at.
  table.series.days.resize(static_cast<std::size_t>(days_per_model_year));
  table.day_lines.resize(table.series.days.size());
  for (std::size_t k = 0; k < table.series.days.size(); ++k) {
    day_forcing& day = table.series.days[k];
    const record_item items[] = {&day.temperature, &day.moisture, &day.carbon_input};
    const read_result read = read_record(source, items);
    // k counts from zero, so here it equals the number of complete days read. The other messages
    // name the day at fault and use k + 1.
    if (read.failure == read_failure::end_of_source) {
      return failure<forcing_table>(
          at(file_name, end_of_text_line(text)) +
          "expected 365 days of temperature, moisture and carbon input, found " +
          std::to_string(k));
    }
    if (!read) {
      return failure<forcing_table>(at(file_name, last_read_line(source)) +
                                    "expected three numbers (temperature, moisture, carbon "
                                    "input) for day " + std::to_string(k + 1) + ", found '" +
                                    read.bad_token + "'");
    }
    const double values[] = {day.temperature, day.moisture, day.carbon_input};
    const char* names[] = {"temperature", "moisture", "carbon_input"};
    // Checked before the next record is read, so the earliest bad day is reported and
    // last_read_line still gives its line.
    for (std::size_t c = 0; c < 3; ++c) {
      if (!std::isfinite(values[c])) {
        return failure<forcing_table>(at(file_name, last_read_line(source)) +
                                      "expected a finite " + names[c] + " for day " +
                                      std::to_string(k + 1) + ", found " +
                                      number_text(values[c]));
      }
    }
    // Has to be taken inside the loop, because the source's position moves on with the next
    // record.
    table.day_lines[k] = last_read_line(source);
  }
  return loaded<forcing_table>{std::move(table), {}};
}

// ---- CSV ----------------------------------------------------------------------------------

}  // namespace

// The first line that is not blank is the header, and each later one is a day. The three required
// columns are found by name in any order; the others are carried along as text under their header
// names. Rows must have exactly as many fields as the header.
loaded<forcing_table> parse_forcing_csv(std::string_view text, const std::string& file_name) {
  static constexpr std::string_view required[] = {"temperature", "moisture", "carbon_input"};
  forcing_table table;
  // A byte-order mark, as spreadsheets write, is no part of the first column's name.
  text_lines lines(without_byte_order_mark(text), 0);
  std::size_t line_number = 0;
  std::size_t field_count = 0;
  std::size_t required_field[3] = {};   // field index of each required column
  // Entry c belongs with carried_names[c] and carried_values[c]; all three follow the order of the
  // header.
  std::vector<std::size_t> carried_field;
  bool have_header = false;

  for (std::string_view line; lines.next(line);) {
    // Stored before the blank test, so blank lines are counted although skipped. After the loop it
    // holds the last line seen, which the error for a file without days uses.
    line_number = lines.number();
    if (is_blank_line(line)) continue;
    const std::vector<csv_field> fields = split_csv_line(line);

    if (!have_header) {
      have_header = true;
      field_count = fields.size();
      std::vector<bool> is_required(fields.size(), false);
      for (std::size_t f = 0; f < fields.size(); ++f) {
        // Carried names become variable names of a NetCDF file.
        if (std::string error = utf8_cell_error(fields[f].text, file_name, line_number,
                                                fields[f].column, "column name");
            !error.empty()) {
          return failure<forcing_table>(std::move(error));
        }
        // A column without a name could be neither matched nor carried, so it is refused even if
        // its cells are empty.
        if (fields[f].text.empty()) {
          return failure<forcing_table>(at(file_name, line_number, fields[f].column) +
                                        "expected a column name in the header");
        }
        // Compares with earlier fields only, so the error points at the second of the two. Unique
        // names also leave one possible match for each required column in the search below.
        for (std::size_t g = 0; g < f; ++g) {
          if (fields[g].text == fields[f].text) {
            return failure<forcing_table>(at(file_name, line_number, fields[f].column) +
                                          "repeated column '" + std::string(fields[f].text) +
                                          "'");
          }
        }
      }
      for (std::size_t r = 0; r < 3; ++r) {
        // The field count stands for "not found", since no field has that index.
        std::size_t found = fields.size();
        for (std::size_t f = 0; f < fields.size(); ++f) {
          if (fields[f].text == required[r]) found = f;
        }
        if (found == fields.size()) {
          // Suggest the header name closest to the missing one, when some is close.
          std::string hint;
          std::size_t best = static_cast<std::size_t>(-1);
          for (const csv_field& f : fields) {
            const std::size_t d = edit_distance(f.text, required[r]);
            // A suggestion may differ by at most half the length of the required name: 4 edits for
            // moisture, 5 for temperature, 6 for carbon_input. "temperatur" is suggested at
            // distance 1. On equal distances the leftmost column is kept.
            if (d < best && d <= required[r].size() / 2) {
              best = d;
              hint = " (is '" + std::string(f.text) + "' meant to be it?)";
            }
          }
          return failure<forcing_table>(at(file_name, line_number, 1) +
                                        "expected a header with the columns temperature, "
                                        "moisture and carbon_input; '" +
                                        std::string(required[r]) + "' is missing" + hint);
        }
        required_field[r] = found;
        is_required[found] = true;
      }
      // Needs the finished is_required marks, so it runs only after all three required columns
      // have been located.
      for (std::size_t f = 0; f < fields.size(); ++f) {
        if (is_required[f]) continue;
        carried_field.push_back(f);
        table.carried_names.emplace_back(fields[f].text);
      }
      // Makes one list per carried column before any row arrives; rows append to list c, so each
      // list ends as long as the series.
      table.carried_values.resize(carried_field.size());
      continue;
    }

    // Points just past the end of the row, where the next field should have begun. A carriage
    // return left by a Windows line ending is not counted: "1,2\r" has size 4 and gives column 4,
    // right after the 2.
    if (fields.size() < field_count) {
      const std::size_t column = line.size() + 1 - (ends_with(line, "\r") ? 1 : 0);
      return failure<forcing_table>(at(file_name, line_number, column) + "expected " +
                                    std::to_string(field_count) + " fields, found " +
                                    std::to_string(fields.size()));
    }
    // The index field_count is the first surplus field, which exists because the row is longer
    // than the header.
    if (fields.size() > field_count) {
      return failure<forcing_table>(at(file_name, line_number, fields[field_count].column) +
                                    "expected " + std::to_string(field_count) +
                                    " fields, found " + std::to_string(fields.size()));
    }
    double values[3] = {};
    for (std::size_t r = 0; r < 3; ++r) {
      const csv_field& field = fields[required_field[r]];
      const std::optional<double> value = parse_real(field.text);
      if (!value) {
        return failure<forcing_table>(at(file_name, line_number, field.column) + "expected a number for " +
                                      std::string(required[r]) + ", found '" +
                                      std::string(field.text) + "'");
      }
      // Text such as an infinity can parse as a number, so finiteness is tested apart from the
      // parse and gets its own message.
      if (!std::isfinite(*value)) {
        return failure<forcing_table>(at(file_name, line_number, field.column) +
                                      "expected a finite number for " +
                                      std::string(required[r]) + ", found '" +
                                      std::string(field.text) + "'");
      }
      values[r] = *value;
    }
    // The values stand in the order of `required` whatever the order in the file: under the header
    // carbon_input,temperature,moisture the row 2,10,0.3 is stored as 10, 0.3, 2.
    table.series.days.push_back({values[0], values[1], values[2]});
    table.day_lines.push_back(line_number);
    // The day has already been appended. An error here drops the whole table, so no day is left
    // standing without its carried text.
    for (std::size_t c = 0; c < carried_field.size(); ++c) {
      const csv_field& field = fields[carried_field[c]];
      // Carried text becomes strings of a NetCDF file, which its readers decode as UTF-8.
      if (std::string error = utf8_cell_error(field.text, file_name, line_number, field.column,
                                              "value of column '" + table.carried_names[c] + "'");
          !error.empty()) {
        return failure<forcing_table>(std::move(error));
      }
      table.carried_values[c].emplace_back(field.text);
    }
  }

  // A text of nothing but blank lines ends here too, as the loop skips them before looking for a
  // header.
  if (!have_header) {
    return failure<forcing_table>(at(file_name, 1, 1) +
                                  "expected a header with the columns temperature, moisture "
                                  "and carbon_input, found an empty file");
  }
  if (table.series.days.empty()) {
    return failure<forcing_table>(at(file_name, line_number + 1, 1) +
                                  "expected at least one day of forcing after the header");
  }
  return loaded<forcing_table>{std::move(table), {}};
}

loaded<std::vector<double>> parse_parameters_toml(const model_description& model,
                                                  std::string_view text,
                                                  const std::string& file_name) {
  auto named = parse_named_numbers(model.parameters, "parameter", text, file_name, model.name);
  if (!named) return failure<std::vector<double>>(std::move(named.error));
  // Zero remains only for an absent parameter that is marked as having no effect. Absence of any
  // other parameter is an error, because a silent 0 would change the run.
  std::vector<double> values(model.parameters.size(), 0.0);
  for (std::size_t k = 0; k < values.size(); ++k) {
    const std::optional<named_value>& v = (*named.value)[k];
    if (v) {
      values[k] = v->value;
    } else if (model.parameters[k].has_effect) {
      // An absent name has no line to point at, so the message starts with the file name alone.
      return failure<std::vector<double>>(file_name + ": missing parameter '" +
                                          std::string(model.parameters[k].name) + "' (" +
                                          std::string(model.parameters[k].meaning) + ")");
    }
  }
  return loaded<std::vector<double>>{std::move(values), {}};
}

// All pools are required, with no exception like the one for parameters without effect. Names put
// the values in state order directly, so the file order of the positional format plays no part.
loaded<std::vector<double>> parse_initial_state_toml(const model_description& model,
                                                     std::string_view text,
                                                     const std::string& file_name) {
  auto named = parse_named_numbers(model.pools, "pool", text, file_name, model.name);
  if (!named) return failure<std::vector<double>>(std::move(named.error));
  std::vector<double> values(model.pools.size(), 0.0);
  for (std::size_t k = 0; k < values.size(); ++k) {
    const std::optional<named_value>& v = (*named.value)[k];
    if (!v) {
      return failure<std::vector<double>>(file_name + ": missing pool '" +
                                          std::string(model.pools[k].name) + "' (" +
                                          std::string(model.pools[k].long_name) + ")");
    }
    values[k] = v->value;
  }
  return loaded<std::vector<double>>{std::move(values), {}};
}

std::string_view input_kind_name(input_kind kind) {
  switch (kind) {
    case input_kind::parameters: return "a parameters file";
    case input_kind::initial_state: return "an initial-state file";
    case input_kind::ranges: return "a ranges file";
    case input_kind::forcing: return "a forcing file";
    case input_kind::run_table: return "a run table";
    case input_kind::scenario: return "a scenario file";
    case input_kind::netcdf_forcing: return "a NetCDF forcing file";
    case input_kind::observations: return "an observation file";
    case input_kind::sites: return "a sites table";
  }
  // Reached only by a value outside the kinds above. The switch has no default, which lets a
  // compiler warn when a new kind is left without a name.
  return "a file";
}

std::size_t input_limit_bytes(input_kind kind) {
  // The text and what is built from it have to fit in memory together, hence the 1 in the divisor.
  // If parsing needed 6 bytes per text byte, 700 MiB of usable memory would allow a text of 100
  // MiB, or the ceiling where that is lower.
  const auto within_memory = [](std::size_t ceiling, std::size_t bytes_per_text_byte) {
    const std::uint64_t usable = usable_memory_bytes() / (1 + bytes_per_text_byte);
    // The cast loses nothing, since it is made only for a number below a size_t ceiling.
    return usable < ceiling ? static_cast<std::size_t>(usable) : ceiling;
  };
  switch (kind) {
    case input_kind::forcing:
      return within_memory(forcing_input_ceiling_bytes, forcing_bytes_per_text_byte);
    case input_kind::run_table:
    case input_kind::observations:
    case input_kind::sites:
      return within_memory(run_table_input_ceiling_bytes, run_table_bytes_per_text_byte);
    case input_kind::netcdf_forcing:
      return within_memory(netcdf_forcing_input_ceiling_bytes, netcdf_forcing_bytes_per_file_byte);
    // Parameters, initial states, ranges and scenarios share one fixed limit that does not depend
    // on the memory at hand.
    default: return small_input_limit_bytes;
  }
}

namespace {

// "1 MiB", "14.75 MiB", "900 KiB": a limit as the errors give it.
std::string size_text(std::size_t bytes) {
  const double mib = static_cast<double>(bytes) / 1048576.0;
  char text[32];
  if (mib >= 1.0) {
    std::snprintf(text, sizeof text, "%.2f", mib);
  } else {
    std::snprintf(text, sizeof text, "%.2f", static_cast<double>(bytes) / 1024.0);
  }
  // The text always has a point and two decimals here, so stripping zeros stops at the point at
  // the latest: "900.00" becomes "900." and then "900", not "9".
  std::string number = text;
  while (number.back() == '0') number.pop_back();
  if (number.back() == '.') number.pop_back();
  return number + (mib >= 1.0 ? " MiB" : " KiB");
}

}  // namespace

// Reads until the end instead of asking for a size first, so a pipe works as well as a regular
// file. Text and digest grow from the same chunks and therefore cover the same bytes.
loaded<std::string> read_whole_file(const std::string& path, input_kind kind) {
  const std::size_t limit = input_limit_bytes(kind);
  // Binary mode keeps line endings as they are, which the digest and the column counts depend on.
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    return failure<std::string>(path + ": cannot open (" + std::strerror(errno) + ")");
  }
  std::string text;
  sha256_digest digest;
  char buffer[1 << 16];
  std::size_t n = 0;
  bool too_long = false;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    // Written as a subtraction so that no sum can overflow; it cannot wrap, because text.size()
    // does not exceed the limit. With a limit of 100 and 90 bytes held, a chunk of 10 is accepted
    // and one of 11 is refused.
    if (n > limit - text.size()) {
      too_long = true;
      break;
    }
    text.append(buffer, n);
    digest.update({buffer, n});
  }
  const bool failed = !too_long && std::ferror(file) != 0;
  // Saved before fclose, which may set errno itself. The stream's error flag also has to be asked
  // for while the file is open.
  const int read_errno = errno;
  std::fclose(file);
  if (too_long) {
    return failure<std::string>(path + ": larger than " + size_text(limit) + ", the most " +
                                std::string(input_kind_name(kind)) + " may hold");
  }
  if (failed) {
    return failure<std::string>(path + ": cannot read (" + std::strerror(read_errno) + ")");
  }
  loaded<std::string> result;
  result.value = std::move(text);
  // Covers the raw bytes, a byte-order mark included, since the parsers drop the mark only from
  // their own view of the text.
  result.sha256 = digest.hex();
  return result;
}

namespace {

// A parse of a file's text carrying the digest of the bytes read.
template <class T>
loaded<T> with_digest(loaded<T> parsed, const loaded<std::string>& text) {
  // Set on a failed parse too; its error passes through unchanged.
  parsed.sha256 = text.sha256;
  return parsed;
}

}  // namespace

loaded<std::vector<double>> load_parameters(const model_description& model,
                                            const std::string& path) {
  auto text = read_whole_file(path, input_kind::parameters);
  if (!text) return failure<std::vector<double>>(std::move(text.error));
  // The extension alone decides: any path not ending in .toml is read by position. The path
  // doubles as the file name in the parser's errors.
  if (ends_with(path, ".toml")) return with_digest(parse_parameters_toml(model, *text.value, path), text);
  return with_digest(parse_parameters_positional(model, *text.value, path), text);
}

loaded<std::vector<double>> load_initial_state(const model_description& model,
                                               const std::string& path) {
  auto text = read_whole_file(path, input_kind::initial_state);
  if (!text) return failure<std::vector<double>>(std::move(text.error));
  // Both branches return state order, the TOML reader by pool name and the positional one through
  // initial_file_order.
  if (ends_with(path, ".toml")) return with_digest(parse_initial_state_toml(model, *text.value, path), text);
  return with_digest(parse_initial_state_positional(model, *text.value, path), text);
}

namespace {

// Whether `path` is a regular file that begins as NetCDF does. Only a regular file is looked
// at before its read: a pipe gives its bytes once, to the text readers.
bool starts_as_netcdf(const std::string& path) {
  // With an error code the test returns false for a missing path instead of throwing. The text
  // read that follows then reports that the file cannot be opened.
  std::error_code ignored;
  if (!std::filesystem::is_regular_file(path, ignored)) return false;
  std::ifstream file(path, std::ios::binary);
  char start[8] = {};
  file.read(start, sizeof start);
  // gcount limits the view to the bytes actually read, so a file shorter than 8 bytes is not
  // judged by the zeros that pad the buffer.
  return looks_like_netcdf({start, static_cast<std::size_t>(file.gcount())});
}

}  // namespace

loaded<forcing_table> load_forcing(const std::string& path) {
  return load_forcing(path, column_selection{});
}

loaded<forcing_table> load_forcing(const std::string& path, const column_selection& selection) {
  if (starts_as_netcdf(path)) {
    // Read once: the digest is of the very bytes the library opens from memory.
    auto bytes = read_whole_file(path, input_kind::netcdf_forcing);
    if (!bytes) return failure<forcing_table>(std::move(bytes.error));
    return with_digest(parse_forcing_netcdf(*bytes.value, path, selection), bytes);
  }
  // Refused before the file is read: the text formats have no use for a selection, and going on
  // would silently ignore what the user asked for.
  if (!selection.empty()) {
    return failure<forcing_table>(path + ": --select " + selection.text +
                                  ": expected a NetCDF forcing, which this file is not");
  }
  auto text = read_whole_file(path, input_kind::forcing);
  if (!text) return failure<forcing_table>(std::move(text.error));
  // Other extensions get the fixed 365-day layout, so a CSV file under another name fails there
  // instead of being recognised.
  if (ends_with(path, ".csv")) return with_digest(parse_forcing_csv(*text.value, path), text);
  return with_digest(parse_forcing_positional(*text.value, path), text);
}

// An explicit model key settles the matter. Without one, a generation is returned only if it knows
// every key of the table and the other does not; an ambiguous text gives nothing, and the caller
// has to decide.
std::optional<generation> generation_named(std::string_view text, named_kind kind) {
  toml_document document = read_toml(text, "");
  // The parse error is dropped along with the empty file name passed above; the reader that parses
  // the text later words it with its position.
  if (!document.table) return std::nullopt;
  if (const auto* key = document.table->get(model_key)) {
    generation named{};
    if (const auto* name = key->as_string(); name && generation_from_name(name->get(), named)) {
      return named;
    }
    // A model key that is not a string or names no known generation ends the search. Going on to
    // the other keys could return a model that the file itself contradicts.
    return std::nullopt;
  }
  std::optional<generation> only;
  std::size_t holders = 0;
  for (const generation g : {generation::gen2, generation::gen1}) {
    const model_description& d = describe(g);
    bool holds_every_key = true;
    for (auto&& [key, node] : *document.table) {
      const bool known = kind == named_kind::parameters
                             ? index_of(d.parameters, key.str()) < d.parameters.size()
                             : index_of(d.pools, key.str()) < d.pools.size();
      if (!known) holds_every_key = false;
    }
    // An empty table passes the key test without having any key, so it is not counted for either
    // generation.
    if (holds_every_key && !document.table->empty()) {
      only = g;
      ++holders;
    }
  }
  // `only` holds the last generation that matched, so it means something only when there was
  // exactly one. Keys known to both give two holders and no answer.
  return holders == 1 ? only : std::nullopt;
}

std::optional<generation> generation_of_file(const std::string& path, named_kind kind) {
  // Only a regular file is read twice (here and by its reader): a pipe gives its text once.
  std::error_code ignored;
  // Positional files are left to the caller's choice of model. The extension is tested first, so
  // other paths are not even looked up on disk.
  if (!ends_with(path, ".toml") || !std::filesystem::is_regular_file(path, ignored)) {
    return std::nullopt;
  }
  auto text = read_whole_file(
      path, kind == named_kind::parameters ? input_kind::parameters : input_kind::initial_state);
  // A file that cannot be read gives nothing here; the loader that opens it afterwards reports
  // why.
  if (!text) return std::nullopt;
  return generation_named(*text.value, kind);
}

// Opens the file-local positional reader to callers that already hold the text. There is no file
// read here, so the result carries no digest; file_name serves only the error messages.
loaded<std::vector<double>> parse_parameters_file(const model_description& model,
                                                  std::string_view text,
                                                  const std::string& file_name) {
  return parse_parameters_positional(model, text, file_name);
}

// Takes the numbers in the file's pool order and returns them in state order, so a caller must not
// reorder them again.
loaded<std::vector<double>> parse_initial_state_file(const model_description& model,
                                                     std::string_view text,
                                                     const std::string& file_name) {
  return parse_initial_state_positional(model, text, file_name);
}

// Expects the full 365 records however short the planned run is.
loaded<forcing_table> parse_forcing_year(std::string_view text, const std::string& file_name) {
  return parse_forcing_positional(text, file_name);
}

}  // namespace quillmoss::engine
