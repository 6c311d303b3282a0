// The parser of --select, pure over its text.
#include "engine/column_selection.hpp"

#include <charconv>
#include <cmath>

#include "shared/free_form.hpp"

namespace quillmoss::engine {

namespace {

// Returns a view into the caller's text, so it is valid only as long as that text. Text of blanks
// alone becomes empty.
std::string_view trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

parsed_selection parse_column_selection(std::string_view text) {
  // Leaves value unset, which is how a caller tells a refusal from a selection.
  const auto refused = [](std::string why) {
    parsed_selection result;
    result.error = std::move(why);
    return result;
  };
  column_selection selection;
  selection.text = std::string(text);
  std::optional<double> lat;
  std::optional<double> lon;
  std::vector<std::string> seen;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    // Without a further comma the pair is the rest of the text. An empty text or a trailing comma
    // yields an empty pair, which the missing '=' refuses.
    const std::string_view pair =
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // The first '=' splits the pair and later ones stay in the value, so "y=3=4" is refused for
    // its value "3=4".
    const std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos) {
      return refused("expected name=value pairs separated by commas, found '" +
                     std::string(trimmed(pair)) + "'");
    }
    const std::string name(trimmed(pair.substr(0, equals)));
    const std::string_view value = trimmed(pair.substr(equals + 1));
    if (name.empty()) {
      return refused("expected a dimension name, or lat or lon, before '=" + std::string(value) + "'");
    }
    // Runs before the name is told apart, so a second lat or lon is refused just as a second
    // dimension is.
    for (const std::string& earlier : seen) {
      if (earlier == name) return refused("'" + name + "' is given twice");
    }
    seen.push_back(name);
    if (name == "lat" || name == "lon") {
      const std::optional<double> degrees = parse_real(value);
      // Only lat has a range; a lon of 370 passes as it stands.
      const bool in_range = degrees && std::isfinite(*degrees) &&
                            (name == "lon" || (*degrees >= -90.0 && *degrees <= 90.0));
      if (!in_range) {
        return refused("expected " +
                       std::string(name == "lat" ? "degrees north from -90 to 90"
                                                 : "a finite number of degrees east") +
                       " for '" + name + "', found '" + std::string(value) + "'");
      }
      (name == "lat" ? lat : lon) = *degrees;
    } else {
      std::size_t index = 0;
      const char* first = value.data();
      const char* last = value.data() + value.size();
      // from_chars skips no blanks and takes no sign for an unsigned type, so "-1" and "+1" fail.
      // A number too large sets error, and "3x" stops before last.
      const auto [end, error] = std::from_chars(first, last, index);
      if (value.empty() || error != std::errc{} || end != last) {
        return refused("expected an index (a whole number from 0) for '" + name + "', found '" +
                       std::string(value) + "'");
      }
      selection.indices.push_back({name, index});
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // Can be judged only after the last pair, since lat and lon may come in either order with
  // dimensions between them.
  if (lat.has_value() != lon.has_value()) {
    return refused(std::string("expected lat and lon together, found ") +
                   (lat ? "lat" : "lon") + " alone");
  }
  if (lat) selection.nearest = place{*lat, *lon};
  parsed_selection result;
  result.value = std::move(selection);
  return result;
}

}  // namespace quillmoss::engine
