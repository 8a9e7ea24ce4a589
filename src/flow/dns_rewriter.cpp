/*
 * Builds DNS replies out of the query itself: the ID and the question are copied, the flags and
 * counts rewritten, and for type A one address record is appended. Handles and Rewrite each parse
 * and classify the message afresh, so neither relies on an earlier call to the other.
 */
#include "flow/dns_rewriter.h"

#include "base/bytes.h"
#include "protocol/dns_answer.h"

namespace q7::flow {
namespace {

constexpr uint16_t kTypeA = 1, kTypeAAAA = 28, kTypeHTTPS = 65, kClassIN = 1;

void writeResponseHeader(uint8_t* out, const uint8_t* query, uint16_t ancount) {
  out[0] = query[0];
  out[1] = query[1];
  // A plain recursive query with 0x01 here gives 0x81.
  out[2] = static_cast<uint8_t>((query[2] & 0x79) | 0x80);  // QR set; opcode and RD kept; AA, TC cleared
  out[3] = 0x80;                                            // RA, no error
  storeBE16(out + 4, 1);
  storeBE16(out + 6, ancount);
  // The copy stops after the question, so the authority and additional counts must be zero even if
  // the query carried an EDNS record.
  storeBE16(out + 8, 0);
  storeBE16(out + 10, 0);
}

}  // namespace

std::shared_ptr<DNSRewriter> NewDNSRewriter(std::shared_ptr<FakeIP> fake, const Classifier* classifier) {
  DNSRewriter::ClassifyFunc f;
  if (classifier) {
    // The classifier is copied into the function, so the caller's pointer need not outlive this
    // call.
    f = [c = *classifier](std::string_view d) { return c.Classify(d); };
  } else {
    f = [](std::string_view) { return RouteTunnel; };
  }
  return std::make_shared<DNSRewriter>(std::move(fake), std::move(f));
}

bool DNSRewriter::Handles(std::span<const uint8_t> msg) const {
  auto q = parseSingleQuestion(msg.data(), msg.size());
  if (!q.ok || q.qclass != kClassIN) return false;
  if (q.qtype != kTypeA && q.qtype != kTypeAAAA && q.qtype != kTypeHTTPS) return false;
  return classify_(q.name) == RouteDirect;
}

std::vector<uint8_t> DNSRewriter::Rewrite(std::span<const uint8_t> msg) const {
  auto q = parseSingleQuestion(msg.data(), msg.size());
  if (!q.ok || q.qclass != kClassIN) return {};
  if (q.qtype != kTypeA && q.qtype != kTypeAAAA && q.qtype != kTypeHTTPS) return {};
  if (classify_(q.name) != RouteDirect) return {};
  if (q.qtype == kTypeA) {
    if (!fake_) return {};
    return buildAResponse(msg, q.end, fake_->Allocate(q.name));
  }
  // No error with zero answers tells the client that the name exists but has no record of this
  // type.
  return buildNoDataResponse(msg, q.end);
}

std::vector<uint8_t> buildAResponse(std::span<const uint8_t> query, size_t end, const IPv4& addr) {
  // The record takes 16 bytes: name pointer 2, type 2, class 2, TTL 4, length 2, address 4.
  std::vector<uint8_t> out(end + 16);
  writeResponseHeader(out.data(), query.data(), 1);
  std::copy(query.begin() + 12, query.begin() + static_cast<ptrdiff_t>(end), out.begin() + 12);
  uint8_t* a = out.data() + end;
  // 0xC00C is a compression pointer to offset 12, where the question's name starts right after the
  // header.
  a[0] = 0xC0;
  a[1] = 0x0C;
  storeBE16(a + 2, kTypeA);
  storeBE16(a + 4, kClassIN);
  storeBE32(a + 6, 1);  // TTL 1 s: clients ask again and refresh the entry
  storeBE16(a + 10, 4);
  std::copy(addr.begin(), addr.end(), a + 12);
  return out;
}

std::vector<uint8_t> buildNoDataResponse(std::span<const uint8_t> query, size_t end) {
  std::vector<uint8_t> out(end);
  writeResponseHeader(out.data(), query.data(), 0);
  std::copy(query.begin() + 12, query.begin() + static_cast<ptrdiff_t>(end), out.begin() + 12);
  return out;
}

}  // namespace q7::flow
