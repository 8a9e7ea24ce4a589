// A UDP relay that holds every datagram for a fixed time in each direction:
// the tunnel bench's delay (the kernel here has no netem). Clients send to
// LISTEN_PORT (the bench redirects the tunnels' ports to it with nft); each
// client address gets its own socket towards TARGET, so the far end sees
// one peer per client, and answers go back out of the listening socket.
//
//   delay_relay LISTEN_PORT TARGET_IP TARGET_PORT DELAY_MS
//
// Datagrams wait in one ring of bytes (64 MiB: 20 ms at 25 Gbit/s); when it
// is full, new datagrams are dropped, as a router queue would.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define RING_BYTES (64u << 20)
#define MAX_HELD (1u << 18)
#define MAX_CLIENTS 16
#define BATCH 32
#define DGRAM 65536

struct held {
  uint64_t due_ns;
  uint64_t end;       // ring position after it: freed up to here once sent
  uint32_t off, len;  // in ring; a datagram never wraps
  int fd;             // socket to send from
  int client;         // -1: to the target (connected socket); else client index
};

static uint8_t *ring;
static uint64_t ring_head, ring_tail;  // byte positions: write at head, free from tail
static struct held *held;
static uint32_t held_head, held_tail;  // queue of held datagrams, in due order
static struct sockaddr_in clients[MAX_CLIENTS];
static int client_fd[MAX_CLIENTS];
static int nclients;

static uint64_t now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

static int no_df(int fd) {
  int off = IP_PMTUDISC_DONT, size = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
  return setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &off, sizeof off);
}

// Holds a copy of the datagram until due; dropped when the ring is full.
static void hold(int fd, int client, const uint8_t *data, uint32_t len, uint64_t due) {
  uint64_t pos = ring_head % RING_BYTES;
  uint64_t skip = pos + len > RING_BYTES ? RING_BYTES - pos : 0;  // never wrap a datagram
  if (ring_head + skip + len - ring_tail > RING_BYTES || held_head - held_tail >= MAX_HELD) return;
  ring_head += skip;
  uint32_t off = (uint32_t)(ring_head % RING_BYTES);
  ring_head += len;
  memcpy(ring + off, data, len);
  held[held_head % MAX_HELD] = (struct held){due, ring_head, off, len, fd, client};
  held_head++;
}

static void send_due(uint64_t now) {
  while (held_tail != held_head) {
    struct held *h = &held[held_tail % MAX_HELD];
    if (h->due_ns > now) return;
    if (h->client < 0)
      (void)send(h->fd, ring + h->off, h->len, MSG_DONTWAIT);
    else
      (void)sendto(h->fd, ring + h->off, h->len, MSG_DONTWAIT, (struct sockaddr *)&clients[h->client],
                   sizeof clients[h->client]);
    ring_tail = h->end;
    held_tail++;
  }
}

int main(int argc, char **argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: delay_relay LISTEN_PORT TARGET_IP TARGET_PORT DELAY_MS\n");
    return 2;
  }
  uint64_t delay = (uint64_t)atoi(argv[4]) * 1000000u;
  struct sockaddr_in listen_addr = {.sin_family = AF_INET, .sin_port = htons((uint16_t)atoi(argv[1]))};
  struct sockaddr_in target = {.sin_family = AF_INET, .sin_port = htons((uint16_t)atoi(argv[3]))};
  if (inet_pton(AF_INET, argv[2], &target.sin_addr) != 1) {
    fprintf(stderr, "delay_relay: bad target %s\n", argv[2]);
    return 2;
  }
  ring = malloc(RING_BYTES);
  held = calloc(MAX_HELD, sizeof *held);
  static uint8_t bufs[BATCH][DGRAM];
  int lfd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  if (!ring || !held || lfd < 0 || bind(lfd, (struct sockaddr *)&listen_addr, sizeof listen_addr) != 0) {
    perror("delay_relay: listen");
    return 1;
  }
  no_df(lfd);
  printf("delay_relay: %s -> %s:%s, %s ms\n", argv[1], argv[2], argv[3], argv[4]);
  fflush(stdout);

  struct pollfd pfd[1 + MAX_CLIENTS];
  struct mmsghdr msgs[BATCH];
  struct iovec iov[BATCH];
  struct sockaddr_in from[BATCH];
  for (;;) {
    uint64_t now = now_ns();
    send_due(now);
    int timeout = -1;
    if (held_tail != held_head) {
      uint64_t due = held[held_tail % MAX_HELD].due_ns;
      timeout = due > now ? (int)((due - now + 999999) / 1000000) : 0;
    }
    pfd[0] = (struct pollfd){.fd = lfd, .events = POLLIN};
    for (int i = 0; i < nclients; i++) pfd[1 + i] = (struct pollfd){.fd = client_fd[i], .events = POLLIN};
    if (poll(pfd, (nfds_t)(1 + nclients), timeout) < 0 && errno != EINTR) return 1;
    now = now_ns();
    for (int k = 0; k < 1 + nclients; k++) {
      if (!(pfd[k].revents & POLLIN)) continue;
      for (int i = 0; i < BATCH; i++) {
        iov[i] = (struct iovec){bufs[i], DGRAM};
        memset(&msgs[i], 0, sizeof msgs[i]);
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof from[i];
      }
      int n = recvmmsg(pfd[k].fd, msgs, BATCH, MSG_DONTWAIT, NULL);
      for (int i = 0; i < n; i++) {
        if (k > 0) {  // from the target: back to that client
          hold(lfd, k - 1, bufs[i], msgs[i].msg_len, now + delay);
          continue;
        }
        int c = 0;
        while (c < nclients && (clients[c].sin_addr.s_addr != from[i].sin_addr.s_addr ||
                                clients[c].sin_port != from[i].sin_port))
          c++;
        if (c == nclients) {
          if (nclients == MAX_CLIENTS) continue;
          int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
          if (fd < 0 || connect(fd, (struct sockaddr *)&target, sizeof target) != 0) {
            if (fd >= 0) close(fd);
            continue;
          }
          no_df(fd);
          clients[c] = from[i];
          client_fd[c] = fd;
          nclients++;
        }
        hold(client_fd[c], -1, bufs[i], msgs[i].msg_len, now + delay);
      }
    }
  }
}
