#pragma once
// The status file the web panel reads to show the tunnel state: one compact
// JSON object, replaced whole on every change.
#include <cstdint>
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
  uint64_t tunWriteRefused = 0;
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
  // The running count of packets the TUN device's kernel refused. Every
  // document carries the latest count; a change rewrites the current one
  // (same state and "since") at once for the first refusal, then at most
  // once per 10 s. Cheap when nothing needs writing.
  void tunWriteRefused(uint64_t count);

  std::string path() const { return dir_ + "/" + kStatusFileName; }

 private:
  // Caller holds mu_. Failures are silent: a status that cannot be written is skipped.
  void write(const char* state, const std::string& node, const std::string& transport, const std::string& errText);
  void writeDoc();

  const std::string dir_;
  Clock& clock_;
  std::mutex mu_;
  std::string lastError_;
  bool ruDirect_ = false;
  // The document last written, for count refreshes.
  std::optional<statusDoc> doc_;
  uint64_t refused_ = 0;
  std::optional<WallTime> refusedWrittenAt_;
};

}  // namespace q7
