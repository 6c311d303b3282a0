// Memory budget: how much more the process may allocate and use before something stops it.
#include "shared/memory_budget.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <sys/resource.h>

namespace quillmoss {

namespace {

// Reads a small system file whole; "" when it cannot be read.
std::string read_small_file(const std::string& path) {
  std::string text;
  std::FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) return text;
  char buffer[4096];
  // Reads until nothing more comes instead of asking for the size first, because files under /proc
  // report a size of zero.
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  std::fclose(file);
  return text;
}

// Skips leading blanks and tabs, then takes the digits and ignores what follows them: " 2048 kB"
// gives 2048. Text without a number in front, such as "max", and a value beyond 64 bits both give
// nullopt.
std::optional<std::uint64_t> leading_number(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  return value;
}

// The value of a "name value" line of memory.stat.
std::optional<std::uint64_t> stat_field(std::string_view text, std::string_view name) {
  std::size_t at = 0;
  while (at < text.size()) {
    // A last line without a line feed ends at the end of the text; the position then moves past
    // the size and the loop stops.
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, end - at);
    // The blank after the name rules out longer names that begin alike: "file" must not match
    // "file_mapped 4096". The size test keeps that index inside the line.
    if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == ' ') {
      return leading_number(line.substr(name.size()));
    }
    at = end + 1;
  }
  return std::nullopt;
}

// Empty parts are kept, so "a,,b" gives three parts and an empty text gives one empty part. The
// parts are views into the text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  while (true) {
    const std::size_t end = text.find(separator, at);
    parts.push_back(text.substr(at, end == std::string_view::npos ? end : end - at));
    if (end == std::string_view::npos) return parts;
    at = end + 1;
  }
}

// Mount points escape blanks, tabs, line feeds and backslashes as octal: "\040".
std::string unescape_mount_path(std::string_view text) {
  std::string path;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs three characters after the backslash, all octal digits: "\040" becomes the
    // character 32, a blank. Otherwise the backslash is copied as it stands.
    if (text[i] == '\\' && i + 3 < text.size()) {
      const std::string_view digits = text.substr(i + 1, 3);
      int value = 0;
      const char* last = digits.data() + digits.size();
      const auto [end, ec] = std::from_chars(digits.data(), last, value, 8);
      if (ec == std::errc() && end == last) {
        path.push_back(static_cast<char>(value));
        i += 3;
        continue;
      }
    }
    path.push_back(text[i]);
  }
  return path;
}

// The cgroup path of the process in the v2 hierarchy, or in the v1 hierarchy of `controller`.
std::optional<std::string> own_cgroup(std::string_view proc_cgroup, bool v2) {
  for (const std::string_view line : split(proc_cgroup, '\n')) {
    // A line reads "id:controllers:path". Only the first two colons divide it, since the path may
    // hold colons too.
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    if (v2) {
      // The v2 entry has the id 0 and an empty controller list, as in "0::/a/b".
      if (line.substr(0, first) == "0" && controllers.empty()) return std::string(path);
      continue;
    }
    for (const std::string_view controller : split(controllers, ',')) {
      if (controller == "memory") return std::string(path);
    }
  }
  return std::nullopt;
}

// Adds the folders of one mounted hierarchy: the own cgroup, then its ancestors to the mount.
void add_folders(const std::string& mount_point, std::string_view mount_root,
                 const std::string& own, bool v2, std::vector<cgroup_folder>& folders) {
  std::string relative;
  // A mount may show only a part of the hierarchy, so its root is taken off the front of the own
  // path: root "/a" and own "/a/b" leave "/b". The slash test keeps "/ab" from counting as below
  // "/a". A path outside the root leaves nothing, and then just the mount point is added.
  if (mount_root == "/") {
    relative = own;
  } else if (own == mount_root || (own.starts_with(mount_root) && own[mount_root.size()] == '/')) {
    relative = own.substr(mount_root.size());
  }
  while (!relative.empty() && relative.back() == '/') relative.pop_back();
  // Ancestors are listed because their limits bind the process too: "/a/b" adds the folders for
  // "/a/b", "/a" and the mount point itself. What remains must start with a slash, or the erase
  // would find none to cut at.
  while (true) {
    folders.push_back({mount_point + relative, v2});
    if (relative.empty()) return;
    relative.erase(relative.rfind('/'));
  }
}

}  // namespace

// Expects a colon right after the name and converts units of 1024 bytes: "MemAvailable: 2048 kB"
// gives 2097152. The first line with the name decides, even when its number cannot be read.
std::optional<std::uint64_t> kilobyte_field_bytes(std::string_view text, std::string_view name) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, end - at);
    if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == ':') {
      const std::optional<std::uint64_t> kilobytes = leading_number(line.substr(name.size() + 1));
      if (!kilobytes) return std::nullopt;
      return *kilobytes * 1024;
    }
    at = end + 1;
  }
  return std::nullopt;
}

std::vector<cgroup_folder> memory_cgroup_folders(std::string_view proc_cgroup,
                                                 std::string_view mountinfo) {
  std::vector<cgroup_folder> folders;
  bool v2_done = false;
  bool v1_done = false;
  for (const std::string_view line : split(mountinfo, '\n')) {
    // id parent major:minor root mount-point options [optional...] - type source super-options
    const std::vector<std::string_view> fields = split(line, ' ');
    // The number of optional fields varies, so the type and the super options are found by
    // counting from the dash, while the root and the mount point have fixed places before it.
    const auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 4) continue;
    const std::string_view type = dash[1];
    const std::string_view super_options = dash[3];
    bool v2 = false;
    // One mount of each version is enough, as further ones would repeat the same groups. The flag
    // is set only after the own group is found, so a mount passed over leaves the next one its
    // chance.
    if (type == "cgroup2" && !v2_done) {
      v2 = true;
    } else if (type == "cgroup" && !v1_done) {
      // A v1 system mounts controllers in separate hierarchies; only the one that carries the
      // memory controller has the limit files.
      const std::vector<std::string_view> options = split(super_options, ',');
      if (std::find(options.begin(), options.end(), "memory") == options.end()) continue;
    } else {
      continue;
    }
    const std::optional<std::string> own = own_cgroup(proc_cgroup, v2);
    if (!own) continue;
    add_folders(unescape_mount_path(fields[4]), fields[3], *own, v2, folders);
    (v2 ? v2_done : v1_done) = true;
  }
  return folders;
}

std::optional<std::uint64_t> cgroup_headroom_bytes(const cgroup_folder& folder) {
  const std::string limit_text =
      read_small_file(folder.path + (folder.v2 ? "/memory.max" : "/memory.limit_in_bytes"));
  const std::optional<std::uint64_t> limit = leading_number(limit_text);
  // v2 writes "max" for no limit; v1 a number near 2^63.
  if (!limit || *limit >= (std::uint64_t{1} << 62)) return std::nullopt;
  const std::optional<std::uint64_t> usage = leading_number(
      read_small_file(folder.path + (folder.v2 ? "/memory.current" : "/memory.usage_in_bytes")));
  // With no usage to subtract, the whole limit counts as headroom.
  if (!usage) return limit;
  const std::optional<std::uint64_t> inactive_cache =
      stat_field(read_small_file(folder.path + "/memory.stat"),
                 folder.v2 ? "inactive_file" : "total_inactive_file");
  // Inactive file cache can be reclaimed under pressure, so it does not count as used. Limit 1000,
  // usage 700 and cache 200 give 500 used and 500 left. Both minimums keep the unsigned
  // subtractions from wrapping, so a group over its limit has zero left.
  const std::uint64_t used = *usage - std::min(*usage, inactive_cache.value_or(0));
  return *limit - std::min(*limit, used);
}

memory_limits current_memory_limits() {
  memory_limits limits;
  limits.available = kilobyte_field_bytes(read_small_file("/proc/meminfo"), "MemAvailable");

  const std::string status = read_small_file("/proc/self/status");
  // Pairs each resource limit with the status field that measures its present use; the headroom
  // member is a reference, so the loop stores straight into the result.
  const struct {
    int resource;
    const char* mapped_field;
    std::optional<std::uint64_t>& headroom;
  } resources[] = {{RLIMIT_AS, "VmSize", limits.address_space},
                   {RLIMIT_DATA, "VmData", limits.data}};
  for (const auto& r : resources) {
    rlimit rl{};
    // An unlimited or unreadable resource keeps its empty value, which later means no bound.
    if (::getrlimit(r.resource, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) continue;
    const std::uint64_t mapped = kilobyte_field_bytes(status, r.mapped_field).value_or(0);
    r.headroom = rl.rlim_cur - std::min<std::uint64_t>(rl.rlim_cur, mapped);
  }

  const std::vector<cgroup_folder> folders = memory_cgroup_folders(
      read_small_file("/proc/self/cgroup"), read_small_file("/proc/self/mountinfo"));
  for (const cgroup_folder& folder : folders) {
    if (const std::optional<std::uint64_t> headroom = cgroup_headroom_bytes(folder)) {
      // Limits of nested groups hold together, so the tightest one counts. The first group is
      // compared with the largest 64-bit value and therefore sets the minimum.
      limits.cgroup = std::min(limits.cgroup.value_or(UINT64_MAX), *headroom);
    }
  }
  return limits;
}

std::uint64_t usable_memory_bytes() { return smallest_limit(current_memory_limits()); }

// Absent limits are skipped: 8 GB available and a group headroom of 2 GB give 2 GB. With no limit
// known the result is UINT64_MAX, which callers must take as unbounded rather than as a size.
std::uint64_t smallest_limit(const memory_limits& limits) {
  std::uint64_t usable = UINT64_MAX;
  for (const std::optional<std::uint64_t>& limit :
       {limits.available, limits.address_space, limits.data, limits.cgroup}) {
    if (limit) usable = std::min(usable, *limit);
  }
  return usable;
}

}  // namespace quillmoss
