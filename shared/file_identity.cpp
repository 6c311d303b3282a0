// File identity: the same device and inode, whatever path or link reaches the file.
#include "shared/file_identity.hpp"

#include <climits>
#include <sys/stat.h>
#include <unistd.h>

namespace quillmoss {

namespace {

// Reduces a path or a descriptor to a device and inode pair, so that comparisons see through links
// and different spellings. Lookups go through stat or fstat into one converter, and a failed call
// becomes nullopt. An output name that leads to no file yet is followed by hand along its links,
// and the folder of the last name is identified in its place.
file_identity identity_of(const struct stat& info) {
  return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
          S_ISREG(info.st_mode)};
}

}  // namespace

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string end_of_links(std::string path) {
  for (int hop = 0; hop < 40; ++hop) {
    struct stat info {};
    // lstat looks at the link itself, where stat would fail on a dangling one. A name that is
    // absent or no link ends the walk.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
    char target[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0) return path;
    const std::string next(target, static_cast<std::size_t>(n));
    // A relative target counts from the folder of its link, not from the working folder: "a/link"
    // to "x.csv" gives "a/x.csv".
    path = next.front() == '/' ? next : folder_of(path) + "/" + next;
  }
  return path;
}

std::optional<output_place> place_of_output(const std::string& path) {
  // The name stays empty for an existing file, so that two hard links with different names still
  // compare equal.
  if (const auto file = identity_of_path(path)) return output_place{true, *file, {}};
  const std::string end = end_of_links(path);
  const std::size_t slash = end.rfind('/');
  const auto folder = identity_of_path(folder_of(end));
  if (!folder) return std::nullopt;
  return output_place{false, *folder, slash == std::string::npos ? end : end.substr(slash + 1)};
}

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
