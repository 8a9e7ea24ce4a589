// The endpoint's batched send against a fake sendmmsg: how datagrams packed
// back to back become segmented and plain messages, the segment cap, probes
// kept alone, and the fall-back when the kernel refuses segmentation.
#include <gtest/gtest.h>
#include <netinet/udp.h>

#include <cerrno>
#include <cstring>
#include <numeric>
#include <vector>

#include "base/udp_gso.h"
#include "quic/endpoint.h"

namespace q7::quic {
namespace {

// What the fake kernel took: per message its byte count and segment size
// (0 for a plain datagram).
struct Sent {
  size_t bytes;
  size_t seg;
  const uint8_t* at;
  bool operator==(const Sent&) const = default;
};

struct FakeKernel {
  std::vector<Sent> sent;
  int calls = 0;
  int refuseSegmentsWith = 0;  // errno for any segmented message
  int refuseAllWith = 0;       // errno for every message
  unsigned maxPerCall = 1024;  // messages taken per call
};
FakeKernel* kernel = nullptr;

size_t segmentOf(const msghdr& h) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c))
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_SEGMENT) {
      uint16_t seg;
      std::memcpy(&seg, CMSG_DATA(c), sizeof seg);
      return seg;
    }
  return 0;
}

int fakeSendmmsg(int, mmsghdr* msgs, unsigned int vlen, int) {
  ++kernel->calls;
  unsigned taken = 0;
  for (; taken < vlen && taken < kernel->maxPerCall; ++taken) {
    const msghdr& h = msgs[taken].msg_hdr;
    const size_t seg = segmentOf(h);
    int err = kernel->refuseAllWith ? kernel->refuseAllWith : (seg ? kernel->refuseSegmentsWith : 0);
    if (err) {
      if (taken > 0) break;  // reported with the next call, as the kernel does
      errno = err;
      return -1;
    }
    EXPECT_EQ(h.msg_iovlen, 1u);
    kernel->sent.push_back({h.msg_iov[0].iov_len, seg, static_cast<const uint8_t*>(h.msg_iov[0].iov_base)});
  }
  return int(taken);
}

class UDPBatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kernel = &fake;
    sender.sendmmsgCall = fakeSendmmsg;
  }
  void TearDown() override { kernel = nullptr; }
  UDPBatchSender::Outcome send(const std::vector<size_t>& sizes, size_t alone = 1400) {
    return sender.send(buf.data(), sizes, alone);
  }
  // Sizes as the messages carried them, segmented ones expanded.
  std::vector<size_t> datagramsSent() const {
    std::vector<size_t> out;
    for (const Sent& s : fake.sent) {
      if (s.seg == 0) {
        out.push_back(s.bytes);
        continue;
      }
      for (size_t off = 0; off < s.bytes; off += s.seg) out.push_back(std::min(s.seg, s.bytes - off));
    }
    return out;
  }

  FakeKernel fake;
  std::vector<uint8_t> buf = std::vector<uint8_t>(UDPBatchSender::kMaxDatagrams * 1500);
  UDPBatchSender sender{-1};
};

TEST_F(UDPBatchTest, RunsBecomeSegmentedMessages) {
  const std::vector<size_t> full(10, 1252);
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
    std::vector<std::pair<size_t, size_t>> messages;  // bytes, segment size
  } cases[] = {
      {"equal sizes: one message", full, {{12520, 1252}}},
      {"a short last segment joins the run", {1252, 1252, 1252, 40}, {{3796, 1252}}},
      {"a short one ends the run", {1252, 40, 1252, 1252}, {{1292, 1252}, {2504, 1252}}},
      {"a larger one starts a new run", {1200, 1200, 1252, 1252}, {{2400, 1200}, {2504, 1252}}},
      {"a single datagram is plain", {1252}, {{1252, 0}}},
      {"a larger last one goes plain", {1252, 1252, 1300}, {{2504, 1252}, {1300, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.sent.clear();
    fake.calls = 0;
    auto out = send(c.sizes);
    std::vector<std::pair<size_t, size_t>> got;
    for (const Sent& s : fake.sent) got.emplace_back(s.bytes, s.seg);
    EXPECT_EQ(got, c.messages);
    EXPECT_EQ(datagramsSent(), c.sizes);
    EXPECT_EQ(out.messages, c.messages.size());
    EXPECT_EQ(out.lost, 0u);
    EXPECT_EQ(fake.calls, 1);  // the whole batch in one system call
    // The messages cover the buffer back to back from its start.
    const uint8_t* at = buf.data();
    for (const Sent& s : fake.sent) {
      EXPECT_EQ(s.at, at);
      at += s.bytes;
    }
  }
}

TEST_F(UDPBatchTest, SegmentCapAndByteCap) {
  // 64 datagrams of 200 bytes: one run is capped at 64 segments.
  auto out = send(std::vector<size_t>(64, 200));
  ASSERT_EQ(fake.sent.size(), 1u);
  EXPECT_EQ(fake.sent[0], (Sent{64 * 200, 200, buf.data()}));
  EXPECT_EQ(out.messages, 1u);

  // More than the sender takes at once: the rest is for the caller's next batch.
  fake.sent.clear();
  send(std::vector<size_t>(UDPBatchSender::kMaxDatagrams + 6, 100));
  EXPECT_EQ(datagramsSent().size(), UDPBatchSender::kMaxDatagrams);

  // 60 full-size datagrams do not fit one 65000-byte send: 51 + 9.
  fake.sent.clear();
  send(std::vector<size_t>(60, 1252));
  ASSERT_EQ(fake.sent.size(), 2u);
  EXPECT_EQ(fake.sent[0].bytes, 51u * 1252);
  EXPECT_LE(fake.sent[0].bytes, kMaxGSOBytes);
  EXPECT_EQ(fake.sent[1].bytes, 9u * 1252);
}

TEST_F(UDPBatchTest, ProbesLeaveAlone) {
  // The regular size is 1252; a 1400-byte probe first would otherwise carry
  // the packets after it in its run.
  send({1400, 1252, 1252, 1252}, 1252);
  std::vector<std::pair<size_t, size_t>> got;
  for (const Sent& s : fake.sent) got.emplace_back(s.bytes, s.seg);
  EXPECT_EQ(got, (std::vector<std::pair<size_t, size_t>>{{1400, 0}, {3756, 1252}}));
}

TEST_F(UDPBatchTest, RefusedSegmentationFallsBackToPlainSends) {
  for (int err : {EIO, EINVAL, EOPNOTSUPP}) {
    SCOPED_TRACE(err);
    UDPBatchSender s(-1);
    s.sendmmsgCall = fakeSendmmsg;
    fake = {};
    fake.refuseSegmentsWith = err;
    // A plain datagram first: the refusal comes on the second message.
    const std::vector<size_t> sizes{1300, 1252, 1252, 1252, 500};
    auto out = s.send(buf.data(), sizes, 1400);
    EXPECT_FALSE(s.segmentation());
    EXPECT_EQ(out.lost, 0u);
    EXPECT_EQ(datagramsSent(), sizes);
    for (const Sent& m : fake.sent) EXPECT_EQ(m.seg, 0u);
    // Later batches go plain at once.
    fake.sent.clear();
    fake.calls = 0;
    s.send(buf.data(), std::vector<size_t>(3, 1252), 1400);
    EXPECT_EQ(fake.sent.size(), 3u);
    EXPECT_EQ(fake.calls, 1);
  }
}

TEST_F(UDPBatchTest, RefusedMessagesCountAsLost) {
  // Too large for the route: every datagram of the refused messages is
  // lost, and the caller learns it was for their size.
  fake.refuseAllWith = EMSGSIZE;
  auto out = send({1252, 1252, 1252, 900});
  EXPECT_TRUE(out.tooLarge);
  EXPECT_EQ(out.lost, 4u);
  EXPECT_EQ(out.messages, 0u);
  EXPECT_TRUE(sender.segmentation());  // not a refusal of segmentation

  fake = {};
  fake.refuseAllWith = ENETUNREACH;
  out = send({1252, 700});
  EXPECT_FALSE(out.tooLarge);
  EXPECT_EQ(out.lost, 2u);
}

TEST_F(UDPBatchTest, PartialTakesAreResumed) {
  fake.maxPerCall = 1;
  auto out = send({1252, 1252, 1300, 1400});
  EXPECT_EQ(out.messages, 3u);
  EXPECT_EQ(fake.calls, 3);
  EXPECT_EQ(datagramsSent(), (std::vector<size_t>{1252, 1252, 1300, 1400}));
}

TEST(GROSegments, SplitsACoalescedRead) {
  std::vector<uint8_t> b(3000);
  struct Case {
    size_t len, seg;
    std::vector<size_t> want;
  } cases[] = {
      {3000, 0, {3000}},              // not coalesced
      {3000, 1000, {1000, 1000, 1000}},
      {2500, 1000, {1000, 1000, 500}},  // a short last one
      {800, 1000, {800}},
  };
  for (const Case& c : cases) {
    std::vector<size_t> got;
    const uint8_t* next = b.data();
    forEachGROSegment(b.data(), c.len, c.seg, [&](std::span<const uint8_t> d) {
      EXPECT_EQ(d.data(), next);
      next += d.size();
      got.push_back(d.size());
    });
    EXPECT_EQ(got, c.want) << c.len << "/" << c.seg;
  }
}

}  // namespace
}  // namespace q7::quic
