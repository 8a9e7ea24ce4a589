#include "base/code_pages.h"

#include <sys/mman.h>

#include <charconv>
#include <string>

#include "base/file_util.h"

namespace q7 {
namespace {

bool parseHex(std::string_view s, uintptr_t& v) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// "Rss:            1234 kB" -> 1234; false for any other field.
bool fieldKiB(std::string_view line, std::string_view name, size_t& kib) {
  if (line.substr(0, name.size()) != name) return false;
  std::string_view rest = line.substr(name.size());
  size_t i = rest.find_first_not_of(' ');
  if (i == std::string_view::npos) return false;
  rest = rest.substr(i);
  return std::from_chars(rest.data(), rest.data() + rest.size(), kib).ec == std::errc();
}

struct mappingInfo {
  uintptr_t start = 0, end = 0;
  bool candidate = false;  // private, read-only (maybe executable), backed by a file
  bool modified = false;   // holds copy-on-write pages of the process's own
  bool counted = false;    // the entry gave its anonymous pages (else it is left alone)
  size_t rss = 0;
};

// A mapping's header line: "start-end perms offset dev inode   path".
mappingInfo parseHeader(std::string_view line, size_t dash, size_t space) {
  mappingInfo m;
  if (!parseHex(line.substr(0, dash), m.start) || !parseHex(line.substr(dash + 1, space - dash - 1), m.end)) return m;
  std::string_view rest = line.substr(space + 1);
  std::string_view perms = rest.substr(0, 4);
  // Anonymous and special mappings ([heap], [vdso], [stack]) have no path
  // that starts with a slash.
  bool file = rest.find('/') != std::string_view::npos;
  m.candidate = file && m.end > m.start && (perms == "r--p" || perms == "r-xp");
  return m;
}

}  // namespace

releasableMappings findReleasableMappings(std::string_view smaps) {
  releasableMappings out;
  mappingInfo cur;  // nothing is a candidate before the first header
  auto finish = [&] {
    if (cur.candidate && cur.counted && !cur.modified) {
      out.ranges.emplace_back(cur.start, size_t(cur.end - cur.start));
      out.residentKiB += cur.rss;
    }
  };
  while (!smaps.empty()) {
    size_t nl = smaps.find('\n');
    std::string_view line = smaps.substr(0, nl);
    smaps = nl == std::string_view::npos ? std::string_view() : smaps.substr(nl + 1);
    // A header line starts with "start-end " in hex; a field line with its
    // name and a colon before the first space.
    size_t space = line.find(' '), dash = line.find('-'), colon = line.find(':');
    if (space != std::string_view::npos && dash < space && (colon == std::string_view::npos || colon > space)) {
      finish();
      cur = parseHeader(line, dash, space);
      continue;
    }
    size_t kib = 0;
    if (fieldKiB(line, "Rss:", kib)) {
      cur.rss = kib;
    } else if (fieldKiB(line, "Anonymous:", kib)) {
      cur.counted = true;
      cur.modified = cur.modified || kib > 0;
    } else if (fieldKiB(line, "Swap:", kib) && kib > 0) {
      // A page written in a private mapping becomes a copy of the process's
      // own (anonymous), possibly swapped out since. Dirty pages of the
      // file itself (one just written) stay in the page cache either way.
      cur.modified = true;
    }
  }
  finish();
  return out;
}

size_t releaseCodePages() {
  // One read of the whole list: unmapping pages does not change the list.
  auto text = readFile("/proc/self/smaps");
  if (!text) return 0;
  releasableMappings m = findReleasableMappings(*text);
  for (auto [start, len] : m.ranges) (void)::madvise(reinterpret_cast<void*>(start), len, MADV_DONTNEED);
  return m.residentKiB;
}

}  // namespace q7
