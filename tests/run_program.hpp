// Test support: scratch folders and whole runs of a program with typed answers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillmoss::testing {

// What a finished run printed and how it ended.
struct program_result {
  int exit_status = -1;   // the process's exit status; -1 when it did not exit normally
  std::string out;        // standard output
  std::string err;        // standard error
};

// A fresh folder under the system's temporary folder, removed with everything in it.
struct scratch_dir {
  std::string path;
  scratch_dir();
  ~scratch_dir();
  scratch_dir(const scratch_dir&) = delete;
  scratch_dir& operator=(const scratch_dir&) = delete;

  std::string file(std::string_view name) const;                 // path of `name` inside
  void write(std::string_view name, std::string_view text) const;
  std::string read(std::string_view name) const;                 // whole file; "" if absent
  bool exists(std::string_view name) const;
};

// Runs `program` inside `dir` with `answers` on standard input.
program_result run_program(const std::string& program, const scratch_dir& dir,
                           std::string_view answers);

// Runs `program` inside `dir` with `arguments` and no standard input.
//   run_with_arguments(quillmoss_path, dir, {"run", "--days", "10", ...})
program_result run_with_arguments(const std::string& program, const scratch_dir& dir,
                                  const std::vector<std::string>& arguments);

// One line of an output file: its leading number and its reals.
struct output_line {
  long number = 0;
  std::vector<double> values;
};

// Parses every line of an output file; each must start with one blank and a plain integer,
// then reals separated by blanks. A malformed line fails the calling test.
std::vector<output_line> parse_output(const std::string& text);

// Reads a whole file by path; "" when it cannot be read.
std::string read_file(const std::string& path);

// The two programs and the source tree, as built.
inline const std::string quillmoss2_path = QUILLMOSS2_PATH;
inline const std::string quillmoss1_path = QUILLMOSS1_PATH;
inline const std::string quillmoss_path = QUILLMOSS_PATH;
inline const std::string source_dir = QUILLMOSS_SOURCE_DIR;

}  // namespace quillmoss::testing
