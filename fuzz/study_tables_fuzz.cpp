// Fuzzes the study readers and design rebuilding: any tables give indices or one error line.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/sensitivity.hpp"

// Splits the bytes into two tables, parses both, and computes sensitivity indices only when both
// are accepted. Refusal at either stage is a normal end, provided that the message is one
// non-empty line.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillmoss;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The run table, then, after the first NUL, the summary.
  const std::size_t cut = std::min(text.find('\0'), text.size());
  const std::string_view runs = text.substr(0, cut);
  // Without a NUL, cut is the text size and the summary is empty.
  const std::string_view summary = cut < text.size() ? text.substr(cut + 1) : std::string_view();
  const auto one_line = [](const std::string& error) {
    if (error.empty() || error.find('\n') != std::string::npos) std::abort();
  };
  const auto inputs = engine::parse_study_inputs(runs, "r.csv");
  const auto outputs = engine::parse_study_outputs(summary, "s.csv");
  if (!inputs) one_line(inputs.error);
  if (!outputs) one_line(outputs.error);
  // Both errors are checked before this return, so one refusal does not hide the other's message.
  if (!inputs || !outputs) return 0;
  // Four labels with three parameters need exactly 12 values.
  if (inputs.value->values.size() != inputs.value->labels.size() * inputs.value->parameters.size()) std::abort();
  const auto indices = engine::sensitivity_indices(*inputs.value, *outputs.value, {3, 0.9, 1});
  if (!indices) {
    one_line(indices.error);
    return 0;
  }
  if (indices.value->units_used == 0 || indices.value->units_used > indices.value->units) std::abort();
  for (const engine::index_estimate& e : indices.value->estimates) {
    if (e.samples != indices.value->units_used) std::abort();
  }
  return 0;
}
