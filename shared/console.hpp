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

// Reports why the run ends early on the error stream, after everything already said.
void report_error(console& con, std::string_view text);

}  // namespace quillmoss
