// The smaps walk of code_pages.h, a template so that tests can hand in
// their own text and a recording drop.
#include <charconv>
#include <cstdint>

namespace q7 {

namespace codePagesDetail {

inline bool parseHex(std::string_view s, uintptr_t& v) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// "Rss:            1234 kB" -> 1234; false for any other field.
inline bool fieldKiB(std::string_view line, std::string_view name, size_t& kib) {
  if (line.substr(0, name.size()) != name) return false;
  std::string_view rest = line.substr(name.size());
  size_t i = rest.find_first_not_of(' ');
  if (i == std::string_view::npos) return false;
  rest = rest.substr(i);
  auto r = std::from_chars(rest.data(), rest.data() + rest.size(), kib);
  return r.ec == std::errc();
}

struct mappingInfo {
  uintptr_t start = 0, end = 0;
  bool candidate = false;  // private, read-only (maybe executable), backed by a file
  bool modified = false;   // holds copy-on-write pages of the process's own
  bool counted = false;    // the list gave its anonymous pages (else it is left alone)
  size_t rss = 0;
};

// A mapping's header line: "start-end perms offset dev inode   path".
inline mappingInfo parseHeader(std::string_view line) {
  mappingInfo m;
  size_t dash = line.find('-'), sp = line.find(' ');
  if (dash == std::string_view::npos || sp == std::string_view::npos || dash > sp) return m;
  if (!parseHex(line.substr(0, dash), m.start) || !parseHex(line.substr(dash + 1, sp - dash - 1), m.end)) return m;
  std::string_view rest = line.substr(sp + 1);
  std::string_view perms = rest.substr(0, 4);
  size_t slash = rest.find('/');
  // The path is the last field; anonymous and special mappings ([heap],
  // [vdso], [stack]) have none that starts with a slash.
  bool file = slash != std::string_view::npos && rest.find(' ') < slash;
  m.candidate = file && m.end > m.start && (perms == "r--p" || perms == "r-xp");
  return m;
}

}  // namespace codePagesDetail

template <class Drop>
size_t forEachReleasableMapping(std::string_view smaps, Drop&& drop) {
  using namespace codePagesDetail;
  size_t released = 0;
  mappingInfo cur;
  bool have = false;
  auto finish = [&] {
    if (have && cur.candidate && cur.counted && !cur.modified) {
      drop(cur.start, size_t(cur.end - cur.start));
      released += cur.rss;
    }
  };
  while (!smaps.empty()) {
    size_t nl = smaps.find('\n');
    std::string_view line = smaps.substr(0, nl);
    smaps = nl == std::string_view::npos ? std::string_view() : smaps.substr(nl + 1);
    if (line.empty()) continue;
    // Field lines start with a capitalised name and a colon; a header line
    // starts with the mapping's start address in lowercase hex.
    size_t colon = line.find(':');
    size_t space = line.find(' ');
    bool header = line.find('-') < space && (colon == std::string_view::npos || colon > space);
    if (header) {
      finish();
      cur = parseHeader(line);
      have = true;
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
  return released;
}

}  // namespace q7
