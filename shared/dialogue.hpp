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

// Opens `name` for reading only; never creates it. A folder counts as unreadable.
input_file open_input_file(const std::string& name);

}  // namespace quillmoss
