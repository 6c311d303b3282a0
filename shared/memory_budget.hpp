// Memory budget: how much more the process may allocate and use before something stops it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmoss {

// What bounds the memory the process may still take, in bytes; each is nullopt when it is not
// set or cannot be read.
struct memory_limits {
  std::optional<std::uint64_t> available;      // MemAvailable of /proc/meminfo
  std::optional<std::uint64_t> address_space;  // RLIMIT_AS less the address space mapped now
  std::optional<std::uint64_t> data;           // RLIMIT_DATA less the data mapped now
  std::optional<std::uint64_t> cgroup;         // least headroom of the own cgroup and ancestors
};

// Reads the limits of the calling process now.
memory_limits current_memory_limits();

// Returns the smallest of the limits that are known, or UINT64_MAX when none is.
//   {available 8 GiB, address_space 1 GiB, no data limit, cgroup 2 GiB} -> 1 GiB.
std::uint64_t smallest_limit(const memory_limits& limits);

// Returns the most the process may still allocate and touch, in bytes: the smallest of
// current_memory_limits(), or UINT64_MAX when none is known. Asking for more is refused by the
// kernel (ENOMEM), or ends in the out-of-memory killer, so a long job checks its whole need
// against this before it starts.
//   `ulimit -v 1048576` (1 GiB) with 20 MiB mapped -> at most 1004 MiB.
//   a cgroup with memory.max 2 GiB using 500 MiB, 100 MiB of it inactive page cache -> 1.6 GiB.
std::uint64_t usable_memory_bytes();

// One folder of a memory cgroup hierarchy: v2 (memory.max, memory.current) or v1
// (memory.limit_in_bytes, memory.usage_in_bytes).
struct cgroup_folder {
  std::string path;
  bool v2 = false;
};

// Returns the memory cgroup folders that bound the process: for each memory hierarchy that
// `mountinfo` mounts (the text of /proc/self/mountinfo), the process's own cgroup there (from
// `proc_cgroup`, the text of /proc/self/cgroup) and then each ancestor up to the mount point.
//   "0::/a/b" with cgroup2 on /sys/fs/cgroup ->
//     /sys/fs/cgroup/a/b, /sys/fs/cgroup/a, /sys/fs/cgroup (all v2).
std::vector<cgroup_folder> memory_cgroup_folders(std::string_view proc_cgroup,
                                                 std::string_view mountinfo);

// Returns what one cgroup folder still admits: its limit less its usage, the inactive page
// cache (which the kernel reclaims first) not counted as used; nullopt when it sets no limit.
std::optional<std::uint64_t> cgroup_headroom_bytes(const cgroup_folder& folder);

// Returns the value of a "Name:   1234 kB" line of /proc/meminfo or /proc/self/status in bytes.
//   ("MemAvailable:   24223224 kB\n", "MemAvailable") -> 24804581376.
std::optional<std::uint64_t> kilobyte_field_bytes(std::string_view text, std::string_view name);

}  // namespace quillmoss
