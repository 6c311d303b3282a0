// Fuzzes the opening dialogue: any typed answers end in settings or in a report, never a crash.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "shared/dialogue.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::FILE* const sink = std::fopen("/dev/null", "w");
  if (sink == nullptr) std::abort();
  quillmoss::console con{
      .input = quillmoss::source_from_text(std::string_view(reinterpret_cast<const char*>(data), size)),
      .out = sink,
      .err = sink};
  const std::optional<quillmoss::run_settings> settings = quillmoss::ask_run_settings(con);
  if (settings) {
    if (settings->parameter_file_name.empty() ||
        settings->parameter_file_name.size() > quillmoss::file_name_width) {
      std::abort();
    }
    if ((settings->save_answer == 1) != !settings->output_file_name.empty()) std::abort();
  }
  return 0;
}
