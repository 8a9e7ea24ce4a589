#pragma once
// The status file the web panel reads to show the tunnel state: one compact
// JSON object, replaced whole on every change.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace q7 {

inline constexpr const char* kStatusDir = "/var/run";
inline constexpr const char* kStatusFileName = "q7d.status";
inline constexpr size_t kStatusErrorMax = 160;

struct statusDoc {
  std::string state;
  std::string node;
  std::string transport;
  int64_t since = 0;
  std::string lastError;
  std::string version;
  bool ruDirect = false;
};

// Compact JSON in the file's key order; invalid UTF-8 bytes become U+FFFD.
std::string encodeStatusDoc(const statusDoc& doc);

// The error's first line, cut to at most 160 bytes.
std::string statusErrorText(std::string_view message);

class statusWriter {
 public:
  explicit statusWriter(std::string dir = kStatusDir, Clock& clock = systemClock());

  void setRuDirect(bool on);
  void connecting(const std::string& node, const std::string& transport);
  void connected(const std::string& node, const std::string& transport);
  void disconnected(const std::string& node, const std::string& transport, const std::optional<Error>& err);

  std::string path() const { return dir_ + "/" + kStatusFileName; }

 private:
  // Caller holds mu_. Failures are silent: a status that cannot be written is skipped.
  void write(const char* state, const std::string& node, const std::string& transport, const std::string& errText);

  const std::string dir_;
  Clock& clock_;
  std::mutex mu_;
  std::string lastError_;
  bool ruDirect_ = false;
};

}  // namespace q7
