// Whole runs of both programs on the shipped examples.
#include <gtest/gtest.h>

#include "run_program.hpp"

namespace quillmoss::testing {
namespace {

TEST(ShippedExamples, BothProgramsCompleteTenYears) {
  for (const std::string& program : {quillmoss2_path, quillmoss1_path}) {
    // Each pass gets its own directory, so the out.txt read below cannot be one left by the other
    // program.
    scratch_dir dir;
    const std::string examples = source_dir + "/examples/";
    const std::string sub = program == quillmoss2_path ? "quillmoss2/" : "quillmoss1/";
    // The input holds one answer per line and their order matters; 3650 is the run length in days.
    const program_result run = run_program(
        program, dir,
        "3650\n" + examples + sub + "parameters.txt\n1\n1\nout.txt\n" + examples + sub +
            "initial_state.txt\n" + examples + "forcing_year.txt\n");
    EXPECT_EQ(run.exit_status, 0) << program << "\n" << run.err;
    EXPECT_EQ(run.err, "");
    const std::string out = dir.read("out.txt");
    // One line per year: 3650 / 365 = 10 newlines, so an extra header or an unterminated last line
    // fails here.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 10) << program;
    EXPECT_EQ(out.find("NaN"), std::string::npos) << program;
    EXPECT_EQ(out.find("Infinity"), std::string::npos) << program;
  }
}

}  // namespace
}  // namespace quillmoss::testing
