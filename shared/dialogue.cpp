// Opening dialogue and the readers of the parameter and initial-state files.
#include "shared/dialogue.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillmoss {

namespace {

bool read_int_answer(console& con, std::int32_t& value, std::string_view what) {
  return read_answer(con, record_item(&value), what);
}

bool read_name_answer(console& con, std::string& name, std::string_view what) {
  return read_answer(con, record_item(text_item{&name, file_name_width}), what);
}

// Opens an input file that must be read: a missing one reads as empty, an unreadable one ends
// the run. Returns false after the report.
bool open_required_input(console& con, const std::string& name, line_source& source,
                         input_file& opened) {
  // The caller gets `opened` back as well as the source, because it must close the file after its
  // last read and needs the status to explain failed reads.
  opened = open_run_input(con, name);
  if (opened.status == open_status::unreadable) {
    report_error(con, "cannot open '" + name + "' for reading: " + std::strerror(opened.error));
    return false;
  }
  // An empty text stands in for a missing file, so the callers run the same read code and meet the
  // end of the source at once.
  source = opened.file != nullptr ? source_from_file(opened.file) : source_from_text({});
  return true;
}

// A bad token in a note is cut: it may be thousands of characters long.
std::string quoted_token(const std::string& token) {
  // A token of 40 characters is shown whole; one of 41 becomes its first 40 and "...".
  constexpr std::size_t shown = 40;
  return "'" + (token.size() > shown ? token.substr(0, shown) + "..." : token) + "'";
}

}  // namespace

input_file open_input_file(const std::string& name) {
  input_file result;
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    result.error = errno;
    // These three errors mean that no such file can be there, and the run goes on with an empty
    // source; any other error, such as a refused permission, ends it.
    result.status = errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG
                        ? open_status::missing
                        : open_status::unreadable;
    return result;
  }
  struct stat info {};
  // Opening a folder with O_RDONLY succeeds, so the kind of file has to be checked on the
  // descriptor.
  if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
    // `info` starts zeroed, so after a failed fstat the mode does not look like a folder and errno
    // is used. It is read before close, which may change it.
    result.error = S_ISDIR(info.st_mode) ? EISDIR : errno;
    result.status = open_status::unreadable;
    ::close(fd);
    return result;
  }
  // On success the stream owns the descriptor and fclose closes both; on failure the descriptor is
  // still ours to close.
  result.file = ::fdopen(fd, "r");
  if (result.file == nullptr) {
    result.error = errno;
    result.status = open_status::unreadable;
    ::close(fd);
    return result;
  }
  result.status = open_status::opened;
  return result;
}

input_file open_run_input(console& con, const std::string& name) {
  std::fflush(con.out);
  input_file opened = open_input_file(name);
  if (opened.file != nullptr) {
    // The identity comes from the open descriptor, not from the name, so it describes the file
    // really being read. Both lists grow together: the same index means the same file.
    if (const std::optional<file_identity> identity = identity_of_descriptor(::fileno(opened.file))) {
      con.input_files.push_back(*identity);
      con.input_names.push_back(name);
    }
  }
  return opened;
}

void read_tally::count(const read_result& result, const line_source& source,
                       std::string_view unit, std::size_t number) {
  if (result) return;
  // Every failure is counted, but only the first gets past this line and sets the reason.
  if (failed++ > 0) return;
  const std::string where = std::string(unit) + " " + std::to_string(number);
  // A bad token gives, for example, "value 3: 'abc' is not a number". For other failures a
  // recorded read error is preferred, and only without one is the file said to have ended early.
  if (result.failure == read_failure::not_a_number) {
    first_reason = where + ": " + quoted_token(result.bad_token) + " is not a number";
  } else if (source.read_error != 0) {
    first_reason = where + ": read error: " + std::strerror(source.read_error);
  } else {
    first_reason = "the file ends before " + where;
  }
}

std::string open_failure_reason(const input_file& opened) {
  // Several system errors count as missing, so they share one fixed text.
  return opened.status == open_status::missing ? "no such file" : std::strerror(opened.error);
}

void note_failed_reads(console& con, std::size_t failed, std::size_t total, std::string_view what,
                       const std::string& name, const std::string& reason) {
  // Callers may call this after every file: without a failed read nothing is noted and the exit
  // status is unaffected.
  if (failed == 0) return;
  note_failure(con, std::to_string(failed) + " of " + std::to_string(total) + " " +
                        std::string(what) + " could not be read from '" + name + "' (" + reason +
                        "); the run used NaN in their place, so its results may be NaN");
}

std::optional<run_settings> ask_run_settings(console& con) {
  run_settings settings;
  say(con, "This is the toy version of the quillmoss model at a daily time step");
  say(con, "Pleae enter the number for total simulation steps");
  if (!read_int_answer(con, settings.day_count, "a whole number of simulation steps")) return {};
  say(con, "please enter the name of parameter file:");
  if (!read_name_answer(con, settings.parameter_file_name, "a parameter file name")) return {};
  say(con, "Do you want to save model output! 1 for YES, 0 for NO");
  if (!read_int_answer(con, settings.save_answer, "a whole number (1 for yes, 0 for no)")) return {};
  // Asked even when nothing will be saved, so piped input must hold an answer here whatever the
  // one before it was.
  say(con, "annaul output or daily? 1 for annual, 0 for daily");
  if (!read_int_answer(con, settings.annual_answer, "a whole number (1 for annual, 0 for daily)")) {
    return {};
  }
  // For any answer other than 1 the output name stays empty and no further line of input is taken.
  if (settings.save_answer == 1) {
    say(con, "please enter the name of file for saving model output!");
    if (!read_name_answer(con, settings.output_file_name, "an output file name")) return {};
  }
  return settings;
}

std::optional<std::vector<double>> read_parameter_file(console& con, const std::string& name,
                                                       int count) {
  say(con, "Attempting to read soil parameters .....");
  line_source source;
  input_file opened;
  if (!open_required_input(con, name, source, opened)) return {};
  // A negative count is treated as zero, giving an empty result instead of a huge size.
  std::vector<double> values(static_cast<std::size_t>(count > 0 ? count : 0));
  std::string label;
  read_tally tally;
  for (std::size_t k = 0; k < values.size(); ++k) {
    // Each record overwrites the same label, which is read only to get past it to the value.
    const record_item items[] = {text_item{&label, parameter_label_width}, &values[k]};
    const read_result result = read_record(source, items);
    say_real(con, values[k]);
    if (!result) say(con, "soilpara: error in reading in soilpara_in");
    // A failed record does not stop the loop, so the result always has one element per requested
    // value. The tally ignores successful reads.
    tally.count(result, source, "value", k + 1);
  }
  if (opened.file != nullptr) std::fclose(opened.file);
  // For a missing file the tally would say that the file ends before value 1; the reason from the
  // open is given instead.
  note_failed_reads(con, tally.failed, values.size(), "parameter values", name,
                    opened.file != nullptr ? tally.first_reason : open_failure_reason(opened));
  return values;
}

std::optional<initial_values> read_initial_state(console& con) {
  say(con, "Model inializing! ");
  say(con, "please enter the name of file for initilizing the model");
  std::string name;
  if (!read_name_answer(con, name, "an initial-state file name")) return {};
  line_source source;
  input_file opened;
  if (!open_required_input(con, name, source, opened)) return {};
  initial_values initial;
  auto& v = initial.values;
  const record_item items[] = {&v[0], &v[1], &v[2], &v[3], &v[4]};
  const read_result result = read_record(source, items);
  // A failed read is kept as a flag, not returned as nullopt: the run goes on, and the failure is
  // noted below.
  initial.read_ok = static_cast<bool>(result);
  say(con, initial.read_ok ? "model inialization finished !" : "model inializing failed !");
  if (opened.file != nullptr) std::fclose(opened.file);
  if (!result) {
    read_tally tally;
    // One read covers all five values, so the tally counts one failure and serves only for its
    // reason. The number of lost values comes from items_read: after 3 good values, value 4 is
    // named and 2 of 5 are reported.
    tally.count(result, source, "value", result.items_read + 1);
    note_failed_reads(con, v.size() - result.items_read, v.size(), "initial values", name,
                      opened.file != nullptr ? tally.first_reason : open_failure_reason(opened));
  }
  return initial;
}

}  // namespace quillmoss
