// Console of a run: answers come in, prompts and messages go out, early ends are reported.
#pragma once

#include <cstdio>
#include <string_view>

#include "shared/free_form.hpp"

namespace quillmoss {

// Standard input, output and error, or stand-ins for them in tests.
struct console {
  line_source input;
  std::FILE* out;
  std::FILE* err;
};

// Returns the console on the process's standard streams.
console standard_console();

// Prints the free-form line of a message: " text".
void say(console& con, std::string_view text);

// Prints the free-form line of one real.
void say_real(console& con, double value);

// Reports why the run ends early on the error stream, after everything already said:
// "quillmoss: text".
void report_error(console& con, std::string_view text);

// Writes a fixed message of the system, exactly as given, on the error stream.
void report_message(console& con, std::string_view text);

// Takes the answer to the question just printed by one free-form read of `item`. The prompts
// are flushed first, so that they show even when standard output is a pipe. An answer that
// cannot be read as the item, or the end of input, is reported naming `what` was asked
// ("a parameter file name"), and false is returned: the run then ends with a failure status.
bool read_answer(console& con, const record_item& item, std::string_view what);

}  // namespace quillmoss
