// Replacing a file whole or not at all: new contents go to a file beside it, renamed over it.
#include "shared/atomic_output.hpp"

#include "shared/file_identity.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace quillmoss {

namespace {

// ---------------------------------------------------------------------------------------------
// The unfinished new files, for the signal handlers. Each slot owns its path buffer for the
// life of the process, so that a handler never reads memory that is being freed.

constexpr std::size_t registry_slots = 64;

struct registry_slot {
  std::atomic<bool> claimed{false};
  std::atomic<bool> live{false};
  char path[PATH_MAX];
};

registry_slot registry[registry_slots];

constexpr std::array<int, 3> cleanup_signals = {SIGINT, SIGTERM, SIGHUP};
struct sigaction previous_actions[cleanup_signals.size()];

// Returns the slot of `path`, or -1 when every slot is taken or the path is too long: that
// file is then left behind by a signal, but still removed by abort().
int register_unfinished(const std::string& path) {
  if (path.size() >= PATH_MAX) return -1;
  for (std::size_t i = 0; i < registry_slots; ++i) {
    bool expected = false;
    if (registry[i].claimed.compare_exchange_strong(expected, true)) {
      std::memcpy(registry[i].path, path.c_str(), path.size() + 1);
      registry[i].live.store(true, std::memory_order_release);
      return static_cast<int>(i);
    }
  }
  return -1;
}

void unregister_unfinished(int slot) {
  if (slot < 0) return;
  registry[slot].live.store(false, std::memory_order_release);
  registry[slot].claimed.store(false, std::memory_order_release);
}

extern "C" void remove_unfinished_and_reraise(int signal_number) {
  const int saved_errno = errno;
  for (registry_slot& slot : registry) {
    if (slot.live.load(std::memory_order_acquire)) ::unlink(slot.path);
  }
  for (std::size_t i = 0; i < cleanup_signals.size(); ++i) {
    if (cleanup_signals[i] == signal_number) {
      ::sigaction(signal_number, &previous_actions[i], nullptr);
    }
  }
  errno = saved_errno;
  // Blocked until this handler returns; then the former disposition takes it.
  ::raise(signal_number);
}

}  // namespace

void install_output_signal_handling() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (std::size_t i = 0; i < cleanup_signals.size(); ++i) {
      struct sigaction action {};
      action.sa_handler = remove_unfinished_and_reraise;
      sigfillset(&action.sa_mask);
      action.sa_flags = SA_RESTART;
      ::sigaction(cleanup_signals[i], nullptr, &previous_actions[i]);
      // A signal the process ignores (nohup) stays ignored.
      if (previous_actions[i].sa_handler == SIG_IGN) continue;
      ::sigaction(cleanup_signals[i], &action, nullptr);
    }
    std::signal(SIGXFSZ, SIG_IGN);
  });
}

namespace {

// ---------------------------------------------------------------------------------------------

std::string base_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::uint64_t random_bits() {
  std::uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) == sizeof bits) return bits;
  static std::atomic<std::uint64_t> counter{0};
  return (static_cast<std::uint64_t>(::getpid()) << 32) ^
         static_cast<std::uint64_t>(std::time(nullptr)) ^ (++counter * 0x9e3779b97f4a7c15ull);
}

// Creates a new file in `folder` named after `base` (".base.1f2e3d4c5b6a7988.tmp", hidden, so
// that a listing or a glob of results passes it by). Returns its descriptor, or -1 with errno.
int create_new_file(const std::string& folder, const std::string& base, mode_t mode,
                    std::string& path) {
  // Leaves room for the suffix within the 255 characters of a file name.
  const std::string stem = "." + base.substr(0, 200) + ".";
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, "%016llx.tmp",
                  static_cast<unsigned long long>(random_bits()));
    path = folder + "/" + stem + suffix;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

int open_in_place(const std::string& target) {
  return ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
}

}  // namespace

file_replacement::~file_replacement() { abort(); }

file_replacement::file_replacement(file_replacement&& other) noexcept { *this = std::move(other); }

file_replacement& file_replacement::operator=(file_replacement&& other) noexcept {
  if (this != &other) {
    abort();
    fd_ = std::exchange(other.fd_, -1);
    kind_ = other.kind_;
    target_existed_ = other.target_existed_;
    write_path_ = std::move(other.write_path_);
    final_path_ = std::move(other.final_path_);
    registry_slot_ = std::exchange(other.registry_slot_, -1);
  }
  return *this;
}

bool file_replacement::begin(const std::string& target, std::string& error) {
  abort();
  install_output_signal_handling();
  error.clear();

  struct stat info {};
  const bool exists = ::stat(target.c_str(), &info) == 0;
  if (!exists && errno != ENOENT) {
    error = std::strerror(errno);
    return false;
  }
  target_existed_ = exists;
  if (exists && !S_ISREG(info.st_mode)) {
    kind_ = replacement_kind::in_place;
    fd_ = open_in_place(target);
    if (fd_ < 0) {
      error = std::strerror(errno);
      return false;
    }
    write_path_ = target;
    return true;
  }

  // A file the process may not write is not replaced behind its back: a plain open would be
  // refused too.
  if (exists && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
    error = std::strerror(errno);
    return false;
  }
  // The file to replace, links followed, so that a link keeps pointing at the new contents.
  if (exists) {
    char resolved[PATH_MAX];
    final_path_ = ::realpath(target.c_str(), resolved) != nullptr ? resolved : end_of_links(target);
  } else {
    final_path_ = end_of_links(target);
  }
  kind_ = replacement_kind::atomic;
  // A file mounted on its own (a container's bind mount) cannot be renamed over.
  struct stat folder_info {};
  const bool own_mount = exists && ::stat(folder_of(final_path_).c_str(), &folder_info) == 0 &&
                         folder_info.st_dev != info.st_dev;
  // The signals wait while the new file is made and registered: one that came in between
  // would leave it behind.
  sigset_t cleanup_set;
  sigset_t previous_set;
  sigemptyset(&cleanup_set);
  for (const int signal_number : cleanup_signals) sigaddset(&cleanup_set, signal_number);
  ::pthread_sigmask(SIG_BLOCK, &cleanup_set, &previous_set);
  fd_ = own_mount ? -1
                  : create_new_file(folder_of(final_path_), base_of(final_path_),
                                    exists ? 0600 : 0666, write_path_);
  const int create_error = errno;
  if (fd_ >= 0) registry_slot_ = register_unfinished(write_path_);
  ::pthread_sigmask(SIG_SETMASK, &previous_set, nullptr);
  if (fd_ < 0) {
    if (exists) {
      // A folder that takes no new file: write the old file in place, as a plain open would.
      kind_ = replacement_kind::in_place;
      fd_ = open_in_place(target);
      if (fd_ >= 0) {
        write_path_ = target;
        return true;
      }
    }
    error = std::strerror(exists ? errno : create_error);
    write_path_.clear();
    final_path_.clear();
    return false;
  }
  if (exists) {
    // The owner first: changing it clears the set-user-ID and set-group-ID bits.
    if (info.st_uid != ::geteuid() || info.st_gid != ::getegid()) {
      [[maybe_unused]] const int ignored = ::fchown(fd_, info.st_uid, info.st_gid);
    }
    if (::fchmod(fd_, info.st_mode & 07777) != 0) {
      error = std::strerror(errno);
      abort();
      return false;
    }
  }
  return true;
}

std::string file_replacement::reopen_path() const {
  if (fd_ < 0 || kind_ != replacement_kind::atomic) return write_path_;
  const std::string own = "/proc/self/fd/" + std::to_string(fd_);
  struct stat by_name {};
  struct stat opened {};
  if (::stat(own.c_str(), &by_name) != 0 || ::fstat(fd_, &opened) != 0 ||
      by_name.st_dev != opened.st_dev || by_name.st_ino != opened.st_ino) {
    return write_path_;
  }
  return own;
}

bool file_replacement::commit(std::string& error) {
  error.clear();
  if (fd_ < 0) {
    error = "nothing to commit";
    return false;
  }
  auto fail = [&](const char* step) {
    error = std::string(step) + ": " + std::strerror(errno);
    abort();
    return false;
  };
  if (kind_ == replacement_kind::in_place) {
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && errno != EINTR) return fail("close");
    release();
    return true;
  }
  // On the disk before the rename: after a crash the name holds the old file or the new one,
  // never an empty one.
  if (::fsync(fd_) != 0 && errno != EINVAL && errno != ENOTSUP) return fail("fsync");
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && errno != EINTR) return fail("close");
  if (::rename(write_path_.c_str(), final_path_.c_str()) != 0) return fail("rename");
  unregister_unfinished(std::exchange(registry_slot_, -1));
  const int folder = ::open(folder_of(final_path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
  release();
  return true;
}

void file_replacement::abort() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (kind_ == replacement_kind::atomic && !write_path_.empty()) ::unlink(write_path_.c_str());
  release();
}

void file_replacement::release() {
  unregister_unfinished(std::exchange(registry_slot_, -1));
  write_path_.clear();
  final_path_.clear();
}

}  // namespace quillmoss
