/*
 * Checks how the panel talks to the account service: deriving the support address, rendering a
 * profile as JSON, and relaying news and support requests with the key and device identity added.
 * The fixture supplies the host check, profile fetch, HTTP client and config source as fakes that
 * answer from its fields. A relay takes the key from the current config and fetches a profile only
 * until it knows the support address, then posts there. Tests therefore change the fields between
 * calls and watch what goes out.
 */
#include "panel/account_proxy.h"

#include <gtest/gtest.h>

#include <vector>

// Designated initializers name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace q7 {
namespace {

TEST(SupportBase, FromSupportURL) {
  // Spaces and trailing slashes go first, then a single support segment: /x/support/support//
  // leaves /x/support. A URL with nothing before that segment gives an empty base.
  struct Case {
    const char* url;
    const char* base;
  } cases[] = {
      {"https://svc.example/api/support/", "https://svc.example/api"},
      {"https://svc.example/api/support", "https://svc.example/api"},
      {"https://svc.example/api/", "https://svc.example/api"},
      {" https://svc.example/x/support/support// ", "https://svc.example/x/support"},
      {"", ""},
      {"/support/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(supportBaseFrom(c.url), c.base) << c.url;
}

TEST(ProfileAnswer, KeysInOrderFromTheProfile) {
  Profile p;
  p.Username = "u";
  p.ReferralBalance = 12.5;
  p.Nodes.push_back(Node{.ID = " n1 ", .Name = " Node ", .Host = "h", .LoadPercent = 7, .Online = true});
  auto j = profileAnswer(p);
  // Keys are in alphabetical order and unset fields still appear with their zero values. The
  // node's ID and name lose their surrounding spaces.
  EXPECT_EQ(j.dump(),
            R"({"active":0,"blocked":false,"blocked_reason":"","cipher":"","expires":"","max":0,)"
            R"("nodes":[{"host":"h","id":"n1","load":7,"name":"Node","online":true}],"personal_promo":"",)"
            R"("promo":"","referral_balance":12.5,"referral_link":"","registered":0,"service_name":"",)"
            R"("subscription_url":"","support_port":0,"support_url":"","tariff":"","tariff_days":0,)"
            R"("traffic_limit":0,"traffic_remaining":0,"traffic_used":0,"username":"u"})");
  // No nodes must give an empty array, not null, and a zero balance prints without a fraction.
  EXPECT_EQ(profileAnswer(Profile{})["nodes"].dump(), "[]");
  EXPECT_EQ(profileAnswer(Profile{})["referral_balance"].dump(), "0");
}

TEST(SupportSendForm, FieldsInOrderEscaped) {
  // In a form body a plus sign stands for a space, so the one in the secret has to become %2B.
  // Each Cyrillic letter turns into two escaped UTF-8 bytes.
  EXPECT_EQ(supportSendForm("K/+", "q7d-00", "привет & hi"),
            "client_version=q7d%2F0.5.63&device_id=q7d-00&device_model=q7d-linux&message_kind=text&secret=K%2F%2B"
            "&text=%D0%BF%D1%80%D0%B8%D0%B2%D0%B5%D1%82+%26+hi");
}

// Records what the panel sends and answers as told.
class FakeHttp final : public HttpClient {
 public:
  Result<HttpResponse> send(const HttpRequest& req) const override {
    // Recorded before the failure branch, so a refused connection still shows up as an attempt.
    sent.push_back(req);
    if (fail) return std::unexpected(Error("connection refused"));
    HttpResponse r;
    r.status = status;
    // Cuts at the limit set in the request, so the size of an answer reveals the limit the proxy
    // asked for.
    r.body = body.substr(0, std::min(body.size(), req.maxBody));
    return r;
  }
  // Mutable because send is const in the interface but has to record.
  mutable std::vector<HttpRequest> sent;
  bool fail = false;
  long status = 200;
  std::string body = R"({"news":[]})";
};

class AccountProxy : public ::testing::Test {
 protected:
  // The callbacks read the fixture's fields at the time of each call, so a test can change config,
  // profile or the failure switches after the proxy is made. The proxy must not outlive the
  // fixture.
  accountProxy make() {
    return accountProxy(AccountDeps{
        [this](const std::string& host) -> Status {
          authorized.push_back(host);
          if (refuseHost) return std::unexpected(Error("not in the manifest"));
          return {};
        },
        [this](const Config& c) -> Result<Profile> {
          fetched.push_back(c);
          if (!profileError.empty()) return std::unexpected(Error(profileError));
          return profile;
        },
        "q7d-0011223344556677", &http, [this] { return Result<webConfig>(config); }});
  }
  // The link has no scheme and the node has spaces around it, so the completed config shows that
  // both are handled.
  webConfig config{.Link = "vpn.example:8603/KEY1", .Transport = "ws", .Node = " n2 "};
  Profile profile;
  std::string profileError;
  bool refuseHost = false;
  std::vector<std::string> authorized;
  std::vector<Config> fetched;
  FakeHttp http;
};

TEST_F(AccountProxy, ProfileForCompletesTheConfig) {
  auto proxy = make();
  ASSERT_TRUE(proxy.profileFor(config));
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(fetched[0].Host, "vpn.example");
  EXPECT_EQ(fetched[0].Secret, "KEY1");
  EXPECT_EQ(fetched[0].DeviceID, "q7d-0011223344556677");
  EXPECT_EQ(fetched[0].ClientVersion, "q7d/0.5.63");
  EXPECT_EQ(fetched[0].TransportPreference, "ws");
  EXPECT_EQ(fetched[0].NodeID, "n2");

  // One row for each step that can stop the request: the link must be present, must parse, and
  // must name a host that the check accepts. The last two put their own prefix before the
  // underlying error.
  struct Case {
    std::string link;
    bool refuse;
    std::string error;
  } cases[] = {
      {"  ", false, "не задана ссылка q7://"},
      {"http://vpn.example:8603/K", false, "разбор ссылки: invalid vpn connection string"},
      {"q7://vpn.example:8603/K", true, "сервер не авторизован (vpn.example): not in the manifest"},
  };
  for (const auto& c : cases) {
    refuseHost = c.refuse;
    auto r = proxy.profileFor(webConfig{.Link = c.link});
    ASSERT_FALSE(r) << c.link;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST_F(AccountProxy, RelaysAddKeyAndIdentityAndLearnTheBaseOnce) {
  profile.SupportURL = "http://svc.example/api/support/";
  auto proxy = make();
  auto a = proxy.postClientJSON("/news/list");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.contentType, "application/json; charset=utf-8");
  EXPECT_EQ(a.body, R"({"news":[]})");
  ASSERT_EQ(http.sent.size(), 1u);
  EXPECT_EQ(http.sent[0].method, "POST");
  EXPECT_EQ(http.sent[0].url, "http://svc.example/api/news/list");
  // Here the fields are not sorted and the body ends with a newline; the comparison is byte for
  // byte.
  EXPECT_EQ(http.sent[0].body,
            R"({"secret":"KEY1","device_id":"q7d-0011223344556677","device_model":"q7d-linux",)"
            R"("client_version":"q7d/0.5.63"})"
            "\n");
  EXPECT_EQ(http.sent[0].headers, (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/json"}}));

  // A new link's key goes along, to the base learned first.
  config.Link = "q7://other.example:8603/KEY2";
  // This address must have no effect, because the base from the first profile is kept.
  profile.SupportURL = "http://elsewhere.example/";
  proxy.handleSupportSend("  hello  ");
  ASSERT_EQ(http.sent.size(), 2u);
  EXPECT_EQ(http.sent[1].url, "http://svc.example/api/support/send");
  // The message is trimmed before it is encoded, and the key is that of the new link.
  EXPECT_EQ(http.sent[1].body, supportSendForm("KEY2", "q7d-0011223344556677", "hello"));
  EXPECT_EQ(fetched.size(), 1u) << "the profile is fetched only until the base is known";

  // Service error statuses and bodies come through; bodies are cut at 1 MiB.
  http.status = 502;
  // 2 MiB, twice the limit, so a body of 1 << 20 bytes can only come from the cut.
  http.body = std::string(2 << 20, 'x');
  a = proxy.postClientJSON("/support/list");
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.body.size(), 1u << 20);
  EXPECT_EQ(http.sent.back().url, "http://svc.example/api/support/list");

  // A failed connection has no service status to pass on, so it becomes a 200 answer with an error
  // object, unlike the 502 above.
  http.fail = true;
  a = proxy.postClientJSON("/news/list");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"error\":\"connection refused\"}\n");
}

TEST_F(AccountProxy, FailuresAnswerAsErrorObjects) {
  // The default profile has no support URL, so each relay fetches it and stops before sending.
  auto proxy = make();
  // No support address: asked again next time.
  auto a = proxy.postClientJSON("/news/list");
  EXPECT_EQ(a.body, "{\"error\":\"сервер не сообщил адрес поддержки\"}\n");
  proxy.postClientJSON("/news/list");
  EXPECT_EQ(fetched.size(), 2u);
  EXPECT_TRUE(http.sent.empty());

  a = proxy.handleSupportSend(" \t ");
  // A blank message is refused with status 400 and plain text, not with a JSON error object.
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "пустое сообщение\n");
  EXPECT_EQ(fetched.size(), 2u) << "a blank message contacts nobody";

  profileError = "control: timeout";
  a = proxy.handleProfile();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"error\":\"control: timeout\"}\n");

  // The timeout set above is still in force, but a missing link is found before the profile is
  // fetched, so that error is the one reported.
  config.Link = "";
  a = proxy.postClientJSON("/news/list");
  EXPECT_EQ(a.body, "{\"error\":\"не задана ссылка q7://\"}\n");
}

}  // namespace
}  // namespace q7
