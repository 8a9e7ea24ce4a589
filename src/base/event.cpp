/*
 * Writes a line under the stream's lock and flushes it before another thread can write.
 */
#include "base/event.h"

#include <string>

namespace q7 {

void printLine(std::string_view line, FILE* out) {
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf += '\n';
  flockfile(out);
  fwrite_unlocked(buf.data(), 1, buf.size(), out);
  fflush_unlocked(out);
  funlockfile(out);
}

}  // namespace q7
