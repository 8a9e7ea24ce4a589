// The flow router's parsers of outside bytes: the TLS server-name reader,
// the DNS question parser and rewriter, the splitter's flow key, and the
// address translation in front of the user-space stack.
#include <vector>

#include "flow/dns_rewriter.h"
#include "flow/fakeip.h"
#include "flow/nat.h"
#include "flow/sni.h"
#include "flow/splitter.h"
#include "fuzz_target.h"
#include "protocol/dns_answer.h"

namespace {

struct world {
  std::shared_ptr<q7::flow::FakeIP> pool = *q7::flow::NewFakeIP("198.18.0.0/15", std::chrono::hours(24));
  q7::flow::Classifier cls = q7::flow::NewClassifier({"ru", "*.test", "regexp:^[a-z]+\\.su$"}, {"proxy.ru"});
  std::shared_ptr<q7::flow::DNSRewriter> rw = q7::flow::NewDNSRewriter(pool, &cls);
  q7::flow::natTable nat{{100, 64, 1, 1}, {100, 64, 1, 2}};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static world w;
  std::span<const uint8_t> in(data, size);
  std::string name = q7::flow::SNIFromClientHello(in);
  FUZZ_CHECK(name.size() <= size);
  FUZZ_CHECK(name.empty() || (name.front() != '.' && name.back() != '.'));

  auto q = q7::parseSingleQuestion(data, size);
  if (q.ok) FUZZ_CHECK(q.end <= size && q.end >= 17);
  auto answer = w.rw->Rewrite(in);
  FUZZ_CHECK(answer.empty() == !w.rw->Handles(in));
  if (!answer.empty()) FUZZ_CHECK(answer.size() == q.end || answer.size() == q.end + 16);

  if (auto k = q7::flow::parseFlowKey(in)) FUZZ_CHECK(size >= 20);
  FUZZ_CHECK(q7::flow::udpPayload(in).size() <= size);

  std::vector<uint8_t> pkt(data, data + size);
  (void)w.nat.translateIn(pkt.data(), pkt.size(), [] { return true; });
  pkt.assign(data, data + size);
  (void)w.nat.translateOut(pkt.data(), pkt.size());
  return 0;
}
