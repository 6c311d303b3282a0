// A run's data file and its sidecar, committed under one lock on their folder.
#include "cli/output_pair.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "cli/sidecar.hpp"
#include "shared/file_identity.hpp"

namespace quillmoss::cli {

namespace {

// Begins a data file and its sidecar together and later puts both in place in a fixed order:
// digest of the written data, sidecar text, folder lock, data rename, sidecar rename. The caller
// writes the data between a successful begin and commit. Up to the data's rename a failure aborts
// both replacements; after it, a failure can only be reported.
bool write_all(int fd, const std::string& text) {
  const char* data = text.data();
  std::size_t size = text.size();
  while (size > 0) {
    // A write may take fewer bytes than asked, so the loop advances by what was taken; on failure
    // errno is left for the caller's message.
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// An exclusive flock(2) on a folder, released when it goes. A folder that cannot be opened or
// locked (some network file systems) leaves the commit unlocked: the lock is advisory and
// only ever pairs the commits of this program.
class folder_lock {
 public:
  explicit folder_lock(const std::string& folder)
      : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ < 0) return;
    // Only an interrupted wait is tried again; any other error ends the loop without the lock.
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~folder_lock() {
    // Closing the descriptor is what releases the lock.
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice and could drop the lock early.
  folder_lock(const folder_lock&) = delete;
  folder_lock& operator=(const folder_lock&) = delete;

 private:
  int fd_;
};

}  // namespace

bool takes_sidecar(const std::string& name) {
  if (name.empty() || name == "-" || name.starts_with("/dev/") || name.starts_with("/proc/")) {
    return false;
  }
  struct stat info {};
  // Any failure of stat counts as a file still to be made; links are followed, so one to a regular
  // file takes a sidecar.
  return ::stat(name.c_str(), &info) != 0 || S_ISREG(info.st_mode);
}

std::string sidecar_name(const std::string& name) { return name + ".json"; }

bool output_pair::begin(const std::string& name, std::string& error) {
  data_name = name;
  // The qualifier is needed because the member of the same name hides the function.
  sidecar_name = cli::sidecar_name(name);
  sidecar_failed = false;
  if (!data.begin(data_name, reason)) {
    error = data_name + ": cannot create (" + reason + ")";
    return false;
  }
  if (!sidecar.begin(sidecar_name, reason)) {
    data.abort();
    sidecar_failed = true;
    error = sidecar_name + ": cannot create (" + reason + ")";
    return false;
  }
  return true;
}

bool output_pair::commit(const std::function<std::string(const data_digest&)>& sidecar_text,
                         std::string& error) {
  const auto fail = [&](std::string message) {
    data.abort();
    sidecar.abort();
    error = std::move(message);
    return false;
  };
  data_digest digest;
  struct stat info {};
  if (::fstat(data.fd(), &info) != 0) {
    return fail(data_name + ": cannot read back (" + std::strerror(errno) + ")");
  }
  digest.bytes = static_cast<std::uint64_t>(info.st_size);
  std::string why;
  digest.sha256 = sha256_of_file(data.reopen_path(), why);
  if (digest.sha256.empty()) return fail(data_name + ": cannot read back");
  if (!write_all(sidecar.fd(), sidecar_text(digest))) {
    return fail(sidecar_name + ": cannot write (" + std::strerror(errno) + ")");
  }
  // Taken only after the slow reading and hashing, and held until commit returns, so it covers
  // both renames.
  const folder_lock lock(folder_of(data.final_path()));
  if (!data.commit(why)) {
    return fail(data_name + ": cannot write (" + why + "); " +
                (data.target_existed() ? "the old file was kept" : "no file was left"));
  }
  if (!sidecar.commit(why)) {
    // `fail` is not used here, because the data has already replaced its target.
    error = sidecar_name + ": cannot write (" + why + "); " + data_name +
            " was saved without it";
    return false;
  }
  return true;
}

}  // namespace quillmoss::cli
