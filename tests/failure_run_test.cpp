// Whole runs of both programs at their edges: exit statuses, output files replaced whole or not
// at all, signals, concurrent writers, outputs naming inputs, memory limits, endless lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sched.h>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "run_program.hpp"

namespace quillmoss::testing {
namespace {

// Runs the built programs as child processes in scratch folders and checks their exit status, both
// output streams and the files they leave. A test usually sets up an example_folder, changes the
// default answers or the files, passes answers::text() to run_program and compares the result.
// Where the test has to act while the child runs, as with signals, two writers or FIFOs, it uses
// start_program and later wait_for. Most tests loop over both programs; the others pick one by its
// position in the programs array.
struct program_under_test {
  std::string name;            // "quillmoss2"
  std::string path;
  int parameter_count;
  std::size_t series_count;    // day series the run creates
};

// The order matters, because some tests take programs[0] or programs[1] directly. The name is also
// the examples folder and the prefix of the program's error messages. The last number sets the
// memory a day needs in the memory tests: 24 series of doubles make 192 bytes.
const program_under_test programs[] = {
    {"quillmoss2", quillmoss2_path, 24, 24},
    {"quillmoss1", quillmoss1_path, 25, 19},
};

// The dialogue of one run; the defaults make a good two-year daily run of the example inputs.
struct answers {
  // Two years of 365 days. Daily output then has 730 lines, the total that the expected error
  // messages name.
  std::string days = "730";
  std::string parameters = "soil.par";
  std::string save = "1";
  std::string annual = "0";
  std::string output = "out.txt";
  std::string initial = "start.dat";
  std::string forcing = "year.dat";

  // The lines must come in the order in which the program asks. The output name is asked for only
  // when saving was chosen, so writing it in the other case would shift the remaining answers by
  // one question.
  std::string text() const {
    std::string all = days + "\n" + parameters + "\n" + save + "\n" + annual + "\n";
    if (save == "1") all += output + "\n";
    return all + initial + "\n" + forcing + "\n";
  }
};

// A scratch folder holding the example inputs of one program as soil.par, start.dat, year.dat.
struct example_folder {
  scratch_dir dir;
  // Each folder gets its own copies, so a test can replace or link the inputs without touching the
  // shipped examples.
  explicit example_folder(const program_under_test& program) {
    const std::string examples = source_dir + "/examples/";
    dir.write("soil.par", read_file(examples + program.name + "/parameters.txt"));
    dir.write("start.dat", read_file(examples + program.name + "/initial_state.txt"));
    dir.write("year.dat", read_file(examples + "forcing_year.txt"));
  }
};

// Replaces every occurrence from left to right. The search goes on after the inserted text, so a
// replacement that contains the pattern is not replaced again. The pattern must not be empty: it
// would match at each position and the loop would not end.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Counts line ends, so a last line without one is not counted.
std::size_t line_count(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Entries that a run may leave: its answers and streams, and the inputs.
bool is_unfinished_output(const std::string& name) { return name.starts_with(".out.txt."); }

// Lists the temporary files of an output named out.txt only; a test that uses another output name
// gets no check of that output from this.
std::vector<std::string> stray_files(const scratch_dir& dir) {
  std::vector<std::string> stray;
  for (const std::string& name : folder_listing(dir.path)) {
    if (is_unfinished_output(name)) stray.push_back(name);
  }
  return stray;
}

// The common ending of the read-failure messages, without the line end, which the cases add
// themselves.
const std::string nan_note = "; the run used NaN in their place, so its results may be NaN";

// ---------------------------------------------------------------------------------------------
// Exit statuses: 0 only when every read and write succeeded, 2 for a completed run that met a
// failure (one standard-error line per kind), 1 for a run that ended early.

TEST(ExitStatus, EachFailureKindEndsWithItsStatusAndItsLine) {
  struct failure_case {
    const char* name;
    // Gets the prepared folder and the default answers and makes the one change that causes the
    // failure.
    std::function<void(const scratch_dir&, answers&)> arrange;
    int status;
    std::string err;   // {P}: the program, {N}: its parameter count
  };
  // One character more than the 255 that Linux file systems commonly allow in a name. Opening it
  // fails for that reason, and the program is expected to report it as a file that does not exist.
  const std::string long_name(256, 'n');
  const failure_case cases[] = {
      {"every read and write succeeds", [](const scratch_dir&, answers&) {}, 0, ""},
      {"no output asked", [](const scratch_dir&, answers& a) { a.save = "0"; }, 0, ""},
      {"missing parameter file",
       [](const scratch_dir&, answers& a) { a.parameters = "nope.par"; }, 2,
       "{P}: {N} of {N} parameter values could not be read from 'nope.par' (no such file)" +
           nan_note + "\n"},
      {"parameter file under a file, not a folder",
       [](const scratch_dir&, answers& a) { a.parameters = "start.dat/soil.par"; }, 2,
       "{P}: {N} of {N} parameter values could not be read from 'start.dat/soil.par' (no such "
       "file)" + nan_note + "\n"},
      {"parameter file name too long to exist",
       [&](const scratch_dir&, answers& a) { a.parameters = long_name; }, 2,
       "{P}: {N} of {N} parameter values could not be read from '" + long_name +
           "' (no such file)" + nan_note + "\n"},
      {"parameter file one record short",
       [](const scratch_dir& d, answers& a) {
         const std::string text = d.read("soil.par");
         // Cuts off the last record. The search starts at size - 2 to skip the final line end and
         // finds the one before it: for "a 1\nb 2\n" that is position 3, so 4 characters are kept.
         // The input must end with a line end.
         d.write("short.par", text.substr(0, text.rfind('\n', text.size() - 2) + 1));
         a.parameters = "short.par";
       },
       2, "{P}: 1 of {N} parameter values could not be read from 'short.par' (the file ends before "
          "value {N})" + nan_note + "\n"},
      {"parameter value that is not a number",
       [](const scratch_dir& d, answers& a) {
         // The three lines come before a full parameter file, so there are records enough and only
         // value 3 fails. Without the rest of the file the count in the message would be higher.
         d.write("bad.par", "a 1\nb 2\nc abc\n" + d.read("soil.par"));
         a.parameters = "bad.par";
       },
       2, "{P}: 1 of {N} parameter values could not be read from 'bad.par' (value 3: 'abc' is not a "
          "number)" + nan_note + "\n"},
      {"parameter number longer than any number",
       [](const scratch_dir& d, answers& a) {
         // The number has 3001 digits. The message is expected to quote only the first 40
         // characters, the 1 and 39 zeros, followed by dots.
         d.write("long.par", "a 1" + std::string(3000, '0') + "\n" + d.read("soil.par"));
         a.parameters = "long.par";
       },
       2, "{P}: 1 of {N} parameter values could not be read from 'long.par' (value 1: '1" +
              std::string(39, '0') + "...' is not a number)" + nan_note + "\n"},
      {"missing initial-state file",
       [](const scratch_dir&, answers& a) { a.initial = "none.dat"; }, 2,
       "{P}: 5 of 5 initial values could not be read from 'none.dat' (no such file)" + nan_note +
           "\n"},
      {"initial state of four values",
       [](const scratch_dir& d, answers& a) {
         // Four values on two lines, so only the fifth is lacking.
         d.write("four.dat", "1 2\n3 4\n");
         a.initial = "four.dat";
       },
       2, "{P}: 1 of 5 initial values could not be read from 'four.dat' (the file ends before value "
          "5)" + nan_note + "\n"},
      {"initial state that cannot be read",
       [](const scratch_dir&, answers& a) { a.initial = "/proc/self/mem"; }, 2,
       "{P}: 5 of 5 initial values could not be read from '/proc/self/mem' (value 1: read error: "
       "Input/output error)" + nan_note + "\n"},
      {"missing forcing file",
       [](const scratch_dir&, answers& a) { a.forcing = "none.dat"; }, 2,
       "{P}: 365 of 365 forcing records could not be read from 'none.dat' (no such file)" +
           nan_note + "\n"},
      {"forcing file that is a folder",
       [](const scratch_dir& d, answers& a) {
         // For the forcing, a folder counts as a read failure and the run completes with status 2.
         // For the parameter file, the later case expects the run to stop with status 1.
         std::filesystem::create_directory(d.file("forcing"));
         a.forcing = "forcing";
       },
       2, "{P}: 365 of 365 forcing records could not be read from 'forcing' (Is a directory)" +
              nan_note + "\n"},
      {"forcing file of 300 records",
       [](const scratch_dir& d, answers& a) {
         const std::string text = d.read("year.dat");
         std::size_t end = 0;
         // After the loop, end lies just past the 300th line end, so the file holds 300 whole
         // records. That leaves 365 - 300 = 65 unread, the first being record 301.
         for (int k = 0; k < 300; ++k) end = text.find('\n', end) + 1;
         d.write("short.dat", text.substr(0, end));
         a.forcing = "short.dat";
       },
       2, "{P}: 65 of 365 forcing records could not be read from 'short.dat' (the file ends before "
          "record 301)" + nan_note + "\n"},
      {"output lines that cannot be written",
       [](const scratch_dir&, answers& a) { a.output = "/dev/full"; }, 2,
       "{P}: 730 of 730 output lines could not be written to '/dev/full' (No space left on device); "
       "the results were not saved\n"},
      {"two kinds of failure, each on its line",
       [](const scratch_dir&, answers& a) {
         // One failure while reading and one while writing. The expected text also fixes the order
         // of the two lines, reading first.
         a.parameters = "nope.par";
         a.output = "/dev/full";
       },
       2, "{P}: {N} of {N} parameter values could not be read from 'nope.par' (no such file)" +
              nan_note + "\n{P}: 730 of 730 output lines could not be written to '/dev/full' (No "
              "space left on device); the results were not saved\n"},
      {"day count below one", [](const scratch_dir&, answers& a) { a.days = "0"; }, 1,
       "{P}: the number of simulation steps must be at least 1, not 0\n"},
      {"day count beyond memory", [](const scratch_dir&, answers& a) { a.days = "2000000000"; }, 1,
       "Allocation would exceed memory limit\n"},
      {"answer that is not a number", [](const scratch_dir&, answers& a) { a.days = "many"; }, 1,
       "{P}: the answer 'many' is not a whole number of simulation steps\n"},
      {"parameter file that is a folder",
       [](const scratch_dir& d, answers& a) {
         std::filesystem::create_directory(d.file("params"));
         a.parameters = "params";
       },
       1, "{P}: cannot open 'params' for reading: Is a directory\n"},
      {"output in a missing folder",
       [](const scratch_dir&, answers& a) { a.output = "no_folder/out.txt"; }, 1,
       "{P}: cannot open output file 'no_folder/out.txt' for writing: No such file or directory\n"},
      {"output naming the parameter file",
       [](const scratch_dir&, answers& a) { a.output = "soil.par"; }, 1,
       "{P}: the output file 'soil.par' is the input file 'soil.par' of this run; it was not "
       "written over\n"},
  };
  for (const program_under_test& program : programs) {
    for (const failure_case& c : cases) {
      SCOPED_TRACE(program.name + ": " + c.name);
      // A new folder for each case, so files made by one arrange function cannot affect the next.
      const example_folder folder(program);
      answers a;
      // Must come before a.text(), since it changes the answers as well as the folder.
      c.arrange(folder.dir, a);
      const program_result run = run_program(program.path, folder.dir, a.text());
      EXPECT_EQ(run.exit_status, c.status);
      // The table is shared by both programs, so the placeholders are filled in here: "{N} of {N}"
      // becomes "24 of 24" for quillmoss2 and "25 of 25" for quillmoss1.
      EXPECT_EQ(run.err, replaced(replaced(c.err, "{P}", program.name), "{N}",
                                  std::to_string(program.parameter_count)));
    }
  }
}

TEST(ExitStatus, FailedReadsChangeNoConsoleText) {
  // A missing parameter file: the console is that of an empty one, as before exit status 2.
  for (const program_under_test& program : programs) {
    SCOPED_TRACE(program.name);
    const example_folder folder(program);
    folder.dir.write("empty.par", "");
    answers missing;
    missing.parameters = "nope.par";
    answers empty;
    empty.parameters = "empty.par";
    const program_result a = run_program(program.path, folder.dir, missing.text());
    const program_result b = run_program(program.path, folder.dir, empty.text());
    // Only standard output is compared; standard error names the parameter file and so differs
    // between the two runs.
    EXPECT_EQ(a.out, b.out);
    EXPECT_EQ(a.exit_status, 2);
    EXPECT_EQ(b.exit_status, 2);
  }
}

// ---------------------------------------------------------------------------------------------
// The output file is replaced whole or not at all.

TEST(OutputReplacement, FileSizeLimitKeepsTheOldFileAndLeavesNoOtherFile) {
  for (const program_under_test& program : programs) {
    SCOPED_TRACE(program.name);
    const example_folder folder(program);
    // The whole output, to count the lines past the limit.
    const program_result whole = run_program(program.path, folder.dir, answers{}.text());
    ASSERT_EQ(whole.exit_status, 0) << whole.err;
    const std::string full_output = folder.dir.read("out.txt");
    constexpr std::size_t limit = 50000;
    // The limit must cut the output short, otherwise the run would succeed and there would be
    // nothing to test. It also ensures that the counting loop below ends at the limit.
    ASSERT_GT(full_output.size(), limit);
    std::size_t lines_within = 0;
    // Counts the line ends at offsets below the limit, which are the lines that fit whole. A line
    // end at offset 49999 is byte 50000 and still fits; a line cut by the limit counts as failed.
    for (std::size_t end = full_output.find('\n'); end < limit; end = full_output.find('\n', end + 1)) {
      ++lines_within;
    }

    // Overwrites the result of the first run with a recognisable text, so that an old file left
    // alone can be told from a new one.
    folder.dir.write("out.txt", "results of an earlier run\n");
    ::chmod(folder.dir.file("out.txt").c_str(), 0640);
    // Taken after a first run, so what running a program itself adds to the folder is in both
    // listings and only additional files make them differ.
    const std::vector<std::string> before = folder_listing(folder.dir.path);
    const program_result run =
        run_program(program.path, folder.dir, answers{}.text(), child_limits{.file_size_bytes = limit});
    // Writing past a file-size limit raises SIGXFSZ, which ends a process by default. The program
    // has to survive it so that the write returns an error it can report.
    EXPECT_EQ(run.end_signal, 0) << "a size limit must not end the run";
    EXPECT_EQ(run.exit_status, 2);
    const std::size_t failed = line_count(full_output) - lines_within;
    EXPECT_EQ(run.err, program.name + ": " + std::to_string(failed) + " of 730 output lines could "
                       "not be written to 'out.txt' (File too large); the results were not saved "
                       "and the old file was kept\n");
    std::string reports;
    // The console gets one report for each failed line, in an unbroken block straight after the
    // reading ends.
    for (std::size_t i = 0; i < failed; ++i) reports += " error in writing output\n";
    EXPECT_NE(run.out.find(" read data end\n" + reports), std::string::npos);
    EXPECT_EQ(folder.dir.read("out.txt"), "results of an earlier run\n");
    struct stat info {};
    ASSERT_EQ(::stat(folder.dir.file("out.txt").c_str(), &info), 0);
    // The mask removes the file type from st_mode, leaving the permission and special bits.
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(folder_listing(folder.dir.path), before);
  }
}

// Long runs format their lines on helper threads, a process on one core none: the bytes, the
// console and the messages of a write that fails part way are the same either way, as the
// blocks end at the same lines.
TEST(OutputLines, LongRunGivesTheSameBytesAndMessagesOnOneCoreAsOnMany) {
  cpu_set_t all;
  // The allowed cores are saved here, both to pick one of them and to restore the full set after
  // each pinned run.
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  if (CPU_COUNT(&all) < 2) GTEST_SKIP() << "one core: the lines are formatted one by one either way";
  cpu_set_t one;
  CPU_ZERO(&one);
  // Takes the first core this process may use. Core 0 may not be among them, and pinning to a core
  // outside the allowed set would fail.
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  const struct {
    const char* behaviour;
    unsigned long long file_size_limit;   // 0: none
  } cases[] = {{"saved whole", 0}, {"cut by a file-size limit part way", 1 << 20}};
  for (const program_under_test& program : programs) {
    for (const auto& c : cases) {
      SCOPED_TRACE(program.name + ", " + c.behaviour);
      const example_folder folder(program);
      answers long_run;
      long_run.days = "20000";
      program_result runs[2];
      std::string outputs[2];
      for (int pinned = 0; pinned < 2; ++pinned) {
        // Each run has to start without an output file. One left by the first run would change the
        // closing words of the second run's message, from no file being left to the old file being
        // kept.
        std::remove(folder.dir.file("out.txt").c_str());
        // The child inherits the cores of this thread.
        ASSERT_EQ(sched_setaffinity(0, sizeof(pinned ? one : all), pinned ? &one : &all), 0);
        runs[pinned] = run_program(program.path, folder.dir, long_run.text(),
                                   child_limits{.file_size_bytes = c.file_size_limit});
        // Restored at once, so that neither the next run nor later tests stay on one core.
        ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
        outputs[pinned] = folder.dir.read("out.txt");
      }
      EXPECT_EQ(runs[0].exit_status, c.file_size_limit == 0 ? 0 : 2) << runs[0].err;
      EXPECT_EQ(runs[0].exit_status, runs[1].exit_status);
      EXPECT_EQ(runs[0].out, runs[1].out);
      EXPECT_EQ(runs[0].err, runs[1].err);
      EXPECT_EQ(outputs[0], outputs[1]);
      // Without a limit the file must have all its lines. With one, the checks below make sure
      // that the limit of 1 MiB really struck, as two undisturbed runs would also be equal.
      if (c.file_size_limit == 0) {
        EXPECT_EQ(line_count(outputs[0]), 20000u);
      } else {
        EXPECT_NE(runs[0].out.find(" error in writing output\n"), std::string::npos);
        EXPECT_NE(runs[0].err.find(" of 20000 output lines could not be written"), std::string::npos)
            << runs[0].err;
      }
    }
  }
}

TEST(OutputReplacement, NewFileWithNothingWrittenIsNotLeftBehind) {
  // The limit also cuts the console's own file short: the run must still go on to its end.
  const example_folder folder(programs[0]);
  // There is no earlier out.txt here, unlike in the test of the old file, so the message must say
  // that no file was left.
  const program_result run = run_program(programs[0].path, folder.dir, answers{}.text(),
                                         child_limits{.file_size_bytes = 1000});
  EXPECT_EQ(run.end_signal, 0);
  EXPECT_EQ(run.exit_status, 2);
  // Only the end of the message is compared, as the number of failed lines before it is not what
  // this test is about.
  EXPECT_TRUE(run.err.ends_with("the results were not saved and no file was left\n")) << run.err;
  EXPECT_FALSE(folder.dir.exists("out.txt"));
  EXPECT_EQ(stray_files(folder.dir), std::vector<std::string>{});
}

TEST(OutputReplacement, CompletedRunReplacesTheFileKeepingItsModeAndItsLinks) {
  for (const program_under_test& program : programs) {
    SCOPED_TRACE(program.name);
    const example_folder folder(program);
    ASSERT_EQ(run_program(program.path, folder.dir, answers{}.text()).exit_status, 0);
    const std::string expected = folder.dir.read("out.txt");
    // Removed after its contents are kept as the reference, so that the runs below write only to
    // their own names.
    std::filesystem::remove(folder.dir.file("out.txt"));

    // An existing file keeps its permission bits; a link keeps pointing at the new contents.
    folder.dir.write("kept.txt", std::string(100000, 'x'));
    ::chmod(folder.dir.file("kept.txt").c_str(), 0604);
    std::filesystem::create_directory(folder.dir.file("elsewhere"));
    folder.dir.write("elsewhere/real.txt", "old");
    // The target is relative and is resolved from the folder of the link, so it points to
    // elsewhere/real.txt in the scratch folder.
    std::filesystem::create_symlink("elsewhere/real.txt", folder.dir.file("link.txt"));
    // The target does not exist yet. The run has to create it behind the link and not put a file
    // in the link's place.
    std::filesystem::create_symlink("elsewhere/future.txt", folder.dir.file("dangling.txt"));
    for (const char* name : {"kept.txt", "link.txt", "dangling.txt", "fresh.txt"}) {
      answers a;
      a.output = name;
      const program_result run = run_program(program.path, folder.dir, a.text());
      EXPECT_EQ(run.exit_status, 0) << name << ": " << run.err;
      EXPECT_EQ(folder.dir.read(name), expected) << name;
    }
    struct stat info {};
    ASSERT_EQ(::stat(folder.dir.file("kept.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0604u);
    // The mask can only be read by setting it, so a temporary value is set and the old one put
    // back at once.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    ASSERT_EQ(::stat(folder.dir.file("fresh.txt").c_str(), &info), 0);
    // A new file gets the usual mode for created files: with a mask of 022 that is 0644.
    EXPECT_EQ(info.st_mode & 07777, 0666u & ~mask);
    EXPECT_TRUE(std::filesystem::is_symlink(folder.dir.file("link.txt")));
    EXPECT_EQ(folder.dir.read("elsewhere/real.txt"), expected);
    EXPECT_TRUE(std::filesystem::is_symlink(folder.dir.file("dangling.txt")));
    EXPECT_EQ(folder.dir.read("elsewhere/future.txt"), expected);
    EXPECT_EQ(stray_files(folder.dir), std::vector<std::string>{});
  }
}

TEST(OutputReplacement, FifoTargetIsWrittenInPlace) {
  const program_under_test& program = programs[1];
  const example_folder folder(program);
  ASSERT_EQ(run_program(program.path, folder.dir, answers{}.text()).exit_status, 0);
  const std::string expected = folder.dir.read("out.txt");
  ASSERT_EQ(::mkfifo(folder.dir.file("pipe").c_str(), 0600), 0);
  std::string received;
  // Opening a FIFO for writing waits for a reader, so the reading has to run on its own thread and
  // start before the program does.
  std::thread reader([&] { received = read_file(folder.dir.file("pipe")); });
  answers a;
  a.output = "pipe";
  const program_result run = run_program(program.path, folder.dir, a.text());
  // The reader ends when the program closes its side. Only after the join may received be looked
  // at from this thread.
  reader.join();
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(received, expected);
}

// Starts a long daily run writing out.txt over an older one, and sends `signal_number` once
// its unfinished file shows. Returns false when the run ended before the file was seen.
bool signal_while_writing(const program_under_test& program, int signal_number,
                          const std::string& days, program_result& result) {
  const example_folder folder(program);
  folder.dir.write("out.txt", "results of an earlier run\n");
  answers a;
  a.days = days;
  // Started without waiting, because the folder has to be watched while the program runs.
  const started_program started = start_program(program.path, folder.dir, a.text());
  bool seen = false;
  while (!seen) {
    // Must be zeroed: with WNOHANG, waitid succeeds even when the child is still running, and
    // si_pid staying 0 is how that case is recognised.
    siginfo_t info{};
    // WNOWAIT leaves a finished child to be collected later by wait_for. Until then its process
    // number cannot be given to another process, so the kill below cannot hit a stranger.
    if (::waitid(P_PID, static_cast<id_t>(started.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid != 0) {
      break;
    }
    for (const std::string& name : folder_listing(folder.dir.path)) seen = seen || is_unfinished_output(name);
    if (!seen) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  if (seen) ::kill(started.pid, signal_number);
  result = wait_for(started);
  // The run can still finish between the sighting and the signal. It then ended normally and
  // proves nothing, so the caller is told to try a longer one.
  if (!seen || result.end_signal == 0) return false;
  EXPECT_EQ(folder.dir.read("out.txt"), "results of an earlier run\n");
  EXPECT_EQ(stray_files(folder.dir), std::vector<std::string>{});
  return true;
}

TEST(OutputReplacement, SignalDuringWritingKeepsTheOldFileAndLeavesNoOtherFile) {
  for (const program_under_test& program : programs) {
    for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
      SCOPED_TRACE(program.name + " signal " + std::to_string(signal_number));
      program_result run;
      bool caught = false;
      // A loaded machine may finish a run before it is seen writing; a longer one then.
      for (const char* days : {"365000", "1460000", "3650000"}) {
        // Each attempt overwrites run, so after the loop it holds the one that was caught.
        caught = signal_while_writing(program, signal_number, days, run);
        if (caught) break;
      }
      ASSERT_TRUE(caught) << "no run was caught while writing";
      // The parent must see a death by the signal and not an ordinary exit status, even though the
      // program removes its unfinished file first.
      EXPECT_EQ(run.end_signal, signal_number) << "the process still ends by the signal";
    }
  }
}

TEST(OutputReplacement, TwoRunsWritingOneNameAtOnceEachLeaveAWholeFile) {
  const program_under_test& program = programs[0];
  const example_folder folder(program);
  answers first;
  // The two lengths differ by one day, so the number of lines tells which run's file is in place.
  first.days = "20000";
  answers second;
  second.days = "20001";
  // How far the two runs overlap varies from time to time, so the test repeats them.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const started_program a = start_program(program.path, folder.dir, first.text(), {}, "a");
    const started_program b = start_program(program.path, folder.dir, second.text(), {}, "b");
    const program_result ra = wait_for(a);
    const program_result rb = wait_for(b);
    EXPECT_EQ(ra.exit_status, 0) << ra.err;
    EXPECT_EQ(rb.exit_status, 0) << rb.err;
    const std::vector<output_line> lines = parse_output(folder.dir.read("out.txt"));
    // Either run may be the last to put its file in place, so both lengths are right.
    ASSERT_TRUE(lines.size() == 20000 || lines.size() == 20001) << lines.size();
    // The length alone would not show a mixture of the two. Unbroken numbering from 1 and 21
    // values on every line show that no line was lost, doubled or torn.
    for (std::size_t i = 0; i < lines.size(); ++i) {
      ASSERT_EQ(lines[i].number, static_cast<long>(i + 1));
      ASSERT_EQ(lines[i].values.size(), 21u) << "line " << i + 1;
    }
    EXPECT_EQ(stray_files(folder.dir), std::vector<std::string>{});
  }
}

// ---------------------------------------------------------------------------------------------

TEST(OutputNamingAnInput, IsRefusedBeforeAnythingIsWritten) {
  struct naming_case {
    const char* name;
    std::function<void(const scratch_dir&, answers&)> arrange;
    // The file that must stay unchanged, by the name the answers give it; the message uses this
    // name even if the output reaches the file by another path.
    std::string input;
  };
  const naming_case cases[] = {
      {"the parameter file's name", [](const scratch_dir&, answers& a) { a.output = "soil.par"; },
       "soil.par"},
      {"the initial state by another path",
       [](const scratch_dir& d, answers& a) { a.output = d.path + "/./start.dat"; }, "start.dat"},
      {"a link to the forcing file",
       [](const scratch_dir& d, answers& a) {
         std::filesystem::create_symlink("year.dat", d.file("link"));
         a.output = "link";
       },
       "year.dat"},
      {"a hard link to the parameter file",
       [](const scratch_dir& d, answers& a) {
         // A hard link is a second name for the same file and has no target to resolve, so
         // comparing resolved paths would not find the match.
         std::filesystem::create_hard_link(d.file("soil.par"), d.file("hard"));
         a.output = "hard";
       },
       "soil.par"},
  };
  for (const program_under_test& program : programs) {
    for (const naming_case& c : cases) {
      SCOPED_TRACE(program.name + ": " + c.name);
      const example_folder folder(program);
      answers a;
      c.arrange(folder.dir, a);
      // Read before the run, since the run is what might change it.
      const std::string input_before = folder.dir.read(c.input);
      const program_result run = run_program(program.path, folder.dir, a.text());
      EXPECT_EQ(run.exit_status, 1);
      EXPECT_EQ(run.err, program.name + ": the output file '" + a.output + "' is the input file '" +
                             c.input + "' of this run; it was not written over\n");
      EXPECT_TRUE(run.out.ends_with(" read data end\n")) << "nothing after the refusal";
      EXPECT_EQ(folder.dir.read(c.input), input_before);
      EXPECT_EQ(stray_files(folder.dir), std::vector<std::string>{});
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Memory: a day count near an address-space limit either completes or is refused; it never
// aborts. The address sanitizer's reservations make such a limit meaningless in its builds.

void expect_memory_band(const program_under_test& program) {
  if (address_sanitizer_build) GTEST_SKIP() << "address-space limits do not apply under ASan";
  constexpr unsigned long long limit = 128ull << 20;
  // The storage of one day is taken as one double per series: 24 * 8 = 192 bytes for quillmoss2
  // and 19 * 8 = 152 for quillmoss1.
  const unsigned long long bytes_per_day = program.series_count * sizeof(double);
  int completed = 0;
  int refused = 0;
  // Steps by 1 MiB from 104 to 132 MiB, 29 day counts in all. The series share the limit with the
  // program's code, libraries and stack, so the change from completing to refusing lies somewhere
  // below 128 MiB.
  for (unsigned long long bytes = limit - (24ull << 20); bytes <= limit + (4ull << 20);
       bytes += 1ull << 20) {
    // Rounds down to whole days: 104 MiB / 192 bytes gives 567978 days for quillmoss2.
    const std::string days = std::to_string(bytes / bytes_per_day);
    SCOPED_TRACE(days + " days under a limit of 128 MiB");
    const example_folder folder(program);
    folder.dir.write("out.txt", "results of an earlier run\n");
    answers a;
    a.days = days;
    // Yearly output keeps these long runs small on the disk: 567978 days give 1556 lines, the days
    // divided by 365 without the remainder.
    a.annual = "1";
    const program_result run = run_program(program.path, folder.dir, a.text(),
                                           child_limits{.address_space_bytes = limit});
    EXPECT_EQ(run.end_signal, 0);
    if (run.exit_status == 0) {
      ++completed;
      EXPECT_EQ(run.err, "");
      EXPECT_EQ(line_count(folder.dir.read("out.txt")), std::stoull(days) / 365);
    } else {
      ++refused;
      EXPECT_EQ(run.exit_status, 1);
      EXPECT_EQ(run.err, "Allocation would exceed memory limit\n");
      // A refusal has to come before the output is touched, so the earlier file is still there.
      EXPECT_EQ(folder.dir.read("out.txt"), "results of an earlier run\n");
    }
  }
  // Each day count may go either way, so these two checks keep the test from passing with the edge
  // outside the band.
  EXPECT_GT(completed, 0) << "the band must reach below the limit";
  EXPECT_GT(refused, 0) << "the band must reach above the limit";
}

TEST(MemoryLimit, Quillmoss2CompletesOrRefusesAcrossABandOfDayCounts) {
  expect_memory_band(programs[0]);
}

TEST(MemoryLimit, Quillmoss1CompletesOrRefusesAcrossABandOfDayCounts) {
  expect_memory_band(programs[1]);
}

// ---------------------------------------------------------------------------------------------
// A parameter file of one line of 1 GiB, fed through a FIFO so that it never lies on the disk:
// read in constant memory, with the console of its first record unchanged.

// Writes `head`, then `filler` bytes of `fill`, then `tail` into the FIFO at `path` once a
// reader opens it; gives up when `stop` is set first.
void feed_fifo(const std::string& path, const std::string& head, char fill, std::size_t filler,
               const std::string& tail, const std::atomic<bool>& stop) {
  int fd = -1;
  while (fd < 0 && !stop) {
    // With O_NONBLOCK, opening a FIFO for writing fails at once while it has no reader. The loop
    // can then look at stop between tries, where a blocking open would wait forever if the program
    // never opened the file.
    fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (fd < 0) return;
  ::fcntl(fd, F_SETFL, 0);
  // Writes the whole block, since one write may take only part of it. Returns false on an error,
  // such as the reader having closed its side, and the feeding then ends.
  auto put = [&](const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::write(fd, data, size);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  };
  // One block of 1 MiB is written again and again, so the test itself never holds the full line: 1
  // GiB takes 1024 writes of it.
  const std::string chunk(1 << 20, fill);
  bool ok = put(head.data(), head.size());
  for (std::size_t left = filler; ok && left > 0;) {
    const std::size_t n = std::min(left, chunk.size());
    ok = put(chunk.data(), n);
    left -= n;
  }
  if (ok) put(tail.data(), tail.size());
  ::close(fd);
}

TEST(LongLine, OneGibiByteLineIsReadInConstantMemory) {
  if (address_sanitizer_build) GTEST_SKIP() << "resident memory is not the program's own under ASan";
  // The program may close the FIFO before all is written. The signal would then end the test
  // process; ignored, it lets the write return an error that the feeder handles.
  std::signal(SIGPIPE, SIG_IGN);
  constexpr std::size_t gibibyte = std::size_t{1} << 30;
  const struct {
    const char* name;
    std::string head;
    char fill;
    std::string short_line;   // the same first record, short
  } cases[] = {
      {"a comment of 1 GiB after the first value", "label_1 1.5 ", 'c', "label_1 1.5 comment\n"},
      {"a label of 1 GiB", "", 'l', "lll 1.5\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const program_under_test& program = programs[0];
    const example_folder folder(program);
    folder.dir.write("short.par", c.short_line);
    answers reference;
    reference.parameters = "short.par";
    const program_result expected = run_program(program.path, folder.dir, reference.text());

    ASSERT_EQ(::mkfifo(folder.dir.file("long.par").c_str(), 0600), 0);
    std::atomic<bool> stop{false};
    // When the filler is the label, the value has to come after it. When it is the comment, the
    // value is already in the head and only the line end remains.
    const std::string tail = c.head.empty() ? " 1.5\n" : "\n";
    // A thread copies its arguments and an atomic cannot be copied, so stop goes in by reference;
    // the feeder also has to see the later change.
    std::thread feeder(feed_fifo, folder.dir.file("long.par"), c.head, c.fill, gibibyte, tail,
                       std::cref(stop));
    answers a;
    a.parameters = "long.par";
    const program_result run = run_program(program.path, folder.dir, a.text());
    // Set before the join: if the program ended without opening the FIFO, the feeder would
    // otherwise keep trying and the join would not return.
    stop = true;
    feeder.join();
    // The file holds a single record, so 23 of the 24 parameters are unread and the completed run
    // reports a failure.
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_EQ(run.out, expected.out);
    // 50 MiB is about a twentieth of the line, so a program that kept the line in memory would go
    // far beyond it.
    EXPECT_LT(run.peak_rss_kib, 50 * 1024) << "peak resident memory in KiB";
  }
}

// ---------------------------------------------------------------------------------------------

// Waits until the file at `path` ends with `text`; false after ten seconds.
bool wait_for_ending(const std::string& path, const std::string& text) {
  // The whole file is read again on each try, as the program may still be adding to it.
  for (int i = 0; i < 10000; ++i) {
    if (read_file(path).ends_with(text)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST(Console, EachQuestionShowsBeforeItsFileIsOpened) {
  // Every input is a FIFO, whose opening blocks until the test writes it: the question of each
  // must already be on standard output by then.
  std::signal(SIGPIPE, SIG_IGN);
  for (const program_under_test& program : programs) {
    SCOPED_TRACE(program.name);
    const example_folder folder(program);
    const struct {
      const char* fifo;
      const char* source;
      std::string shown;
    } inputs[] = {
        {"p.fifo", "soil.par", " Attempting to read soil parameters .....\n"},
        {"s.fifo", "start.dat", " please enter the name of file for initilizing the model\n"},
        {"f.fifo", "year.dat", " please enter the filename for input data:\n"},
    };
    for (const auto& input : inputs) ASSERT_EQ(::mkfifo(folder.dir.file(input.fifo).c_str(), 0600), 0);
    answers a;
    a.parameters = "p.fifo";
    a.initial = "s.fifo";
    a.forcing = "f.fifo";
    const started_program started = start_program(program.path, folder.dir, a.text());
    // The order must be that in which the program opens its inputs. Writing to a FIFO out of turn
    // would wait for a reader while the program waits for another file.
    for (const auto& input : inputs) {
      // EXPECT and not ASSERT: after a failure the FIFOs still have to be fed, or the child would
      // stay blocked in its open.
      EXPECT_TRUE(wait_for_ending(started.out_path, input.shown)) << input.shown;
      // This open waits until the program has opened the FIFO for reading, so the question is
      // checked before the program can get past it.
      std::FILE* fifo = std::fopen(folder.dir.file(input.fifo).c_str(), "w");
      ASSERT_NE(fifo, nullptr);
      const std::string text = folder.dir.read(input.source);
      std::fwrite(text.data(), 1, text.size(), fifo);
      // Closing gives the program the end of the file, without which it could go on waiting for
      // more input.
      std::fclose(fifo);
    }
    const program_result run = wait_for(started);
    EXPECT_EQ(run.exit_status, 0) << run.err;
  }
}

}  // namespace
}  // namespace quillmoss::testing
