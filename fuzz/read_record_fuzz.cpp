// Fuzzes the record reader: arbitrary bytes read as records of mixed items until the end.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "shared/free_form.hpp"

namespace {

using namespace quillmoss;

// Shapes of records that the programs read: a dialogue answer, a parameter record, a forcing
// record, the initial state, and mixes that no program reads but the reader must take.
enum item_kind : char { integer = 'i', real = 'r', name = 'n', label = 'l' };
constexpr std::string_view layouts[] = {"i", "n", "lr", "rrr", "rrrrr", "irn", "nrli", "r"};
constexpr std::size_t layout_count = sizeof layouts / sizeof layouts[0];

// The values of one record read, kept to compare the two sources.
struct record_values {
  read_failure failure = read_failure::none;
  std::string bad_token;
  std::vector<std::int32_t> integers;
  std::vector<double> reals;
  std::vector<std::string> texts;
};

bool same_real(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  std::uint64_t x = 0, y = 0;
  std::memcpy(&x, &a, sizeof x);
  std::memcpy(&y, &b, sizeof y);
  return x == y;
}

bool same(const record_values& a, const record_values& b) {
  if (a.failure != b.failure || a.bad_token != b.bad_token || a.integers != b.integers ||
      a.texts != b.texts || a.reals.size() != b.reals.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.reals.size(); ++i) {
    if (!same_real(a.reals[i], b.reals[i])) return false;
  }
  return true;
}

// A NaN whose payload no read produces: a real still holding it after a read was never
// filled, not even with the NaN of a failed read.
constexpr std::uint64_t unset_bits = 0xfff4000000000123ull;
double unset_real() {
  double value = 0;
  std::memcpy(&value, &unset_bits, sizeof value);
  return value;
}

// Reads one record of `layout`, checks what the reader promises about it, and returns it.
record_values read_one(line_source& source, std::string_view layout) {
  record_values v;
  v.integers.assign(layout.size(), 12345);
  v.reals.assign(layout.size(), unset_real());
  v.texts.assign(layout.size(), "unset");
  std::vector<record_item> items;
  for (std::size_t i = 0; i < layout.size(); ++i) {
    switch (layout[i]) {
      case integer: items.emplace_back(&v.integers[i]); break;
      case real: items.emplace_back(&v.reals[i]); break;
      case name: items.emplace_back(text_item{&v.texts[i], file_name_width}); break;
      default: items.emplace_back(text_item{&v.texts[i], parameter_label_width}); break;
    }
  }
  const read_result result = read_record(source, items);
  v.failure = result.failure;
  v.bad_token = result.bad_token;

  for (std::size_t i = 0; i < layout.size(); ++i) {
    const std::string& text = v.texts[i];
    if (text != "unset") {
      const std::size_t width = layout[i] == name ? file_name_width : parameter_label_width;
      if (text.empty() || text.size() > width) std::abort();
      for (const char c : text) {
        if (is_separator(c)) std::abort();
      }
    }
  }
  if (result.failure == read_failure::not_a_number) {
    if (result.bad_token.empty()) std::abort();
    for (const char c : result.bad_token) {
      if (is_separator(c)) std::abort();
    }
  } else if (!result.bad_token.empty()) {
    std::abort();
  }
  // Every real holds a value read or, after a failure, NaN.
  for (std::size_t i = 0; i < layout.size(); ++i) {
    std::uint64_t held = 0;
    std::memcpy(&held, &v.reals[i], sizeof held);
    if (layout[i] == real && held == unset_bits) std::abort();
  }
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte picks the layout of the first record; the rest is the text.
  std::size_t layout_index = size > 0 ? data[0] % layout_count : 0;
  const std::string_view text =
      size > 0 ? std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1) : "";

  // The same text read from memory and from an open file must give the same records.
  line_source memory = source_from_text(text);
  std::FILE* file = text.empty() ? nullptr : ::fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  line_source from_file = file != nullptr ? source_from_file(file) : source_from_text(text);

  // Each read takes at least one line, so a source of n line feeds ends within n + 2 reads.
  const std::size_t read_limit = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 2;
  std::size_t reads = 0;
  for (;;) {
    const std::string_view layout = layouts[layout_index];
    const record_values a = read_one(memory, layout);
    const record_values b = read_one(from_file, layout);
    if (!same(a, b)) std::abort();
    if (a.failure == read_failure::end_of_source) break;
    if (++reads > read_limit) std::abort();
    layout_index = (layout_index + 1) % layout_count;
  }
  // Once ended, a source stays ended.
  if (read_one(memory, "r").failure != read_failure::end_of_source) std::abort();
  if (file != nullptr) std::fclose(file);
  return 0;
}
