// Console of a run: answers come in, prompts and messages go out, failures and early ends are reported.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "shared/exit_status.hpp"
#include "shared/file_identity.hpp"
#include "shared/free_form.hpp"

namespace quillmoss {

// Standard input, output and error, or stand-ins for them in tests; and what the run has met
// so far that its end must report or check.
struct console {
  line_source input;
  std::FILE* out = nullptr;
  std::FILE* err = nullptr;
  std::string_view program = "quillmoss";   // names the program in every report
  std::vector<std::string> failures{};      // one text per kind of failure the run went past
  std::vector<file_identity> input_files{}; // each input file opened, for the output check
  std::vector<std::string> input_names{};   // their names as typed
};

// Returns the console of `program` on the process's standard streams.
console standard_console(std::string_view program);

// Prints the free-form line of a message: " text". Allocates nothing, so that a run short of
// memory can still say why.
void say(console& con, std::string_view text);

// Prints the free-form line of one real.
void say_real(console& con, double value);

// Reports why the run ends early on the error stream, after everything already said:
// "quillmoss2: text".
void report_error(console& con, std::string_view text);

// Writes a fixed message of the system, exactly as given, on the error stream. Allocates
// nothing.
void report_message(console& con, std::string_view text);

// Keeps a failure that the run goes on past, for finish_run: what happened and what it means
// for the results, e.g. "3 of 365 forcing records could not be read from 'year.txt' (...)".
void note_failure(console& con, std::string text);

// Ends a run that went through: prints each noted failure as "program: text" on the error
// stream and returns exit_completed_with_failures, or returns exit_completed when none was noted.
int finish_run(console& con);

// Ends a run that stops early, after its error report: prints the failures noted before it as
// finish_run does and returns exit_ended_early.
int end_early(console& con);

// Takes the answer to the question just printed by one free-form read of `item`. The prompts
// are flushed first, so that they show even when standard output is a pipe. An answer that
// cannot be read as the item, or the end of input, is reported naming `what` was asked
// ("a parameter file name"), and false is returned: the run then ends with a failure status.
bool read_answer(console& con, const record_item& item, std::string_view what);

}  // namespace quillmoss
