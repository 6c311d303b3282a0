// quillmoss ensemble against quillmoss run of each member, its thread-count invariance, its
// bad run tables and a failing member among good ones.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <netcdf.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "engine/model.hpp"
#include "run_program.hpp"
#include "shared/free_form.hpp"

namespace quillmoss {
namespace {

using testing::program_result;
using testing::quillmoss_path;
using testing::run_with_arguments;
using testing::scratch_dir;
using testing::lines_of;
using testing::split;
using testing::source_dir;

// Drives the quillmoss program as a child process on tables of runs and checks its summary,
// series, exit status and error text. The comparison tests turn one list of members into both a
// runs table and matching single-run inputs, so that numbers can be compared as text. Other tests
// write faulty tables, or tables in which one member fails, and compare what is reported with
// exact messages. Work happens in scratch folders that serve as the working directory, so relative
// names such as summary.csv land there. The progress test runs the program on a pseudo-terminal
// instead.
const std::string examples = source_dir + "/examples";

// The summary as a map from each run's label to its cells by column name.
std::map<std::string, std::map<std::string, std::string>> read_summary(const std::string& text) {
  // Splits on bare commas, which works as long as no cell holds one; a status text with a comma
  // would shift the cells after it and fail the width check below.
  const std::vector<std::string> lines = lines_of(text);
  std::map<std::string, std::map<std::string, std::string>> rows;
  // Empty text gives an empty map, which callers notice through their check of the row count;
  // without this return lines[0] would read past the end.
  if (lines.empty()) return rows;
  const std::vector<std::string> header = split(lines[0], ',');
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::vector<std::string> cells = split(lines[i], ',');
    // EXPECT and not ASSERT, because gtest's ASSERT macros need a function that returns void. The
    // row is read even when its width is wrong, hence the two bounds in the loop below.
    EXPECT_EQ(cells.size(), header.size()) << lines[i];
    // A label that occurs twice shares one entry, the later row overwriting the earlier one, so
    // the map then has fewer entries than there were members.
    auto& row = rows[cells[0]];
    for (std::size_t c = 0; c < cells.size() && c < header.size(); ++c) row[header[c]] = cells[c];
  }
  return rows;
}

// A member of the tests' tables, and the single-run inputs that say the same.
struct member {
  // Also the stem of the member's single-run files, so labels within one case must differ and be
  // usable as file names.
  std::string label;
  // Values stay text so that the table and the single-run files carry the same digits. Members put
  // in one table need the same names in the same order, since table_text takes the header from the
  // first of them.
  std::vector<std::pair<std::string, std::string>> parameters;  // name, value text
  std::vector<std::pair<std::string, std::string>> pools;
  std::string forcing;  // "" for the base forcing
};

// The model name goes to --model, while the program name picks the folder under examples that
// holds the matching parameter and initial-state files.
struct model_case {
  std::string model;
  std::string program;
  std::vector<member> members;
};

// Builds the header from members[0] alone, so the list must not be empty and the rest must have
// the same columns. The gen2 case gives "run,pom_to_agg_rate,saturation_moisture,lmwc" and then
// "base,0.002,0.5,10".
std::string table_text(const std::vector<member>& members) {
  std::string header = "run";
  for (const auto& [name, value] : members[0].parameters) header += "," + name;
  for (const auto& [name, value] : members[0].pools) header += "," + name;
  // The first member decides whether there is a forcing column. If it names no forcing but a later
  // one does, that later row gets one cell more than the header.
  if (!members[0].forcing.empty()) header += ",forcing";
  std::string text = header + "\n";
  for (const member& m : members) {
    text += m.label;
    for (const auto& [name, value] : m.parameters) text += "," + value;
    for (const auto& [name, value] : m.pools) text += "," + value;
    if (!m.forcing.empty()) text += "," + m.forcing;
    text += "\n";
  }
  return text;
}

// The example's positional parameter file with the member's values put in.
std::string member_parameters(const model_case& c, const member& m) {
  // Anything but "gen2" is taken as gen1, which suffices for the two models in model_cases.
  const engine::model_description& d =
      engine::describe(c.model == "gen2" ? engine::generation::gen2 : engine::generation::gen1);
  // Line k of the file must hold parameter k of the model's description. The loop below indexes
  // the lines without a check, so the file needs at least as many lines as the model has
  // parameters.
  const std::vector<std::string> lines =
      lines_of(testing::read_file(examples + "/" + c.program + "/parameters.txt"));
  std::string text;
  for (std::size_t k = 0; k < d.parameters.size(); ++k) {
    // The first two fields are kept as label and value, and whatever follows on the line is
    // dropped.
    std::istringstream fields(lines[k]);
    std::string label, value;
    fields >> label >> value;
    // Overrides are matched by the description's name, not by the label in the file. A name that
    // the model lacks changes nothing here.
    for (const auto& [name, override_value] : m.parameters) {
      if (name == d.parameters[k].name) value = override_value;
    }
    text += label + " " + value + "\n";
  }
  return text;
}

// The example's initial state as TOML with the member's pools put in.
std::string member_initial(const model_case& c, const member& m) {
  const engine::model_description& d =
      engine::describe(c.model == "gen2" ? engine::generation::gen2 : engine::generation::gen1);
  std::istringstream file(testing::read_file(examples + "/" + c.program + "/initial_state.txt"));
  // Indexed in the order of the model's pools, which need not be the order of the file.
  std::vector<std::string> values(d.pools.size());
  // The n-th number of the file belongs to pool initial_file_order[n], so reading through that
  // list puts each number at its model index.
  for (const std::size_t pool : d.initial_file_order) file >> values[pool];
  // Done after the file is read, so that the member's text replaces the example's.
  for (const auto& [name, value] : m.pools) values[engine::index_of(d.pools, name)] = value;
  std::string text;
  for (std::size_t p = 0; p < d.pools.size(); ++p) {
    text += std::string(d.pools[p].name) + " = " + values[p] + "\n";
  }
  return text;
}

// Callers search the result for "--initial" and overwrite the element after it to ask for a
// spin-up, so an option and its value must stay next to each other.
std::vector<std::string> base_arguments(const model_case& c, const std::string& runs) {
  return {"ensemble", "--model", c.model, "--parameters", examples + "/" + c.program + "/parameters.txt",
          "--initial", examples + "/" + c.program + "/initial_state.txt",
          "--forcing", examples + "/forcing_year.txt", "--runs", runs};
}

// Takes the first match and returns the raw text up to a comma, a line end or a closing brace:
// `"days_run": 1095,` gives "1095". The name goes into the pattern unescaped, so it must hold no
// regex characters. An absent key gives empty text, which then differs from a filled summary cell.
std::string json_value(const std::string& json, const std::string& name) {
  std::smatch match;
  const std::regex pattern("\"" + name + "\": ([^,\\n}]+)");
  return std::regex_search(json, match, pattern) ? match[1].str() : "";
}

// The thread test cycles through the first two members of a case and the spin-up test takes their
// first parameters, so these two must name the same parameters and leave the forcing empty. The
// initialiser uses `examples`, which therefore has to stay defined above it.
const std::vector<model_case> model_cases = {
    {"gen2", "quillmoss2",
     {{"base", {{"pom_to_agg_rate", "0.002"}, {"saturation_moisture", "0.5"}}, {{"lmwc", "10"}}, ""},
      {"faster", {{"pom_to_agg_rate", "0.0031"}, {"saturation_moisture", "0.55"}}, {{"lmwc", "14.5"}},
       ""},
      {"warming", {{"pom_to_agg_rate", "0.0017"}, {"saturation_moisture", "0.6"}}, {{"lmwc", "7"}},
       examples + "/forcing_warming.csv"}}},
    {"gen1", "quillmoss1",
     {{"base", {{"clay_fraction", "0.25"}, {"mb_turnover_rate", "0.02"}}, {{"mb", "40"}}, ""},
      {"clayey", {{"clay_fraction", "0.41"}, {"mb_turnover_rate", "0.017"}}, {{"mb", "55.25"}}, ""},
      {"warming", {{"clay_fraction", "0.12"}, {"mb_turnover_rate", "0.03"}}, {{"mb", "30"}},
       examples + "/forcing_warming.csv"}}},
};

// Each member's summary row holds the text of quillmoss run's numbers for the same inputs:
// the end pools of its daily run, the last line of its yearly run and its sidecar's budget.
void expect_members_as_their_own_runs(bool spun_up) {
  // Runs the ensemble once per model, then two single runs per member, one daily and one yearly,
  // and compares cells as strings. Equality of text is stricter than a tolerance: a difference in
  // the last printed digit fails.
  for (const model_case& c : model_cases) {
    scratch_dir dir;
    // A forcing column in the table names files relative to the table's folder; an absolute
    // name stays as it is, so every member but the one with its own forcing uses the base.
    // A spin-up needs whole years of forcing and takes no start from the table.
    std::vector<member> members = c.members;
    // With the forcing filled in for every member, table_text writes the column for all rows.
    // Without the spin-up, the "warming" member keeps its own file.
    for (member& m : members) {
      if (m.forcing.empty() || spun_up) m.forcing = examples + "/forcing_year.txt";
      // Dropping the pools removes their columns from the table, since a pool column together with
      // --initial spinup is refused, as the PoolColumnWithSpinup case below shows.
      if (spun_up) m.pools.clear();
    }
    dir.write("runs.csv", table_text(members));
    std::vector<std::string> args = base_arguments(c, dir.file("runs.csv"));
    if (spun_up) *(std::find(args.begin(), args.end(), "--initial") + 1) = "spinup";
    args.insert(args.end(), {"--years", "3", "--output", "summary.csv"});
    const program_result r = run_with_arguments(quillmoss_path, dir, args);
    // ASSERT returns from this whole function, so a failure for gen2 also skips gen1.
    ASSERT_EQ(r.exit_status, 0) << r.err;
    // An empty standard error also shows that no progress line is written when it is not a
    // terminal.
    EXPECT_EQ(r.err, "");
    const auto summary = read_summary(dir.read("summary.csv"));
    // Keyed by label, so an equal size also rules out two rows under one label.
    ASSERT_EQ(summary.size(), members.size());
    const engine::model_description& d =
        engine::describe(c.model == "gen2" ? engine::generation::gen2 : engine::generation::gen1);

    for (const member& m : members) {
      dir.write(m.label + ".txt", member_parameters(c, m));
      // Written in both modes but passed to the program only without the spin-up.
      dir.write(m.label + ".toml", member_initial(c, m));
      // Runs the current member alone and returns the cells of its output's last line. Both
      // variants write to a file named after the label, so neither overwrites the other.
      const auto single = [&](bool annual) {
        std::vector<std::string> run_args = {
            "run", "--model", c.model, "--parameters", dir.file(m.label + ".txt"), "--initial",
            spun_up ? std::string("spinup") : dir.file(m.label + ".toml"), "--forcing", m.forcing,
            "--years", "3", "--output", dir.file(m.label + (annual ? "-yearly.csv" : "-daily.csv"))};
        if (annual) run_args.push_back("--annual");
        const program_result run = run_with_arguments(quillmoss_path, dir, run_args);
        EXPECT_EQ(run.exit_status, 0) << run.err;
        const std::vector<std::string> lines =
            lines_of(dir.read(m.label + (annual ? "-yearly.csv" : "-daily.csv")));
        // For the daily file this is day 1095, the end of three 365-day years; for the yearly file
        // it is year 3.
        return split(lines.back(), ',');
      };
      const std::vector<std::string> daily_last = single(false);
      const std::vector<std::string> yearly_last = single(true);
      const auto& row = summary.at(m.label);
      EXPECT_EQ(row.at("status"), "ok");
      for (std::size_t p = 0; p < d.pools.size(); ++p) {
        // Cell 0 is the day number, so pool p stands in cell 1 + p, in the order of the model's
        // description.
        EXPECT_EQ(row.at("end_" + std::string(d.pools[p].name)), daily_last[1 + p])
            << c.model << " " << m.label;
      }
      for (std::size_t k = 0; k < d.day_outputs.size(); ++k) {
        // The mean_ columns are compared with the means of the last year, not with means over the
        // three years. Cell 0 is the year number.
        EXPECT_EQ(row.at("mean_" + std::string(d.day_outputs[k].name)), yearly_last[1 + k])
            << c.model << " " << m.label << " " << d.day_outputs[k].name;
      }
      // The sidecar takes the full output name with .json added, so the daily and the yearly run
      // each have their own; the budget is read from the daily one.
      const std::string json = dir.read(m.label + "-daily.csv.json");
      for (const char* name : {"start_stock", "end_stock", "input", "leached", "respired",
                               "removed_twice", "imbalance"}) {
        EXPECT_EQ(row.at(name), json_value(json, name)) << c.model << " " << m.label << " " << name;
      }
    }
  }
}

// Here the starts come from the example state with the table's pool column put over it, and the
// single runs get the same start as a TOML file.
TEST(EnsembleAgainstRun, EachMemberAsItsOwnRun) { expect_members_as_their_own_runs(false); }

// With --initial spinup, as quillmoss run --initial spinup of each member.
TEST(EnsembleAgainstRun, EachSpunUpMemberAsItsOwnSpunUpRun) { expect_members_as_their_own_runs(true); }

// Everything a NetCDF file holds but its global `history`, which holds the command line:
// each variable's name, type, shape, attributes and the bytes of its values, in file order.
std::string netcdf_contents_but_history(const std::string& path) {
  // A file that cannot be opened gives a text with its path. The two files compared in the thread
  // test have different names, so two failed opens do not count as equal.
  int ncid = -1;
  if (nc_open(path.c_str(), NC_NOWRITE, &ncid) != NC_NOERR) return "cannot open " + path;
  std::string contents;
  // Appends the attributes of one variable, or of the file when given NC_GLOBAL. They are read by
  // index, so a change in their order also changes the result.
  const auto attributes = [&](int var, int count) {
    for (int a = 0; a < count; ++a) {
      // NC_MAX_NAME leaves out the terminating zero, hence the extra byte.
      char name[NC_MAX_NAME + 1] = {};
      nc_type type = NC_NAT;
      std::size_t length = 0;
      nc_inq_attname(ncid, var, a, name);
      // Skipped for the file as a whole only; a variable's attribute of that name would still be
      // compared.
      if (var == NC_GLOBAL && std::string_view(name) == "history") continue;
      nc_inq_att(ncid, var, name, &type, &length);
      std::size_t size = 0;
      nc_inq_type(ncid, type, nullptr, &size);
      // The buffer is sized as element count times the size of the stored type, because nc_get_att
      // hands back values in that type without converting them.
      std::string bytes(length * size, '\0');
      nc_get_att(ncid, var, name, bytes.data());
      contents += std::string(name) + "=" + bytes + ";";
    }
  };
  int natts = 0;
  int nvars = 0;
  nc_inq_natts(ncid, &natts);
  nc_inq_nvars(ncid, &nvars);
  attributes(NC_GLOBAL, natts);
  for (int var = 0; var < nvars; ++var) {
    char name[NC_MAX_NAME + 1] = {};
    nc_type type = NC_NAT;
    int ndims = 0;
    int dims[NC_MAX_VAR_DIMS] = {};
    // Reuses natts, which now holds this variable's attribute count; the file's own count was used
    // up above.
    nc_inq_var(ncid, var, name, &type, &ndims, dims, &natts);
    // Starts at one so that a variable without dimensions counts as a single value.
    std::size_t values = 1;
    // Type and shape go into the text as well, so files with equal bytes but another type or
    // another split into dimensions compare as different.
    contents += std::string("\n") + name + " type " + std::to_string(type) + " shape";
    for (int d = 0; d < ndims; ++d) {
      std::size_t length = 0;
      nc_inq_dimlen(ncid, dims[d], &length);
      values *= length;
      contents += " " + std::to_string(length);
    }
    attributes(var, natts);
    // For strings the library fills in pointers to memory it allocates. The pointers differ from
    // one read to the next, so the text they point to is compared, and the memory goes back
    // through nc_free_string.
    if (type == NC_STRING) {
      std::vector<char*> texts(values);
      nc_get_var_string(ncid, var, texts.data());
      for (char* text : texts) contents += std::string(text) + "|";
      nc_free_string(values, texts.data());
    } else {
      std::size_t size = 0;
      nc_inq_type(ncid, type, nullptr, &size);
      // Raw bytes make equal NaN patterns count as equal and tell 0.0 from -0.0, neither of which
      // a comparison of doubles would do.
      std::string bytes(values * size, '\0');
      nc_get_var(ncid, var, bytes.data());
      contents += bytes;
    }
  }
  nc_close(ncid);
  return contents;
}

// The summary is the same bytes on one thread and on eight, and the series the same contents
// (its history holds the command line, which names the threads).
TEST(EnsembleThreads, OneAndEightThreadsWriteTheSameBytes) {
  for (const model_case& c : model_cases) {
    for (const bool annual : {false, true}) {
      scratch_dir dir;
      std::vector<member> members;
      for (int i = 0; i < 24; ++i) {
        // Alternates between the first two members of the case. The third has its own forcing, and
        // table_text would give its row a cell that the header lacks.
        member m = c.members[static_cast<std::size_t>(i % 2)];
        m.label = "m" + std::to_string(i);
        // Appends the index as further digits, which varies the value from row to row: member 2
        // turns "0.002" into "0.0022" and member 3 turns "0.0031" into "0.00313".
        m.parameters[0].second += std::to_string(i);
        members.push_back(m);
      }
      dir.write("runs.csv", table_text(members));
      // First index: 0 for one thread, 1 for eight. Second index: 0 for the summary, 1 for the
      // series.
      std::string outputs[2][2];
      for (const int threads : {1, 8}) {
        const std::string tag = std::to_string(threads);
        std::vector<std::string> args = base_arguments(c, dir.file("runs.csv"));
        // 800 days are two years and 70 days, so the yearly variant also has an unfinished year at
        // its end.
        args.insert(args.end(), {"--days", "800", "--threads", tag, "--output", "s" + tag + ".csv",
                                 "--series", "s" + tag + ".nc"});
        if (annual) args.push_back("--annual");
        const program_result r = run_with_arguments(quillmoss_path, dir, args);
        ASSERT_EQ(r.exit_status, 0) << r.err;
        outputs[threads == 8][0] = dir.read("s" + tag + ".csv");
        outputs[threads == 8][1] = netcdf_contents_but_history(dir.file("s" + tag + ".nc"));
      }
      EXPECT_FALSE(outputs[0][0].empty());
      // The daily series must exceed one 8-byte number per member and day, 24 * 800 * 8 = 153600
      // bytes, so that two nearly empty files cannot pass as equal. For the yearly variant the
      // bound is zero.
      EXPECT_GT(outputs[0][1].size(), 24u * 800u * (annual ? 0u : 8u));
      // Compared inside EXPECT_TRUE, so a failure prints the short message and not the whole
      // contents of both files.
      EXPECT_TRUE(outputs[0][0] == outputs[1][0]) << c.model << " summary differs";
      EXPECT_TRUE(outputs[0][1] == outputs[1][1]) << c.model << (annual ? " yearly" : " daily")
                                                  << " series differs";
    }
  }
}

// One faulty table with the exact error it must give. A message may contain {dir}, which the test
// replaces by the scratch folder's path.
struct bad_table {
  std::string name;
  std::string table;
  std::string message;   // after "runs.csv" (the table's path)
  std::string left_out = "";   // a base option the case does without
  std::string initial = "";    // in place of the base initial state, such as "spinup"
};

// A bad table is one line naming its line and column, status 1, and nothing written.
TEST(EnsembleBadTables, OneLineNamingLineAndColumnAndNothingWritten) {
  // Lines and columns count from 1, and the column is where the faulty cell starts. In
  // "run,pom_to_agg_rate,lmwc" the first two names and their commas take 20 characters, so lmwc is
  // at column 21. A row that is too short is reported just past its end: "a,1" has three
  // characters and gives column 4.
  const std::vector<bad_table> cases = {
      {"EmptyFile", "", ":1:1: expected a header with a run column, found an empty file"},
      {"NoRunColumn", "pom,lmwc\n1,2\n", ":1:1: expected a column named run in the header"},
      {"UnknownColumn", "run,pom_to_ag_rate\na,1\n",
       ":1:5: unknown column 'pom_to_ag_rate' (did you mean 'pom_to_agg_rate'?): expected run, "
       "forcing, initial, scenario, or a parameter or pool of gen2"},
      {"GenOnePoolInGenTwo", "run,mb\na,1\n",
       ":1:5: unknown column 'mb' (a pool of gen1: give --model gen1): expected run, forcing, "
       "initial, scenario, or a parameter or pool of gen2"},
      {"RepeatedColumn", "run,pom,pom\na,1,2\n", ":1:9: repeated column 'pom'"},
      {"RepeatedLabel", "run,pom\na,1\nb,2\na,3\n", ":4:1: repeated run label 'a' (first on line 2)"},
      {"EmptyLabel", "run,pom\n ,1\n", ":2:2: expected a run label, found an empty cell"},
      {"NotANumber", "run,pom\na,1\nb,1.5x\n", ":3:3: expected a finite number for pom, found '1.5x'"},
      {"NotFinite", "run,lmwc_leaching_rate\na,nan\n",
       ":2:3: expected a finite number for lmwc_leaching_rate, found 'nan'"},
      {"EmptyValue", "run,pom\na,\n", ":2:3: expected a finite number for pom, found an empty cell"},
      {"TooFewCells", "run,pom,lmwc\na,1\n", ":2:4: expected 3 cells as in the header, found 2"},
      {"TooManyCells", "run,pom\na,1,2\n", ":2:5: expected 2 cells as in the header, found 3"},
      {"QuotedCell", "run,pom\n\"a,b\",1\n",
       ":2:1: quoted cells are not read: labels and file names may hold neither commas nor quotes"},
      {"NoRuns", "run,pom\n\n", ":3:1: expected at least one run after the header"},
      {"MissingForcing", "run,forcing\na,missing.csv\n",
       ":2:3: {dir}/missing.csv: cannot open (No such file or directory)"},
      {"MissingInitial", "run,initial\na,none.toml\n",
       ":2:3: {dir}/none.toml: cannot open (No such file or directory)"},
      {"ShortForcing", "run,forcing\na,short.csv\n",
       ":2:3: {dir}/short.csv: holds 2 days of forcing, the run needs 730 (give --repeat-forcing "
       "to repeat the file)"},
      {"BadForcingFile", "run,forcing\na,bad.csv\n",
       ":2:3: {dir}/bad.csv:2:6: expected a number for moisture, found 'wet'"},
      {"NoForcingAnywhere", "run,pom\na,300\n",
       ":2:1: run 'a' has no forcing: give --forcing or a forcing column", "--forcing"},
      {"NoInitialAnywhere", "run,pom,lmwc\na,300,10\n",
       ":2:1: run 'a' has no initial state: give --initial, an initial column, or a column for "
       "every pool", "--initial"},
      {"PoolColumnWithSpinup", "run,pom_to_agg_rate,lmwc\na,0.002,10\n",
       ":1:21: column 'lmwc' sets a start, which --initial spinup replaces by the spin-up's "
       "equilibrium; leave it out or give a start file", "", "spinup"},
      {"PartYearForcingWithSpinup", "run,forcing\na,short.csv\n",
       ":2:3: {dir}/short.csv: holds 2 days of forcing; --initial spinup needs a whole number of "
       "365-day years", "", "spinup"},
  };
  for (const bad_table& c : cases) {
    scratch_dir dir;
    // The two forcing files below are written for every case, though only some tables name them; a
    // table finds them by bare name because they lie in its own folder.
    dir.write("runs.csv", c.table);
    dir.write("short.csv", "temperature,moisture,carbon_input\n1,0.3,1\n2,0.3,1\n");
    // The blank after the comma counts towards the column: "1.5," and the blank take five
    // characters, so 'wet' is reported at column 6.
    dir.write("bad.csv", "temperature,moisture,carbon_input\n1.5, wet, 1\n");
    // No --model is given, so these cases run on the default model, gen2, which the expected
    // messages name.
    std::vector<std::string> args = {
        "ensemble", "--parameters", examples + "/quillmoss2/parameters.txt", "--initial",
        examples + "/quillmoss2/initial_state.txt", "--forcing", examples + "/forcing_year.txt",
        "--runs", dir.file("runs.csv"), "--days", "730", "--output", "summary.csv",
        "--series", "series.nc"};
    if (const auto it = std::find(args.begin(), args.end(), c.left_out); it != args.end()) {
      // Erases the option together with its value.
      args.erase(it, it + 2);
    }
    if (!c.initial.empty()) *(std::find(args.begin(), args.end(), "--initial") + 1) = c.initial;
    const program_result r = run_with_arguments(quillmoss_path, dir, args);
    std::string message = dir.file("runs.csv") + c.message;
    // Searches from the start after each replacement until no placeholder is left; 5 is the length
    // of "{dir}".
    for (std::size_t at; (at = message.find("{dir}")) != std::string::npos;) {
      message.replace(at, 5, dir.path);
    }
    EXPECT_EQ(r.exit_status, 1) << c.name;
    EXPECT_EQ(r.err, message + "\n") << c.name;
    // Both outputs were asked for, so both must be missing: a fault in the table has to be found
    // before either file appears.
    EXPECT_FALSE(dir.exists("summary.csv")) << c.name;
    EXPECT_FALSE(dir.exists("series.nc")) << c.name;
  }
}

// In a table of 12 000 runs, whose members are made in chunks on several threads, the first
// fault in the table's order is the one told, whichever chunk holds it and whether it is in a
// file the table names or in the row's own values.
TEST(EnsembleBadTables, TheFirstFaultOfALargeTableIsTold) {
  constexpr std::size_t runs = 12000;
  // Writes one row per run with a negative rate in one row and a missing forcing file in another.
  // Rows count from 0, so passing `runs` as a row means that the fault does not occur.
  const auto table = [&](std::size_t negative_row, std::size_t missing_row) {
    std::string text = "run,forcing,pom_to_agg_rate\n";
    for (std::size_t i = 0; i < runs; ++i) {
      text += "r" + std::to_string(i) + (i == missing_row ? ",missing.txt," : ",forcing.txt,") +
              (i == negative_row ? "-1\n" : "0.002\n");
    }
    return text;
  };
  const std::string negative = "run 'r{row}': pom_to_agg_rate = -1.0000000000000000e+00: the model "
                               "takes no negative rate";
  const std::string missing = "{dir}/missing.txt: cannot open (No such file or directory)";
  // Apart from the first case, both faults are present and the one in the earlier row must be
  // reported. The cases vary which kind comes first and how far apart the two lie.
  const struct {
    const char* name;
    std::size_t negative_row, missing_row;
    std::string message;   // after "runs.csv:"; {line} the faulty row's, {column} its forcing's
  } cases[] = {
      {"NegativeInTheLastChunk", 11000, runs, "{line}:1: " + negative},
      {"NegativeInTheFirstChunkBeforeAMissingFile", 100, 9000, "{line}:1: " + negative},
      {"MissingFileBeforeANegativeValue", 9000, 5000, "{line}:{column}: " + missing},
      {"NegativeMidTableBeforeAMissingFileNearItsEnd", 5000, 11500, "{line}:1: " + negative},
  };
  for (const auto& c : cases) {
    scratch_dir dir;
    dir.write("runs.csv", table(c.negative_row, c.missing_row));
    // Copied next to the table because the rows name it without a folder.
    dir.write("forcing.txt", testing::read_file(examples + "/forcing_year.txt"));
    const program_result r = run_with_arguments(
        quillmoss_path, dir,
        {"ensemble", "--parameters", examples + "/quillmoss2/parameters.txt", "--initial",
         examples + "/quillmoss2/initial_state.txt", "--runs", dir.file("runs.csv"), "--days",
         "365", "--threads", "4", "--output", "summary.csv"});
    // The earlier of the two faulty rows is the one expected in the message.
    const std::size_t row = std::min(c.negative_row, c.missing_row);
    std::string message = dir.file("runs.csv") + ":" + c.message;
    const std::pair<std::string, std::string> fields[] = {
        {"{line}", std::to_string(row + 2)}, {"{row}", std::to_string(row)},
        {"{column}", std::to_string(std::to_string(row).size() + 3)}, {"{dir}", dir.path}};
    for (const auto& [field, value] : fields) {
      for (std::size_t at; (at = message.find(field)) != std::string::npos;) message.replace(at, field.size(), value);
    }
    EXPECT_EQ(r.exit_status, 1) << c.name;
    EXPECT_EQ(r.err, message + "\n") << c.name;
    EXPECT_FALSE(dir.exists("summary.csv")) << c.name;
  }
}

// A member whose numbers turn non-finite gets a status saying why and the exit status is 2;
// the members beside it are as in an ensemble without it.
TEST(EnsembleFailures, FailingMemberAmongGoodOnes) {
  scratch_dir dir;
  // The middle member's saturation of 0.3 lies below the first day's moisture of about 0.367,
  // which turns lmwc into NaN on day 1. The second table has the same rows without it.
  dir.write("runs.csv", "run,saturation_moisture\ngood,0.5\ntoo-dry-soil,0.3\nalso-good,0.6\n");
  dir.write("good.csv", "run,saturation_moisture\ngood,0.5\nalso-good,0.6\n");
  // Both tables go through the same options, so a difference between the shared rows can come only
  // from the failing member beside them.
  const auto run = [&](const std::string& table, const std::string& output) {
    return run_with_arguments(
        quillmoss_path, dir,
        {"ensemble", "--parameters", examples + "/quillmoss2/parameters.txt", "--initial",
         examples + "/quillmoss2/initial_state.txt", "--forcing", examples + "/forcing_year.txt",
         "--runs", dir.file(table), "--years", "2", "--threads", "3", "--output", output});
  };
  const program_result with = run("runs.csv", "with.csv");
  EXPECT_EQ(with.exit_status, 2) << with.err;
  // Before: exit 2 and nothing on either stream, as if the command line were wrong.
  EXPECT_EQ(with.err,
            "quillmoss ensemble: 1 of 3 members failed (first: too-dry-soil, lmwc is not finite "
            "on day 1 (NaN)); their rows say why\n");
  const program_result without = run("good.csv", "without.csv");
  EXPECT_EQ(without.exit_status, 0) << without.err;

  const std::vector<std::string> lines = lines_of(dir.read("with.csv"));
  ASSERT_EQ(lines.size(), 4u);
  // Cuts the row after its second cell, at the second comma. This relies on the status text
  // holding no comma.
  EXPECT_EQ(lines[2].substr(0, lines[2].find(",", lines[2].find(",") + 1)),
            "too-dry-soil,failed: lmwc is not finite on day 1 (NaN); " + examples +
                "/forcing_year.txt:1: moisture 3.6680000000000001e-01 is above "
                "saturation_moisture 2.9999999999999999e-01");
  const std::vector<std::string> good = lines_of(dir.read("without.csv"));
  ASSERT_EQ(good.size(), 3u);
  EXPECT_EQ(lines[0], good[0]);
  EXPECT_EQ(lines[1], good[1]);
  EXPECT_EQ(lines[3], good[2]);
}

// Runs quillmoss in `dir` with standard error on a terminal; returns what the terminal showed.
std::string stderr_on_terminal(const scratch_dir& dir, const std::vector<std::string>& arguments,
                               int& exit_status) {
  // Returns a text in place of the output if no terminal can be opened and then leaves exit_status
  // alone, so the caller should set it beforehand.
  int terminal = -1;
  int child_side = -1;
  if (::openpty(&terminal, &child_side, nullptr, nullptr, nullptr) != 0) return "openpty failed";
  std::vector<std::string> words{quillmoss_path};
  words.insert(words.end(), arguments.begin(), arguments.end());
  // The pointers lead into `words`, which must not change until execv has used them. The list is
  // built before the fork, which leaves the child little to do but rearrange its descriptors.
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Standard input and output go to /dev/null, so what is read from the terminal is standard
    // error alone.
    const int null = ::open("/dev/null", O_RDWR);
    // Uses _exit, so that the child does not run the test process's exit handlers or flush its
    // copied buffers.
    if (::chdir(dir.path.c_str()) != 0 || null < 0) ::_exit(127);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(child_side, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(child_side);
  std::string shown;
  char buffer[4096];
  // The parent has closed its copy of the child's side, so the read stops once the child is gone;
  // Linux reports that as an error and not as end of file, and both end this loop. Reading comes
  // before waitpid, because a child blocked on a full terminal buffer would not exit.
  for (ssize_t n; (n = ::read(terminal, buffer, sizeof buffer)) > 0;) {
    shown.append(buffer, static_cast<std::size_t>(n));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(terminal);
  // A child ended by a signal has no exit status and is reported as -1.
  exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return shown;
}

// With --initial spinup each member starts from its own equilibrium; one whose spin-up
// fails (a forcing without carbon input has only empty pools) gets a status saying why and
// NaN in its numbers, and the others run.
TEST(EnsembleSpinup, SpunUpMembersAndOneThatCannotBe) {
  for (const model_case& c : model_cases) {
    scratch_dir dir;
    std::string zero = "temperature,moisture,carbon_input\n";
    // 365 rows make a whole year, so the file passes the length check and the missing carbon input
    // is what fails the spin-up.
    for (int d = 0; d < 365; ++d) zero += "10,0.3,0\n";
    dir.write("zero.csv", zero);
    const std::string year = examples + "/forcing_year.txt";
    // Rows "a" and "empty" share a parameter value and differ in their forcing alone. The failing
    // row stands between two good ones.
    dir.write("runs.csv", "run," + c.members[0].parameters[0].first + ",forcing\n" +
                              "a," + c.members[0].parameters[0].second + "," + year + "\n" +
                              "empty," + c.members[0].parameters[0].second + ",zero.csv\n" +
                              "b," + c.members[1].parameters[0].second + "," + year + "\n");
    std::vector<std::string> args = base_arguments(c, dir.file("runs.csv"));
    *(std::find(args.begin(), args.end(), "--initial") + 1) = "spinup";
    // zero.csv holds one year and the run needs two, which is an error without --repeat-forcing.
    args.insert(args.end(), {"--years", "2", "--repeat-forcing", "--output", "summary.csv"});
    const program_result r = run_with_arguments(quillmoss_path, dir, args);
    EXPECT_EQ(r.exit_status, 2) << r.err;
    const auto summary = read_summary(dir.read("summary.csv"));
    ASSERT_EQ(summary.size(), 3u) << c.model;
    for (const char* label : {"a", "b"}) {
      const auto& row = summary.at(label);
      EXPECT_EQ(row.at("status"), "ok") << c.model << " " << label;
      EXPECT_EQ(row.at("spinup_verdict"), "stable") << c.model << " " << label;
      // A cell that does not parse becomes NaN, and comparisons with NaN are false, so unreadable
      // text fails the checks here and for the residual below.
      const double radius = parse_real(row.at("spinup_spectral_radius")).value_or(NAN);
      // A spectral radius below one means that a small departure from the equilibrium shrinks with
      // each repeat, which agrees with the verdict "stable".
      EXPECT_TRUE(radius > 0.0 && radius < 1.0) << c.model << " " << label << " " << radius;
      const double residual = parse_real(row.at("spinup_residual")).value_or(NAN);
      EXPECT_LT(residual, 1e-8) << c.model << " " << label;
    }
    const auto& empty = summary.at("empty");
    EXPECT_EQ(empty.at("status"),
              "failed: spin-up: the forcing brings no carbon in (yearly input "
              "0.0000000000000000e+00): the only equilibrium is empty pools")
        << c.model;
    EXPECT_EQ(empty.at("end_lmwc"), "NaN");
    EXPECT_EQ(empty.at("spinup_verdict"), "unknown");
  }
}

// On a terminal, standard error shows one progress line rewritten in place, ending at the
// total; off a terminal it shows nothing (the tests above read an empty standard error).
TEST(EnsembleProgress, ProgressLineOnATerminal) {
  scratch_dir dir;
  std::string table = "run,pom_to_agg_rate\n";
  // Rates cycle through thirty values, from 0.0010 to 0.0039.
  for (int i = 0; i < 200; ++i) table += "m" + std::to_string(i) + ",0.00" + std::to_string(10 + i % 30) + "\n";
  dir.write("runs.csv", table);
  std::vector<std::string> args = base_arguments(model_cases[0], dir.file("runs.csv"));
  args.insert(args.end(), {"--years", "10", "--threads", "2", "--output", "summary.csv"});
  // Stays at -1 if no terminal could be opened, so the check below then fails and prints the
  // reason.
  int status = -1;
  const std::string shown = stderr_on_terminal(dir, args, status);
  EXPECT_EQ(status, 0) << shown;
  // The carriage return starts the rewritten line and the escape sequence clears what an earlier,
  // longer line left behind it. The pattern is anchored at the end, so nothing may follow the
  // final count. The optional \r allows for a terminal that turns a line end into \r\n.
  EXPECT_TRUE(std::regex_search(
      shown, std::regex("\rquillmoss ensemble: 200 of 200 members, [0-9]+ members/s, "
                        "0:00:00 left\x1b\\[K\r?\n$")))
      << shown;
  EXPECT_TRUE(dir.exists("summary.csv"));
}

}  // namespace
}  // namespace quillmoss
