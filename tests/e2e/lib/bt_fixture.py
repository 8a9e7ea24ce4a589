#!/usr/bin/env python3
"""BitTorrent fixtures for end-to-end tests.

  bt_fixture.py torrent FILE ANNOUNCE_URL OUT   single-file .torrent for FILE
  bt_fixture.py tracker ADDR PORT PEER_IP PEER_PORT
      an HTTP tracker that answers every announce with that one peer
"""
import hashlib
import http.server
import os
import socket
import sys


def bencode(v):
    if isinstance(v, int):
        return b"i%de" % v
    if isinstance(v, str):
        v = v.encode()
    if isinstance(v, bytes):
        return b"%d:%s" % (len(v), v)
    if isinstance(v, list):
        return b"l" + b"".join(bencode(x) for x in v) + b"e"
    if isinstance(v, dict):
        return b"d" + b"".join(bencode(k) + bencode(v[k]) for k in sorted(v)) + b"e"
    raise TypeError(v)


def make_torrent(path, announce, out):
    piece = 16384
    data = open(path, "rb").read()
    pieces = b"".join(hashlib.sha1(data[i:i + piece]).digest() for i in range(0, len(data), piece))
    info = {"name": os.path.basename(path), "length": len(data), "piece length": piece, "pieces": pieces}
    with open(out, "wb") as f:
        f.write(bencode({"announce": announce, "info": info}))


def tracker(addr, port, peer_ip, peer_port):
    peers = socket.inet_aton(peer_ip) + int(peer_port).to_bytes(2, "big")
    body = bencode({"interval": 30, "peers": peers})

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    http.server.HTTPServer((addr, int(port)), Handler).serve_forever()


if __name__ == "__main__":
    if sys.argv[1] == "torrent":
        make_torrent(*sys.argv[2:5])
    elif sys.argv[1] == "tracker":
        tracker(*sys.argv[2:6])
    else:
        sys.exit("usage: bt_fixture.py torrent|tracker ...")
