#pragma once
// Answers DNS queries for direct domains on the spot: A with a fake address
// (TTL 1 s), AAAA and HTTPS with no data so clients fall back to IPv4.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "flow/classifier.h"
#include "flow/fakeip.h"

namespace q7::flow {

class DNSRewriter {
 public:
  using ClassifyFunc = std::function<Route(std::string_view)>;
  DNSRewriter(std::shared_ptr<FakeIP> fake, ClassifyFunc classify)
      : fake_(std::move(fake)), classify_(std::move(classify)) {}

  // A query (UDP payload) for a direct name of type A, AAAA or HTTPS, class IN.
  bool Handles(std::span<const uint8_t> msg) const;
  // The answer to a query Handles takes; empty otherwise.
  std::vector<uint8_t> Rewrite(std::span<const uint8_t> msg) const;

 private:
  std::shared_ptr<FakeIP> fake_;
  ClassifyFunc classify_;
};

// A null classifier handles nothing.
std::shared_ptr<DNSRewriter> NewDNSRewriter(std::shared_ptr<FakeIP> fake, const Classifier* classifier);

std::vector<uint8_t> buildAResponse(std::span<const uint8_t> query, size_t endOfQuestion, const IPv4& addr);
std::vector<uint8_t> buildNoDataResponse(std::span<const uint8_t> query, size_t endOfQuestion);

}  // namespace q7::flow
