// The reusable pieces that keep results safe: file replacement, file identity, memory budget.
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "run_program.hpp"
#include "shared/atomic_output.hpp"
#include "shared/file_identity.hpp"
#include "shared/memory_budget.hpp"

namespace quillmoss {
namespace {

using quillmoss::testing::folder_listing;
using quillmoss::testing::scratch_dir;

// Writes through the raw descriptor in one call, and a short write counts as a failure. The ASSERT
// inside a helper leaves only the helper, so the calling test runs on to its own checks after a
// failure here.
void write_all(int fd, const std::string& text) {
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// ---------------------------------------------------------------------------------------------
// file_replacement

TEST(FileReplacement, TargetChangesOnlyAtTheCommit) {
  // The old text must stay readable under the target's name while the new bytes wait under
  // another. So the test reads the target twice, once after the write and once after the commit.
  scratch_dir dir;
  dir.write("results.txt", "old");
  file_replacement out;
  std::string why;
  ASSERT_TRUE(out.begin(dir.file("results.txt"), why)) << why;
  EXPECT_EQ(out.kind(), replacement_kind::atomic);
  EXPECT_TRUE(out.target_existed());
  // A separate path is what makes the atomic kind possible. If both names were equal, the write
  // below would already change the target.
  EXPECT_NE(out.write_path(), dir.file("results.txt"));
  write_all(out.fd(), "new");
  EXPECT_EQ(dir.read("results.txt"), "old");
  ASSERT_TRUE(out.commit(why)) << why;
  EXPECT_EQ(dir.read("results.txt"), "new");
  // The exact listing also shows that the temporary name is gone after the commit, which reading
  // the target alone would not reveal.
  EXPECT_EQ(folder_listing(dir.path), std::vector<std::string>{"results.txt"});
}

// Three ways to end without a commit: an explicit abort, destruction after a move, and destruction
// when the target never existed. The folder is checked once at the end, so a leftover from one of
// them shows up there.
TEST(FileReplacement, AbortAndDestructionLeaveTheTargetAsItWas) {
  scratch_dir dir;
  dir.write("results.txt", "old");
  std::string why;
  {
    file_replacement out;
    ASSERT_TRUE(out.begin(dir.file("results.txt"), why));
    write_all(out.fd(), "half");
    // The destructor still runs at the closing brace, so it has to cope with an object that was
    // aborted already.
    out.abort();
  }
  {
    file_replacement out;
    ASSERT_TRUE(out.begin(dir.file("results.txt"), why));
    write_all(out.fd(), "half");
    // Both objects die at the brace, the moved-to one first. Between them the pending file has to
    // be dropped, and the moved-from object must do no harm when its turn comes.
    file_replacement moved = std::move(out);
  }
  {
    // No file of this name exists beforehand, so begin() must report that and must not leave an
    // empty fresh.txt behind when nothing is committed.
    file_replacement out;
    ASSERT_TRUE(out.begin(dir.file("fresh.txt"), why));
    EXPECT_FALSE(out.target_existed());
  }
  EXPECT_EQ(dir.read("results.txt"), "old");
  EXPECT_EQ(folder_listing(dir.path), std::vector<std::string>{"results.txt"});
}

TEST(FileReplacement, WriterThatOpensByPathCommitsThroughTheWritePath) {
  // As a library that takes a file name (a NetCDF writer) would use it.
  scratch_dir dir;
  dir.write("grid.nc", "old");
  file_replacement out;
  std::string why;
  ASSERT_TRUE(out.begin(dir.file("grid.nc"), why));
  {
    // Mode "w" truncates and fills the file through its name while the object still holds its own
    // descriptor, which is never written here. The commit therefore has to publish what the path
    // holds. The fclose comes first because stdio keeps the text in its buffer until then.
    std::FILE* own = std::fopen(out.write_path().c_str(), "w");
    ASSERT_NE(own, nullptr);
    std::fputs("written by name", own);
    std::fclose(own);
  }
  ASSERT_TRUE(out.commit(why)) << why;
  EXPECT_EQ(dir.read("grid.nc"), "written by name");
}

TEST(FileReplacement, ReopenPathReachesTheNewFileWhateverBecomesOfItsName) {
  // Someone who may write the folder swaps the new file's name for a link to another file
  // between begin() and the library's open by name: the open truncates and writes the new file,
  // not the file the link names.
  scratch_dir dir;
  dir.write("grid.nc", "old");
  dir.write("victim.txt", "precious");
  file_replacement out;
  std::string why;
  ASSERT_TRUE(out.begin(dir.file("grid.nc"), why));
  // The path goes through the open descriptor and not through a folder entry, so it works only
  // while the object keeps that descriptor open. It has to be taken after begin() has succeeded.
  const std::string reopen = out.reopen_path();
  EXPECT_EQ(reopen, "/proc/self/fd/" + std::to_string(out.fd()));
  const std::string moved = dir.file("moved-away");
  // The new file now lives under moved-away and the next call puts a link to victim.txt in its old
  // place. Opening write_path() with "w" from here on would empty victim.txt.
  ASSERT_EQ(::rename(out.write_path().c_str(), moved.c_str()), 0);
  ASSERT_EQ(::symlink(dir.file("victim.txt").c_str(), out.write_path().c_str()), 0);
  {
    std::FILE* own = std::fopen(reopen.c_str(), "w");
    ASSERT_NE(own, nullptr);
    std::fputs("written by name", own);
    std::fclose(own);
  }
  EXPECT_EQ(dir.read("victim.txt"), "precious");
  EXPECT_EQ(dir.read("moved-away"), "written by name");
  // The run is given up here, since the name a commit would use now belongs to the link. The
  // target must still hold its old text.
  out.abort();
  EXPECT_EQ(dir.read("grid.nc"), "old");
}

TEST(FileReplacement, DevicesAreWrittenInPlace) {
  // A write to /dev/full fails for lack of space, but no byte is written in this loop, so begin()
  // and commit() have to succeed for both devices.
  for (const char* device : {"/dev/null", "/dev/full"}) {
    SCOPED_TRACE(device);
    file_replacement out;
    std::string why;
    ASSERT_TRUE(out.begin(device, why)) << why;
    EXPECT_EQ(out.kind(), replacement_kind::in_place);
    EXPECT_EQ(out.write_path(), device);
    ASSERT_TRUE(out.commit(why)) << why;
    // The node is examined after the commit: were the device replaced by a renamed file, S_ISCHR
    // would be false.
    struct stat info {};
    ASSERT_EQ(::stat(device, &info), 0);
    EXPECT_TRUE(S_ISCHR(info.st_mode));
  }
}

TEST(FileReplacement, NameThatCannotBeWrittenIsRefusedWithItsReason) {
  scratch_dir dir;
  std::filesystem::create_directory(dir.file("folder"));
  // The reasons are compared word for word with the system's error texts: the first name lies in a
  // folder that does not exist, the second is itself a folder.
  const struct {
    std::string name;
    std::string reason;
  } cases[] = {
      {dir.file("missing/results.txt"), "No such file or directory"},
      {dir.file("folder"), "Is a directory"},
  };
  for (const auto& c : cases) {
    file_replacement out;
    std::string why;
    EXPECT_FALSE(out.begin(c.name, why)) << c.name;
    EXPECT_EQ(why, c.reason) << c.name;
    // A refused begin() leaves no descriptor, so a caller cannot write by mistake after ignoring
    // the result.
    EXPECT_EQ(out.fd(), -1);
  }
  // Checked after both refusals: neither may leave a temporary file next to the folder.
  EXPECT_EQ(folder_listing(dir.path), std::vector<std::string>{"folder"});
}

TEST(FileReplacement, FolderThatTakesNoNewFileWritesTheExistingFileInPlace) {
  // /proc/self takes no new file, even from the superuser, but its comm file may be written:
  // it names the calling thread.
  file_replacement out;
  std::string why;
  ASSERT_TRUE(out.begin("/proc/self/comm", why)) << why;
  EXPECT_EQ(out.kind(), replacement_kind::in_place);
  EXPECT_TRUE(out.target_existed());
  // The text has 8 characters and fits the 15 that Linux keeps of a thread name; a longer one
  // would come back cut and fail the comparison. The process keeps this name after the test.
  write_all(out.fd(), "replaced");
  ASSERT_TRUE(out.commit(why)) << why;
  // The kernel adds the line end when the name is read, hence the newline that was never written.
  EXPECT_EQ(quillmoss::testing::read_file("/proc/self/comm"), "replaced\n");
}

TEST(FileReplacement, FileTheProcessMayNotWriteIsNotReplaced) {
  if (::geteuid() == 0) GTEST_SKIP() << "file permissions do not bind the superuser";
  scratch_dir dir;
  dir.write("locked.txt", "old");
  // Only the file is read-only; its folder still allows new files and renames. A plain rename over
  // locked.txt would succeed, so the refusal has to come from looking at the file's own
  // permission.
  ASSERT_EQ(::chmod(dir.file("locked.txt").c_str(), 0444), 0);
  file_replacement out;
  std::string why;
  EXPECT_FALSE(out.begin(dir.file("locked.txt"), why));
  EXPECT_EQ(why, "Permission denied");
  EXPECT_EQ(dir.read("locked.txt"), "old");
  EXPECT_EQ(folder_listing(dir.path), std::vector<std::string>{"locked.txt"});
}

// ---------------------------------------------------------------------------------------------
// find_same_regular_file

TEST(SameFile, AnyPathOrLinkToAnInputIsFoundAndOtherFilesAreNot) {
  scratch_dir dir;
  dir.write("input.txt", "x");
  // Same content as input.txt, so a comparison by content instead of by identity would report a
  // false match.
  dir.write("other.txt", "x");
  // The link text is relative and is resolved from the folder that holds the link, not from the
  // working directory.
  std::filesystem::create_symlink("input.txt", dir.file("soft"));
  std::filesystem::create_hard_link(dir.file("input.txt"), dir.file("hard"));
  const int fd = ::open(dir.file("input.txt").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // The device comes first so that the regular file has index 1, and a result of 0 cannot pass for
  // it. One identity is taken by path and one by descriptor, and the descriptor is closed before
  // the search, so the identities must not depend on it staying open.
  const std::vector<file_identity> inputs = {*identity_of_path("/dev/null"),
                                             *identity_of_descriptor(fd)};
  ::close(fd);
  const struct {
    std::string path;
    // The index of the matching input, or nothing. A path that does not exist counts as no match,
    // and so does /dev/null although it is itself the input at index 0.
    std::optional<std::size_t> found;
  } cases[] = {
      {dir.file("input.txt"), 1},
      {dir.path + "/./input.txt", 1},
      {dir.file("soft"), 1},
      {dir.file("hard"), 1},
      {dir.file("other.txt"), std::nullopt},
      {dir.file("absent.txt"), std::nullopt},
      {"/dev/null", std::nullopt},   // a device overwrites nothing
  };
  for (const auto& c : cases) EXPECT_EQ(find_same_regular_file(c.path, inputs), c.found) << c.path;
}

// ---------------------------------------------------------------------------------------------
// Memory budget

TEST(MemoryBudget, KilobyteFieldsAreReadFromTheirLines) {
  const std::string meminfo =
      "MemTotal:       24588000 kB\nMemFree:        22000000 kB\nMemAvailable:   24223224 kB\n";
  // The kernel's kB means 1024 bytes: 24223224 kB gives 24804581376 bytes.
  EXPECT_EQ(kilobyte_field_bytes(meminfo, "MemAvailable"), 24223224ull * 1024);
  EXPECT_EQ(kilobyte_field_bytes(meminfo, "MemTotal"), 24588000ull * 1024);
  // "Mem" begins all three names in the text but is none of them, so the name has to match in full
  // up to the colon.
  EXPECT_EQ(kilobyte_field_bytes(meminfo, "Mem"), std::nullopt);
  EXPECT_EQ(kilobyte_field_bytes("VmSize:\t   10240 kB\n", "VmSize"), 10240ull * 1024);
  EXPECT_EQ(kilobyte_field_bytes("", "VmSize"), std::nullopt);
}

TEST(MemoryBudget, CgroupFoldersRunFromTheOwnGroupUpToEachHierarchysMount) {
  // Each expected list runs from the deepest folder up to the mount point. In the first case the
  // path /user.slice/job is appended to /sys/fs/cgroup and then shortened one part at a time,
  // giving three folders. In the hybrid case the cpu line adds none, because its hierarchy does
  // not control memory. In the container case the mount's root /docker/abc is taken off the
  // group's path, nothing remains, and only the mount point is left.
  const struct {
    const char* name;
    // Optional fields such as shared:4 vary in number, so the file system type has to be found
    // from the lone dash and not by a fixed position. A blank within a path is written as the
    // octal escape \040 and must be turned back.
    std::string proc_cgroup, mountinfo;
    std::vector<std::string> folders;   // "v2:" or "v1:" and the path
  } cases[] = {
      {"v2 only",
       "0::/user.slice/job\n",
       "30 23 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n",
       {"v2:/sys/fs/cgroup/user.slice/job", "v2:/sys/fs/cgroup/user.slice", "v2:/sys/fs/cgroup"}},
      {"hybrid: v1 memory beside an unused v2",
       "4:memory:/api/c73b\n1:cpu:/\n0::/\n",
       "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
       "33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
       "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n",
       {"v1:/sys/fs/cgroup/memory/api/c73b", "v1:/sys/fs/cgroup/memory/api",
        "v1:/sys/fs/cgroup/memory", "v2:/sys/fs/cgroup/unified"}},
      {"a container's mount of its own subtree",
       "5:cpuacct,memory:/docker/abc\n",
       "36 32 0:33 /docker/abc /sys/fs/cgroup/memory ro - cgroup cgroup rw,cpuacct,memory\n",
       {"v1:/sys/fs/cgroup/memory"}},
      {"an optional field before the separator and a blank in the mount point",
       "0::/a\n",
       "30 23 0:26 / /mnt/my\\040groups rw shared:4 - cgroup2 cgroup2 rw\n",
       {"v2:/mnt/my groups/a", "v2:/mnt/my groups"}},
      {"no cgroup mounted", "0::/a\n", "22 1 8:1 / / rw - ext4 /dev/vda rw\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> folders;
    // The version and the path are joined into one string, so a single comparison covers version,
    // path and order.
    for (const cgroup_folder& f : memory_cgroup_folders(c.proc_cgroup, c.mountinfo)) {
      folders.push_back((f.v2 ? "v2:" : "v1:") + f.path);
    }
    EXPECT_EQ(folders, c.folders);
  }
}

TEST(MemoryBudget, CgroupHeadroomIsTheLimitLessWhatIsUsedBesidesInactiveCache) {
  scratch_dir dir;
  // Headroom is the limit less the usage without inactive file cache: 1000000 - (400000 - 100000)
  // = 700000. For v1 the total_inactive_file line counts and not inactive_file: 2000000 - (500000
  // - 200000) = 1700000. Usage of 5000 under a limit of 1000 gives 0, since an unsigned difference
  // would wrap to a huge value. Version 1 has no word for "no limit" and shows a huge number,
  // which has to be reported as none.
  const struct {
    const char* name;
    bool v2;
    std::string limit, usage, stat;
    std::optional<std::uint64_t> headroom;
  } cases[] = {
      {"v2 limit", true, "1000000\n", "400000\n", "anon 300000\ninactive_file 100000\n", 700000},
      {"v2 without limit", true, "max\n", "400000\n", "", std::nullopt},
      {"v2 used beyond its limit", true, "1000\n", "5000\n", "", 0},
      {"v1 limit", false, "2000000\n", "500000\n",
       "inactive_file 1\ntotal_inactive_file 200000\n", 1700000},
      {"v1 without limit", false, "9223372036854771712\n", "500000\n", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name doubles as the folder name, so names must differ from each other and contain
    // no slash.
    const std::string folder = dir.file(c.name);
    std::filesystem::create_directory(folder);
    dir.write(std::string(c.name) + (c.v2 ? "/memory.max" : "/memory.limit_in_bytes"), c.limit);
    dir.write(std::string(c.name) + (c.v2 ? "/memory.current" : "/memory.usage_in_bytes"), c.usage);
    dir.write(std::string(c.name) + "/memory.stat", c.stat);
    EXPECT_EQ(cgroup_headroom_bytes({folder, c.v2}), c.headroom);
  }
}

TEST(MemoryBudget, AddressSpaceAndDataLimitsBoundTheUsableMemory) {
  if (quillmoss::testing::address_sanitizer_build) {
    GTEST_SKIP() << "address-space limits do not apply under ASan";
  }
  // In a child, so that the limit binds nothing else.
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // 512 MiB, set as both the soft and the hard limit; the data limit below it is half as large,
    // so of these two it is the tighter.
    const rlimit address_space{512ull << 20, 512ull << 20};
    const rlimit data{256ull << 20, 256ull << 20};
    // Zeros stand for failure: if a limit cannot be set, or is not reported, the parent reads 0
    // and its greater-than-zero checks fail.
    std::uint64_t results[3] = {0, 0, 0};
    if (::setrlimit(RLIMIT_AS, &address_space) == 0 && ::setrlimit(RLIMIT_DATA, &data) == 0) {
      const memory_limits limits = current_memory_limits();
      results[0] = usable_memory_bytes();
      results[1] = limits.address_space.value_or(0);
      results[2] = limits.data.value_or(0);
    }
    // A failed check in the child would not reach the parent's test result, so the raw numbers go
    // through the pipe and the parent judges them. The child leaves by _exit, which skips the exit
    // handlers and buffered output it inherited from the parent.
    [[maybe_unused]] const ssize_t n = ::write(pipe_ends[1], results, sizeof results);
    ::_exit(0);
  }
  ::close(pipe_ends[1]);
  std::uint64_t results[3] = {0, 0, 0};
  // The parent has closed its own write end by now. If the child dies without writing, the read
  // returns 0 and the test fails instead of waiting forever.
  ASSERT_EQ(::read(pipe_ends[0], results, sizeof results), static_cast<ssize_t>(sizeof results));
  ::close(pipe_ends[0]);
  ::waitpid(child, nullptr, 0);
  EXPECT_GT(results[1], 0u);
  EXPECT_LT(results[1], 512ull << 20) << "less the address space mapped already";
  EXPECT_GT(results[2], 0u);
  EXPECT_LT(results[2], 256ull << 20) << "less the data mapped already";
  // The usable amount is the smallest of the limits, so it cannot exceed what is left of the data
  // limit.
  EXPECT_LE(results[0], results[2]);
}

TEST(MemoryBudget, UsableMemoryIsTheSmallestKnownLimit) {
  // Made in 64 bits, because 8 * gib would overflow a 32-bit integer.
  constexpr std::uint64_t gib = std::uint64_t{1} << 30;
  // An unknown limit is skipped, but a known limit of 0 counts and gives 0, so the two must not be
  // confused. With no limit known the result is the largest 64-bit value. The smallest value sits
  // in different positions from row to row, so an implementation that favours one field fails.
  const struct {
    memory_limits limits;
    std::uint64_t usable;
  } cases[] = {
      {{8 * gib, 1 * gib, std::nullopt, 2 * gib}, 1 * gib},
      {{8 * gib, std::nullopt, std::nullopt, 2 * gib}, 2 * gib},
      {{8 * gib, std::nullopt, 3 * gib, std::nullopt}, 3 * gib},
      {{std::nullopt, std::nullopt, std::nullopt, std::nullopt}, UINT64_MAX},
      {{8 * gib, 4 * gib, 5 * gib, 0}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(smallest_limit(c.limits), c.usable);
  // This one asks the running machine and not the table, so it needs a readable /proc/meminfo.
  EXPECT_TRUE(current_memory_limits().available.has_value()) << "MemAvailable is read";
}

}  // namespace
}  // namespace quillmoss
