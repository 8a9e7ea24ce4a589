/*
 * Checks how suspicious node addresses are recognised and explained to the user. One function
 * gives the reason for a single IP, or an empty string; the next applies it to a literal or to a
 * resolver's answers; the last attaches the resulting diagnosis to a dial error. Most tests inject
 * the resolver, so their results do not depend on the machine's DNS.
 */
#include "protocol/address_diagnostics.h"

#include <gtest/gtest.h>

#include "protocol/control.h"

namespace q7 {
namespace {

const std::string kFake = "поддельный адрес другого VPN с перехватом DNS (fakedns)";
const std::string kLinkLocal = "link-local: имя не разрешилось, адрес назначен машиной самой себе";
const std::string kEmpty = "пустой адрес";

TEST(AddressDiagnostics, Reasons) {
  struct Case {
    const char* addr;
    std::string reason;
  } cases[] = {
      {"198.18.0.5", kFake},      {"198.19.255.255", kFake}, {"198.17.255.255", ""}, {"198.20.0.0", ""},
      {"169.254.10.1", kLinkLocal}, {"0.0.0.0", kEmpty},     {"0.0.0.1", ""},        {"::ffff:198.18.0.5", kFake},
      {"fe80::1", ""},            {"10.0.0.1", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(hijackedAddrReason(parseIP(c.addr)), c.reason) << c.addr;
  EXPECT_EQ(hijackedAddrReason(std::nullopt), "");
}

// The returned resolver ignores the name and holds its own copy of the answer, so it may outlive
// this call.
HostResolver answers(std::optional<std::vector<std::string>> a) {
  return [a](const std::string&) { return a; };
}

TEST(AddressDiagnostics, NameDiagnosisNeedsEveryAddressSuspicious) {
  // The two addresses are suspicious for different reasons. The message lists both but gives the
  // reason of the first, and the name appears trimmed.
  auto only = checkNodeAddressWith(" ctl.example ", answers({{"198.18.0.5", "169.254.0.9"}}));
  ASSERT_TRUE(only);
  EXPECT_EQ(only->message(),
            "имя ноды ctl.example разрешилось в 198.18.0.5, 169.254.0.9 — " + kFake +
                ". Исключите хосты q7 из перехвата DNS и маршрутов другого VPN (в xray/sing-box — из fakedns и "
                "правил маршрутизации)");

  // One ordinary address among the answers is enough to drop the diagnosis.
  EXPECT_FALSE(checkNodeAddressWith("ctl.example", answers({{"198.18.0.5", "203.0.113.7"}})));
  EXPECT_FALSE(checkNodeAddressWith("ctl.example", answers(std::nullopt)));
  // The vector type is spelled out because bare braces would build an empty optional, which is the
  // case above.
  EXPECT_FALSE(checkNodeAddressWith("ctl.example", answers(std::vector<std::string>{})));
  // An answer that does not parse as an IP counts as not suspicious.
  EXPECT_FALSE(checkNodeAddressWith("ctl.example", answers({{"198.18.0.5", "not-an-ip"}})));
  EXPECT_FALSE(checkNodeAddressWith("  ", answers({{"198.18.0.5"}})));
}

TEST(AddressDiagnostics, LiteralsAreJudgedWithoutLookup) {
  bool looked = false;
  HostResolver spy = [&](const std::string&) -> std::optional<std::vector<std::string>> {
    looked = true;
    return std::nullopt;
  };
  // For a literal the text speaks of the node's address and not of a name that resolved.
  auto d = checkNodeAddressWith("0.0.0.0", spy);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->message(), "адрес ноды 0.0.0.0 — " + kEmpty +
                              ". Исключите хосты q7 из перехвата DNS и маршрутов другого VPN");
  EXPECT_FALSE(checkNodeAddressWith("10.1.2.3", spy));
  EXPECT_FALSE(looked);
}

TEST(AddressDiagnostics, ExplainKeepsTheDiagnosisAsCause) {
  Error dial("dial tcp 198.18.0.5:8603: connect: connection refused");
  Error e = explainNodeAddressWith("ctl.example", dial, answers({{"198.18.0.5"}}));
  EXPECT_EQ(e.message(), "имя ноды ctl.example разрешилось в 198.18.0.5 — " + kFake +
                             ". Исключите хосты q7 из перехвата DNS и маршрутов другого VPN (в xray/sing-box — из "
                             "fakedns и правил маршрутизации) (исходная ошибка: " + dial.message() + ")");
  // The cause is the diagnosis, not the dial error, whose text survives only inside the message.
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_TRUE(e.cause()->message().starts_with("имя ноды ctl.example"));

  Error plain = explainNodeAddressWith("ctl.example", dial, answers({{"198.18.0.5", "192.0.2.1"}}));
  // Without a diagnosis the dial error's message comes back unchanged.
  EXPECT_EQ(plain.message(), dial.message());
  // The control-channel form uses the system resolver; a literal needs none.
  EXPECT_TRUE(explainNodeAddress("0.0.0.0", dial).message().ends_with("(исходная ошибка: " + dial.message() + ")"));
}

}  // namespace
}  // namespace q7
