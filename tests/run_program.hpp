// Test support: scratch folders and whole runs of a program with typed answers.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

// The address sanitizer reserves terabytes of address space and shadows every page, so limits
// on address space and measures of resident memory mean nothing in its builds.
#if defined(__SANITIZE_ADDRESS__)
#define QUILLMOSS_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUILLMOSS_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef QUILLMOSS_ADDRESS_SANITIZER
#define QUILLMOSS_ADDRESS_SANITIZER 0
#endif

namespace quillmoss::testing {

inline constexpr bool address_sanitizer_build = QUILLMOSS_ADDRESS_SANITIZER != 0;

// What a finished run printed and how it ended.
struct program_result {
  int exit_status = -1;   // the process's exit status; -1 when it did not exit normally
  int end_signal = 0;     // the signal that ended it, or 0
  long peak_rss_kib = 0;  // its peak resident memory
  std::string out;        // standard output
  std::string err;        // standard error
};

// Limits set in the child before it starts the program; 0 leaves a limit as it is.
struct child_limits {
  unsigned long long address_space_bytes = 0;   // RLIMIT_AS
  unsigned long long file_size_bytes = 0;       // RLIMIT_FSIZE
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

// A program started in the background by start_program.
struct started_program {
  pid_t pid = -1;
  std::string out_path;
  std::string err_path;
};

// Starts `program` inside `dir` with `answers` on standard input and its output streams in
// files of the folder; `tag` tells the files of runs that share a folder apart.
started_program start_program(const std::string& program, const scratch_dir& dir,
                              std::string_view answers, const child_limits& limits = {},
                              std::string_view tag = "");

// Waits for a started program to end.
program_result wait_for(const started_program& started);

// Runs `program` inside `dir` with `answers` on standard input, to its end.
program_result run_program(const std::string& program, const scratch_dir& dir,
                           std::string_view answers, const child_limits& limits = {});

// Names of the entries of a folder.
std::vector<std::string> folder_listing(const std::string& path);

// Runs `program` inside `dir` with `arguments`, no standard input and `limits`.
//   run_with_arguments(quillmoss_path, dir, {"run", "--days", "10", ...})
program_result run_with_arguments(const std::string& program, const scratch_dir& dir,
                                  const std::vector<std::string>& arguments,
                                  const child_limits& limits = {});

// One line of an output file: its leading number and its reals.
struct output_line {
  long number = 0;
  std::vector<double> values;
};

// Parses every line of an output file; each must start with one blank and a plain integer,
// then reals separated by blanks. A malformed line fails the calling test.
std::vector<output_line> parse_output(const std::string& text);

// Splits text at every `separator`: "a,b," -> {"a", "b", ""}.
std::vector<std::string> split(std::string_view text, char separator);

// The lines of a text without their line feeds; a final line feed ends the last line.
std::vector<std::string> lines_of(const std::string& text);

// Reads a whole file by path; "" when it cannot be read.
std::string read_file(const std::string& path);

// The two programs and the source tree, as built.
inline const std::string quillmoss2_path = QUILLMOSS2_PATH;
inline const std::string quillmoss1_path = QUILLMOSS1_PATH;
inline const std::string quillmoss_path = QUILLMOSS_PATH;
inline const std::string source_dir = QUILLMOSS_SOURCE_DIR;

}  // namespace quillmoss::testing
