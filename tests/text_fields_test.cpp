// The readers' shared text checks: UTF-8, TOML nesting and the byte-order mark, in every reader.
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/inputs.hpp"
#include "engine/run_table.hpp"
#include "engine/sampling.hpp"
#include "engine/text_fields.hpp"
#include "engine/toml_document.hpp"

namespace quillmoss::engine {
namespace {

// Feeds literal texts to the text checks and to the file readers, and compares what comes back to
// the character: offsets, line and column, and whole error messages. first_invalid_utf8 and
// toml_nesting_beyond are tried alone first, on tables of cases. Then error_of sends similar texts
// through the readers, named by the reader enumeration, where an empty message means the text was
// accepted. The last test damages chosen rows of a 40000-row table to see which error is reported.
// The model description here is shared by the tests and only read.
const model_description& gen2 = describe(generation::gen2);

// The separator goes between copies and not after the last: ("a", 3, ".") gives "a.a.a". Zero
// copies give an empty text. The column numbers expected below rest on this.
std::string repeated(std::string_view piece, std::size_t times, std::string_view between = "") {
  std::string text;
  for (std::size_t k = 0; k < times; ++k) {
    if (k > 0) text += between;
    text += piece;
  }
  return text;
}

// The offset wanted is that of the sequence's first byte, not of the byte where it goes wrong:
// "ab" followed by E2 82 gives 2, the place of E2.
TEST(FirstInvalidUtf8, FindsTheFirstByteOfEachIllFormedSequence) {
  // Offset 0 is a real answer, so a valid text, the empty one included, needs a result that no
  // position can have.
  constexpr std::size_t none = std::string_view::npos;
  const struct {
    const char* behaviour;
    // A hex escape runs on over any hex digits after it, so a letter from a to f or a digit there
    // would be swallowed. The characters that follow the escapes here, such as 'z' and the blank,
    // end them.
    std::string text;
    std::size_t offset;
  } cases[] = {
      {"empty", "", none},
      {"ASCII", "dry plot 3", none},
      {"two bytes", "caf\xC3\xA9", none},
      {"three bytes", "\xE2\x82\xAC 5", none},
      {"four bytes", "\xF0\x9F\x8C\xB1", none},
      {"largest code point", "\xF4\x8F\xBF\xBF", none},
      {"Latin-1 byte", "caf\xE9", 3},
      {"continuation byte alone", "a\x80", 1},
      {"overlong two-byte form of '/'", "\xC0\xAF", 0},
      {"overlong three-byte form", "\xE0\x80\xAF", 0},
      {"overlong four-byte form", "\xF0\x80\x80\xAF", 0},
      {"surrogate", "\xED\xA0\x80", 0},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 0},
      {"lead byte F5", "\xF5\x80\x80\x80", 0},
      {"cut short at the end", "ab\xE2\x82", 2},
      {"cut short by ASCII", "\xE2\x82z", 0},
      {"valid then invalid", "\xC3\xA9\xFF", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(first_invalid_utf8(c.text), c.offset) << c.behaviour;
}

TEST(TomlNesting, CountsHeadersKeysArraysAndInlineTablesButNotStringsOrComments) {
  const struct {
    const char* behaviour;
    std::string text;
    // The deepest level still accepted: a text that reaches it exactly yields nullopt.
    std::size_t limit;
    // Where the first key part or bracket past the limit stands, with line and column counted from
    // 1.
    std::optional<text_place> beyond;
  } cases[] = {
      {"flat parameters", "a = 1\nb = 2.5\n", 1, std::nullopt},
      {"ranges", "a = [0.1, 0.2]\n", 2, std::nullopt},
      {"ranges one level short", "a = [0.1, 0.2]\n", 1, text_place{1, 5}},
      {"header and arrays", "[a.b]\nc = [[1]]\n", 4, text_place{2, 6}},
      {"header parts", "[a.b.c]\n", 2, text_place{1, 6}},
      {"array of tables counts its array", "[[a.b]]\n", 2, text_place{1, 5}},
      {"dotted key counts from its table", "[t]\na.b.c = 1\n", 3, text_place{2, 5}},
      {"quoted part is one however many dots", "\"a.b.c\".d = 1\n", 2, std::nullopt},
      {"inline table and its dotted key", "x = {a.b = 1}\n", 3, text_place{1, 8}},
      {"inline tables in an array", "x = [{a = {b = 1}}]\n", 4, text_place{1, 11}},
      {"array over lines is no header", "x = [\n  [1],\n]\n", 2, text_place{2, 3}},
      {"brackets in strings", "x = \"[[[[\"\ny = '{{{{'\n", 1, std::nullopt},
      {"brackets in a multi-line string", "x = \"\"\"\n[a.b.c]\n\"\"\"\n", 1, std::nullopt},
      {"escaped quote in a string", "x = \"\\\"[[\"\n", 1, std::nullopt},
      {"brackets in a comment", "# [a.b.c] = [[[\nx = 1 # {{{\n", 1, std::nullopt},
      {"a header resets the level", "[a.b.c]\n[d]\ne = 1\n", 3, std::nullopt},
      {"columns count characters", "\xC3\xA9 = [[1]]\n", 2, text_place{1, 6}},
      {"byte-order mark is no character", "\xEF\xBB\xBFx = [[1]]\n", 2, text_place{1, 6}},
      {"deep header", "[" + repeated("a", 200, ".") + "]\n", 128, text_place{1, 258}},
      {"deep dotted key", repeated("k", 129, ".") + " = 1\n", 128, text_place{1, 257}},
      {"deep arrays", "x = " + repeated("[", 128) + repeated("]", 128) + "\n", 128,
       text_place{1, 132}},
      {"deep inline tables", "x = " + repeated("{a = ", 64) + "1" + repeated("}", 64) + "\n", 128,
       text_place{1, 321}},  // the 64th key, level 2 * 64 + 1, at 1 + 5 * 64
      {"unbalanced closers are no harm", "]]]}}}\nx = [[1]]\n", 2, text_place{2, 6}},
  };
  for (const auto& c : cases) {
    const std::optional<text_place> found = toml_nesting_beyond(c.text, c.limit);
    // Both sides must agree before c.beyond is dereferenced below: once this holds, a found place
    // implies an expected one.
    ASSERT_EQ(found.has_value(), c.beyond.has_value()) << c.behaviour;
    if (found) {
      EXPECT_EQ(found->line, c.beyond->line) << c.behaviour;
      EXPECT_EQ(found->column, c.beyond->column) << c.behaviour;
    }
  }
}

// Goes through the readers, so it also shows that they apply the check with max_toml_nesting. The
// texts are built from that constant while the 128 in the messages here and in deep_refusal is
// literal, so a new limit means going over those literals too.
TEST(TomlNesting, FilesAtTheLimitReachTheParserAndBeyondItDoNot) {
  // At the limit the parser gets the text (and finds no parameter 'a'); one level more is
  // refused before it: the parser alone would recurse through the whole depth.
  const std::string at_limit = "[" + repeated("a", max_toml_nesting, ".") + "]\n";
  // After the bracket a part and its dot take two columns, so part n stands in column 2n. The
  // first part too many, number 129, is in column 258, which is 2 + 2 * 128.
  const std::string beyond = "[" + repeated("a", max_toml_nesting + 1, ".") + "]\n";
  EXPECT_EQ(parse_parameters_toml(gen2, at_limit, "p.toml").error,
            "p.toml:1:2: unknown parameter 'a' (did you mean 'wb_exponent_a'?)");
  EXPECT_EQ(parse_parameters_toml(gen2, beyond, "p.toml").error,
            "p.toml:1:" + std::to_string(2 + 2 * max_toml_nesting) +
                ": nested deeper than 128 levels (each part of a table name or of a dotted key, "
                "each array and each inline table is one)");
  // The key x takes one level, so 127 arrays fill the 128 allowed. A table coming back shows that
  // the parser itself copes with that depth.
  const std::string arrays = "x = " + repeated("[", 127) + repeated("]", 127) + "\n";
  EXPECT_TRUE(read_toml(arrays, "p.toml").table.has_value());
}

// Lets a row of a test table name the function it is meant for; error_of makes the call.
enum class reader { parameters_toml, initial_toml, ranges, run_table, forcing_csv, forcing_year,
                    initial_file };

// Brings functions with different parameters to one form: the forcing readers take no model
// description. The parsed value is dropped and only the message kept.
std::string error_of(reader read, const std::string& text, const std::string& file) {
  switch (read) {
    case reader::parameters_toml: return parse_parameters_toml(gen2, text, file).error;
    case reader::initial_toml: return parse_initial_state_toml(gen2, text, file).error;
    case reader::ranges: return parse_ranges(gen2, text, file).error;
    case reader::run_table: return parse_run_table(gen2, text, file).error;
    case reader::forcing_csv: return parse_forcing_csv(text, file).error;
    case reader::forcing_year: return parse_forcing_year(text, file).error;
    case reader::initial_file: return parse_initial_state_file(gen2, text, file).error;
  }
  // Reached only by a value that has no case above. The empty text would then pass for a
  // successful read, so a new enumerator needs its own case.
  return {};
}

// A file of 100 KB nested 50 000 deep, which took the parser through the end of the stack.
const std::string deep_header = "[" + repeated("a", 50000, ".") + "]\n";
// Begins at the colon so that a case can put its own file name in front. Column 258 is that of the
// 129th part of deep_header.
const std::string deep_refusal =
    ":1:258: nested deeper than 128 levels (each part of a table name or of a dotted key, each "
    "array and each inline table is one)";

// Columns count from the start of the line, not of the trimmed cell: in "0.003,  a" followed by C0
// the bad byte is in column 10, after five digits and point, a comma, two blanks and the letter.
TEST(Readers, RefuseDeepTomlAndTextThatIsNotUtf8WithALocatedLine) {
  const std::string forcing_head = "date,temperature,moisture,carbon_input\n";
  const struct {
    const char* behaviour;
    reader read;
    std::string file;
    std::string text;
    std::string error;
  } cases[] = {
      {"deep parameters", reader::parameters_toml, "p.toml", deep_header, "p.toml" + deep_refusal},
      {"deep initial state", reader::initial_toml, "i.toml", deep_header, "i.toml" + deep_refusal},
      {"deep ranges", reader::ranges, "r.toml", deep_header, "r.toml" + deep_refusal},
      {"deep dotted key", reader::parameters_toml, "p.toml", repeated("a", 50000, ".") + " = 1\n",
       "p.toml:1:257: nested deeper than 128 levels (each part of a table name or of a dotted "
       "key, each array and each inline table is one)"},
      {"parameter given an array", reader::parameters_toml, "p.toml", "affinity_offset = [1]\n",
       "p.toml:1:19: expected a number for 'affinity_offset', found an array"},
      {"run label in Latin-1", reader::run_table, "runs.csv",
       "run,pom_to_agg_rate\nplot 1,0.003\ncaf\xE9 2,0.004\n",
       "runs.csv:3:4: run label is not valid UTF-8 (byte 0xE9)"},
      {"run label overlong, past blanks", reader::run_table, "runs.csv",
       "pom_to_agg_rate, run\n0.003,  a\xC0\xAF\n",
       "runs.csv:2:10: run label is not valid UTF-8 (byte 0xC0)"},
      {"carried value cut short", reader::forcing_csv, "f.csv",
       forcing_head + "2001-01-01,1,0.3,1\n2001-01-0\xE2\x82,1,0.3,1\n",
       "f.csv:3:10: value of column 'date' is not valid UTF-8 (byte 0xE2)"},
      {"carried column name", reader::forcing_csv, "f.csv",
       "temperature,moisture,carbon_input,d\xFFte\n1,0.3,1,x\n",
       "f.csv:1:36: column name is not valid UTF-8 (byte 0xFF)"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.read, c.text, c.file), c.error) << c.behaviour;
}

// Each text is first read without the mark, so that a failure in the second read can be laid to
// the mark alone.
TEST(Readers, SkipAByteOrderMarkAtTheStartOfEveryFile) {
  const std::string mark = "\xEF\xBB\xBF";
  std::string year;
  for (int d = 0; d < 365; ++d) year += "10.0 0.3 1.5\n";
  const std::string pools = "lmwc = 10\npom = 300\nmic = 40\nmaom = 1500\nagg = 500\n";
  const struct {
    const char* behaviour;
    reader read;
    std::string text;
  } cases[] = {
      {"run table", reader::run_table, "run,pom_to_agg_rate\na,0.003\n"},
      {"forcing CSV", reader::forcing_csv, "temperature,moisture,carbon_input\n1,0.3,1\n"},
      {"forcing year", reader::forcing_year, year},
      {"positional initial state", reader::initial_file, "10 300 40 1500 500\n"},
      {"TOML initial state", reader::initial_toml, pools},
      {"ranges", reader::ranges, "pom_to_agg_rate = [0.001, 0.004]\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(c.read, c.text, "f"), "") << c.behaviour << " without a mark";
    EXPECT_EQ(error_of(c.read, mark + c.text, "f"), "") << c.behaviour << " after a mark";
  }
  // Only at the start: a mark further on is text like any other.
  EXPECT_EQ(error_of(reader::run_table, "run\n" + mark + "a\n", "runs.csv"), "");
  // The label keeps the three bytes of the mark: they are neither dropped nor refused, since they
  // are the valid UTF-8 form of U+FEFF.
  EXPECT_EQ(parse_run_table(gen2, "run\n" + mark + "a\n", "runs.csv").value->rows[0].label, mark + "a");
}


// A large table is read in chunks on several threads: the error named is still the first in
// the file's order, whichever chunk holds it, and a good table keeps every row in order.
TEST(RunTableInChunks, NamesTheFirstErrorInTheFilesOrderAndKeepsTheRowsInOrder) {
  // The cases below damage rows up to index 39000, so the count must stay above that.
  constexpr std::size_t rows = 40000;   // several chunks on any machine with cores to spare
  // Row i on line i + 2 (the header is line 1): label s<i>, a value of pom_to_agg_rate.
  const auto table = [&](auto change) {
    std::vector<std::string> lines(rows);
    for (std::size_t i = 0; i < rows; ++i) lines[i] = "s" + std::to_string(i) + ",0.002";
    change(lines);
    std::string text = "run,pom_to_agg_rate\n";
    for (const std::string& line : lines) (text += line) += '\n';
    return text;
  };
  const struct {
    const char* behaviour;
    // The cases hold lambdas of different types; std::function gives them one type and fixes the
    // parameter of the generic ones.
    std::function<void(std::vector<std::string>&)> change;
    std::string error;
  } cases[] = {
      {"a bad number in a late chunk", [](auto& l) { l[35000] = "s35000,x"; },
       "runs.csv:35002:8: expected a finite number for pom_to_agg_rate, found 'x'"},
      {"a label repeated across chunks", [](auto& l) { l[30000] = "s3,0.002"; },
       "runs.csv:30002:1: repeated run label 's3' (first on line 5)"},
      {"a repeated label before a bad number of a later chunk",
       [](auto& l) { l[20000] = "s1,0.002"; l[39000] = "s39000,x"; },
       "runs.csv:20002:1: repeated run label 's1' (first on line 3)"},
      {"a bad number before a repeated label of a later chunk",
       [](auto& l) { l[2000] = "s2000,"; l[39000] = "s1,0.002"; },
       "runs.csv:2002:7: expected a finite number for pom_to_agg_rate, found an empty cell"},
      {"a repeated label on the row of a bad number",
       [](auto& l) { l[25000] = "s7,y"; },
       "runs.csv:25002:1: repeated run label 's7' (first on line 9)"},
      {"a row too short after blank lines", [](auto& l) { l[12000] = "\n\ns12000"; },
       "runs.csv:12004:7: expected 2 cells as in the header, found 1"},
  };
  for (const auto& c : cases) {
    const loaded<run_table> t = parse_run_table(gen2, table(c.change), "runs.csv");
    // A failed parse must hand over no table at all, not the rows that were good.
    EXPECT_FALSE(t.value) << c.behaviour;
    EXPECT_EQ(t.error, c.error) << c.behaviour;
  }
  const loaded<run_table> good = parse_run_table(gen2, table([](auto&) {}), "runs.csv");
  ASSERT_TRUE(good.value) << good.error;
  ASSERT_EQ(good.value->rows.size(), rows);
  // A prime step samples 41 rows spread over the table without falling in step with round chunk
  // sizes.
  for (std::size_t i = 0; i < rows; i += 997) {
    EXPECT_EQ(good.value->rows[i].label, "s" + std::to_string(i));
    // The recorded line must count from the top of the file, not from the start of a chunk.
    EXPECT_EQ(good.value->rows[i].place.line, i + 2);
  }
}

}  // namespace
}  // namespace quillmoss::engine
