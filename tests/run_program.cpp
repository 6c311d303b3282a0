// Test support: scratch folders and whole runs of a program with typed answers.
#include "run_program.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>

namespace quillmoss::testing {

scratch_dir::scratch_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quillmoss-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  path = pattern;
}

scratch_dir::~scratch_dir() {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

std::string scratch_dir::file(std::string_view name) const { return path + "/" + std::string(name); }

void scratch_dir::write(std::string_view name, std::string_view text) const {
  std::ofstream stream(file(name), std::ios::binary | std::ios::trunc);
  stream.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::string scratch_dir::read(std::string_view name) const { return read_file(file(name)); }

bool scratch_dir::exists(std::string_view name) const {
  return std::filesystem::exists(file(name));
}

std::string read_file(const std::string& path) {
  std::ifstream stream(path, std::ios::binary);
  std::ostringstream text;
  text << stream.rdbuf();
  return text.str();
}

// Parses every line of an output file; each must start with one blank and a plain integer.
std::vector<output_line> parse_output(const std::string& text) {
  std::vector<output_line> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    EXPECT_NE(end, std::string::npos) << "last line without a line end";
    const std::string line = text.substr(start, end == std::string::npos ? end : end - start);
    start = end == std::string::npos ? text.size() : end + 1;
    EXPECT_EQ(line.substr(0, 1), " ") << line;
    output_line parsed{};
    char* next = nullptr;
    parsed.number = std::strtol(line.c_str(), &next, 10);
    EXPECT_TRUE(*next == ' ' || *next == '\0') << "number of line: " << line;
    while (true) {
      while (*next == ' ') ++next;
      if (*next == '\0') break;
      char* after = nullptr;
      const double value = std::strtod(next, &after);
      if (after == next) {
        ADD_FAILURE() << "not a number in: " << line;
        break;
      }
      parsed.values.push_back(value);
      next = after;
    }
    lines.push_back(std::move(parsed));
  }
  return lines;
}

program_result run_program(const std::string& program, const scratch_dir& dir,
                           std::string_view answers) {
  dir.write(".answers", answers);
  const std::string command = "cd '" + dir.path + "' && '" + program +
                              "' < .answers > .stdout 2> .stderr";
  const int status = std::system(command.c_str());
  program_result result;
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = dir.read(".stdout");
  result.err = dir.read(".stderr");
  return result;
}

program_result run_with_arguments(const std::string& program, const scratch_dir& dir,
                                  const std::vector<std::string>& arguments) {
  // Each argument in single quotes, a quote inside one closed, escaped and reopened.
  std::string command = "cd '" + dir.path + "' && '" + program + "'";
  for (const std::string& argument : arguments) {
    command += " '";
    for (const char c : argument) command += c == '\'' ? std::string("'\\''") : std::string(1, c);
    command += "'";
  }
  command += " < /dev/null > .stdout 2> .stderr";
  const int status = std::system(command.c_str());
  program_result result;
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = dir.read(".stdout");
  result.err = dir.read(".stderr");
  return result;
}

}  // namespace quillmoss::testing
