// Test support: scratch folders and whole runs of a program with typed answers.
#include "run_program.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quillmoss::testing {

// Runs a program as a child process in a throwaway folder and gathers what it printed.
// start_program writes the answers there, forks and points the child's streams at dot files of the
// folder; wait_for reaps the child and then reads those files, so the scratch_dir must outlive
// both calls. run_with_arguments goes through a shell instead and waits by itself. Runs sharing a
// folder also share these file names unless a tag separates them. The text helpers at the end turn
// captured output into numbers, parts or lines.
scratch_dir::scratch_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quillmoss-test-XXXXXX").string();
  // mkdtemp overwrites the six X's in place, so the pattern has to be a writable string, and it
  // creates the folder in the same step. Without a folder no test can go on, hence the abort.
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  path = pattern;
}

scratch_dir::~scratch_dir() {
  // The error_code overload reports a failed removal here instead of throwing out of a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

std::string scratch_dir::file(std::string_view name) const { return path + "/" + std::string(name); }

void scratch_dir::write(std::string_view name, std::string_view text) const {
  // Binary mode keeps line ends as given, and trunc drops the content of an earlier write to the
  // same name.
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
    // For " 3 1.5\n" end is 6, the line is the six characters before it and start moves to 7,
    // which ends the loop. Without a line feed, npos as the length takes the rest of the text.
    const std::string line = text.substr(start, end == std::string::npos ? end : end - start);
    start = end == std::string::npos ? text.size() : end + 1;
    EXPECT_EQ(line.substr(0, 1), " ") << line;
    output_line parsed{};
    char* next = nullptr;
    // strtol skips the leading blank and leaves next behind the last digit. For " 12.5" it stops
    // at the point, so a real in the number's place fails the check below.
    parsed.number = std::strtol(line.c_str(), &next, 10);
    EXPECT_TRUE(*next == ' ' || *next == '\0') << "number of line: " << line;
    while (true) {
      while (*next == ' ') ++next;
      if (*next == '\0') break;
      char* after = nullptr;
      const double value = std::strtod(next, &after);
      // strtod leaves after at next when it can convert nothing. The break is needed because next
      // would never advance; the values read so far are still kept.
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

started_program start_program(const std::string& program, const scratch_dir& dir,
                              std::string_view answers, const child_limits& limits,
                              std::string_view tag) {
  // A tag "b" gives .answers-b, .stdout-b and .stderr-b; an empty tag gives the bare names. The
  // paths are built before the fork so that the child need not allocate.
  const std::string suffix = tag.empty() ? "" : "-" + std::string(tag);
  dir.write(".answers" + suffix, answers);
  started_program started;
  started.out_path = dir.file(".stdout" + suffix);
  started.err_path = dir.file(".stderr" + suffix);
  const std::string answers_path = dir.file(".answers" + suffix);
  started.pid = ::fork();
  if (started.pid == 0) {
    // The child: only async-signal-safe calls until exec.
    const int in = ::open(answers_path.c_str(), O_RDONLY);
    const int out = ::open(started.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(started.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Status 127 stands for a file, folder or exec that failed, 126 further down for a limit that
    // could not be set. As chdir comes before exec, a relative program path is looked up from
    // inside the folder.
    if (in < 0 || out < 0 || err < 0 || ::chdir(dir.path.c_str()) != 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // A disposition of SIG_IGN outlives exec; the program must meet the signals as a shell
    // would hand them to it.
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) std::signal(signal_number, SIG_DFL);
    if (limits.address_space_bytes != 0) {
      // Soft and hard limit get the same value, so an unprivileged program cannot raise its own
      // limit again.
      const rlimit rl{limits.address_space_bytes, limits.address_space_bytes};
      if (::setrlimit(RLIMIT_AS, &rl) != 0) ::_exit(126);
    }
    // Standard output and error are regular files here, so this limit covers them as well as the
    // files the program creates itself.
    if (limits.file_size_bytes != 0) {
      const rlimit rl{limits.file_size_bytes, limits.file_size_bytes};
      if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) ::_exit(126);
    }
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  EXPECT_GT(started.pid, 0) << "fork failed";
  return started;
}

program_result wait_for(const started_program& started) {
  program_result result;
  // A pid of -1 would make wait4 reap any child of the test process, so a failed start returns the
  // default result with exit_status -1.
  if (started.pid <= 0) return result;
  int status = 0;
  rusage usage{};
  // A signal caught by the test process can interrupt the wait, which is then simply repeated.
  while (::wait4(started.pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  // Exit status 3 gives exit_status 3 and end_signal 0; an end by SIGKILL gives -1 and 9.
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.end_signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  result.peak_rss_kib = usage.ru_maxrss;
  result.out = read_file(started.out_path);
  result.err = read_file(started.err_path);
  return result;
}

program_result run_with_arguments(const std::string& program, const scratch_dir& dir,
                                  const std::vector<std::string>& arguments,
                                  const child_limits& limits) {
  // Each argument in single quotes, a quote inside one closed, escaped and reopened.
  std::string command = "cd '" + dir.path + "' && '" + program + "'";
  for (const std::string& argument : arguments) {
    command += " '";
    // The argument it's becomes 'it'\''s', which the shell joins back into one word; blanks and
    // dollar signs stay literal inside the quotes.
    for (const char c : argument) command += c == '\'' ? std::string("'\\''") : std::string(1, c);
    command += "'";
  }
  // The redirections come after the cd, so these relative names lie in the scratch folder, where
  // dir.read finds them below.
  command += " < /dev/null > .stdout 2> .stderr";
  // The limits are set in a child of this process, and reach the program through the shell;
  // the shell's usage, waited for, holds the program's peak resident memory.
  int status = -1;
  rusage usage{};
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (limits.address_space_bytes != 0) {
      const rlimit rl{limits.address_space_bytes, limits.address_space_bytes};
      if (::setrlimit(RLIMIT_AS, &rl) != 0) ::_exit(126);
    }
    if (limits.file_size_bytes != 0) {
      const rlimit rl{limits.file_size_bytes, limits.file_size_bytes};
      if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) ::_exit(126);
    }
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  EXPECT_GT(pid, 0) << "fork failed";
  // The test of pid keeps a failed fork from waiting for some other child; status then stays -1,
  // which does not count as a normal exit.
  while (pid > 0 && ::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  program_result result;
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.peak_rss_kib = usage.ru_maxrss;
  result.out = dir.read(".stdout");
  result.err = dir.read(".stderr");
  return result;
}

program_result run_program(const std::string& program, const scratch_dir& dir,
                           std::string_view answers, const child_limits& limits) {
  return wait_for(start_program(program, dir, answers, limits));
}

std::vector<std::string> folder_listing(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path)) {
    names.push_back(entry.path().filename().string());
  }
  // directory_iterator gives entries in no fixed order; sorting lets tests compare whole listings.
  // Dot files left by a run are listed too.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(separator, start);
    // n separators give n + 1 parts, so an empty text gives one empty part. After a final
    // separator start equals the size, which substr accepts and answers with "".
    parts.emplace_back(text.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines = split(text, '\n');
  // "a\n" splits into "a" and "", and the last part goes; "a\n\n" keeps one empty line, and an
  // empty text gives no lines.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

}  // namespace quillmoss::testing
