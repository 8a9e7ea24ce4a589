#pragma once
// The account profile from the "profile" exchange, and the choice of a node.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "protocol/config.h"
#include "protocol/control.h"

namespace q7 {

struct Profile {
  std::string Username;
  std::string PromoCode;
  std::string ExpiresAt;
  int64_t MaxConnections = 0;
  int64_t ActiveSessions = 0;
  int64_t RegisteredDevices = 0;
  uint64_t TrafficLimitBytes = 0;
  uint64_t TrafficUsedBytes = 0;
  uint64_t TrafficRemainingBytes = 0;
  uint64_t SessionUploadedBytes = 0;
  uint64_t SessionDownloadedBytes = 0;
  std::string Transport;
  std::string Cipher;
  int64_t SupportPort = 0;
  std::string SupportURL;
  std::string SubscriptionURL;
  std::string CurrentTariffName;
  int64_t CurrentTariffDays = 0;
  std::string PersonalPromoCode;
  std::string ReferralLink;
  double ReferralBalance = 0;
  std::string ServiceName;
  bool ConnectionBlocked = false;
  std::string ConnectionBlockedReason;
  std::vector<Node> Nodes;

  // The preferred node when usable, else the least loaded online node; nodes
  // flagged auto_fallback_only only when no regular node is online. nullopt
  // when no node has a host and a positive port.
  std::optional<Node> SelectNodeOnNetwork(std::string_view preferred, bool onWiFi) const;
};

// One control exchange; tests hand in a fake.
using ControlExchange = std::function<Result<ControlResponse>(const Config&, const ControlRequest&)>;

Result<Profile> FetchProfile(const Config& cfg);
Result<Profile> fetchProfileWith(const Config& cfg, const ControlExchange& exchange);
Profile profileFromResponse(const ControlResponse& resp);

// "udp", "tcp", "quic" or "ws"; anything else is "udp".
std::string profileTransport(const ControlResponse& resp);
// "chacha20-poly1305" (also from "chacha", "chacha20poly1305") or
// "aes-128-gcm"; anything else is the fallback.
std::string normalizeCipher(std::string_view text, std::string_view fallback);
bool WiFiPolicyAllows(std::string_view policy, bool onWiFi);

}  // namespace q7
