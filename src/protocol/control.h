#pragma once
// The sealed request-response channel to the control server.
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "protocol/config.h"
#include "protocol/routing_policy.h"

namespace q7 {

struct ControlRequest {
  int64_t ProtocolVersion = 0;
  std::string Action;
  std::string Username;
  std::string SecretKey;
  std::string Secret;
  std::string NodeID;
  std::string DeviceID;
  std::string ClientVersion;
  std::string TransportPreference;
  std::vector<std::string> DataFeatures;
};

struct ControlResponse {
  int64_t ProtocolVersion = 0;
  bool ControlTLS = false;
  std::string Status;
  std::string Message;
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
  int64_t UDPPort = 0;
  int64_t DataPort = 0;
  int64_t DataConnCount = 0;
  std::vector<std::string> DataFeatures;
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
  std::string SessionID;
  std::string SessionKey;
  std::string TunnelIP;
  int64_t TunnelMTU = 0;
  std::vector<Node> Nodes;
  RoutingPolicy Routing;
};

// A request of protocol version 2 for `action`, with the access key, node,
// device and client version of `cfg`; the username stays empty.
ControlRequest controlRequestFor(std::string action, const Config& cfg);

// JSON text of a request, keys in protocol order, empty optional keys left out.
std::string encodeControlRequest(const ControlRequest& req);
// Decodes a response; unknown keys ignored, missing keys left empty.
Result<ControlResponse> decodeControlResponse(std::string_view json);

// One complete sealed exchange on a fresh connection (TCP 8603 of cfg.Host,
// or the WebSocket carrier when the preference is "ws").
Result<ControlResponse> aeadControl(const Config& cfg, const ControlRequest& req);

// "udp", "tcp", "quic", "ws"; anything else is "auto".
std::string normalizeTransportPreference(std::string_view text);

// The node-address diagnosis: the given error, or "%w (исходная ошибка: %v)"
// around a diagnosis of where the host resolved.
Error explainNodeAddress(const std::string& host, const Error& err);

}  // namespace q7
