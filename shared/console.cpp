// Console of a run: answers come in, prompts and messages go out, early ends are reported.
#include "shared/console.hpp"

#include <string>

#include "shared/line_format.hpp"

namespace quillmoss {

console standard_console() { return console{source_from_file(stdin), stdout, stderr}; }

void say(console& con, std::string_view text) {
  const std::string line = text_line(text);
  std::fwrite(line.data(), 1, line.size(), con.out);
}

void say_real(console& con, double value) {
  const std::string line = real_line(value);
  std::fwrite(line.data(), 1, line.size(), con.out);
}

void report_error(console& con, std::string_view text) {
  report_message(con, "quillmoss: " + std::string(text));
}

void report_message(console& con, std::string_view text) {
  std::fflush(con.out);
  const std::string line = std::string(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), con.err);
  std::fflush(con.err);
}

bool read_answer(console& con, const record_item& item, std::string_view what) {
  std::fflush(con.out);
  const read_result result = read_record(con.input, std::span(&item, 1));
  if (result) return true;
  if (result.failure == read_failure::end_of_source) {
    report_error(con, "standard input ended before " + std::string(what) + " was given");
  } else {
    report_error(con, "the answer '" + result.bad_token + "' is not " + std::string(what));
  }
  return false;
}

}  // namespace quillmoss
