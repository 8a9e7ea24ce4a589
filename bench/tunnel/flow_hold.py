#!/usr/bin/env python3
"""Idle flows for the flow-router memory figure.

  serve ADDR PORT      accepts connections, echoes what each sends, keeps them open
  hold HOST PORT N     opens N connections, sends a line on each and waits for
                       its echo, prints "ready N", then holds them until killed
"""
import signal
import socket
import sys
import threading
import time


def serve(addr, port):
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind((addr, int(port)))
    ls.listen(512)

    def echo(c):
        with c:
            while True:
                d = c.recv(4096)
                if not d:
                    return
                c.sendall(d)

    while True:
        c, _ = ls.accept()
        threading.Thread(target=echo, args=(c,), daemon=True).start()


def hold(host, port, n):
    addr = socket.gethostbyname(host)
    socks = []
    for i in range(int(n)):
        for attempt in range(50):  # a refused slot comes back once an older flow ends
            try:
                s = socket.create_connection((addr, int(port)), timeout=10)
                break
            except ConnectionRefusedError:
                if attempt == 49:
                    raise
                time.sleep(0.2)
        line = f"flow {i}\n".encode()
        s.sendall(line)
        got = b""
        while len(got) < len(line):
            d = s.recv(4096)
            if not d:
                raise SystemExit(f"connection {i} closed early")
            got += d
        socks.append(s)
    print(f"ready {len(socks)}", flush=True)
    signal.pause()


if __name__ == "__main__":
    {"serve": serve, "hold": hold}[sys.argv[1]](*sys.argv[2:])
