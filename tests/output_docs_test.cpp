// docs/outputs.md against the companion's files: NetCDF attributes, summary and indices columns.
#include <gtest/gtest.h>

#include <netcdf.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/math_provenance.hpp"
#include "engine/model.hpp"
#include "example_inputs.hpp"
#include "run_program.hpp"
#include "same_bits.hpp"

namespace quillmoss::testing {
namespace {

// Attribute values by (variable, attribute); the variable "" is the file's own. A text reads
// `text "..."`, a double `double `, its digits_and_hex and its bits, so equal entries are
// same_bits.
using attribute_map = std::map<std::pair<std::string, std::string>, std::string>;

// The prefix keeps a text made of digits from equalling a double's entry. Its six characters are
// counted on later, where the time of `history` is cut out.
std::string text_value(std::string_view text) { return "text \"" + std::string(text) + "\""; }
std::string double_value(double value) {
  // Six characters of ` bits `, sixteen hex digits and the closing null make 23, so nothing is cut
  // off.
  char bits[24];
  std::snprintf(bits, sizeof bits, " bits %016llx",
                static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(value)));
  return "double " + digits_and_hex(value) + bits;
}

// Every attribute of every variable of a NetCDF file, and of the file itself.
attribute_map attributes_in_file(const std::string& path) {
  attribute_map found;
  int ncid = -1;
  // A function that returns a value cannot use ASSERT, so the failure is recorded and an empty map
  // returned.
  if (nc_open(path.c_str(), NC_NOWRITE, &ncid) != NC_NOERR) {
    ADD_FAILURE() << "cannot open " << path;
    return found;
  }
  int variables = 0;
  EXPECT_EQ(nc_inq_nvars(ncid, &variables), NC_NOERR);
  // NC_GLOBAL is -1 and variable ids start at 0, so one loop takes the file's own attributes
  // first, under the empty name, and then those of each variable.
  for (int var = NC_GLOBAL; var < variables; ++var) {
    std::string variable;
    int count = 0;
    if (var == NC_GLOBAL) {
      EXPECT_EQ(nc_inq_natts(ncid, &count), NC_NOERR);
    } else {
      char name[NC_MAX_NAME + 1] = {};
      EXPECT_EQ(nc_inq_varname(ncid, var, name), NC_NOERR);
      EXPECT_EQ(nc_inq_varnatts(ncid, var, &count), NC_NOERR);
      variable = name;
    }
    for (int a = 0; a < count; ++a) {
      char name[NC_MAX_NAME + 1] = {};
      nc_type type = NC_NAT;
      std::size_t length = 0;
      EXPECT_EQ(nc_inq_attname(ncid, var, a, name), NC_NOERR);
      EXPECT_EQ(nc_inq_att(ncid, var, name, &type, &length), NC_NOERR);
      // What is neither text nor a single double keeps this description. It equals no entry built
      // from the table, so a float where a double is documented shows up as a mismatch.
      std::string value = "type " + std::to_string(type) + " of length " + std::to_string(length);
      if (type == NC_CHAR) {
        // The library adds no closing null and does not size the string, so it must have the
        // attribute's length before the call.
        std::string text(length, '\0');
        EXPECT_EQ(nc_get_att_text(ncid, var, name, text.data()), NC_NOERR);
        value = text_value(text);
      } else if (type == NC_DOUBLE && length == 1) {
        double number = 0.0;
        EXPECT_EQ(nc_get_att_double(ncid, var, name, &number), NC_NOERR);
        value = double_value(number);
      }
      found[{variable, name}] = value;
    }
  }
  nc_close(ncid);
  return found;
}

// `template_text` with each placeholder (an upper-case word of `values`) replaced, in one pass.
std::string substitute(std::string_view template_text,
                       const std::vector<std::pair<std::string, std::string>>& values) {
  std::string out;
  // `at` moves past the placeholder and not into the value put in, so values are not expanded
  // again: with A replaced by B and B by C, `AB` becomes `BC`, not `CC`. Placeholders must not be
  // empty, as an empty one would match without moving `at`.
  for (std::size_t at = 0; at < template_text.size();) {
    bool replaced = false;
    for (const auto& [placeholder, value] : values) {
      // The first match in list order wins, so a placeholder that begins another has to stand
      // after it. Near the end substr gives a shorter piece, which fails to match.
      if (template_text.substr(at, placeholder.size()) == placeholder) {
        out += value;
        at += placeholder.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += template_text[at++];
  }
  return out;
}

std::string trimmed(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return std::string(text);
}

// The text between backticks of a cell that is exactly one code span, or nothing.
std::optional<std::string> code_span(const std::string& cell) {
  // The size test stops a lone backtick, which is both first and last character. Two backticks
  // give an empty string, which is not the same as nothing.
  if (cell.size() < 2 || cell.front() != '`' || cell.back() != '`') return std::nullopt;
  const std::string inner = cell.substr(1, cell.size() - 2);
  // A cell such as `a`, `b` also begins and ends with a backtick, yet holds two spans.
  if (inner.find('`') != std::string::npos) return std::nullopt;
  return inner;
}

// The rows of the attribute table in the section on quillmoss run's NetCDF files.
std::vector<std::vector<std::string>> documented_rows() {
  const std::string doc = read_file(source_dir + "/docs/outputs.md");
  const std::size_t section = doc.find("\n## quillmoss run (NetCDF-4)\n");
  const std::string header = "| variable | attribute | daily file | yearly file |";
  // If the section is missing, this search starts at npos and finds nothing, so a table elsewhere
  // is not taken for this one.
  const std::size_t table = doc.find(header, section);
  EXPECT_NE(section, std::string::npos);
  // After the last section the next heading is npos, greater than any place found, so the check
  // passes; a missing table is npos itself and fails.
  EXPECT_LT(table, doc.find("\n## ", section + 1)) << "no attribute table in the NetCDF section";
  std::vector<std::vector<std::string>> rows;
  if (table == std::string::npos) return rows;
  const std::vector<std::string> lines = lines_of(doc.substr(table));
  // The header and the rule under it are skipped, and the first line without a leading bar ends
  // the table.
  for (std::size_t k = 2; k < lines.size() && lines[k].starts_with("|"); ++k) {
    std::vector<std::string> cells;
    for (const std::string& cell : split(lines[k], '|')) cells.push_back(trimmed(cell));
    // A row `| a | b | c | d |` splits into six pieces, the outer two empty and dropped below. A
    // bar inside a cell changes the count, and that row is reported and left out.
    EXPECT_EQ(cells.size(), 6u) << lines[k];
    if (cells.size() == 6u) rows.push_back({cells.begin() + 1, cells.end() - 1});
  }
  EXPECT_GE(rows.size(), 10u);
  return rows;
}

// The standard names that the table of their section gives to `model`'s variables, by variable.
std::map<std::string, std::string> documented_standard_names(std::string_view model) {
  const std::string doc = read_file(source_dir + "/docs/outputs.md");
  const std::size_t section = doc.find("\n### Standard names\n");
  const std::size_t table = doc.find("| variable | models | standard_name |", section);
  EXPECT_NE(section, std::string::npos);
  // This section has a third-level heading, so a heading of any level is taken as its end.
  EXPECT_LT(table, doc.find("\n#", section + 1)) << "no table in the standard names section";
  std::map<std::string, std::string> names;
  if (table == std::string::npos) return names;
  const std::vector<std::string> lines = lines_of(doc.substr(table));
  for (std::size_t k = 2; k < lines.size() && lines[k].starts_with("|"); ++k) {
    const std::vector<std::string> cells = split(lines[k], '|');
    const std::optional<std::string> variable = code_span(trimmed(cells.at(1)));
    const std::optional<std::string> name = code_span(trimmed(cells.at(3)));
    EXPECT_TRUE(variable && name) << lines[k];
    if (!variable || !name) continue;
    // One row may serve several models. Each name is compared whole, so a model whose name begins
    // another's does not pick up its rows. A variable missing from the map is later expected to
    // have no standard_name.
    for (const std::string& listed : split(trimmed(cells.at(2)), ',')) {
      if (trimmed(listed) == model) names[*variable] = *name;
    }
  }
  EXPECT_GE(names.size(), 1u);
  return names;
}

// One run of the program and what its table entries are filled in with. `carried`, `start` and
// `changes` are expectations that are not passed to the program, so they must agree with the
// example files and options beside them.
struct file_case {
  engine::generation model;
  bool annual;
  std::string forcing;                   // examples/ file
  std::vector<std::string> carried;      // its columns that a daily file carries
  std::string start;                     // the first day of its time axis
  std::vector<std::string> options = {}; // given besides the inputs
  std::string scenario = "";             // examples/ file given as --scenario, if any
  std::string changes = "";              // the sidecar's list of its changes
};

// Where the time of `history` stands in the table and in a file.
constexpr std::string_view history_time = "TIME";
// The digits are checked for their shape, not for a real date or hour.
const std::regex history_stamp("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z");

// What the table says a file of this case holds, with this case's inputs, made by `command`.
attribute_map attributes_in_table(const file_case& c, const example_inputs& inputs,
                                  const std::vector<std::string>& command) {
  const engine::model_description& d = engine::describe(c.model);
  // The C library and CPU values are read in the test's own process, so the comparison relies on
  // the program seeing the same library and processor features.
  const std::vector<std::pair<std::string, std::string>> common = {
      {"MODEL", std::string(d.name)},
      {"PROGRAM", std::string(d.program)},
      {"TITLE", std::string(d.title)},
      {"VERSION", QUILLMOSS_VERSION_TEXT},
      {"LIBC", cli::this_process_math().c_library},
      {"CPU_LEVEL", cli::this_process_math().cpu_level},
      {"CPU_FEATURES", cli::this_process_math().cpu_features},
      {"START", c.start}};
  std::string command_line = "quillmoss";
  for (const std::string& argument : command) command_line += " " + argument;
  const std::map<std::string, std::string> standard_names = documented_standard_names(d.name);
  const auto is_pool = [&](std::string_view name) {
    return std::any_of(d.pools.begin(), d.pools.end(),
                       [&](const engine::quantity& p) { return p.name == name; });
  };
  attribute_map expected;
  for (const std::vector<std::string>& row : documented_rows()) {
    const std::string& variable = row[0];
    const std::optional<std::string> name = code_span(row[1]);
    // An empty cell says that this kind of file lacks the attribute. Nothing is then expected, and
    // a file that has it all the same fails as undocumented.
    const std::string& cell = c.annual ? row[3] : row[2];
    if (cell.empty()) continue;
    const std::optional<std::string> value = code_span(cell);
    SCOPED_TRACE(variable + " " + row[1] + ": " + cell);
    if (!name) {
      ADD_FAILURE() << "an attribute is one code span";
      continue;
    }
    // The ASSERT leaves just this lambda, so a bad row is recorded and the next one still read.
    // The row's own values go before the common ones because substitute takes the first match.
    auto add = [&](const std::string& var, const std::string& attribute,
                   std::vector<std::pair<std::string, std::string>> values) {
      ASSERT_TRUE(value.has_value()) << "a value is one code span";
      values.insert(values.end(), common.begin(), common.end());
      expected[{var, attribute}] = text_value(substitute(*value, values));
    };
    const std::optional<std::string> variable_name = code_span(variable);
    // This cell is prose and not a code span, so it is recognised by its phrase and gives a
    // double's entry instead of a text.
    const bool fill = *name == "_FillValue" && cell.find("a double") != std::string::npos;
    // One row for a group of columns becomes one expected entry for each chosen day output, filled
    // in with that column's own unit, meaning and standard name.
    const auto add_to_columns = [&](auto&& chosen) {
      for (const engine::quantity& q : d.day_outputs) {
        if (!chosen(q.name)) continue;
        if (fill) {
          expected[{std::string(q.name), *name}] = double_value(std::numeric_limits<double>::quiet_NaN());
          continue;
        }
        const auto standard = standard_names.find(std::string(q.name));
        if (*name == "standard_name" && standard == standard_names.end()) continue;
        add(std::string(q.name), *name,
            {{"UNIT", std::string(q.units)}, {"MEANING", std::string(q.long_name)},
             {"STANDARD_NAME", standard != standard_names.end() ? standard->second : ""}});
      }
    };
    // The order of the branches matters: `history` comes before the other global rows with a code
    // span, which would leave COMMAND_LINE unfilled.
    if (variable_name && fill) {
      expected[{*variable_name, *name}] = double_value(std::numeric_limits<double>::quiet_NaN());
    } else if (variable_name) {
      add(*variable_name, *name, {});
    } else if (variable == "each column") {
      add_to_columns([](std::string_view) { return true; });
    } else if (variable == "each pool") {
      add_to_columns(is_pool);
    } else if (variable == "each other column") {
      add_to_columns([&](std::string_view q) { return !is_pool(q); });
    } else if (variable == "global" && *name == "history") {
      // TIME is replaced by itself and so stays in the expected text; the test puts the same word
      // where the file has its time stamp.
      add("", *name, {{"COMMAND_LINE", command_line}, {std::string(history_time), std::string(history_time)}});
    } else if (variable == "each carried column") {
      if (!c.annual) {
        for (const std::string& column : c.carried) add(column, *name, {{"NAME", column}});
      }
    } else if (variable == "global with --scenario") {
      if (!c.scenario.empty()) {
        add("", *name, {{"SCENARIO_FILE", source_dir + "/examples/" + c.scenario},
                        {"CHANGES", c.changes}});
      }
    } else if (variable == "global" && value) {
      add("", *name, {});
    } else if (variable == "global" && name->find("NAME") != std::string::npos) {
      // A value in words means one double for each parameter, and the attribute's name is the
      // template: `parameter_NAME` would give `parameter_clay_fraction` for clay_fraction. Values
      // are matched by position, so the example's parameters must be in the model's order.
      EXPECT_NE(cell.find("a double"), std::string::npos);
      for (std::size_t k = 0; k < d.parameters.size(); ++k) {
        expected[{"", substitute(*name, {{"NAME", std::string(d.parameters[k].name)}})}] =
            double_value(inputs.parameters[k]);
      }
    } else if (variable == "global" && name->find("POOL") != std::string::npos) {
      EXPECT_NE(cell.find("a double"), std::string::npos);
      for (std::size_t p = 0; p < d.pools.size(); ++p) {
        expected[{"", substitute(*name, {{"POOL", std::string(d.pools[p].name)}})}] =
            double_value(inputs.initial_state[p]);
      }
    } else {
      // New wording in the table fails here, so that a row is not silently passed over.
      ADD_FAILURE() << "a row of the attribute table that this test cannot read";
    }
  }
  return expected;
}

std::string where(const std::pair<std::string, std::string>& key) {
  return (key.first.empty() ? std::string("global") : key.first) + " " + key.second;
}

// Dropping, adding or changing one attribute in the writer, or one row in the table, fails here.
TEST(OutputDocs, NetcdfAttributesAreTheTableOfTheirSection) {
  const std::string examples = source_dir + "/examples/";
  // The start day is expected to be 2001-01-01 with the CSV forcing and 0001-01-01 with the text
  // forcing, unless --start-date sets it, as in the fourth case.
  const file_case cases[] = {
      {engine::generation::gen2, false, "forcing_warming.csv", {"date"}, "2001-01-01"},
      {engine::generation::gen2, true, "forcing_warming.csv", {}, "2001-01-01"},
      {engine::generation::gen1, false, "forcing_year.txt", {}, "0001-01-01"},
      {engine::generation::gen1, true, "forcing_year.txt", {}, "1990-06-01", {"--start-date", "1990-06-01"}},
      {engine::generation::gen2, true, "forcing_year.txt", {}, "0001-01-01", {}, "scenarios/warming_2C.toml",
       "[{\"variable\": \"temperature\", \"offset\": 2.0000000000000000e+00, \"from_year\": 1, "
       "\"ramp_years\": 0}]"},
  };
  for (const file_case& c : cases) {
    const engine::model_description& d = engine::describe(c.model);
    SCOPED_TRACE(std::string(d.name) + (c.annual ? " yearly" : " daily") + " with " + c.forcing);
    const std::string folder = examples + std::string(d.program) + "/";
    scratch_dir dir;
    // The expected COMMAND_LINE is built from this same list, so the options are appended before
    // the run and the list is left unchanged after it.
    std::vector<std::string> arguments = {
        "run", "--model", std::string(d.name), "--parameters", folder + "parameters.txt",
        "--initial", folder + "initial_state.txt", "--forcing", examples + c.forcing,
        "--days", "730", "--output", dir.file("out.nc")};
    if (c.annual) arguments.push_back("--annual");
    if (!c.scenario.empty()) arguments.insert(arguments.end(), {"--scenario", examples + c.scenario});
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    const program_result r = run_with_arguments(quillmoss_path, dir, arguments);
    ASSERT_EQ(r.exit_status, 0) << r.err;

    attribute_map written = attributes_in_file(dir.file("out.nc"));
    // The time the file was made, the one part of an attribute that the table cannot know.
    if (auto history = written.find({"", "history"}); history != written.end()) {
      // With the prefix gone the stamp must come first. An entry that starts `text
      // "1990-06-01T12:00:00Z` then starts `text "TIME`, its 20 matched characters cut off.
      // Without a match it stays as it was.
      const std::string text = history->second.substr(6);   // after `text "`
      std::smatch stamp;
      EXPECT_TRUE(std::regex_search(text, stamp, history_stamp)) << history->second;
      if (!stamp.empty()) {
        history->second = "text \"" + std::string(history_time) + text.substr(stamp.length());
      }
    }
    const attribute_map documented = attributes_in_table(c, read_example(c.model), arguments);
    // This loop finds attributes that are missing or differ, the next one those that the table
    // lacks; neither sees what the other reports.
    for (const auto& [key, value] : documented) {
      const auto found = written.find(key);
      if (found == written.end()) {
        ADD_FAILURE() << where(key) << " is documented as " << value << " but not written";
      } else {
        EXPECT_EQ(found->second, value) << where(key);
      }
    }
    for (const auto& [key, value] : written) {
      EXPECT_TRUE(documented.contains(key)) << where(key) << " = " << value << " is not documented";
    }
  }
}

// The column names of the table in the indices section, in order, and the code spans of its
// `index` row.
struct indices_docs {
  std::vector<std::string> columns;
  std::set<std::string> indices;
};

indices_docs documented_indices() {
  const std::string doc = read_file(source_dir + "/docs/outputs.md");
  const std::size_t section = doc.find("\n## quillmoss sensitivity-indices: INDICES.csv\n");
  EXPECT_NE(section, std::string::npos);
  indices_docs found;
  if (section == std::string::npos) return found;
  const std::size_t table = doc.find("| column | meaning |", section);
  EXPECT_LT(table, doc.find("\n## ", section + 1));
  const std::vector<std::string> lines = lines_of(doc.substr(table));
  for (std::size_t k = 2; k < lines.size() && lines[k].starts_with("|"); ++k) {
    const std::vector<std::string> cells = split(lines[k], '|');
    // One row can describe several columns. They are kept in table order because the header is
    // compared in order.
    for (const std::string& name : split(trimmed(cells[1]), ',')) {
      if (const auto span = code_span(trimmed(name))) found.columns.push_back(*span);
    }
    if (trimmed(cells[1]) == "`index`") {
      const std::regex span("`([A-Za-z0-9_]+)`");
      // Without the phrase `, as below` the find gives npos, and substr then keeps the whole cell.
      const std::string meaning = cells[2].substr(0, cells[2].find(", as below"));
      for (auto it = std::sregex_iterator(meaning.begin(), meaning.end(), span); it != std::sregex_iterator(); ++it) {
        // The cell may name the two designs as code spans too, and those are not indices.
        if ((*it)[1].str() != "saltelli" && (*it)[1].str() != "morris") found.indices.insert((*it)[1].str());
      }
    }
  }
  return found;
}

// A study of each design through the three commands: the header and the indices are the docs'.
TEST(OutputDocs, IndicesColumnsAndIndicesAreTheTableOfTheirSection) {
  const indices_docs docs = documented_indices();
  const std::string examples = source_dir + "/examples/";
  // The documented row names the indices of both designs together, so the set is filled over both
  // passes and compared once after them.
  std::set<std::string> written;
  for (const std::string method : {"saltelli", "morris"}) {
    scratch_dir dir;
    // The commands form a chain: sample writes runs.csv, ensemble reads it and writes summary.csv,
    // and sensitivity-indices reads both. Each must succeed before the next starts.
    ASSERT_EQ(run_with_arguments(quillmoss_path, dir,
                                 {"sample", "--ranges", examples + "quillmoss2/sensitivity_ranges.toml",
                                  "-n", "8", "--method", method, "--output", "runs.csv"})
                  .exit_status, 0);
    ASSERT_EQ(run_with_arguments(quillmoss_path, dir,
                                 {"ensemble", "--parameters", examples + "quillmoss2/parameters.txt",
                                  "--initial", examples + "quillmoss2/initial_state.txt", "--forcing",
                                  examples + "forcing_year.txt", "--runs", "runs.csv", "--years", "1",
                                  "--output", "summary.csv"})
                  .exit_status, 0);
    const program_result r = run_with_arguments(
        quillmoss_path, dir, {"sensitivity-indices", "--runs", "runs.csv", "--summary", "summary.csv"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const std::vector<std::string> lines = lines_of(r.out);
    ASSERT_GT(lines.size(), 1u);
    EXPECT_EQ(split(lines[0], ','), docs.columns) << method;
    for (std::size_t k = 1; k < lines.size(); ++k) written.insert(split(lines[k], ',')[2]);
  }
  EXPECT_EQ(written, docs.indices);
}

// The first cells of the column table in the section on SUMMARY.csv, one list of names a row.
std::vector<std::vector<std::string>> documented_summary_columns() {
  const std::string doc = read_file(source_dir + "/docs/outputs.md");
  const std::size_t section = doc.find("\n## quillmoss ensemble: SUMMARY.csv\n");
  const std::size_t table = doc.find("| column | meaning |", section);
  EXPECT_NE(section, std::string::npos);
  EXPECT_LT(table, doc.find("\n## ", section + 1)) << "no column table in the SUMMARY section";
  std::vector<std::vector<std::string>> rows;
  if (table == std::string::npos) return rows;
  const std::vector<std::string> lines = lines_of(doc.substr(table));
  for (std::size_t k = 2; k < lines.size() && lines[k].starts_with("|"); ++k) {
    const std::vector<std::string> cells = split(lines[k], '|');
    std::vector<std::string> names;
    for (const std::string& name : split(cells.at(1), ',')) {
      const std::optional<std::string> inner = code_span(trimmed(name));
      EXPECT_TRUE(inner.has_value()) << lines[k];
      if (inner) names.push_back(*inner);
    }
    rows.push_back(names);
  }
  return rows;
}

// Whether the summary column `column` is the documented `name`, whose upper-case part stands
// for a parameter, a pool or a day output of `model`.
bool is_documented_as(const engine::model_description& model, const std::string& column,
                      const std::string& name) {
  // The prefix and the name are compared as a whole, so `end_POOL` covers `end_pom` if the model
  // has a pool pom.
  const auto any_of = [&](auto items, const std::string& prefix) {
    for (const auto& item : items) {
      if (column == prefix + std::string(item.name)) return true;
    }
    return false;
  };
  if (name == "PARAMETER") return any_of(model.parameters, "");
  if (name == "POOL") return any_of(model.pools, "");
  if (name == "end_POOL") return any_of(model.pools, "end_");
  if (name == "mean_OUTPUT") return any_of(model.day_outputs, "mean_");
  return column == name;
}

// Every column of a summary whose table sets parameters, pools and files is documented, in the
// documented order; the inputs are the member's own.
TEST(OutputDocs, SummaryColumnsAreTheTableOfTheirSection) {
  scratch_dir dir;
  // The table's columns are in mixed order, while the summary is expected to put the parameter
  // first, then pom and maom, then the files. The forcing and initial state are named here and not
  // on the command line.
  dir.write("runs.csv",
            "run,maom,forcing,lmwc_leaching_rate,initial,pom\n"
            "a,1400," + source_dir + "/examples/forcing_year.txt,0.002," + source_dir +
                "/examples/quillmoss2/initial_state.toml,290\n");
  const program_result r = run_with_arguments(
      quillmoss_path, dir,
      {"ensemble", "--parameters", source_dir + "/examples/quillmoss2/parameters.toml",
       "--runs", "runs.csv", "--years", "1", "--output", "s.csv"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const std::vector<std::string> lines = lines_of(dir.read("s.csv"));
  ASSERT_EQ(lines.size(), 2u);
  const std::vector<std::string> header = split(lines[0], ',');
  const std::vector<std::string> values = split(lines[1], ',');
  // Two columns precede the five inputs, so values[2] below belongs to inputs[0].
  const std::vector<std::string> inputs = {header.begin() + 2, header.begin() + 7};
  EXPECT_EQ(inputs, (std::vector<std::string>{"lmwc_leaching_rate", "pom", "maom", "forcing",
                                               "initial"}));
  EXPECT_EQ(values[2], "2.0000000000000000e-03");
  EXPECT_EQ(values[3], "2.9000000000000000e+02");
  EXPECT_EQ(values[4], "1.4000000000000000e+03");

  const engine::model_description& model = engine::describe(engine::generation::gen2);
  const std::vector<std::vector<std::string>> rows = documented_summary_columns();
  // `row` moves forward over the table, which is what checks the order. It stays on a row that
  // matched, so several columns can share one row, and a documented column that this summary lacks
  // does not fail.
  std::size_t row = 0;
  for (const std::string& column : header) {
    const std::size_t from = row;
    while (row < rows.size() &&
           std::none_of(rows[row].begin(), rows[row].end(), [&](const std::string& name) {
             return is_documented_as(model, column, name);
           })) {
      ++row;
    }
    EXPECT_LT(row, rows.size()) << column << " is not documented after row " << from;
    // A column without a row has run `row` to the end; putting it back lets the next columns be
    // checked. With rows A, B, C and columns A, C, B, just B fails.
    if (row == rows.size()) row = from;
  }
}

}  // namespace
}  // namespace quillmoss::testing
