// Forcing reader: one year of daily temperature, moisture and carbon input, repeated.
#include "shared/forcing.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "shared/dialogue.hpp"

namespace quillmoss {

// Asks for a forcing file, reads a fixed year of records from it, and spreads that year over the
// days of a run. A missing file or a bad record is reported on the console and leaves NaN values,
// and reading goes on; a file name that cannot be read ends it. The run length matters only in the
// copying step, after the whole dialogue is over.
bool read_forcing_year(console& con, forcing_year& year) {
  say(con, "please enter the filename for input data:");
  std::string name;
  if (!read_answer(con, text_item{&name, file_name_width}, "a forcing file name")) return false;

  const input_file opened = open_run_input(con, name);
  // An empty text is at its end from the first read, so without a file the loop below fails each
  // record and fills it with NaN, with no case of its own.
  line_source source = source_from_text({});
  if (opened.file != nullptr) {
    source = source_from_file(opened.file);
  } else {
    std::string padded = name;
    padded.resize(file_name_width, ' ');
    say(con, padded + "file does not exist!");
  }

  // The year is read whole whatever the run's length, so the console is the same for every run.
  year = forcing_year{};
  read_tally tally;
  for (std::size_t k = 0; k < year.st.size(); ++k) {
    const record_item items[] = {&year.st[k], &year.sw[k], &year.npp[k]};
    const read_result result = read_record(source, items);
    if (!result) say(con, "error in reading input data");
    tally.count(result, source, "record", k + 1);
  }
  if (opened.file != nullptr) std::fclose(opened.file);
  note_failed_reads(con, tally.failed, year.st.size(), "forcing records", name,
                    opened.file != nullptr ? tally.first_reason : open_failure_reason(opened));
  say(con, "reading forcing data finished");
  return true;
}

bool readdata(console& con, std::int32_t day_count, std::span<double> forc_st,
              std::span<double> forc_sw, std::span<double> forc_npp) {
  forcing_year year;
  if (!read_forcing_year(con, year)) return false;
  // A negative count becomes zero before the cast, which would otherwise turn it into a huge
  // unsigned number of days.
  const std::size_t days = static_cast<std::size_t>(std::max<std::int32_t>(day_count, 0));
  for (std::size_t d = 0; d < days; ++d) {
    const std::size_t k = d % year.st.size();
    forc_st[d] = year.st[k];
    forc_sw[d] = year.sw[k];
    forc_npp[d] = year.npp[k];
  }
  return true;
}

}  // namespace quillmoss
