// The column of a gridded forcing that --select chooses: dimension indices or the nearest lat/lon.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmoss::engine {

// One dimension fixed at an index: {"y", 3}.
struct dimension_index {
  std::string dimension;
  std::size_t index = 0;
};

// The place a nearest column is looked for, in degrees north and east.
struct place {
  double lat = 0.0;
  double lon = 0.0;
};

// What --select gives: dimensions fixed at indices, and optionally a place whose nearest
// column (on the sphere) fixes the dimensions of the lat and lon coordinates. Empty when
// --select was not given.
struct column_selection {
  std::vector<dimension_index> indices;
  std::optional<place> nearest;
  std::string text;   // as given, for the errors

  bool empty() const { return indices.empty() && !nearest; }
};

// A selection, or the one line telling why the text is none.
struct parsed_selection {
  std::optional<column_selection> value;
  std::string error;   // set when value is empty
};

// Parses --select: comma-separated `name=value` pairs. `lat` and `lon` come together and take
// numbers of degrees (lat from -90 to 90, lon any finite number); any other name is a dimension
// and takes an index, a whole number from 0. Blanks around names and values are allowed; a
// name may appear once. Never throws; the error, which its caller prefixes with the option,
// names the pair.
//   "y=3,x=4" -> indices {y 3, x 4};   "lat=46.5, lon=12" -> nearest {46.5, 12}
//   "lat=46.5,lon=12,depth=0" -> nearest {46.5, 12} and indices {depth 0}
//   "y=-1" -> "expected an index (a whole number from 0) for 'y', found '-1'"
parsed_selection parse_column_selection(std::string_view text);

}  // namespace quillmoss::engine
