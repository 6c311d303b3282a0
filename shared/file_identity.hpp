// File identity: the same device and inode, whatever path or link reaches the file.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace quillmoss {

// Which file a path or a descriptor designates. Two names of one file (a link, a hard link,
// "./x" and "x") have equal identities.
struct file_identity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool regular = false;   // a regular file, as opposed to a device, a FIFO, a folder
  friend bool operator==(const file_identity& a, const file_identity& b) {
    return a.device == b.device && a.inode == b.inode;
  }
};

// Returns the identity of an open descriptor; nullopt when fstat fails.
std::optional<file_identity> identity_of_descriptor(int fd);

// Returns the identity of the file `path` designates, following symbolic links; nullopt when
// there is none (no such file, a dangling link) or it cannot be looked at.
std::optional<file_identity> identity_of_path(const std::string& path);

// Returns the index in `inputs` of the regular file that `path` designates, or nullopt.
// Devices are left out: writing /dev/null overwrites nothing that a run read from it.
//   inputs {parms.txt}, path "./link_to_parms" -> 0; path "out.txt" (a new name) -> nullopt.
std::optional<std::size_t> find_same_regular_file(const std::string& path,
                                                  std::span<const file_identity> inputs);

// Returns the folder of a path as the system resolves it: "a/b.csv" -> "a", "b.csv" -> ".",
// "/b.csv" -> "/".
std::string folder_of(const std::string& path);

// Follows a chain of symbolic links from `path` to the name it ends on, which need not exist
// (at most 40 links, as the system follows them):
//   "link" -> "data/out.csv" (absent) -> "./data/out.csv"
std::string end_of_links(std::string path);

// Where an output name leads, whether or not a file is there yet: the file it designates, or
// for a name not yet made, the folder it would be made in and its name there. Links are
// followed as a replacement follows them (shared/atomic_output.hpp), so two names that one
// run would write to the same file have equal places.
//   "out.csv" and "./sub/../out.csv" (neither existing) -> equal places;
//   "link" -> "out.csv" -> equal to "out.csv"'s place
struct output_place {
  bool exists = false;
  file_identity identity;   // of the file, or of the folder while it does not exist
  std::string name;         // the name in that folder while the file does not exist
  friend bool operator==(const output_place& a, const output_place& b) {
    return a.exists == b.exists && a.identity == b.identity && a.name == b.name;
  }
};

// Returns the place of `path`; nullopt when neither the file nor its folder can be looked at.
std::optional<output_place> place_of_output(const std::string& path);

}  // namespace quillmoss
