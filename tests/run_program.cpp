// Test support: scratch folders and whole runs of a program with typed answers.
#include "run_program.hpp"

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

}  // namespace quillmoss::testing
