#include "base/code_pages.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "base/file_util.h"

namespace q7 {
namespace {

// Only private, unmodified, read-only file mappings are let go.
// Addresses below 4 GiB, so that the same table holds on 32-bit routers.
TEST(CodePages, OnlyUnmodifiedReadOnlyFileMappingsAreReleased) {
  const std::string smaps =
      "00400000-00600000 r-xp 00000000 08:01 100   /usr/sbin/q7d\n"
      "Size:               2048 kB\n"
      "Rss:                1200 kB\n"
      "Private_Dirty:         0 kB\n"
      "Anonymous:             0 kB\n"
      "VmFlags: rd ex mr mw me\n"
      // relocated read-only data: copy-on-write pages of the process's own
      "00600000-00610000 r--p 00200000 08:01 100   /usr/sbin/q7d\n"
      "Rss:                  64 kB\n"
      "Private_Dirty:        16 kB\n"
      "Anonymous:            16 kB\n"
      // a copy-on-write page since swapped out
      "00620000-00630000 r--p 00220000 08:01 100   /usr/sbin/q7d\n"
      "Rss:                  60 kB\n"
      "Anonymous:             0 kB\n"
      "Swap:                  4 kB\n"
      "00610000-00620000 rw-p 00210000 08:01 100   /usr/sbin/q7d\n"
      "Rss:                  64 kB\n"
      "Anonymous:             0 kB\n"
      "b7000000-b7100000 r--p 00000000 08:01 200   /usr/lib/libcrypto.so.3\n"
      "Rss:                 512 kB\n"
      "Private_Dirty:       100 kB\n"  // the file was just written: its own dirty pages
      "Anonymous:             0 kB\n"
      "Swap:                  0 kB\n"
      "b7200000-b7300000 r--s 00000000 08:01 300   /tmp/shared\n"
      "Rss:                  40 kB\n"
      "Anonymous:             0 kB\n"
      "b7300000-b7301000 r--p 00000000 00:00 0 \n"
      "Rss:                   4 kB\n"
      "Anonymous:             4 kB\n"
      "bffc0000-bffc2000 r-xp 00000000 00:00 0                  [vdso]\n"
      "Rss:                   8 kB\n"
      "Anonymous:             0 kB\n"
      "b7400000-b7410000 r-xp 00000000 08:01 400   /usr/lib/with space/lib.so\n"
      "Rss:                  12 kB\n"
      "Anonymous:             0 kB\n"
      // no count of anonymous pages: nothing proves it unmodified
      "b7500000-b7510000 r-xp 00000000 08:01 500   /usr/lib/other.so\n"
      "Rss:                  16 kB\n";
  releasableMappings got = findReleasableMappings(smaps);
  EXPECT_EQ(got.residentKiB, 1200u + 512 + 12);
  std::vector<std::pair<uintptr_t, size_t>> want = {
      {0x400000, 0x200000}, {0xb7000000, 0x100000}, {0xb7400000, 0x10000}};
  EXPECT_EQ(got.ranges, want);
  EXPECT_TRUE(findReleasableMappings("").ranges.empty());
  // Fields before any header belong to no mapping.
  EXPECT_TRUE(findReleasableMappings("Rss: 4 kB\nAnonymous: 0 kB\n").ranges.empty());
}

// The resident pages of this process's own mapping of a range, from smaps.
size_t residentKiB(const void* start) {
  auto text = readFile("/proc/self/smaps");
  if (!text) return 0;
  char head[32];
  std::snprintf(head, sizeof head, "%lx-", reinterpret_cast<unsigned long>(start));
  size_t at = text->find(std::string("\n") + head);
  if (at == std::string::npos) return 0;
  size_t rss = text->find("\nRss:", at + 1);
  return rss == std::string::npos ? 0 : std::stoul(text->substr(rss + 5));
}

// On the real process: a read-only file mapping is unmapped and reads the
// same afterwards; a private mapping with a page written in memory keeps
// that page, even once it is made read-only and executable.
TEST(CodePages, ReleasedMappingsReadTheSameAndModifiedOnesKeepTheirPages) {
  auto path = std::filesystem::path(testing::TempDir()) /
              ("q7-code-pages-" + std::to_string(::getpid()));
  std::string content(256 * 1024, 'a');
  for (size_t i = 0; i < content.size(); i += 4096) content[i] = char('b' + (i / 4096) % 20);
  std::ofstream(path, std::ios::binary) << content;
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  auto* ro = static_cast<const char*>(::mmap(nullptr, content.size(), PROT_READ, MAP_PRIVATE, fd, 0));
  auto* patched = static_cast<char*>(::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0));
  ::close(fd);
  std::filesystem::remove(path);  // the mappings keep the file's pages
  ASSERT_NE(ro, MAP_FAILED);
  ASSERT_NE(patched, MAP_FAILED);
  volatile char sum = 0;
  for (size_t i = 0; i < content.size(); i += 4096) sum = char(sum + ro[i]);
  patched[0] = 'Z';
  ASSERT_EQ(::mprotect(patched, 4096, PROT_READ | PROT_EXEC), 0);
  // Under a user-mode emulator the list is the emulator's own mappings.
  if (residentKiB(ro) == 0) GTEST_SKIP() << "/proc/self/smaps does not list this process's mappings";

  EXPECT_GT(releaseCodePages(), 0u);
  EXPECT_EQ(residentKiB(ro), 0u);
  EXPECT_EQ(std::memcmp(ro, content.data(), content.size()), 0);  // mapped again on use
  EXPECT_EQ(patched[0], 'Z');
  EXPECT_EQ(std::memcmp(patched + 1, content.data() + 1, 4095), 0);

  ::munmap(const_cast<char*>(ro), content.size());
  ::munmap(patched, 4096);
}

}  // namespace
}  // namespace q7
