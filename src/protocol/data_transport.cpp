// The copying receive context: for transports whose packets live in one
// buffer of their own (a stream's frame buffer, a lane queue's entry), each
// packet is copied into the context's storage, one reused vector per packet
// of the batch.
#include "protocol/data_transport.h"

#include <vector>

namespace q7 {
namespace {

// Packets at once that count as a full batch for the copying context.
constexpr size_t kFullCopiedBatch = 16;

struct copyingRecvContext final : RecvContext {
  std::vector<std::vector<uint8_t>> packets;
  size_t used = 0;

  std::span<uint8_t> keep(std::span<const uint8_t> p) {
    if (used == packets.size()) packets.emplace_back();
    std::vector<uint8_t>& v = packets[used++];
    v.assign(p.begin(), p.end());
    return v;
  }
};

}  // namespace

std::unique_ptr<RecvContext> DataTransport::newRecvContext(int) { return std::make_unique<copyingRecvContext>(); }

Result<std::span<uint8_t>> DataTransport::recv(RecvContext& ctx) {
  auto& c = static_cast<copyingRecvContext&>(ctx);
  c.used = 0;
  auto p = recv();
  if (!p) return fail(p.error());
  return c.keep(*p);
}

Result<std::optional<std::span<uint8_t>>> DataTransport::recvBuffered(RecvContext& ctx) {
  auto& c = static_cast<copyingRecvContext&>(ctx);
  auto p = recvBuffered();
  if (!p) return fail(p.error());
  if (!*p) return std::optional<std::span<uint8_t>>{};
  return std::optional<std::span<uint8_t>>(c.keep(**p));
}

bool DataTransport::recvFilled(const RecvContext& ctx) const {
  return static_cast<const copyingRecvContext&>(ctx).used >= kFullCopiedBatch;
}

}  // namespace q7
