#pragma once
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

namespace q7 {

// A log sink: one already formatted line per call (no trailing line feed).
// An empty EventFunc means silence.
using EventFunc = std::function<void(const std::string& line)>;

inline void emit(const EventFunc& f, const std::string& line) {
  if (f) f(line);
}

// Writes the line and a line feed to `out` (standard output by default) as
// one write, so lines logged from several threads never interleave.
void printLine(std::string_view line, FILE* out = stdout);

}  // namespace q7
