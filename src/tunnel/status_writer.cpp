#include "tunnel/status_writer.h"

#include <chrono>
#include <fmt/format.h>

#include "base/file_util.h"

namespace q7 {

namespace {

constexpr const char* kClientVersion = "q7d/0.5.63";

// Length of the valid UTF-8 sequence at s[i] and its code point, or 0.
size_t utf8Seq(std::string_view s, size_t i, uint32_t& cp) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  uint8_t c = b(0);
  size_t n;
  uint32_t min;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() - i < n) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// JSON string in the form the panel's other writers produce: HTML-sensitive
// characters and the two line separators escaped, invalid bytes as \ufffd.
void appendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    size_t n = utf8Seq(s, i, cp);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (n == 1) {
      char c = s[i];
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (static_cast<uint8_t>(c) < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[static_cast<uint8_t>(c) >> 4];
            out += kHex[c & 0xF];
          } else {
            out += c;
          }
      }
    } else if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

}  // namespace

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
  if (message.size() > kStatusErrorMax) message = message.substr(0, kStatusErrorMax);
  return std::string(message);
}

statusWriter::statusWriter(std::string dir, Clock& clock) : dir_(std::move(dir)), clock_(clock) {}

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
  if (count <= refused_) return;
  refused_ = count;
  if (!doc_) return;
  const WallTime now = clock_.now();
  if (refusedWrittenAt_ && now - *refusedWrittenAt_ < std::chrono::seconds(10)) return;
  refusedWrittenAt_ = now;
  doc_->tunWriteRefused = refused_;
  writeDoc();
}

void statusWriter::writeDoc() {
  // Exclusive ".q7d.status.<random>" next to the file, owner-only, renamed
  // over it; a failed attempt removes its temporary file.
  (void)writeFileAtomic(path(), encodeStatusDoc(*doc_), 0600);
}

}  // namespace q7
