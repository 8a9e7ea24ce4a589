#!/usr/bin/env python3
"""Helpers for the flow-router end-to-end run.

  https-sni PORT CERT KEY LOG   HTTPS server answering "hello from home",
                                 appending each client's server name to LOG
  udp-echo ADDR PORT            echoes every datagram back
  udp-ask HOST PORT TEXT        sends TEXT, prints the answer (3 s limit)
  many HOST PORT N              opens N connections at once, holds them 2 s,
                                 prints "<connected> <refused> <other>"
  scan HOST PORT N              sends N bare SYNs from raw sockets (the
                                 kernel resets each SYN-ACK, as under a port scan)
  fragments HOST PORT N         sends the first fragment only of N UDP datagrams
"""
import socket
import struct
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def https_sni(port, cert, key, log):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)

    def on_sni(sock, name, _ctx):
        with open(log, "a") as f:
            f.write(f"{name}\n")
    ctx.sni_callback = on_sni

    class H(BaseHTTPRequestHandler):
        def do_GET(self):
            body = b"hello from home\n"
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *a):
            pass

    class S(ThreadingHTTPServer):
        daemon_threads = True

        def get_request(self):
            conn, addr = self.socket.accept()
            conn.settimeout(5)
            try:
                return ctx.wrap_socket(conn, server_side=True), addr
            except (ssl.SSLError, OSError):
                conn.close()
                raise

    S(("0.0.0.0", int(port)), H).serve_forever()


def udp_echo(addr, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((addr, int(port)))
    while True:
        data, peer = s.recvfrom(65535)
        s.sendto(data, peer)


def udp_ask(host, port, text):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(3)
    s.sendto(text.encode(), (host, int(port)))
    print(s.recvfrom(65535)[0].decode())


def many(host, port, n):
    addr = socket.gethostbyname(host)
    socks, counts, lock = [], [0, 0, 0], threading.Lock()

    def one():
        s = socket.socket()
        s.settimeout(5)
        try:
            s.connect((addr, int(port)))
            k = 0
            socks.append(s)
        except ConnectionRefusedError:
            k = 1
        except OSError:
            k = 2
        with lock:
            counts[k] += 1
    ts = [threading.Thread(target=one) for _ in range(int(n))]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    time.sleep(2)
    for s in socks:
        s.close()
    print(*counts)


def _checksum(b):
    if len(b) % 2:
        b += b"\0"
    s = sum(struct.unpack(f"!{len(b) // 2}H", b))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def _route(host, port):
    dst = socket.gethostbyname(host)
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.connect((dst, int(port)))
    src = u.getsockname()[0]
    u.close()
    return socket.inet_aton(src), socket.inet_aton(dst), dst


def scan(host, port, n):
    src, dst, addr = _route(host, port)
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_TCP)
    for i in range(int(n)):
        sport = 20000 + i
        hdr = struct.pack("!HHIIBBHHH", sport, int(port), 1000 * i, 0, 5 << 4, 0x02, 64240, 0, 0)
        csum = _checksum(src + dst + struct.pack("!BBH", 0, 6, len(hdr)) + hdr)
        s.sendto(hdr[:16] + struct.pack("!H", csum) + hdr[18:], (addr, 0))
        if i % 10 == 9:
            time.sleep(0.02)  # a scanner's pace: the resets of one batch come back before the next
    time.sleep(1)


def fragments(host, port, n):
    src, dst, addr = _route(host, port)
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    body = b"f" * 1000
    for i in range(int(n)):
        udp = struct.pack("!HHHH", 30000 + i, int(port), 8 + 3000, 0) + body  # 2000 more never follow
        ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0x4000 + i, 0x2000, 64, 17, 0, src, dst)
        ip = ip[:10] + struct.pack("!H", _checksum(ip)) + ip[12:]
        s.sendto(ip + udp, (addr, 0))
    time.sleep(1)


if __name__ == "__main__":
    {"https-sni": https_sni, "udp-echo": udp_echo, "udp-ask": udp_ask, "many": many,
     "scan": scan, "fragments": fragments}[sys.argv[1]](*sys.argv[2:])
