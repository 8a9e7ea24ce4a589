/*
 * Turns the answer to the "profile" control exchange into a Profile and picks a node from its
 * list. FetchProfile runs the exchange over aeadControl, and fetchProfileWith lets only an "ok"
 * answer reach profileFromResponse, which brings the transport and cipher to canonical names while
 * copying. SelectNodeOnNetwork then works on the stored nodes alone: a WiFi filter, the preferred
 * id, and last a comparison of load.
 */
#include "protocol/profile.h"

#include "base/casefold.h"
#include "base/gotext.h"

namespace q7 {

std::string profileTransport(const ControlResponse& resp) {
  std::string t = toLowerASCII(trimSpace(resp.Transport));
  if (t == "udp" || t == "tcp" || t == "quic" || t == "ws") return t;
  return "udp";
}

std::string normalizeCipher(std::string_view text, std::string_view fallback) {
  std::string c = toLowerASCII(trimSpace(text));
  if (c == "chacha" || c == "chacha20poly1305" || c == "chacha20-poly1305") return "chacha20-poly1305";
  if (c == "aes-128-gcm") return c;
  return std::string(fallback);
}

// Unknown or empty policy text allows the node on both kinds of network. "off" bars it on WiFi
// only, exactly like "mobile_only".
bool WiFiPolicyAllows(std::string_view policy, bool onWiFi) {
  std::string p = toLowerASCII(trimSpace(policy));
  if (p == "off" || p == "disable" || p == "disabled" || p == "mobile_only" || p == "cellular_only")
    return !onWiFi;
  if (p == "wifi_only") return onWiFi;
  return true;
}

Profile profileFromResponse(const ControlResponse& r) {
  Profile p;
  p.Username = r.Username;
  p.PromoCode = r.PromoCode;
  p.ExpiresAt = r.ExpiresAt;
  p.MaxConnections = r.MaxConnections;
  p.ActiveSessions = r.ActiveSessions;
  p.RegisteredDevices = r.RegisteredDevices;
  p.TrafficLimitBytes = r.TrafficLimitBytes;
  p.TrafficUsedBytes = r.TrafficUsedBytes;
  p.TrafficRemainingBytes = r.TrafficRemainingBytes;
  p.SessionUploadedBytes = r.SessionUploadedBytes;
  p.SessionDownloadedBytes = r.SessionDownloadedBytes;
  p.Transport = profileTransport(r);
  p.Cipher = normalizeCipher(r.Cipher, "aes-128-gcm");
  p.SupportPort = r.SupportPort;
  p.SupportURL = r.SupportURL;
  p.SubscriptionURL = r.SubscriptionURL;
  p.CurrentTariffName = r.CurrentTariffName;
  p.CurrentTariffDays = r.CurrentTariffDays;
  p.PersonalPromoCode = r.PersonalPromoCode;
  p.ReferralLink = r.ReferralLink;
  p.ReferralBalance = r.ReferralBalance;
  p.ServiceName = r.ServiceName;
  p.ConnectionBlocked = r.ConnectionBlocked;
  p.ConnectionBlockedReason = r.ConnectionBlockedReason;
  p.Nodes = r.Nodes;
  return p;
}

Result<Profile> fetchProfileWith(const Config& cfg, const ControlExchange& exchange) {
  auto resp = exchange(cfg, controlRequestFor("profile", cfg));
  if (!resp) return fail(resp.error());
  // The server's own message becomes the error; the fixed text stands in only when that message is
  // empty.
  if (resp->Status != "ok") return fail(resp->Message.empty() ? "profile request rejected" : resp->Message);
  return profileFromResponse(*resp);
}

Result<Profile> FetchProfile(const Config& cfg) { return fetchProfileWith(cfg, aeadControl); }

namespace {

bool usable(const Node& n) { return !n.Host.empty() && n.ControlPort > 0; }

}  // namespace

std::optional<Node> Profile::SelectNodeOnNetwork(std::string_view preferred, bool onWiFi) const {
  if (Nodes.empty()) return std::nullopt;
  std::vector<const Node*> nodes;
  for (const auto& n : Nodes) nodes.push_back(&n);
  if (onWiFi) {
    std::vector<const Node*> allowed;
    for (const Node* n : nodes)
      if (WiFiPolicyAllows(n->WiFi, true)) allowed.push_back(n);
    // When the policies rule out every node the full list stays, so the filter alone never leaves
    // nothing to choose from.
    if (!allowed.empty()) nodes = std::move(allowed);
  }

  // Ids may be written in any script ("де-1"), so case is folded for all of them.
  std::string p = toLowerText(trimSpace(preferred));
  // A match needs a host and port but not Online, so a named node is returned even when offline or
  // fallback-only. An unknown or unusable id falls through to the automatic choice.
  if (!p.empty() && p != "auto") {
    for (const Node* n : nodes)
      if (equalFold(trimSpace(n->ID), p) && usable(*n)) return *n;
  }

  std::vector<const Node*> candidates, fallbacks;
  bool regularOnline = false;
  for (const Node* n : nodes) {
    if (!usable(*n)) continue;
    if (n->AutoFallbackOnly) {
      fallbacks.push_back(n);
    } else {
      candidates.push_back(n);
      regularOnline = regularOnline || n->Online;
    }
  }
  // Fallbacks replace the regular nodes, they do not join them. With no usable fallback, offline
  // regular nodes remain candidates.
  if (!regularOnline && !fallbacks.empty()) candidates = std::move(fallbacks);

  const Node* choice = nullptr;
  for (const Node* n : candidates) {
    // The first candidate is the starting point even when offline. Offline at 10, then online at
    // 70, 40 and 40: the choice moves to 70, then to the first 40, as an equal load does not
    // replace it.
    if (!choice) {
      choice = n;
    } else if (n->Online && (!choice->Online || n->LoadPercent < choice->LoadPercent)) {
      choice = n;
    }
  }
  if (!choice) return std::nullopt;
  return *choice;
}

}  // namespace q7
