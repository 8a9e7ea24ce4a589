/*
 * Implements the one-shot modes on top of a set of replaceable functions. runWith turns the link
 * into a Config, has its host authorized, fills in the options and the device identity, and then
 * either passes the Config to the tunnel or fetches the profile and prints it in one of two
 * formats. The first step that fails ends the run, and its error is wrapped with what was being
 * attempted.
 */
#include "app/query.h"

#include <fmt/format.h>

#include <iostream>

#include "app/connect.h"
#include "app/device_id.h"
#include "authority/authority.h"
#include "base/defaults.h"
#include "base/gotext.h"
#include "base/http_client.h"
#include "base/utf8.h"

namespace q7 {
namespace {

const char* const kDash = "\xE2\x80\x94";  // U+2014, printed for blank texts

// Blank is judged on the trimmed text, but a text that is not blank is returned with its spaces.
std::string orDash(const std::string& s) { return trimSpace(s).empty() ? kDash : s; }

// Left-aligned in `width` characters, never cut.
std::string padRight(const std::string& s, size_t width) {
  // Counted in characters because bytes would misalign other scripts: a five-letter Cyrillic name
  // takes 10 bytes but still gets 17 spaces at width 22.
  size_t n = runeCount(s);
  return n >= width ? s : s + std::string(width - n, ' ');
}

}  // namespace

size_t runeCount(std::string_view s) {
  size_t count = 0;
  // The second part of the decoder's answer is the number of bytes used; it must be at least 1 for
  // the loop to end.
  for (; !s.empty(); ++count) s.remove_prefix(decodeUTF8(s).second);
  return count;
}

void printProfile(std::ostream& out, const Config& cfg, const Profile& p) {
  std::string text;
  text += fmt::format("authorized:  {}:{}\n", cfg.Host, cfg.ControlPort);
  text += fmt::format("user:        {}\n", orDash(p.Username));
  text += fmt::format("expires:     {}\n", orDash(p.ExpiresAt));
  text += fmt::format("tariff:      {}\n", orDash(p.CurrentTariffName));
  text += fmt::format("devices:     {} active / {} max\n", p.ActiveSessions, p.MaxConnections);
  text += fmt::format("transport:   {}   cipher: {}\n", orDash(p.Transport), orDash(p.Cipher));
  text += fmt::format("nodes:       {}\n", p.Nodes.size());
  for (const auto& n : p.Nodes)
    text += fmt::format("  - {} {}:{}  [{}, load {}%]\n", padRight(n.Name, 22), n.Host, n.ControlPort,
                        n.Online ? "online" : "offline", n.LoadPercent);
  out << text;
  out.flush();
}

// One line per node with six tab-separated columns and no header: id, name, host, control port, 1
// or 0 for online, load.
void printNodesTSV(std::ostream& out, const Profile& p) {
  std::string text;
  for (const auto& n : p.Nodes)
    text += fmt::format("{}\t{}\t{}\t{}\t{}\t{}\n", trimSpace(n.ID), trimSpace(n.Name), n.Host, n.ControlPort,
                        n.Online ? "1" : "0", n.LoadPercent);
  out << text;
  out.flush();
}

RunDeps defaultRunDeps() {
  RunDeps d;
  d.authorize = [](const std::string& host) { return RequireAuthorizedServerWithClient(host, defaultHttpClient()); };
  d.fetchProfile = [](const Config& cfg) { return FetchProfile(cfg); };
  d.connect = [](const std::string& route, bool ruDirect, bool torrentBypass, const Config& cfg) {
    return connect(route, ruDirect, torrentBypass, cfg);
  };
  d.deviceID = [] { return deviceID(); };
  d.out = &std::cout;
  return d;
}

Status runWith(const RunOptions& opts, const RunDeps& deps) {
  auto parsed = ParseConfig(opts.link);
  if (!parsed) return fail(wrap("parse link: ", parsed.error()));
  Config cfg = *parsed;
  // Must stay ahead of the tunnel and the profile fetch, so that neither gets a Config whose host
  // was refused.
  if (auto st = deps.authorize(cfg.Host); !st) return fail(wrap("authorize " + cfg.Host + ": ", st.error()));

  cfg.NodeID = opts.node;
  cfg.DeviceID = deps.deviceID();
  cfg.ClientVersion = kClientVersion;
  cfg.TransportPreference = opts.transport;
  cfg.TorrentBypassEnabled = opts.torrentBypass;

  // Connecting wins when listNodes is set too.
  if (opts.connect) return deps.connect(opts.route, opts.ruDirect, opts.torrentBypass, cfg);

  auto profile = deps.fetchProfile(cfg);
  if (!profile)
    return fail(wrap(fmt::format("fetch profile from {}:{}: ", cfg.Host, cfg.ControlPort), profile.error()));
  // Returns before the blocked check below, so the listing succeeds whatever that flag says.
  if (opts.listNodes) {
    printNodesTSV(*deps.out, *profile);
    return {};
  }
  // Printed before the blocked check, so the account details are shown even when the run then ends
  // in an error.
  printProfile(*deps.out, cfg, *profile);
  if (profile->ConnectionBlocked) return fail("access blocked: " + profile->ConnectionBlockedReason);
  return {};
}

Status run(const RunOptions& opts) { return runWith(opts, defaultRunDeps()); }

}  // namespace q7
