// How many threads the machine gives this process: the one thread policy of every front end.
#pragma once

#include <cstddef>

namespace quillmoss::engine {

// Returns the number of cores this process may run on: those of its CPU affinity (taskset,
// a cgroup's cpuset), not all of the machine's; the machine's count when the affinity cannot
// be read; at least 1.
//   under `taskset -c 0-3` on a 16-core machine -> 4
std::size_t usable_cores();

}  // namespace quillmoss::engine
