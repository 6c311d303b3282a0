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
                         std::FILE*& file) {
  const input_file opened = open_input_file(name);
  if (opened.status == open_status::unreadable) {
    report_error(con, "cannot open '" + name + "' for reading: " + std::strerror(opened.error));
    return false;
  }
  file = opened.file;
  source = file != nullptr ? source_from_file(file) : source_from_text({});
  return true;
}

}  // namespace

input_file open_input_file(const std::string& name) {
  input_file result;
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    result.error = errno;
    result.status = errno == ENOENT ? open_status::missing : open_status::unreadable;
    return result;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
    result.error = S_ISDIR(info.st_mode) ? EISDIR : errno;
    result.status = open_status::unreadable;
    ::close(fd);
    return result;
  }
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

std::optional<run_settings> ask_run_settings(console& con) {
  run_settings settings;
  say(con, "This is the toy version of the quillmoss model at a daily time step");
  say(con, "Pleae enter the number for total simulation steps");
  if (!read_int_answer(con, settings.day_count, "a whole number of simulation steps")) return {};
  say(con, "please enter the name of parameter file:");
  if (!read_name_answer(con, settings.parameter_file_name, "a parameter file name")) return {};
  say(con, "Do you want to save model output! 1 for YES, 0 for NO");
  if (!read_int_answer(con, settings.save_answer, "a whole number (1 for yes, 0 for no)")) return {};
  say(con, "annaul output or daily? 1 for annual, 0 for daily");
  if (!read_int_answer(con, settings.annual_answer, "a whole number (1 for annual, 0 for daily)")) {
    return {};
  }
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
  std::FILE* file = nullptr;
  if (!open_required_input(con, name, source, file)) return {};
  std::vector<double> values(static_cast<std::size_t>(count > 0 ? count : 0));
  std::string label;
  for (double& value : values) {
    const record_item items[] = {text_item{&label, parameter_label_width}, &value};
    const read_result result = read_record(source, items);
    say_real(con, value);
    if (!result) say(con, "soilpara: error in reading in soilpara_in");
  }
  if (file != nullptr) std::fclose(file);
  return values;
}

std::optional<initial_values> read_initial_state(console& con) {
  say(con, "Model inializing! ");
  say(con, "please enter the name of file for initilizing the model");
  std::string name;
  if (!read_name_answer(con, name, "an initial-state file name")) return {};
  line_source source;
  std::FILE* file = nullptr;
  if (!open_required_input(con, name, source, file)) return {};
  initial_values initial;
  auto& v = initial.values;
  const record_item items[] = {&v[0], &v[1], &v[2], &v[3], &v[4]};
  initial.read_ok = static_cast<bool>(read_record(source, items));
  say(con, initial.read_ok ? "model inialization finished !" : "model inializing failed !");
  if (file != nullptr) std::fclose(file);
  return initial;
}

}  // namespace quillmoss
