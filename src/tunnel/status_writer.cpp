/*
 * Turns tunnel state changes into a JSON status file. Each state call builds a fresh document
 * under mu_, keeps it in doc_ and writes it out; a rising refusal count later patches that kept
 * document and writes it again. The file is written with the lock held, so documents land in the
 * order of the changes.
 */
#include "tunnel/status_writer.h"

#include <chrono>
#include <fmt/format.h>

#include "base/defaults.h"
#include "base/file_util.h"
#include "base/json_string.h"

namespace q7 {

std::string encodeStatusDoc(const statusDoc& doc) {
  std::string out;
  out.reserve(160 + doc.node.size() + doc.transport.size() + doc.lastError.size());
  out += "{\"state\":";
  appendJSONString(out, doc.state);
  out += ",\"node\":";
  appendJSONString(out, doc.node);
  out += ",\"transport\":";
  appendJSONString(out, doc.transport);
  out += ",\"since\":";
  out += std::to_string(doc.since);
  out += ",\"last_error\":";
  appendJSONString(out, doc.lastError);
  out += ",\"version\":";
  appendJSONString(out, doc.version);
  out += ",\"ru_direct\":";
  out += doc.ruDirect ? "true" : "false";
  out += ",\"tun_write_refused\":";
  out += std::to_string(doc.tunWriteRefused);
  out += '}';
  return out;
}

std::string statusErrorText(std::string_view message) {
  size_t eol = message.find_first_of("\r\n");
  if (eol != std::string_view::npos) message = message.substr(0, eol);
  // The cut counts bytes and may split a UTF-8 character; the encoder replaces the broken rest.
  if (message.size() > kStatusErrorMax) message = message.substr(0, kStatusErrorMax);
  return std::string(message);
}

statusWriter::statusWriter(std::string dir, Clock& clock) : dir_(std::move(dir)), clock_(clock) {}

// Writes nothing itself: the flag shows up with the next state change, as a count refresh reuses
// the flag stored in doc_.
void statusWriter::setRuDirect(bool on) {
  std::lock_guard lk(mu_);
  ruDirect_ = on;
}

void statusWriter::connecting(const std::string& node, const std::string& transport) {
  std::lock_guard lk(mu_);
  lastError_.clear();
  write("connecting", node, transport, "");
}

void statusWriter::connected(const std::string& node, const std::string& transport) {
  std::lock_guard lk(mu_);
  lastError_.clear();
  write("connected", node, transport, "");
}

void statusWriter::disconnected(const std::string& node, const std::string& transport,
                                const std::optional<Error>& err) {
  std::lock_guard lk(mu_);
  write("disconnected", node, transport, err ? statusErrorText(err->message()) : lastError_);
}

void statusWriter::write(const char* state, const std::string& node, const std::string& transport,
                         const std::string& errText) {
  doc_ = statusDoc{state, node, transport,
                   std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch()).count(),
                   errText, kClientVersion, ruDirect_, refused_};
  writeDoc();
}

void statusWriter::tunWriteRefused(uint64_t count) {
  std::lock_guard lk(mu_);
  // Totals reported from several threads can arrive out of order; a stale or repeated one must not
  // lower the count.
  if (count <= refused_) return;
  refused_ = count;
  // Before the first state there is no document to refresh; the stored count goes out with that
  // state.
  if (!doc_) return;
  const WallTime now = clock_.now();
  // A skipped refresh is not scheduled for later. With rising counts at 0, 4 and 11 s the file is
  // refreshed at 0 and 11 s, unless a state change carries the count out sooner.
  if (refusedWrittenAt_ && now - *refusedWrittenAt_ < std::chrono::seconds(10)) return;
  refusedWrittenAt_ = now;
  doc_->tunWriteRefused = refused_;
  writeDoc();
}

// Needs mu_ held and doc_ set.
void statusWriter::writeDoc() {
  // Exclusive ".q7d.status.<random>" next to the file, owner-only, renamed
  // over it; a failed attempt removes its temporary file.
  (void)writeFileAtomic(path(), encodeStatusDoc(*doc_), 0600);
}

}  // namespace q7
