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
  std::fflush(con.out);
  const std::string line = "quillmoss: " + std::string(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), con.err);
  std::fflush(con.err);
}

}  // namespace quillmoss
