// File identity: the same device and inode, whatever path or link reaches the file.
#include "shared/file_identity.hpp"

#include <sys/stat.h>

namespace quillmoss {

namespace {

file_identity identity_of(const struct stat& info) {
  return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
          S_ISREG(info.st_mode)};
}

}  // namespace

std::optional<file_identity> identity_of_descriptor(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::nullopt;
  return identity_of(info);
}

std::optional<file_identity> identity_of_path(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return identity_of(info);
}

std::optional<std::size_t> find_same_regular_file(const std::string& path,
                                                  std::span<const file_identity> inputs) {
  const std::optional<file_identity> target = identity_of_path(path);
  if (!target || !target->regular) return std::nullopt;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (inputs[i].regular && inputs[i] == *target) return i;
  }
  return std::nullopt;
}

}  // namespace quillmoss
