// Activation links: ParseConfig on arbitrary text; the host:port splitter
// and the case folding that node ids go through on the same text.
#include <cctype>
#include <string>

#include "base/casefold.h"
#include "base/netaddr.h"
#include "fuzz_target.h"
#include "protocol/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string link(reinterpret_cast<const char*>(data), size);

  if (auto hp = q7::splitHostPort(link)) {
    // What splits joins back: brackets exactly when the input had them.
    std::string joined = link.starts_with('[') ? "[" + hp->host + "]:" + hp->port : hp->host + ":" + hp->port;
    FUZZ_CHECK(joined == link);
  } else {
    FUZZ_CHECK(hp.error().message().starts_with("address " + link + ": "));
  }
  FUZZ_CHECK(q7::equalFold(link, link));
  const std::string lowered = q7::toLowerText(link);
  FUZZ_CHECK(q7::equalFold(q7::toLowerText(lowered), lowered));
  FUZZ_CHECK(q7::equalFold(link, lowered) == q7::equalFold(lowered, link));

  auto cfg = q7::ParseConfig(link);
  if (!cfg) {
    FUZZ_CHECK(!cfg.error().message().empty());
    return 0;
  }
  FUZZ_CHECK(!cfg->Host.empty());
  FUZZ_CHECK(cfg->ControlPort >= 1 && cfg->ControlPort <= 65535);
  FUZZ_CHECK(!cfg->Secret.empty());
  // The parsed parts, written back as a plain link, parse to the same values
  // (hosts and keys free of URL syntax only: those are written verbatim).
  auto hostChars = [](const std::string& s) {
    for (unsigned char c : s)
      if (!(std::isalnum(c) || c >= 0x80 || std::string_view("-._~!$&'()*+,;=").find(char(c)) != std::string_view::npos))
        return false;
    return true;
  };
  auto keyChars = [](const std::string& s) {
    for (unsigned char c : s)
      if (c < 0x20 || c == 0x7f || c == '?' || c == '#' || c == '%') return false;
    return true;
  };
  if (hostChars(cfg->Host) && keyChars(cfg->Secret)) {
    auto again = q7::ParseConfig("q7://" + cfg->Host + ":" + std::to_string(cfg->ControlPort) + "/" + cfg->Secret);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->Host == cfg->Host && again->ControlPort == cfg->ControlPort && again->Secret == cfg->Secret);
  }
  return 0;
}
