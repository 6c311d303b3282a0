// Opening dialogue, parameter and initial-state files and the forcing reader, on a console in memory.
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "run_program.hpp"
#include "shared/console.hpp"
#include "shared/dialogue.hpp"
#include "shared/forcing.hpp"

namespace quillmoss {
namespace {

using quillmoss::testing::scratch_dir;

// A console whose answers come from a string and whose output and error streams are kept in
// memory.
class memory_console {
 public:
  // The members' own initializers have finished before this body runs, so answers_ already holds
  // the text and both buffer pointers are null when their addresses go to open_memstream.
  explicit memory_console(std::string answers) : answers_(std::move(answers)) {
    con.input = source_from_text(answers_);
    con.out = ::open_memstream(&out_buffer_, &out_size_);
    con.err = ::open_memstream(&err_buffer_, &err_size_);
  }
  // Closing comes first because fclose flushes and may still move the buffer; only then is the
  // pointer final. open_memstream leaves the buffer to the caller, so each one is freed here.
  ~memory_console() {
    std::fclose(con.out);
    std::fclose(con.err);
    std::free(out_buffer_);
    std::free(err_buffer_);
  }
  // The two streams keep the addresses of this object's buffer and size members, so a copy would
  // leave them writing into the first object. Declaring these also removes the implicit move,
  // which is why fixtures that need a new console hold it through a unique_ptr.
  memory_console(const memory_console&) = delete;
  memory_console& operator=(const memory_console&) = delete;

  // The flush is what brings out_buffer_ and out_size_ up to date; before it they may be stale.
  // The result is all text since construction, not just what came after the last call, and the
  // stream stays usable.
  std::string out() {
    std::fflush(con.out);
    return std::string(out_buffer_, out_size_);
  }
  std::string err() {
    std::fflush(con.err);
    return std::string(err_buffer_, err_size_);
  }

  console con{};

 private:
  std::string answers_;
  char* out_buffer_ = nullptr;
  std::size_t out_size_ = 0;
  char* err_buffer_ = nullptr;
  std::size_t err_size_ = 0;
};

// Builds expected console text: each entry gets one leading blank and a newline, so lines({"NaN"})
// is " NaN\n". An empty list gives an empty string.
std::string lines(std::initializer_list<std::string_view> texts) {
  std::string all;
  for (const std::string_view text : texts) {
    all += ' ';
    all += text;
    all += '\n';
  }
  return all;
}

// ---------------------------------------------------------------------------------------------
// Opening dialogue

constexpr std::string_view banner = "This is the toy version of the quillmoss model at a daily time step";
// These texts are compared with the console output character for character, spelling included, so
// a change of wording on either side has to be made on both.
constexpr std::string_view ask_days = "Pleae enter the number for total simulation steps";
constexpr std::string_view ask_parameters = "please enter the name of parameter file:";
constexpr std::string_view ask_save = "Do you want to save model output! 1 for YES, 0 for NO";
constexpr std::string_view ask_annual = "annaul output or daily? 1 for annual, 0 for daily";
constexpr std::string_view ask_output = "please enter the name of file for saving model output!";

TEST(AskRunSettings, SavingRunAsksAllFiveQuestionsInOrder) {
  memory_console term("730\nparams.txt\n1\n0\nout.txt\n");
  const std::optional<run_settings> settings = ask_run_settings(term.con);
  ASSERT_TRUE(settings.has_value()) << term.err();
  EXPECT_EQ(term.out(), lines({banner, ask_days, ask_parameters, ask_save, ask_annual, ask_output}));
  EXPECT_EQ(term.err(), "");
  EXPECT_EQ(settings->day_count, 730);
  EXPECT_EQ(settings->parameter_file_name, "params.txt");
  EXPECT_EQ(settings->save_answer, 1);
  EXPECT_EQ(settings->annual_answer, 0);
  EXPECT_EQ(settings->output_file_name, "out.txt");
}

// Only the exact value 1 brings up the output question; 2 and -1 count as not saving. The annual
// answer is passed on as typed, with no range check, as -5 and 2 show.
TEST(AskRunSettings, OutputFileIsAskedOnlyWhenSaveIsOneWhileAnnualIsAlwaysAsked) {
  const struct {
    std::int32_t save, annual;
  } cases[] = {{0, 1}, {2, 0}, {-1, -5}, {0, 2}};
  for (const auto& c : cases) {
    // A spare line that the dialogue must not take as an output file name.
    memory_console term("365\np.txt\n" + std::to_string(c.save) + "\n" + std::to_string(c.annual) +
                        "\nnot-asked.txt\n");
    const std::optional<run_settings> settings = ask_run_settings(term.con);
    ASSERT_TRUE(settings.has_value()) << term.err();
    EXPECT_EQ(term.out(), lines({banner, ask_days, ask_parameters, ask_save, ask_annual}))
        << "save " << c.save;
    EXPECT_EQ(settings->save_answer, c.save);
    EXPECT_EQ(settings->annual_answer, c.annual);
    // An empty name shows that the spare line was left in the input. Had the dialogue taken it,
    // this would be "not-asked.txt".
    EXPECT_EQ(settings->output_file_name, "");
  }
}

// Each answer is the first token of its line, and a comma ends a token just as a blank does: "1,
// 2" gives 1.
TEST(AskRunSettings, ExtraTokensOnAnAnswerLineAreSkipped) {
  // The second token of the first line would be a parameter file name, and "0" after the save
  // answer an annual answer: both must be skipped with the rest of their lines.
  memory_console term(
      "730 wrong.txt\nparams.txt more words\n1 0\n1, 2\nout.txt trailing\nleft over\n");
  const std::optional<run_settings> settings = ask_run_settings(term.con);
  ASSERT_TRUE(settings.has_value()) << term.err();
  EXPECT_EQ(settings->day_count, 730);
  EXPECT_EQ(settings->parameter_file_name, "params.txt");
  EXPECT_EQ(settings->save_answer, 1);
  EXPECT_EQ(settings->annual_answer, 1);
  EXPECT_EQ(settings->output_file_name, "out.txt");
  EXPECT_EQ(term.out(), lines({banner, ask_days, ask_parameters, ask_save, ask_annual, ask_output}));
}

// A line of blanks, a lone tab or a lone carriage return counts as empty too, so none of them is
// taken as a file name or fails as a number.
TEST(AskRunSettings, EmptyLinesAtAQuestionAreSkipped) {
  memory_console term("\n\n3650\n   \n\r\nparams.txt\n\n0\n\t\n1\n");
  const std::optional<run_settings> settings = ask_run_settings(term.con);
  ASSERT_TRUE(settings.has_value()) << term.err();
  EXPECT_EQ(settings->day_count, 3650);
  EXPECT_EQ(settings->parameter_file_name, "params.txt");
  EXPECT_EQ(settings->save_answer, 0);
  EXPECT_EQ(settings->annual_answer, 1);
  // Each question is printed once, however many empty lines it waits through.
  EXPECT_EQ(term.out(), lines({banner, ask_days, ask_parameters, ask_save, ask_annual}));
}

// The name typed has 256 + 8 = 264 characters, so exactly "tail.txt" is lost. The cut is silent:
// the dialogue still succeeds, for the parameter file and the output file alike.
TEST(AskRunSettings, FileNamesAreCutToTwoHundredFiftySixCharacters) {
  const std::string long_name = std::string(256, 'p') + "tail.txt";
  memory_console term("365\n" + long_name + "\n1\n0\n" + long_name + "\n");
  const std::optional<run_settings> settings = ask_run_settings(term.con);
  ASSERT_TRUE(settings.has_value()) << term.err();
  EXPECT_EQ(settings->parameter_file_name, std::string(256, 'p'));
  EXPECT_EQ(settings->output_file_name, std::string(256, 'p'));
}

TEST(AskRunSettings, EndOfInputAtAnyQuestionEndsWithAReport) {
  const std::string full = "730\nparams.txt\n1\n0\nout.txt\n";
  // Cut the answers before each question's answer line; the questions printed are those up to
  // and including the one left without an answer.
  const struct {
    std::string answers;
    std::string out;
  } cases[] = {
      {"", lines({banner, ask_days})},
      {"\n\n", lines({banner, ask_days})},
      {"730\n", lines({banner, ask_days, ask_parameters})},
      {"730\nparams.txt\n", lines({banner, ask_days, ask_parameters, ask_save})},
      {"730\nparams.txt\n1\n", lines({banner, ask_days, ask_parameters, ask_save, ask_annual})},
      {"730\nparams.txt\n1\n0\n",
       lines({banner, ask_days, ask_parameters, ask_save, ask_annual, ask_output})},
  };
  // The wording of the report is left open; what counts is that no settings come back, that
  // something reaches the error stream, and that the questions stop at the unanswered one.
  for (const auto& c : cases) {
    memory_console term(c.answers);
    EXPECT_FALSE(ask_run_settings(term.con).has_value()) << "answers '" << c.answers << "'";
    EXPECT_EQ(term.out(), c.out) << "answers '" << c.answers << "'";
    EXPECT_NE(term.err(), "") << "answers '" << c.answers << "'";
  }
}

// A number must be a whole integer token: "730.5" is not cut to 730 and "1e3" is not expanded to
// 1000. 99999999999 consists of digits only but exceeds 2147483647, the largest 32-bit signed
// value, so it is refused rather than wrapped.
TEST(AskRunSettings, AnswerThatIsNotAnIntegerEndsWithAReportNamingIt) {
  const struct {
    std::string answers;
    std::string_view bad;
  } cases[] = {
      {"many\n", "many"},
      {"730.5\n", "730.5"},
      {"1e3\n", "1e3"},
      {"99999999999\n", "99999999999"},
      {"730\nparams.txt\nyes\n", "yes"},
      {"730\nparams.txt\n1\ndaily\n", "daily"},
  };
  for (const auto& c : cases) {
    memory_console term(c.answers);
    EXPECT_FALSE(ask_run_settings(term.con).has_value()) << c.bad;
    const std::string err = term.err();
    ASSERT_FALSE(err.empty()) << c.bad;
    EXPECT_NE(err.find(c.bad), std::string::npos) << "report '" << err << "'";
    EXPECT_EQ(err.back(), '\n');
    // No later question is asked after the failed answer.
    EXPECT_EQ(term.out().find(ask_output), std::string::npos);
  }
}

// ---------------------------------------------------------------------------------------------
// Opening input files

TEST(OpenInputFile, TellsAFileFromAMissingNameAndAFolderAndNeverCreatesOne) {
  scratch_dir dir;
  dir.write("present.txt", "1 2 3\n");
  std::filesystem::create_directory(dir.file("folder"));
  const struct {
    std::string name;
    open_status status;
    int error;
  } cases[] = {
      {dir.file("present.txt"), open_status::opened, 0},
      {dir.file("absent.txt"), open_status::missing, ENOENT},
      {dir.file("folder"), open_status::unreadable, EISDIR},
      {dir.file("absent_folder/file.txt"), open_status::missing, ENOENT},
      // Names that cannot exist read as missing ones too.
      {dir.file("present.txt/file.txt"), open_status::missing, ENOTDIR},
      {dir.file(std::string(300, 'n')), open_status::missing, ENAMETOOLONG},
  };
  // On Linux, fopen in read mode succeeds on a folder and only the first read fails with EISDIR,
  // so a null check alone could not give the folder its own status. The name of 300 characters
  // passes the usual limit of 255 for one path component, hence ENAMETOOLONG.
  for (const auto& c : cases) {
    input_file opened = open_input_file(c.name);
    EXPECT_EQ(opened.status, c.status) << c.name;
    EXPECT_EQ(opened.error, c.error) << c.name;
    // The stream is non-null exactly when the status is opened, and the caller then owns it and
    // must close it, as done below.
    EXPECT_EQ(opened.file != nullptr, c.status == open_status::opened) << c.name;
    if (opened.file != nullptr) {
      EXPECT_EQ(std::fgetc(opened.file), '1');
      EXPECT_EQ(std::fputc('x', opened.file), EOF) << "opened for reading only";
      std::fclose(opened.file);
    }
  }
  // Checked after all the opens: asking for an absent file must not leave an empty one behind, and
  // the refused write must not have altered the present one.
  EXPECT_FALSE(std::filesystem::exists(dir.file("absent.txt")));
  EXPECT_EQ(dir.read("present.txt"), "1 2 3\n");
}

// ---------------------------------------------------------------------------------------------
// Parameter file

constexpr std::string_view attempting = "Attempting to read soil parameters .....";
constexpr std::string_view soilpara_failure = "soilpara: error in reading in soilpara_in";

// The parameter reader takes its file name as an argument and asks nothing, so the console here
// needs no answers. One console serves the whole test and its output builds up, so a second read
// would add to the first one's text.
class ParameterFile : public ::testing::Test {
 protected:
  // Reads `count` records from a file holding `text`; returns the values.
  std::optional<std::vector<double>> read(std::string_view text, int count) {
    dir.write("soilpara_in.txt", text);
    return read_parameter_file(term.con, dir.file("soilpara_in.txt"), count);
  }

  scratch_dir dir;
  memory_console term{""};
};

// The echo has 17 significant digits, enough to recover a double exactly, whatever form the file
// used: -3e2 comes back as -3.0000000000000000e+02.
TEST_F(ParameterFile, ExactCountEchoesEachValueAndNoFailure) {
  const auto values = read("a 1.5\nb 2\nc -3e2\n", 3);
  ASSERT_TRUE(values.has_value());
  EXPECT_EQ(*values, (std::vector<double>{1.5, 2.0, -300.0}));
  EXPECT_EQ(term.out(), lines({attempting, "1.5000000000000000e+00", "2.0000000000000000e+00",
                               "-3.0000000000000000e+02"}));
  EXPECT_EQ(term.err(), "");
}

// A record lost to the end of the file does not fail the call: its value becomes NaN, which is
// echoed like any other and followed by the failure line. The values are checked one by one
// because NaN equals nothing, itself included, so comparing whole vectors would fail.
TEST_F(ParameterFile, OneRecordShortPrintsOneFailureLineAfterTheLastEcho) {
  const auto values = read("a 1\nb 2\n", 3);
  ASSERT_TRUE(values.has_value());
  EXPECT_EQ((*values)[0], 1.0);
  EXPECT_EQ((*values)[1], 2.0);
  EXPECT_TRUE(std::isnan((*values)[2]));
  EXPECT_EQ(term.out(), lines({attempting, "1.0000000000000000e+00", "2.0000000000000000e+00",
                               "NaN", soilpara_failure}));
}

// Reading stops once the count is reached. The fifth record would fail if it were read, so the
// absence of a failure line shows that it never was.
TEST_F(ParameterFile, RecordsAfterTheCountAreNotReadNorReported) {
  const auto values = read("a 1\nb 2\nc 3\nd 4\ne not-a-number\n", 3);
  ASSERT_TRUE(values.has_value());
  EXPECT_EQ(*values, (std::vector<double>{1.0, 2.0, 3.0}));
  EXPECT_EQ(term.out(), lines({attempting, "1.0000000000000000e+00", "2.0000000000000000e+00",
                               "3.0000000000000000e+00"}));
}

// If the cut tail stayed in the input, 1234567890 would be taken as the value in place of 0.25.
// The whole label has to be consumed even though only its front part is kept.
TEST_F(ParameterFile, LabelOfFiftyCharactersIsCutAndItsValueReadNormally) {
  const std::string label50 = std::string(40, 'k') + "1234567890";  // the cut part is a number
  const auto values = read(label50 + " 0.25\n" + label50 + " 0.5\n", 2);
  ASSERT_TRUE(values.has_value());
  EXPECT_EQ(*values, (std::vector<double>{0.25, 0.5}));
  EXPECT_EQ(term.out().find(soilpara_failure), std::string::npos);
}

// Label and value are the first two tokens found, across line ends and empty lines if need be, and
// the rest of the value's line is then dropped. So 99, the 4.5 after "!" and the final 5.5 are
// never taken as a label or value.
TEST_F(ParameterFile, ValueOnTheLineAfterItsLabelAndCommentsAfterValues) {
  const auto values = read(
      "first\n"
      "1.5\n"
      "second 2.5 this comment holds 99 and words\n"
      "third\n\n  3.5 ! 4.5\n"
      "fourth,4.5,5.5\n",
      4);
  ASSERT_TRUE(values.has_value());
  EXPECT_EQ(*values, (std::vector<double>{1.5, 2.5, 3.5, 4.5}));
  EXPECT_EQ(term.out().find(soilpara_failure), std::string::npos) << term.out();
}

// After the bad "x" the rest of that line is discarded, so 7 becomes neither this record's value
// nor the next one's label. Without that, one bad value would shift all later records.
TEST_F(ParameterFile, BadValueFailsOnlyItsRecordAndTheNextRecordStartsOnTheNextLine) {
  const auto values = read("a 1\nb x 7\nc 3\n", 3);
  ASSERT_TRUE(values.has_value());
  EXPECT_EQ((*values)[0], 1.0);
  EXPECT_TRUE(std::isnan((*values)[1]));
  EXPECT_EQ((*values)[2], 3.0);
  EXPECT_EQ(term.out(), lines({attempting, "1.0000000000000000e+00", "NaN", soilpara_failure,
                               "3.0000000000000000e+00"}));
}

// A missing file is treated as one with no records: each of the 24 values gives a NaN echo and a
// failure line, 48 lines after the heading, and the call still returns a full vector.
TEST_F(ParameterFile, MissingFileReadsAsEmptyAndIsNotCreated) {
  const std::string name = dir.file("no_such_file.txt");
  const auto values = read_parameter_file(term.con, name, 24);
  ASSERT_TRUE(values.has_value());
  ASSERT_EQ(values->size(), 24u);
  for (const double v : *values) EXPECT_TRUE(std::isnan(v));
  std::string expected = lines({attempting});
  for (int k = 0; k < 24; ++k) expected += lines({"NaN", soilpara_failure});
  EXPECT_EQ(term.out(), expected);
  EXPECT_EQ(term.err(), "");
  EXPECT_FALSE(std::filesystem::exists(name));
}

// Value 2 fails on "x" and value 3 on the end of the file, hence "2 of 3", while only the first
// reason is quoted. The message goes into the console's failures list instead of the error stream,
// and the file name is noted even though the read was poor.
TEST_F(ParameterFile, FailedReadsAreNotedForTheEndOfTheRunWithTheirCountAndFirstReason) {
  const auto values = read("a 1\nb x\n", 3);
  ASSERT_TRUE(values.has_value());
  EXPECT_EQ(term.err(), "") << "noted, not printed";
  EXPECT_EQ(term.con.failures,
            std::vector<std::string>{"2 of 3 parameter values could not be read from '" +
                                     dir.file("soilpara_in.txt") +
                                     "' (value 2: 'x' is not a number); the run used NaN in their "
                                     "place, so its results may be NaN"});
  EXPECT_EQ(term.con.input_names, std::vector<std::string>{dir.file("soilpara_in.txt")});
}

TEST_F(ParameterFile, GoodFileIsNotedAsAnInputAndNoFailure) {
  ASSERT_TRUE(read("a 1\nb 2\n", 2).has_value());
  EXPECT_TRUE(term.con.failures.empty());
  ASSERT_EQ(term.con.input_files.size(), 1u);
  // The identity is dereferenced unchecked, which holds because read() has just written this file.
  // The size is asserted first so that the index is valid.
  EXPECT_EQ(term.con.input_files[0], *identity_of_path(dir.file("soilpara_in.txt")));
}

// A folder is handled more strictly than a missing file: no values come back at all, so the caller
// has to stop, and nothing is echoed after the heading.
TEST_F(ParameterFile, FolderEndsTheRunWithAReportAndNoEcho) {
  std::filesystem::create_directory(dir.file("a_folder"));
  EXPECT_FALSE(read_parameter_file(term.con, dir.file("a_folder"), 24).has_value());
  EXPECT_EQ(term.out(), lines({attempting}));
  const std::string err = term.err();
  EXPECT_NE(err.find("a_folder"), std::string::npos) << err;
}

// ---------------------------------------------------------------------------------------------
// Initial state

constexpr std::string_view initializing = "Model inializing! ";
constexpr std::string_view ask_initial = "please enter the name of file for initilizing the model";
constexpr std::string_view initial_ok = "model inialization finished !";
constexpr std::string_view initial_failed = "model inializing failed !";

// The initial-state reader asks for its file name on the console, so each read needs a new console
// primed with that answer. term is null until read() or read_named() has run, or a test has set
// it.
class InitialState : public ::testing::Test {
 protected:
  // Writes `text` as the initial-state file and answers its question with the file's name.
  std::optional<initial_values> read(std::string_view text) {
    dir.write("init.txt", text);
    // The added words make each test that goes through here also check that the name ends at the
    // first blank. This works only while the scratch folder's path has no blank in it.
    return read_named(dir.file("init.txt") + " trailing words");
  }
  std::optional<initial_values> read_named(const std::string& answer) {
    term = std::make_unique<memory_console>(answer + "\n");
    return read_initial_state(term->con);
  }

  scratch_dir dir;
  std::unique_ptr<memory_console> term;
};

// The five values are one list that runs on over as many lines as it needs; a line end separates
// values just as a blank does.
TEST_F(InitialState, FiveValuesOverTwoLinesAreRead) {
  const auto initial = read("1 2 3\n4\n5\n");
  ASSERT_TRUE(initial.has_value());
  EXPECT_TRUE(initial->read_ok);
  EXPECT_EQ(initial->values, (std::array<double, 5>{1, 2, 3, 4, 5}));
  EXPECT_EQ(term->out(), lines({initializing, ask_initial, initial_ok}));
  EXPECT_EQ(term->err(), "");
}

// Running out of values is not fatal: the call returns what it got with read_ok false, and the
// caller tells the two outcomes apart by that flag, not by the optional.
TEST_F(InitialState, FourValuesFailAndTheFifthIsNaN) {
  const auto initial = read("1.5 2.5 3.5 4.5\n");
  ASSERT_TRUE(initial.has_value());
  EXPECT_FALSE(initial->read_ok);
  EXPECT_EQ(initial->values[0], 1.5);
  EXPECT_EQ(initial->values[3], 4.5);
  EXPECT_TRUE(std::isnan(initial->values[4]));
  EXPECT_EQ(term->out(), lines({initializing, ask_initial, initial_failed}));
}

TEST_F(InitialState, SixthValueIsIgnored) {
  const auto initial = read("1,2,3,4,5,6\n7\n");
  ASSERT_TRUE(initial.has_value());
  EXPECT_TRUE(initial->read_ok);
  EXPECT_EQ(initial->values, (std::array<double, 5>{1, 2, 3, 4, 5}));
  EXPECT_EQ(term->out(), lines({initializing, ask_initial, initial_ok}));
}

// The first bad token ends the whole list. 4 and 5 are good numbers, yet they are not used, so no
// later value can slip into the wrong position.
TEST_F(InitialState, ValueThatIsNotANumberFails) {
  const auto initial = read("1 2 pool 4 5\n");
  ASSERT_TRUE(initial.has_value());
  EXPECT_FALSE(initial->read_ok);
  EXPECT_EQ(initial->values[1], 2.0);
  for (std::size_t k = 2; k < 5; ++k) EXPECT_TRUE(std::isnan(initial->values[k])) << k;
  EXPECT_EQ(term->out(), lines({initializing, ask_initial, initial_failed}));
}

TEST_F(InitialState, MissingFileFailsWithAllValuesNaNAndIsNotCreated) {
  const std::string name = dir.file("absent_init.txt");
  const auto initial = read_named(name);
  ASSERT_TRUE(initial.has_value());
  EXPECT_FALSE(initial->read_ok);
  for (const double v : initial->values) EXPECT_TRUE(std::isnan(v));
  EXPECT_EQ(term->out(), lines({initializing, ask_initial, initial_failed}));
  EXPECT_EQ(term->err(), "");
  EXPECT_FALSE(std::filesystem::exists(name));
}

// The output ends at the question, without the failure line that a missing file gets: an empty
// optional means the run cannot go on, whereas read_ok false means it goes on with NaN.
TEST_F(InitialState, FolderEndsTheRunWithAReport) {
  std::filesystem::create_directory(dir.file("init_folder"));
  EXPECT_FALSE(read_named(dir.file("init_folder")).has_value());
  EXPECT_EQ(term->out(), lines({initializing, ask_initial}));
  EXPECT_NE(term->err().find("init_folder"), std::string::npos) << term->err();
}

// Both empty lines are skipped as non-answers, after which the input is at its end. No file was
// tried, so neither the success nor the failure line appears.
TEST_F(InitialState, EndOfInputAtTheQuestionEndsWithAReport) {
  term = std::make_unique<memory_console>("\n\n");
  EXPECT_FALSE(read_initial_state(term->con).has_value());
  EXPECT_EQ(term->out(), lines({initializing, ask_initial}));
  EXPECT_NE(term->err(), "");
}

// ---------------------------------------------------------------------------------------------
// Forcing reader

constexpr std::string_view ask_forcing = "please enter the filename for input data:";
constexpr std::string_view forcing_failure = "error in reading input data";
constexpr std::string_view forcing_done = "reading forcing data finished";

// The values of record k (1-based) in the generated forcing files, all exact in binary.
double st_of(int k) { return k + 0.25; }
double sw_of(int k) { return -k; }
// Has to agree with the text made by forcing_record: for k = 7 the line is "7.25 -7 7.5D1", and
// 7.5 times ten is 75. Since the values are exact in binary, the tests can compare with == and
// need no tolerance.
double npp_of(int k) { return (k + 0.5) * 10.0; }

// Record k as written: the third value with a D exponent, as older files have it.
std::string forcing_record(int k) {
  return std::to_string(k) + ".25 " + std::to_string(-k) + " " + std::to_string(k) + ".5D1\n";
}

std::string forcing_text(int records) {
  std::string text;
  for (int k = 1; k <= records; ++k) text += forcing_record(k);
  return text;
}

// Each run makes a new console and new series, so a test may run several times and see only the
// latest output and values.
class Forcing : public ::testing::Test {
 protected:
  // Runs readdata on series of `day_count` elements, the file named by `answer`.
  void run(std::int32_t day_count, const std::string& answer) {
    term = std::make_unique<memory_console>(answer + "\n");
    const std::size_t n = static_cast<std::size_t>(day_count);
    // Exact-size heap series, so that a store past the end is caught by the address sanitizer.
    st = std::vector<double>(n, -1.0);
    // The fill of -1 marks days that were never stored. It equals sw_of(1), but st and npp are
    // positive in every generated record, so an untouched day cannot pass day_holds_record.
    sw = std::vector<double>(n, -1.0);
    npp = std::vector<double>(n, -1.0);
    ok = readdata(term->con, day_count, st, sw, npp);
  }
  void run_on_text(std::int32_t day_count, std::string_view text) {
    dir.write("forcing.txt", text);
    run(day_count, dir.file("forcing.txt"));
  }

  // Checks that day d (1-based) holds record k's values.
  ::testing::AssertionResult day_holds_record(std::size_t d, int k) {
    // All three series must match exactly. A NaN in any of them makes the comparison false, so a
    // failed record is never mistaken for a good one. Days count from 1, so d must be at least 1.
    if (st[d - 1] == st_of(k) && sw[d - 1] == sw_of(k) && npp[d - 1] == npp_of(k)) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "day " << d << " holds " << st[d - 1] << " "
                                         << sw[d - 1] << " " << npp[d - 1] << ", not record " << k;
  }

  scratch_dir dir;
  std::unique_ptr<memory_console> term;
  std::vector<double> st, sw, npp;
  bool ok = false;
};

TEST_F(Forcing, OneYearIsReadWithoutRepetition) {
  run_on_text(365, forcing_text(365));
  ASSERT_TRUE(ok) << term->err();
  EXPECT_EQ(term->out(), lines({ask_forcing, forcing_done}));
  EXPECT_EQ(term->err(), "");
  for (std::size_t d = 1; d <= 365; ++d) ASSERT_TRUE(day_holds_record(d, static_cast<int>(d)));
}

// The lengths cover one day past the year, two full years, one day past those and a part year, so
// the repetition is checked both at its edges and when the last year is cut short.
TEST_F(Forcing, LaterYearsRepeatTheFirst) {
  for (const std::int32_t day_count : {366, 730, 731, 800}) {
    SCOPED_TRACE(day_count);
    run_on_text(day_count, forcing_text(365));
    ASSERT_TRUE(ok);
    EXPECT_EQ(term->out(), lines({ask_forcing, forcing_done}));
    for (std::size_t d = 1; d <= st.size(); ++d) {
      // Subtracting 1 before the remainder and adding it back keeps the result in 1 to 365: day
      // 365 gives 364 + 1 = 365, where a plain remainder would give record 0.
      ASSERT_TRUE(day_holds_record(d, static_cast<int>((d - 1) % 365 + 1)));
    }
  }
  // The named days: 366 takes day 1, 730 takes day 365, 731 to 800 take 1 to 70.
  run_on_text(800, forcing_text(365));
  EXPECT_TRUE(day_holds_record(366, 1));
  EXPECT_TRUE(day_holds_record(730, 365));
  EXPECT_TRUE(day_holds_record(731, 1));
  EXPECT_TRUE(day_holds_record(800, 70));
}

TEST_F(Forcing, ShortRunReadsTheWholeYearAndKeepsItsFirstDays) {
  // Record 300 is bad: it is still read, and reported, though the run keeps only ten days.
  std::string text = forcing_text(365);
  const std::size_t at = text.find(forcing_record(300));
  // The old record's full length, newline included, is replaced, and the new text brings its own
  // newline. The number of lines stays the same, so record 301 still starts on its own line.
  text.replace(at, forcing_record(300).size(), "300.25 bad 1\n");
  run_on_text(10, text);
  ASSERT_TRUE(ok);
  ASSERT_EQ(st.size(), 10u);
  for (std::size_t d = 1; d <= 10; ++d) EXPECT_TRUE(day_holds_record(d, static_cast<int>(d)));
  EXPECT_EQ(term->out(), lines({ask_forcing, forcing_failure, forcing_done}));
}

// The file goes on with 35 more good records and a line that would fail. Neither the values nor
// the output show any of it, since reading stops after record 365 however long the run is.
TEST_F(Forcing, RecordsAfterTheYearAreNotReadNorReported) {
  std::string text = forcing_text(400);
  text += "not a record at all\n";
  run_on_text(730, text);
  ASSERT_TRUE(ok);
  EXPECT_EQ(term->out(), lines({ask_forcing, forcing_done}));
  // Day 366 is day 1 again, not the file's record 366.
  EXPECT_TRUE(day_holds_record(365, 365));
  EXPECT_TRUE(day_holds_record(366, 1));
}

// If 999 were left in the input it would become the first value of record 2 and push every later
// value one place along, so all 365 days are checked.
TEST_F(Forcing, FourthValueOnARecordLineIsSkipped) {
  std::string text = "1.25 -1 1.5D1 999\n";  // record 1 with an extra value
  // Cutting off as many characters as record 1 has leaves records 2 to 365 to follow the
  // hand-written one, which carries the same three values.
  text += forcing_text(365).substr(forcing_record(1).size());
  run_on_text(365, text);
  ASSERT_TRUE(ok);
  EXPECT_EQ(term->out(), lines({ask_forcing, forcing_done}));
  for (std::size_t d = 1; d <= 365; ++d) ASSERT_TRUE(day_holds_record(d, static_cast<int>(d)));
}

// Here the three values of record 1 take three lines with an empty one between them. The reader
// has to go on until it has all three, and only then does the next record begin.
TEST_F(Forcing, RecordMayContinueOnTheNextLine) {
  std::string text = "1.25\n-1\n\n1.5D1\n";
  text += forcing_text(365).substr(forcing_record(1).size());
  run_on_text(365, text);
  EXPECT_EQ(term->out(), lines({ask_forcing, forcing_done}));
  for (std::size_t d = 1; d <= 365; ++d) ASSERT_TRUE(day_holds_record(d, static_cast<int>(d)));
}

// Record 365 meets the end of the file and prints a single failure line. Index 364 is day 365 and
// index 729 is day 730, its copy one year later; day 729 copies day 364 and is therefore good.
TEST_F(Forcing, MissingLastRecordPrintsOneErrorLineAfterAllRecords) {
  run_on_text(730, forcing_text(364));
  ASSERT_TRUE(ok);
  EXPECT_EQ(term->out(), lines({ask_forcing, forcing_failure, forcing_done}));
  EXPECT_TRUE(day_holds_record(364, 364));
  // Day 365 was never read, and the second year copies what it holds.
  EXPECT_TRUE(std::isnan(st[364]) && std::isnan(sw[364]) && std::isnan(npp[364]));
  EXPECT_TRUE(std::isnan(st[729]) && std::isnan(sw[729]) && std::isnan(npp[729]));
  EXPECT_TRUE(day_holds_record(729, 364));
}

// Values are stored as far as the record could be read: the first two stay and only the third
// becomes NaN. Record 101 starts on its own line, so the damage is limited to one day.
TEST_F(Forcing, BadRecordIsReportedRightAfterItsReadAndKeepsItsEarlierValues) {
  std::string text = forcing_text(365);
  const std::size_t at = text.find(forcing_record(100));
  text.replace(at, forcing_record(100).size(), "100.25 -100 wet\n");
  run_on_text(365, text);
  EXPECT_EQ(term->out(), lines({ask_forcing, forcing_failure, forcing_done}));
  EXPECT_EQ(st[99], st_of(100));
  EXPECT_EQ(sw[99], sw_of(100));
  EXPECT_TRUE(std::isnan(npp[99]));
  EXPECT_TRUE(day_holds_record(101, 101));
}

TEST_F(Forcing, MissingFilePrintsItsPaddedNameAndFailsEveryRecordWithoutCreatingIt) {
  const std::string name = dir.file("no_forcing.txt");
  run(365, name + " more words");
  ASSERT_TRUE(ok);
  // Guards the padding below: 256 - name.size() is unsigned and would wrap to a huge length for a
  // longer name.
  ASSERT_LT(name.size(), 256u);
  std::string expected = lines({ask_forcing});
  // The name is printed at a fixed width of 256 characters, filled with blanks, and the message
  // follows with no separator. The run then goes on and reports each of the 365 records as failed.
  expected += " " + name + std::string(256 - name.size(), ' ') + "file does not exist!\n";
  for (int k = 0; k < 365; ++k) expected += lines({forcing_failure});
  expected += lines({forcing_done});
  EXPECT_EQ(term->out(), expected);
  EXPECT_EQ(term->err(), "");
  EXPECT_FALSE(std::filesystem::exists(name));
  for (std::size_t d = 0; d < 365; ++d) {
    ASSERT_TRUE(std::isnan(st[d]) && std::isnan(sw[d]) && std::isnan(npp[d])) << "day " << d + 1;
  }
}

// In contrast to the parameter and initial-state readers, a folder does not stop this one: it
// gives the same padded message as a missing file and readdata returns true.
TEST_F(Forcing, FolderIsReportedAsAFileThatCannotBeOpenedAndTheRunGoesOn) {
  const std::string name = dir.file("forcing_folder");
  std::filesystem::create_directory(name);
  run(365, name);
  ASSERT_TRUE(ok);
  const std::string out = term->out();
  EXPECT_NE(out.find(" " + name + std::string(256 - name.size(), ' ') + "file does not exist!\n"),
            std::string::npos);
  EXPECT_TRUE(out.ends_with(lines({forcing_failure, forcing_done})));
}

TEST_F(Forcing, EndOfInputAtTheQuestionEndsWithAReport) {
  // The console is made here because run() always adds a line end to the answer, while this case
  // needs input with nothing in it at all. readdata then returns false before it prints a failure
  // or the closing line.
  term = std::make_unique<memory_console>("");
  std::vector<double> a(365), b(365), c(365);
  EXPECT_FALSE(readdata(term->con, 365, a, b, c));
  EXPECT_EQ(term->out(), lines({ask_forcing}));
  EXPECT_NE(term->err(), "");
}

}  // namespace
}  // namespace quillmoss
