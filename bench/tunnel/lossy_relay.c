// An emulated WAN link between two network interfaces, for the lossy-link
// bench (the kernel here has no netem). It reads every Ethernet frame that
// arrives on one interface (AF_PACKET, recvmmsg batches) and writes it out of
// the other (sendmmsg batches), so it carries any traffic, kernel TCP as well
// as the tunnels' UDP. Each direction has, in this order:
//   - random loss: an IPv4/IPv6 frame is dropped with probability LOSS %
//     (-l; -L sets the B-to-A direction's apart), drawn by xorshift64* seeded
//     from SEED and the direction; ARP is never dropped;
//   - a rate limit in bytes per second on the wire, counting the whole
//     Ethernet frame: a token bucket one frame deep, that is, frames leave
//     back to back at the rate (0: no limit);
//   - a drop-tail queue in front of it of QUEUE bytes (default: one
//     bandwidth-delay product, rate x 2 x DELAY, at least 64 KiB);
//   - a one-way propagation delay of DELAY ms after the frame has left.
// Frames of one direction leave in order, at their due time, so one FIFO per
// direction holds them. Counters go to standard output on SIGUSR1 and at exit
// (SIGTERM/SIGINT), one line per direction; each dump starts them again from
// zero, so that a dump before and one after a measurement give its own.
//
//   lossy_relay [-r MBIT] [-d MS] [-l PCT] [-L PCT] [-s SEED] [-q BYTES] IF_A IF_B
//
// Both interfaces should carry no address of their own and have their
// offloads off (and their peers', so that frames are single packets with
// their checksums filled in).
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#ifndef PACKET_IGNORE_OUTGOING
#define PACKET_IGNORE_OUTGOING 23
#endif

#define BUF_SIZE 2048      // one frame (MTU 1500 + headers); larger ones are dropped
#define POOL (1u << 14)    // frames held per direction at most
#define BATCH 64

struct held {
  uint64_t due_ns;
  uint32_t len;
  uint32_t buf;
};

struct dir {
  const char *name;
  int in_fd, out_fd;
  uint8_t *bufs;               // POOL frames of BUF_SIZE
  uint32_t free_list[POOL];    // stack of free buffer indices
  uint32_t nfree;
  struct held ring[POOL];      // frames waiting, in due order
  uint32_t head, count;
  uint64_t tat_ns;             // when the link is free again (rate limit)
  uint64_t rng;
  uint64_t loss_threshold;     // drop when a draw is below it
  // counters
  uint64_t in, in_bytes, lost, queue_drops, pool_drops, oversize, out, out_bytes, tx_errors;
  uint64_t max_backlog;        // bytes
};

static volatile sig_atomic_t stop_flag, dump_flag;
static void on_stop(int sig) { (void)sig; stop_flag = 1; }
static void on_dump(int sig) { (void)sig; dump_flag = 1; }

static uint64_t now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

static uint64_t next_rand(uint64_t *s) {
  uint64_t x = *s;
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  *s = x;
  return x * 0x2545F4914F6CDD1DULL;
}

static uint64_t splitmix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

static int open_if(const char *ifname) {
  unsigned idx = if_nametoindex(ifname);
  if (idx == 0) {
    fprintf(stderr, "lossy_relay: no interface %s\n", ifname);
    exit(1);
  }
  // Protocol 0 until bound, so that no frame of another interface slips in.
  int fd = socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    perror("lossy_relay: socket");
    exit(1);
  }
  int one = 1, big = 8 << 20;
  setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one);
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) < 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big) < 0)
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  struct sockaddr_ll sll;
  memset(&sll, 0, sizeof sll);
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = htons(ETH_P_ALL);
  sll.sll_ifindex = (int)idx;
  if (bind(fd, (struct sockaddr *)&sll, sizeof sll) < 0) {
    perror("lossy_relay: bind");
    exit(1);
  }
  struct packet_mreq mr;
  memset(&mr, 0, sizeof mr);
  mr.mr_ifindex = (int)idx;
  mr.mr_type = PACKET_MR_PROMISC;
  setsockopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mr, sizeof mr);
  return fd;
}

static double rate_bps;       // bytes per second, 0 = unlimited
static uint64_t delay_ns;
static uint64_t queue_limit;  // bytes

static void dump(struct dir *d) {
  struct tpacket_stats st;
  socklen_t len = sizeof st;
  memset(&st, 0, sizeof st);
  getsockopt(d->in_fd, SOL_PACKET, PACKET_STATISTICS, &st, &len);  // resets the kernel's counters
  printf("%s in %llu bytes %llu lost %llu queue_drops %llu pool_drops %llu oversize %llu "
         "kernel_drops %llu out %llu bytes %llu tx_errors %llu max_backlog %llu\n",
         d->name, (unsigned long long)d->in, (unsigned long long)d->in_bytes, (unsigned long long)d->lost,
         (unsigned long long)d->queue_drops, (unsigned long long)d->pool_drops,
         (unsigned long long)d->oversize, (unsigned long long)st.tp_drops, (unsigned long long)d->out,
         (unsigned long long)d->out_bytes, (unsigned long long)d->tx_errors,
         (unsigned long long)d->max_backlog);
  fflush(stdout);
  d->in = d->in_bytes = d->lost = d->queue_drops = d->pool_drops = d->oversize = 0;
  d->out = d->out_bytes = d->tx_errors = d->max_backlog = 0;
}

static int is_ip(const uint8_t *f, uint32_t len) {
  if (len < 14) return 0;
  uint16_t type = (uint16_t)(f[12] << 8 | f[13]);
  return type == ETHERTYPE_IP || type == ETHERTYPE_IPV6;
}

// Admits one received frame (in buffer b): loss, queue, rate, delay.
static void admit(struct dir *d, uint32_t b, uint32_t len, uint64_t now) {
  uint8_t *f = d->bufs + (size_t)b * BUF_SIZE;
  d->in++;
  d->in_bytes += len;
  if (d->loss_threshold && is_ip(f, len) && next_rand(&d->rng) < d->loss_threshold) {
    d->lost++;
    d->free_list[d->nfree++] = b;
    return;
  }
  uint64_t due = now + delay_ns;
  if (rate_bps > 0) {
    uint64_t backlog = d->tat_ns > now ? (uint64_t)((double)(d->tat_ns - now) * rate_bps / 1e9) : 0;
    if (backlog + len > queue_limit) {
      d->queue_drops++;
      d->free_list[d->nfree++] = b;
      return;
    }
    if (backlog > d->max_backlog) d->max_backlog = backlog;
    uint64_t start = d->tat_ns > now ? d->tat_ns : now;
    d->tat_ns = start + (uint64_t)((double)len * 1e9 / rate_bps);
    due = d->tat_ns + delay_ns;
  }
  struct held *h = &d->ring[(d->head + d->count) % POOL];
  h->due_ns = due;
  h->len = len;
  h->buf = b;
  d->count++;
}

static void receive(struct dir *d) {
  static uint8_t scratch[BUF_SIZE];
  struct mmsghdr msgs[BATCH];
  struct iovec iov[BATCH];
  uint32_t bufs[BATCH];
  for (int round = 0; round < 8; round++) {
    unsigned n = BATCH;
    if (d->nfree == 0) {
      // No room: read one frame into scratch space and count it dropped.
      if (recv(d->in_fd, scratch, sizeof scratch, MSG_TRUNC) < 0) return;
      d->in++;
      d->pool_drops++;
      continue;
    }
    if (n > d->nfree) n = d->nfree;
    for (unsigned i = 0; i < n; i++) {
      bufs[i] = d->free_list[d->nfree - 1 - i];
      iov[i].iov_base = d->bufs + (size_t)bufs[i] * BUF_SIZE;
      iov[i].iov_len = BUF_SIZE;
      memset(&msgs[i].msg_hdr, 0, sizeof msgs[i].msg_hdr);
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int got = recvmmsg(d->in_fd, msgs, n, MSG_DONTWAIT | MSG_TRUNC, NULL);
    if (got <= 0) return;
    d->nfree -= (unsigned)got;
    uint64_t now = now_ns();
    for (int i = 0; i < got; i++) {
      if (msgs[i].msg_len > BUF_SIZE || (msgs[i].msg_hdr.msg_flags & MSG_TRUNC)) {
        d->in++;
        d->oversize++;
        d->free_list[d->nfree++] = bufs[i];
        continue;
      }
      admit(d, bufs[i], msgs[i].msg_len, now);
    }
    if ((unsigned)got < n) return;
  }
}

static void release(struct dir *d, uint64_t now) {
  struct mmsghdr msgs[BATCH];
  struct iovec iov[BATCH];
  while (d->count > 0 && d->ring[d->head].due_ns <= now) {
    unsigned n = 0;
    while (n < BATCH && n < d->count) {
      struct held *h = &d->ring[(d->head + n) % POOL];
      if (h->due_ns > now) break;
      iov[n].iov_base = d->bufs + (size_t)h->buf * BUF_SIZE;
      iov[n].iov_len = h->len;
      memset(&msgs[n].msg_hdr, 0, sizeof msgs[n].msg_hdr);
      msgs[n].msg_hdr.msg_iov = &iov[n];
      msgs[n].msg_hdr.msg_iovlen = 1;
      n++;
    }
    int sent = sendmmsg(d->out_fd, msgs, n, MSG_DONTWAIT);
    if (sent <= 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;  // try again on the next turn
      sent = 1;  // the frame at the head cannot be sent: count it and go on
      d->tx_errors++;
    } else {
      for (int i = 0; i < sent; i++) {
        d->out++;
        d->out_bytes += d->ring[(d->head + (unsigned)i) % POOL].len;
      }
    }
    for (int i = 0; i < sent; i++) {
      d->free_list[d->nfree++] = d->ring[d->head].buf;
      d->head = (d->head + 1) % POOL;
      d->count--;
    }
    if ((unsigned)sent < n) return;
  }
}

static uint64_t threshold(double pct) {
  return pct >= 100 ? UINT64_MAX : (uint64_t)(pct / 100.0 * 18446744073709551615.0);
}

static void init_dir(struct dir *d, const char *name, int in_fd, int out_fd, uint64_t seed, double loss_pct) {
  memset(d, 0, sizeof *d);
  d->name = name;
  d->in_fd = in_fd;
  d->out_fd = out_fd;
  d->bufs = malloc((size_t)POOL * BUF_SIZE);
  if (!d->bufs) {
    perror("lossy_relay: malloc");
    exit(1);
  }
  for (uint32_t i = 0; i < POOL; i++) d->free_list[i] = POOL - 1 - i;
  d->nfree = POOL;
  d->rng = splitmix(seed) | 1;
  d->loss_threshold = threshold(loss_pct);
}

static void usage(void) {
  fprintf(stderr, "usage: lossy_relay [-r MBIT] [-d MS] [-l PCT] [-L PCT] [-s SEED] [-q BYTES] IF_A IF_B\n");
  exit(2);
}

int main(int argc, char **argv) {
  double mbit = 0, delay_ms = 0, loss_pct = 0, loss_back_pct = -1;
  unsigned long long seed = 1, queue = 0;
  int opt;
  while ((opt = getopt(argc, argv, "r:d:l:L:s:q:")) != -1) {
    switch (opt) {
      case 'r': mbit = atof(optarg); break;
      case 'd': delay_ms = atof(optarg); break;
      case 'l': loss_pct = atof(optarg); break;
      case 'L': loss_back_pct = atof(optarg); break;
      case 's': seed = strtoull(optarg, NULL, 0); break;
      case 'q': queue = strtoull(optarg, NULL, 0); break;
      default: usage();
    }
  }
  if (argc - optind != 2 || mbit < 0 || delay_ms < 0 || loss_pct < 0 || loss_pct > 100 || loss_back_pct > 100) usage();
  if (loss_back_pct < 0) loss_back_pct = loss_pct;
  rate_bps = mbit * 1e6 / 8;
  delay_ns = (uint64_t)(delay_ms * 1e6);
  queue_limit = queue ? queue : (uint64_t)(rate_bps * 2 * delay_ms / 1000.0);
  if (queue_limit < 65536) queue_limit = 65536;

  prctl(PR_SET_TIMERSLACK, 1UL);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_stop;
  sigaction(SIGTERM, &sa, NULL);
  sigaction(SIGINT, &sa, NULL);
  sa.sa_handler = on_dump;
  sigaction(SIGUSR1, &sa, NULL);

  int fa = open_if(argv[optind]), fb = open_if(argv[optind + 1]);
  static struct dir dirs[2];
  init_dir(&dirs[0], "a->b", fa, fb, seed * 2, loss_pct);
  init_dir(&dirs[1], "b->a", fb, fa, seed * 2 + 1, loss_back_pct);
  printf("lossy_relay: %s <-> %s rate %.3f Mbit/s delay %.3f ms loss %.3f %% (back %.3f %%) queue %llu bytes "
         "seed %llu\n",
         argv[optind], argv[optind + 1], mbit, delay_ms, loss_pct, loss_back_pct, (unsigned long long)queue_limit,
         seed);
  fflush(stdout);

  struct pollfd pfd[2] = {{.fd = fa, .events = POLLIN}, {.fd = fb, .events = POLLIN}};
  while (!stop_flag) {
    if (dump_flag) {
      dump_flag = 0;
      dump(&dirs[0]);
      dump(&dirs[1]);
    }
    uint64_t now = now_ns(), next = UINT64_MAX;
    for (int i = 0; i < 2; i++)
      if (dirs[i].count && dirs[i].ring[dirs[i].head].due_ns < next) next = dirs[i].ring[dirs[i].head].due_ns;
    struct timespec ts, *tp = NULL;
    if (next != UINT64_MAX) {
      uint64_t wait = next > now ? next - now : 0;
      ts.tv_sec = (time_t)(wait / 1000000000u);
      ts.tv_nsec = (long)(wait % 1000000000u);
      tp = &ts;
    }
    int r = ppoll(pfd, 2, tp, NULL);
    if (r < 0 && errno != EINTR) {
      perror("lossy_relay: ppoll");
      return 1;
    }
    if (r > 0) {
      if (pfd[0].revents & POLLIN) receive(&dirs[0]);
      if (pfd[1].revents & POLLIN) receive(&dirs[1]);
    }
    now = now_ns();
    release(&dirs[0], now);
    release(&dirs[1], now);
  }
  dump(&dirs[0]);
  dump(&dirs[1]);
  return 0;
}
