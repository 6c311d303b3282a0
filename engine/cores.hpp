// How many threads the machine gives this process: the one thread policy of every front end.
#pragma once

#include <cstddef>
#include <functional>
#include <thread>

namespace quillmoss::engine {

// Returns the number of cores this process may run on: those of its CPU affinity (taskset,
// a cgroup's cpuset), not all of the machine's; the machine's count when the affinity cannot
// be read; at least 1.
//   under `taskset -c 0-3` on a 16-core machine -> 4
std::size_t usable_cores();

// Starts a thread running `body`: every thread of the project starts here. Throws
// std::system_error, as std::thread does, when the system cannot start one (too many
// threads, no memory for its stack); callers then go on with the threads they have.
//   std::thread worker = start_thread([&] { work(); });
std::thread start_thread(std::function<void()> body);

// What start_thread calls; a test replaces it to make starts fail.
extern std::thread (*thread_starter)(std::function<void()> body);

}  // namespace quillmoss::engine
