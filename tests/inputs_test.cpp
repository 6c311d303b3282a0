// Readers of the companion's inputs: named and positional files, good and bad.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/inputs.hpp"
#include "run_program.hpp"

namespace quillmoss::engine {
namespace {

using quillmoss::testing::scratch_dir;

// Both are bound before main starts, so describe has to work during static initialisation.
const model_description& gen2 = describe(generation::gen2);
const model_description& gen1 = describe(generation::gen1);

// A complete labelled file of a model's parameters at their example values, with the line of
// parameter `skip` left out and `extra` appended.
std::string parameters_toml(const model_description& model, std::string_view skip = "",
                            std::string_view extra = "") {
  std::string text;
  for (const parameter_info& p : model.parameters) {
    if (p.name == skip) continue;
    text += std::string(p.name) + " = " + std::to_string(p.example_value) + "\n";
  }
  return text + std::string(extra);
}

std::string gen2_parameters_positional(std::string_view replace_last_value = "") {
  std::string text;
  for (std::size_t k = 0; k < gen2.parameters.size(); ++k) {
    text += std::string(gen2.parameters[k].name) + " ";
    if (k + 1 == gen2.parameters.size() && !replace_last_value.empty()) {
      text += std::string(replace_last_value) + "\n";
    } else {
      text += std::to_string(gen2.parameters[k].example_value) + "\n";
    }
  }
  return text;
}

std::string year_of_forcing(std::size_t days, std::string_view last_record = "") {
  std::string text;
  for (std::size_t d = 0; d < days; ++d) {
    if (d + 1 == days && !last_record.empty()) {
      text += std::string(last_record) + "\n";
    } else {
      text += "10.0 0.3 1.5\n";
    }
  }
  return text;
}

// Each value picks a parser and, where the parser needs one, the model it reads for, so that all
// kinds of input can share one table of cases.
enum class reader { gen2_parameters_toml, gen1_parameters_toml, gen2_parameters_file,
                    gen2_initial_toml, gen1_initial_file, forcing_csv, forcing_year };

// The file member is only a name for the parser to put in its message; the contents come from text
// and nothing is opened. The error is the complete expected message, so a change of wording in a
// parser has to be repeated here.
struct bad_input_case {
  const char* behaviour;
  reader read;
  std::string file;
  std::string text;
  std::string error;
};

std::string error_of(const bad_input_case& c) {
  // There is no default branch, so compilers can warn when a new reader has no case. The return
  // after the switch covers values outside the enumerators.
  switch (c.read) {
    case reader::gen2_parameters_toml: return parse_parameters_toml(gen2, c.text, c.file).error;
    case reader::gen1_parameters_toml: return parse_parameters_toml(gen1, c.text, c.file).error;
    case reader::gen2_parameters_file: return parse_parameters_file(gen2, c.text, c.file).error;
    case reader::gen2_initial_toml: return parse_initial_state_toml(gen2, c.text, c.file).error;
    case reader::gen1_initial_file: return parse_initial_state_file(gen1, c.text, c.file).error;
    case reader::forcing_csv: return parse_forcing_csv(c.text, c.file).error;
    case reader::forcing_year: return parse_forcing_year(c.text, c.file).error;
  }
  return {};
}

TEST(BadInputs, EachGetsOneLineNamingFileLineAndWhatWasExpected) {
  const std::string pools = "lmwc = 10\npom = 300\nmic = 40\nmaom = 1500\nagg = 500\n";
  // TOML and CSV errors give line and column, positional files give the line alone, and an absent
  // name has only the file. Columns count from 1: in affinity_offset = "high" the name takes 15
  // characters and " = " three more, so the value is at 19. A short CSV row is reported just past
  // its end: "2,0.3" gives column 6. In the positional file "a 1", "b 2" the reader gets as far as
  // record 3, so unknown labels pass; a label is refused when it belongs to another parameter of
  // the model.
  const std::vector<bad_input_case> cases = {
      {"unknown parameter suggests the name it shortens", reader::gen2_parameters_toml, "p.toml",
       parameters_toml(gen2, "", "pom_decay_rate = 1\n"), 
       "p.toml:25:1: unknown parameter 'pom_decay_rate' (did you mean 'pom_decay_rate_prefactor'?)"},
      {"misspelt parameter suggests the nearest name", reader::gen2_parameters_toml, "p.toml",
       parameters_toml(gen2, "", "affinity_ofset = 1\n"), 
       "p.toml:25:1: unknown parameter 'affinity_ofset' (did you mean 'affinity_offset'?)"},
      {"model key of the other model", reader::gen2_parameters_toml, "p.toml",
       "model = \"gen1\"\n" + parameters_toml(gen2),
       "p.toml:1:1: expected model = \"gen2\" (the file is read as gen2's), found \"gen1\""},
      {"model key not a name", reader::gen1_parameters_toml, "p.toml",
       "model = 1\n" + parameters_toml(gen1),
       "p.toml:1:1: expected model = \"gen1\" (the file is read as gen1's), found an integer"},
      {"positional file with a record more, not cut", reader::gen2_parameters_file, "p.txt",
       gen2_parameters_positional() + "clay_fraction 0.25\n",
       "p.txt:25: expected 24 parameter records for gen2, found another ('clay_fraction'); is it "
       "gen1's file? (give --model gen1)"},
      {"positional label of another parameter", reader::gen2_parameters_file, "p.txt",
       "breakdown_to_pom_fraction 0.5\n" + gen2_parameters_positional(),
       "p.txt:1: expected parameter 1 'input_to_pom_fraction' of gen2, found the label "
       "'breakdown_to_pom_fraction'"},
      {"missing parameter", reader::gen2_parameters_toml, "p.toml",
       parameters_toml(gen2, "wb_floor_share"), 
       "p.toml: missing parameter 'wb_floor_share' (lower bound of the air-space term of scalar_wb)"},
      {"repeated parameter", reader::gen2_parameters_toml, "p.toml",
       parameters_toml(gen2, "", "desorption_rate = 0.4\n"), 
       "p.toml:25:1: repeated parameter 'desorption_rate'"},
      {"parameter not a number", reader::gen2_parameters_toml, "p.toml",
       parameters_toml(gen2, "affinity_offset", "affinity_offset = \"high\"\n"), 
       "p.toml:24:19: expected a number for 'affinity_offset', found a string"},
      {"parameter nan", reader::gen2_parameters_toml, "p.toml",
       parameters_toml(gen2, "affinity_offset", "affinity_offset = nan\n"), 
       "p.toml:24:19: expected a finite number for 'affinity_offset', found nan"},
      {"parameter infinite", reader::gen1_parameters_toml, "p.toml",
       parameters_toml(gen1, "clay_fraction", "clay_fraction = -inf\n"), 
       "p.toml:25:17: expected a finite number for 'clay_fraction', found -inf"},
      {"toml error that the parser words over two lines stays on one", reader::gen2_parameters_toml,
       "p.toml", "affinity_offset = n\n",
       "p.toml:1:20: expected `name = number` (Error while parsing floating-point: expected 'nan', saw 'n ')"},
      {"not toml", reader::gen2_parameters_toml, "p.toml", "input_to_pom_fraction 0.6\n", 
       "p.toml:1:23: expected `name = number` (Error while parsing key-value pair: expected '=', saw '0')"},
      {"positional value not a number", reader::gen2_parameters_file, "p.txt",
       gen2_parameters_positional("0.4x"), 
       "p.txt:24: expected a number for parameter 24 'turnover_to_maom_fraction', found '0.4x'"},
      {"positional file too short", reader::gen2_parameters_file, "p.txt", "a 1\nb 2\n", 
       "p.txt:3: expected a label and a number for parameter 3 'pom_decay_mic_half_sat', found the end of the file (24 records are needed)"},
      {"positional value nan", reader::gen2_parameters_file, "p.txt",
       gen2_parameters_positional("NaN"), 
       "p.txt:24: expected a finite number for parameter 24 'turnover_to_maom_fraction', found nan"},
      {"unknown pool", reader::gen2_initial_toml, "i.toml", pools + "mb = 3\n", 
       "i.toml:6:1: unknown pool 'mb' (did you mean 'mic'?)"},
      {"missing pool", reader::gen2_initial_toml, "i.toml", "lmwc = 10\npom = 300\nmic = 40\nmaom = 1500\n", 
       "i.toml: missing pool 'agg' (carbon held in aggregates)"},
      {"positional initial state short", reader::gen1_initial_file, "i.txt", "300 10\n40 1500\n", 
       "i.txt:3: expected 5 numbers (pom lmwc mb mineral soilagg), found the end of the file"},
      {"positional initial state infinite", reader::gen1_initial_file, "i.txt", "300 10 40 1500 inf\n", 
       "i.txt:1: expected a finite number for pool 'soilagg', found inf"},
      {"header without carbon_input", reader::forcing_csv, "f.csv",
       "date,temperature,moisture,carbon\n2001-01-01,1,0.3,1\n", 
       "f.csv:1:1: expected a header with the columns temperature, moisture and carbon_input; 'carbon_input' is missing (is 'carbon' meant to be it?)"},
      {"repeated column", reader::forcing_csv, "f.csv",
       "temperature,moisture,carbon_input,moisture\n1,0.3,1,0.3\n", 
       "f.csv:1:35: repeated column 'moisture'"},
      {"missing field", reader::forcing_csv, "f.csv",
       "temperature,moisture,carbon_input\n1,0.3,1\n2,0.3\n", 
       "f.csv:3:6: expected 3 fields, found 2"},
      {"extra field", reader::forcing_csv, "f.csv",
       "temperature,moisture,carbon_input\n1,0.3,1\n2,0.3,1,7\n", 
       "f.csv:3:9: expected 3 fields, found 4"},
      {"field not a number", reader::forcing_csv, "f.csv",
       "temperature, moisture, carbon_input\n1, 0.3, 1\n2, wet, 1\n", 
       "f.csv:3:4: expected a number for moisture, found 'wet'"},
      {"field nan", reader::forcing_csv, "f.csv",
       "temperature,moisture,carbon_input\nnan,0.3,1\n", 
       "f.csv:2:1: expected a finite number for temperature, found 'nan'"},
      {"empty csv", reader::forcing_csv, "f.csv", "", 
       "f.csv:1:1: expected a header with the columns temperature, moisture and carbon_input, found an empty file"},
      {"header only", reader::forcing_csv, "f.csv", "temperature,moisture,carbon_input\n", 
       "f.csv:2:1: expected at least one day of forcing after the header"},
      {"forcing year short", reader::forcing_year, "f.txt", year_of_forcing(300), 
       "f.txt:301: expected 365 days of temperature, moisture and carbon input, found 300"},
      {"forcing year bad record", reader::forcing_year, "f.txt", year_of_forcing(40, "1 0.3 x"), 
       "f.txt:40: expected three numbers (temperature, moisture, carbon input) for day 40, found 'x'"},
      {"forcing year infinite", reader::forcing_year, "f.txt", year_of_forcing(365, "1 inf 1"), 
       "f.txt:365: expected a finite moisture for day 365, found inf"},
  };
  for (const bad_input_case& c : cases) {
    // A failed comparison does not stop the loop, so one run shows each message that differs,
    // under its behaviour text.
    EXPECT_EQ(error_of(c), c.error) << c.behaviour;
  }
}

TEST(NamedParameters, LabelledAndPositionalFilesGiveTheSameValues) {
  const std::string example = testing::read_file(testing::source_dir + "/examples/quillmoss2/parameters.txt");
  const auto positional = parse_parameters_file(gen2, example, "parameters.txt");
  // Fatal, because the value is dereferenced below and exists only after a successful parse.
  ASSERT_TRUE(positional) << positional.error;
  std::string labelled = "# comments and blank lines are allowed\n\n";
  // In reverse order: names, not positions, decide.
  for (std::size_t k = gen2.parameters.size(); k-- > 0;) {
    // The exact comparison at the end works as long as the example's values need no more than the
    // six decimals std::to_string prints; a finer value would be rounded in the labelled text
    // alone.
    labelled += std::string(gen2.parameters[k].name) + " = " +
                std::to_string((*positional.value)[k]) + "\n";
  }
  const auto named = parse_parameters_toml(gen2, labelled, "p.toml");
  ASSERT_TRUE(named) << named.error;
  EXPECT_EQ(*named.value, *positional.value);
}

TEST(NamedParameters, NumbersReadToTheBitsOfTheProgramsReader) {
  // Integers and decimals that are not exact in binary must round exactly as parse_real does.
  const std::vector<std::string> texts = {"0.1", "2", "1.7e7", "0.30000000000000004",
                                          "4.9406564584124654e-324", "-0.012", "1e-3"};
  // The texts cover a TOML integer ("2"), the double just above the one nearest 0.3, and the
  // smallest subnormal, which must not turn into zero.
  for (const std::string& t : texts) {
    // The parameter's usual line is left out before the new one is appended; with both present the
    // parser would refuse the text as a repeated parameter.
    const auto named = parse_parameters_toml(gen2, parameters_toml(gen2, "affinity_offset",
                                                                   "affinity_offset = " + t + "\n"),
                                             "p.toml");
    ASSERT_TRUE(named) << named.error;
    EXPECT_EQ((*named.value)[index_of(gen2.parameters, "affinity_offset")], *parse_real(t)) << t;
  }
}

// A TOML text decides its model by its model key, else by names only one model has.
TEST(NamedParameters, TheTextNamesItsModel) {
  // The kind says which list of names the text is checked against, pools or parameters. An empty
  // named means that no model can be decided on.
  struct naming_case {
    std::string text;
    named_kind kind;
    std::optional<generation> named;
  };
  // In the first case lmwc belongs to both models, so the key alone decides. An unknown key such
  // as "gen3" names no model. A text mixing mb and mic fits neither, and one that is not TOML
  // gives an empty result here, leaving the message to the parsers.
  const std::vector<naming_case> cases = {
      {"model = \"gen1\"\nlmwc = 1\n", named_kind::pools, generation::gen1},
      {"model = \"gen3\"\n", named_kind::parameters, std::nullopt},
      {parameters_toml(gen1), named_kind::parameters, generation::gen1},
      {parameters_toml(gen2), named_kind::parameters, generation::gen2},
      {"lmwc = 10\npom = 300\n", named_kind::pools, std::nullopt},   // both models' names
      {"lmwc = 10\nmb = 40\n", named_kind::pools, generation::gen1},
      {"lmwc = 10\nmic = 40\n", named_kind::pools, generation::gen2},
      {"lmwc = 10\nmb = 40\nmic = 4\n", named_kind::pools, std::nullopt},   // neither's
      {"not toml = = 1\n", named_kind::pools, std::nullopt},
      {"", named_kind::parameters, std::nullopt},
  };
  for (const naming_case& c : cases) {
    EXPECT_EQ(generation_named(c.text, c.kind), c.named) << c.text;
  }
}

TEST(NamedParameters, ValuesWithoutEffectMayBeLeftOut) {
  std::string text;
  for (const parameter_info& p : gen1.parameters) {
    // Only the parameters marked as having an effect are written, so the parser must not report
    // the others as missing.
    if (p.has_effect) text += std::string(p.name) + " = " + std::to_string(p.example_value) + "\n";
  }
  const auto named = parse_parameters_toml(gen1, text, "p.toml");
  ASSERT_TRUE(named) << named.error;
  // A value left out still has its slot, filled with 0.0, so the parameters after it keep their
  // index. The second check shows that a written value is still found in its own place.
  EXPECT_EQ((*named.value)[index_of(gen1.parameters, "unused_2")], 0.0);
  EXPECT_EQ((*named.value)[index_of(gen1.parameters, "clay_fraction")], 0.25);
}

TEST(InitialState, PositionalFileIsPutInStateOrder) {
  // The file's order is pom, lmwc, agg, mic, maom, while the state's is lmwc, pom, mic, maom, agg,
  // so 500.0 moves from third place to last. Numbers may be spread over lines, and text after the
  // fifth is ignored. The order in the file depends on the model: gen1's has its aggregate pool
  // last.
  const auto state = parse_initial_state_file(gen2, "300.0 10.0\n500.0 40.0 1500.0 # note\n", "i.txt");
  ASSERT_TRUE(state) << state.error;
  EXPECT_EQ(*state.value, (std::vector<double>{10.0, 300.0, 40.0, 1500.0, 500.0}));
  // The same pools by name, listed in the reverse of state order, must give the same vector.
  const auto named = parse_initial_state_toml(
      gen2, "agg = 500.0\nmaom = 1500\nmic = 40.0\npom = 300.0\nlmwc = 10.0\n", "i.toml");
  ASSERT_TRUE(named) << named.error;
  EXPECT_EQ(*named.value, *state.value);
}

TEST(ForcingCsv, ColumnsInAnyOrderWithCarriedColumns) {
  // The text starts with a UTF-8 byte order mark, which must not become part of the name "date".
  // Its literal is closed before "date" because a hex escape takes in as many hex digits as
  // follow, and the d and a would be read as part of it. The rows also mix blanks around fields,
  // CRLF line ends and an empty line.
  const auto table = parse_forcing_csv(
      "\xEF\xBB\xBF" "date , carbon_input,temperature,moisture,site\r\n"
      "2001-01-01, 1.5, -2.25, 0.1, a\r\n"
      "\r\n"
      "2001-01-02,1e-1,3,.3,b\r\n",
      "f.csv");
  ASSERT_TRUE(table) << table.error;
  // Fatal, since both days are indexed below. The empty line must not count as a day.
  ASSERT_EQ(table.value->series.days.size(), 2u);
  const day_forcing& second = table.value->series.days[1];
  EXPECT_EQ(second.temperature, 3.0);
  EXPECT_EQ(second.moisture, *parse_real(".3"));
  EXPECT_EQ(second.carbon_input, *parse_real("1e-1"));
  EXPECT_EQ(table.value->series.days[0].temperature, -2.25);
  // Columns that are not forcing are kept as text in header order. carried_values is indexed by
  // column first and then by day, so its first entry holds both dates.
  EXPECT_EQ(table.value->carried_names, (std::vector<std::string>{"date", "site"}));
  EXPECT_EQ(table.value->carried_values[0], (std::vector<std::string>{"2001-01-01", "2001-01-02"}));
  EXPECT_EQ(table.value->carried_values[1], (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(table.value->day_lines, (std::vector<std::size_t>{2, 4}));
  EXPECT_FALSE(table.value->repeats_by_design);
}

TEST(ForcingYear, TheProgramsFileRepeatsByDesign) {
  // load_forcing is given only a path, so it has to settle by itself that this file is a
  // positional year and not a CSV table. The flag checked below is true for the year and false for
  // the table in the test above.
  const auto year = load_forcing(testing::source_dir + "/examples/forcing_year.txt");
  ASSERT_TRUE(year) << year.error;
  EXPECT_TRUE(year.value->repeats_by_design);
  // Fatal, because day 0 is read next. 365 is also the exact number of records that the year
  // reader asks for.
  ASSERT_EQ(year.value->series.days.size(), 365u);
  EXPECT_EQ(year.value->series.days[0].temperature, 1.371);
  EXPECT_EQ(year.value->series.days[0].carbon_input, 0.2222);
}

TEST(Loaders, AFileThatCannotBeOpenedNamesTheSystemsReason) {
  scratch_dir dir;
  const std::string missing = dir.file("absent.toml");
  // The whole message is compared, including the system's own text for a file that does not exist,
  // so the test expects that wording in English.
  EXPECT_EQ(load_parameters(gen2, missing).error,
            missing + ": cannot open (No such file or directory)");
  // The path names a folder, which some systems let a program open and refuse only on reading. So
  // just the start up to "cannot" is fixed: rfind with position 0 can match only at the beginning,
  // which makes this a prefix test.
  EXPECT_EQ(load_forcing(dir.path + "/").error.rfind(dir.path + "/: cannot", 0), 0u);
}

}  // namespace
}  // namespace quillmoss::engine
