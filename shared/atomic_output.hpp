// Replacing a file whole or not at all: new contents go to a file beside it, renamed over it.
#pragma once

#include <string>

namespace quillmoss {

// How a replacement reaches its target.
enum class replacement_kind {
  // Into a new file in the target's folder, renamed over the target by commit(): until then
  // the old file (or the absence of one) stays as it was.
  atomic,
  // Into the target itself, emptied by begin(): a device (/dev/null, /dev/full), a terminal, a
  // FIFO, an existing writable file in a folder where no new file can be made, or a file
  // mounted on its own.
  in_place,
};

// Installs, once per process, what file_replacement::begin() installs: handlers of SIGINT,
// SIGTERM and SIGHUP that remove the unfinished new files and then let the signal end the
// process, and SIGXFSZ ignored. A program calls it first thing, so that a file-size limit met
// by any write, the console's too, is a write error (EFBIG) and not a silent end.
void install_output_signal_handling();

// One file being replaced. Write through fd(), or through reopen_path() for a library that
// opens files by name (it must close its own descriptor before commit()).
//   file_replacement out;
//   std::string why;
//   if (!out.begin("results.txt", why)) ...            // nothing was touched
//   ::write(out.fd(), text, size);                     // results.txt still the old file
//   if (!out.commit(why)) ...                          // failed: old results.txt kept
//   // here results.txt holds exactly the bytes written
// Any failure before a successful commit() calls for abort() (the destructor does it too):
// the new file is removed and the old one stays untouched.
//
// An atomic replacement follows a symbolic link and replaces the file it points to; it keeps
// the old file's permission bits (and its owner, where the process may set it). A file made
// new gets 0666 less the umask, as open() would give it. SIGINT, SIGTERM and SIGHUP that end
// the process while replacements are unfinished remove their new files first (the signal's
// former disposition then applies, so the process still ends by it); begin() installs those
// handlers and ignores SIGXFSZ, once per process, so that a file-size limit is a write error
// (EFBIG) instead of the end of the process. Two processes replacing one name at once each
// leave a whole file; the last commit wins.
class file_replacement {
 public:
  file_replacement() = default;
  ~file_replacement();
  file_replacement(file_replacement&& other) noexcept;
  file_replacement& operator=(file_replacement&& other) noexcept;
  file_replacement(const file_replacement&) = delete;
  file_replacement& operator=(const file_replacement&) = delete;

  // Opens the new file for `target`. Returns false, with the reason in `error` (the system's
  // text, "Permission denied"), when nothing can be written for that name, an existing target
  // that the process may not write included; the target is then untouched.
  bool begin(const std::string& target, std::string& error);

  // The descriptor to write to, open for writing only; -1 before begin().
  int fd() const { return fd_; }
  // The path that fd() writes: the new file, or the target itself when in place.
  const std::string& write_path() const { return write_path_; }
  // The path for a library that opens the new file by name: "/proc/self/fd/5", which reaches
  // the very file begin() created whatever becomes of its name in a folder others may write,
  // or write_path() where /proc does not show it (and in place).
  //   netcdf: nc_create(out.reopen_path().c_str(), NC_NETCDF4 | NC_CLOBBER, &id)
  std::string reopen_path() const;
  replacement_kind kind() const { return kind_; }
  // The file that commit() makes the contents of, links followed ("/data/out.csv"); the
  // target itself in place; "" before begin().
  const std::string& final_path() const { return kind_ == replacement_kind::atomic ? final_path_ : write_path_; }
  // True when the target existed at begin(), and so is kept by a failed replacement.
  bool target_existed() const { return target_existed_; }

  // Makes the written bytes the target's contents: flushes them to the disk, closes fd() and
  // renames the new file over the target. Returns false with `error` ("close: No space left on
  // device") when any step fails; the new file is then removed and the target kept (in place,
  // only the close can fail, and the target holds what reached it).
  bool commit(std::string& error);

  // Removes the new file and leaves the target as it was; in place, closes the target.
  void abort();

 private:
  void release();

  int fd_ = -1;
  replacement_kind kind_ = replacement_kind::atomic;
  bool target_existed_ = false;
  std::string write_path_;   // the new file, or the target in place
  std::string final_path_;   // what the new file is renamed to: the target, its links followed
  int registry_slot_ = -1;   // where the signal handlers find write_path_, or -1
};

}  // namespace quillmoss
