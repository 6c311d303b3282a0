// The cores of the process's CPU affinity.
#include "engine/cores.hpp"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace quillmoss::engine {

// Cores are counted from the affinity mask, and threads start through a replaceable pointer.
std::size_t usable_cores() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  // Pid 0 means the calling thread; the call fails when the kernel's mask outgrows cpu_set_t.
  const std::size_t cores = sched_getaffinity(0, sizeof allowed, &allowed) == 0
                                ? static_cast<std::size_t>(CPU_COUNT(&allowed))
                                : std::thread::hardware_concurrency();
  // hardware_concurrency may return 0.
  return std::max<std::size_t>(cores, 1);
}

namespace {
std::thread start_system_thread(std::function<void()> body) { return std::thread(std::move(body)); }
}  // namespace

// Not synchronised: replace it only while no other thread calls start_thread.
std::thread (*thread_starter)(std::function<void()> body) = start_system_thread;

std::thread start_thread(std::function<void()> body) { return thread_starter(std::move(body)); }

}  // namespace quillmoss::engine
