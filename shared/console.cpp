// Console of a run: answers come in, prompts and messages go out, failures and early ends are reported.
#include "shared/console.hpp"

#include <string>

#include "shared/line_format.hpp"

namespace quillmoss {

// `program` is kept as a view, not a copy, so its text must outlive the console.
console standard_console(std::string_view program) {
  console con;
  con.input = source_from_file(stdin);
  con.out = stdout;
  con.err = stderr;
  con.program = program;
  return con;
}

void say(console& con, std::string_view text) {
  std::fputc(' ', con.out);
  std::fwrite(text.data(), 1, text.size(), con.out);
  std::fputc('\n', con.out);
}

void say_real(console& con, double value) {
  // The last element is room for the newline; the line is written by its length and needs no
  // terminating null.
  char line[1 + max_real_chars + 1];
  char* end = append_real(line, value);
  *end++ = '\n';
  std::fwrite(line, 1, static_cast<std::size_t>(end - line), con.out);
}

void report_error(console& con, std::string_view text) {
  // Flushed before the program name goes out: the flush inside report_message would come too late
  // to keep earlier output ahead of it.
  std::fflush(con.out);
  std::fwrite(con.program.data(), 1, con.program.size(), con.err);
  std::fputs(": ", con.err);
  report_message(con, text);
}

void report_message(console& con, std::string_view text) {
  std::fflush(con.out);
  std::fwrite(text.data(), 1, text.size(), con.err);
  std::fputc('\n', con.err);
  std::fflush(con.err);
}

void note_failure(console& con, std::string text) { con.failures.push_back(std::move(text)); }

int finish_run(console& con) {
  std::fflush(con.out);
  // The list is not emptied, so a second call would print the same failures again.
  for (const std::string& failure : con.failures) report_error(con, failure);
  return con.failures.empty() ? exit_completed : exit_completed_with_failures;
}

int end_early(console& con) {
  // The status is dropped on purpose: an early end gives 1 even where the noted failures alone
  // would give 2.
  finish_run(con);
  return exit_ended_early;
}

bool read_answer(console& con, const record_item& item, std::string_view what) {
  std::fflush(con.out);
  const read_result result = read_record(con.input, std::span(&item, 1));
  if (result) return true;
  if (result.failure == read_failure::end_of_source) {
    report_error(con, "standard input ended before " + std::string(what) + " was given");
  } else {
    // `what` has to fit both sentences as a noun phrase: "the answer 'abc' is not a whole number
    // of simulation steps".
    report_error(con, "the answer '" + result.bad_token + "' is not " + std::string(what));
  }
  return false;
}

}  // namespace quillmoss
