// A run's data file and its sidecar FILE.json, made and replaced as a pair from one run.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "shared/atomic_output.hpp"

namespace quillmoss::cli {

// Returns true when an output `name` takes a sidecar: a regular file, existing or to be made.
// Standard output, a device, a FIFO, a folder and any name under /dev/ or /proc/ take none
// (/dev/stdout may lead to a regular file, but nothing could be made beside its name).
//   "out.csv" -> true;   "-", "/dev/null", "/dev/stdout", a FIFO -> false
bool takes_sidecar(const std::string& name);

// Returns the sidecar's name of the data file `name`: "out.csv" -> "out.csv.json".
std::string sidecar_name(const std::string& name);

// What a sidecar records of the data file it describes.
struct data_digest {
  std::string sha256;        // of the bytes written, lower-case hex
  std::uint64_t bytes = 0;
};

// The two replacements of a run that writes a file: begun both before the run, so that an
// output whose sidecar cannot be made is refused before anything runs, and committed together.
//   output_pair pair;
//   if (!pair.begin("out.csv", error)) ...        // nothing touched; error names the file
//   ... write through pair.data() (not committing it) ...
//   if (!pair.commit(make_sidecar_text, error)) ...
struct output_pair {
  file_replacement data;
  file_replacement sidecar;
  std::string data_name;   // as the user gave them
  std::string sidecar_name;
  // Set when begin() failed on the sidecar rather than on the data file.
  bool sidecar_failed = false;
  // Why begin() failed, in the system's words: "File name too long".
  std::string reason;

  // Begins the data file's replacement, then its sidecar's. Returns false with `error`
  // ("out.csv: cannot create (Permission denied)", "out.csv.json: cannot create (File name
  // too long)") when either cannot be made; both are then left untouched.
  bool begin(const std::string& name, std::string& error);

  // Reads back the data as written to take its digest, writes the sidecar text that
  // `sidecar_text` makes of it, and then, holding an exclusive flock(2) on the data file's
  // folder, renames the data and then the sidecar over their targets. Every process
  // committing a pair into that folder takes the same lock, so concurrent runs writing one
  // name leave the data and the sidecar of one of them, never one of each. Returns false
  // with `error` when a step fails: before the data's rename both targets are kept; a sidecar
  // whose rename fails after the data's is reported as not saved.
  bool commit(const std::function<std::string(const data_digest&)>& sidecar_text,
              std::string& error);
};

}  // namespace quillmoss::cli
