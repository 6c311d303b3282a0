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

}  // namespace quillmoss
