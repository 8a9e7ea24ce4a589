#pragma once
#include <functional>
#include <string>

namespace q7 {

// A log sink: one already formatted line per call (no trailing line feed).
// An empty EventFunc means silence.
using EventFunc = std::function<void(const std::string& line)>;

inline void emit(const EventFunc& f, const std::string& line) {
  if (f) f(line);
}

}  // namespace q7
