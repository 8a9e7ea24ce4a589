#!/usr/bin/env python3
"""Helpers for the flow-router end-to-end run.

  https-sni PORT CERT KEY LOG   HTTPS server answering "hello from home",
                                 appending each client's server name to LOG
  udp-echo ADDR PORT            echoes every datagram back
  udp-ask HOST PORT TEXT        sends TEXT, prints the answer (3 s limit)
  many HOST PORT N              opens N connections at once, holds them 2 s,
                                 prints "<connected> <refused> <other>"
"""
import socket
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


if __name__ == "__main__":
    {"https-sni": https_sni, "udp-echo": udp_echo, "udp-ask": udp_ask, "many": many}[sys.argv[1]](*sys.argv[2:])
