#include "app/procd_kill_switch.h"

#include "app/cli.h"
#include "base/file_util.h"
#include "base/gotext.h"
#include "netcfg/ipv6_guard.h"
#include "netcfg/kill_switch.h"

namespace q7 {

namespace {

// The value of "option NAME VALUE" in uci text, quotes removed; nullopt when absent.
std::optional<std::string> uciOption(std::string_view text, std::string_view name) {
  std::optional<std::string> value;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = trimSpace(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.starts_with("option")) continue;
    line = trimSpace(line.substr(6));
    if (!line.starts_with(name)) continue;
    std::string_view rest = line.substr(name.size());
    if (!rest.empty() && rest.front() != ' ' && rest.front() != '\t') continue;
    rest = trimSpace(rest);
    if (rest.size() >= 2 && (rest.front() == '\'' || rest.front() == '"') && rest.back() == rest.front())
      rest = rest.substr(1, rest.size() - 2);
    value = std::string(rest);
  }
  return value;
}

}  // namespace

ProcdKillSwitch procdKillSwitchFromUCIText(std::string_view text) {
  ProcdKillSwitch ks;
  ks.standalone = trimSpace(uciOption(text, "web").value_or("")).empty();
  ks.enabled = isTrueWord(uciOption(text, "kill_switch").value_or(""));
  return ks;
}

ProcdKillSwitch procdKillSwitchFromUCI(const std::string& path) {
  auto text = readFile(path);
  if (!text) return {};
  return procdKillSwitchFromUCIText(*text);
}

bool procdKillSwitchBegin(const ProcdKillSwitch& ks, const std::string& route, const std::string& linkHost,
                          ProcessRunner& runner, const EventFunc& log) {
  if (!ks.standalone) return false;
  if (!ks.enabled || !routesCoverIPv4Default({route})) {
    removeKillSwitch(runner);
    return false;
  }
  KillSwitchSources src;
  src.linkHost = linkHost;
  if (auto st = installKillSwitch(runner, gatherKillSwitchPlan(runner, src)); !st) {
    emit(log, "kill switch: not installed, traffic may leave outside the tunnel: " + st.error().message());
    return false;
  }
  emit(log, "kill switch: traffic outside the tunnel is refused until the service stops");
  return true;
}

void procdKillSwitchEnd(bool held, const Status& result, ProcessRunner& runner) {
  if (held && result) removeKillSwitch(runner);
}

}  // namespace q7
