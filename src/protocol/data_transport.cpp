// The copying receive context: for transports whose packets live in one
// buffer of their own (a stream's frame buffer, a lane queue's entry), each
// packet is copied into the context's storage, one reused vector per packet
// of the batch.
#include "protocol/data_transport.h"

namespace q7 {
namespace {

// Packets at once that count as a full batch for the copying context.
constexpr size_t kFullCopiedBatch = 16;

struct copyingRecvContext final : RecvContext {
  recvCopies copies;
};

}  // namespace

std::unique_ptr<RecvContext> DataTransport::newRecvContext(int) { return std::make_unique<copyingRecvContext>(); }

Result<std::span<uint8_t>> DataTransport::recv(RecvContext& ctx) {
  auto& c = static_cast<copyingRecvContext&>(ctx);
  c.copies.clear();
  auto p = recv();
  if (!p) return fail(p.error());
  return c.copies.keep(*p);
}

Result<std::optional<std::span<uint8_t>>> DataTransport::recvBuffered(RecvContext& ctx) {
  auto& c = static_cast<copyingRecvContext&>(ctx);
  auto p = recvBuffered();
  if (!p) return fail(p.error());
  if (!*p) return std::optional<std::span<uint8_t>>{};
  return std::optional<std::span<uint8_t>>(c.copies.keep(**p));
}

bool DataTransport::recvFilled(const RecvContext& ctx) const {
  return static_cast<const copyingRecvContext&>(ctx).copies.used >= kFullCopiedBatch;
}

}  // namespace q7
