// Opening dialogue and the readers of the parameter and initial-state files.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "shared/console.hpp"

namespace quillmoss {

// The answers of the opening dialogue.
struct run_settings {
  std::int32_t day_count = 0;
  std::string parameter_file_name;
  std::int32_t save_answer = 0;     // 1: write the output file
  std::int32_t annual_answer = 0;   // 1: yearly means, anything else: daily lines
  std::string output_file_name;     // asked only when save_answer is 1
};

// The five values of the initial-state file in file order, and whether their read succeeded.
struct initial_values {
  std::array<double, 5> values{};
  bool read_ok = false;
};

// Prints the banner and asks the opening questions, one free-form read per answer.
// Returns nullopt, after an error report, when an answer cannot be read as its item or the
// input ends; the run then ends with a failure status.
std::optional<run_settings> ask_run_settings(console& con);

// Prints "Attempting to read soil parameters .....", then reads `count` records of a label and
// a value, echoing each value and reporting each failed record. A file that does not exist
// reads as an empty one (each record fails, its value NaN) and is not created.
// Returns nullopt, after an error report, when the file exists but cannot be opened for
// reading (a folder, no permission).
std::optional<std::vector<double>> read_parameter_file(console& con, const std::string& name,
                                                       int count);

// Asks for the initial-state file and reads five reals from it by one free-form read.
// Values not read hold NaN. Returns nullopt as read_parameter_file does.
std::optional<initial_values> read_initial_state(console& con);

// How an input file came to be opened.
enum class open_status { opened, missing, unreadable };

struct input_file {
  std::FILE* file = nullptr;   // set only when opened
  open_status status = open_status::missing;
  int error = 0;               // errno of a failed open
};

// Opens `name` for reading only; never creates it. A folder counts as unreadable; a name that
// cannot exist (a part of its path is no folder, or it is too long) counts as missing.
input_file open_input_file(const std::string& name);

// Opens an input file of the run as open_input_file does, after flushing the console, so that
// a file that blocks (a FIFO) shows under the right question; an opened file is kept in
// con.input_files, so that the output never overwrites it.
input_file open_run_input(console& con, const std::string& name);

// The failed reads of one input file, gathered for the note at the end of the run.
struct read_tally {
  std::size_t failed = 0;
  std::string first_reason;   // what went wrong with the first failed read

  // Counts the read of record `number` (1-based) of what `unit` names ("value", "record").
  void count(const read_result& result, const line_source& source, std::string_view unit,
             std::size_t number);
};

// Returns why a file could not be opened, for a failure note: "no such file" or the system's text.
std::string open_failure_reason(const input_file& opened);

// Notes "<failed> of <total> <what> could not be read from '<name>' (<reason>); the run used
// NaN in their place, so its results may be NaN".
void note_failed_reads(console& con, std::size_t failed, std::size_t total, std::string_view what,
                       const std::string& name, const std::string& reason);

}  // namespace quillmoss
