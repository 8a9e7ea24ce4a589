#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target (fuzz/corpus/<target>/).

Seeds are small valid inputs: a link, a batch frame, a DNS answer, a
manifest... The fuzzer mutates them; valid starting points reach deeper code
than random bytes. Re-run after changing a seed here.
"""
import json
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    d = os.path.join(HERE, target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def csum(b):
    if len(b) % 2:
        b += b"\0"
    s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return (~s) & 0xFFFF


def ipv4(proto, src, dst, payload):
    total = 20 + len(payload)
    h = struct.pack("!BBHHHBBH4s4s", 0x45, 0, total, 1, 0, 64, proto, 0, bytes(src), bytes(dst))
    h = h[:10] + struct.pack("!H", csum(h)) + h[12:]
    return h + payload


def udp(src, dst, sport, dport, payload):
    u = struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload
    pseudo = bytes(src) + bytes(dst) + struct.pack("!BBH", 0, 17, len(u))
    c = csum(pseudo + u) or 0xFFFF
    u = u[:6] + struct.pack("!H", c) + u[8:]
    return ipv4(17, src, dst, u)


def tcp(src, dst, sport, dport, flags, options=b"", payload=b""):
    while len(options) % 4:
        options += b"\x01"
    off = (20 + len(options)) // 4
    t = struct.pack("!HHIIBBHHH", sport, dport, 1000, 0, off << 4, flags, 65535, 0, 0) + options + payload
    pseudo = bytes(src) + bytes(dst) + struct.pack("!BBH", 0, 6, len(t))
    t = t[:16] + struct.pack("!H", csum(pseudo + t)) + t[18:]
    return ipv4(6, src, dst, t)


LAN = [192, 168, 1, 10]
NET = [93, 184, 216, 34]
DNS = [8, 8, 8, 8]


def dns_name(name):
    out = b""
    for label in name.split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def dns_answer(name, addrs, qid=0x1234):
    msg = struct.pack("!HHHHHH", qid, 0x8180, 1, len(addrs), 0, 0)
    msg += dns_name(name) + struct.pack("!HH", 1, 1)
    for a in addrs:
        msg += b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 300, 4) + bytes(a)
    return msg


# --- link ---
write("link", "q7", "q7://ctl.q7.test:8603/ACCESS_KEY_0123456789")
write("link", "vpn_ipv6", "vpn://[2001:db8::1]:8603/key%2Fwith%20escapes")
write("link", "bare", "ctl.example.net:8603/abc")
write("link", "userinfo_query", "q7://user:pw@10.77.0.2:1/k?x=1#frag")
write("link", "zone", "q7://[fe80::1%25eth0]:8603/k")

# --- batch (payload after the frame type byte) ---
p1 = udp(LAN, NET, 40000, 53, b"hello")
p2 = tcp(LAN, NET, 40001, 443, 0x02, b"\x02\x04\x05\xb4")
write("batch", "two", struct.pack("!H", 2) + struct.pack("!H", len(p1)) + p1 + struct.pack("!H", len(p2)) + p2)
write("batch", "one", struct.pack("!HH", 1, 3) + b"abc")

# --- dns ---
ans = dns_answer("www.example.ru", [[203, 0, 113, 5], [203, 0, 113, 6]])
write("dns", "udp_answer", udp(DNS, LAN, 53, 40000, ans))
write("dns", "tcp_answer", tcp(DNS, LAN, 53, 40000, 0x18, b"", struct.pack("!H", len(ans)) + ans))
cname = struct.pack("!HHHHHH", 7, 0x8180, 1, 2, 0, 0) + dns_name("a.example.com") + struct.pack("!HH", 1, 1)
cname += b"\xc0\x0c" + struct.pack("!HHIH", 5, 1, 60, 5) + b"\x01b\xc0\x0e"
cname += b"\xc0\x2b" + struct.pack("!HHIH", 1, 1, 60, 4) + bytes([198, 51, 100, 7])
write("dns", "cname_chain", udp(DNS, LAN, 53, 40001, cname))

# --- torrent ---
write("torrent", "handshake", tcp(LAN, NET, 50000, 443, 0x18, b"", b"\x13BitTorrent protocol" + bytes(8) + bytes(40)))
write("torrent", "dht", udp(LAN, NET, 50001, 41000, b"d1:ad2:id20:abcdefghij0123456789e1:q4:ping1:t2:aa1:y1:qe"))
write("torrent", "tracker", udp(LAN, NET, 50002, 1337, bytes([0, 0, 4, 0x17, 0x27, 0x10, 0x19, 0x80]) + bytes(8)))
write("torrent", "port_syn", tcp(LAN, NET, 50003, 6881, 0x02))

# --- mss: flags, limit, packet ---
syn = tcp(LAN, NET, 40002, 443, 0x02, b"\x02\x04\x05\xb4\x01\x03\x03\x07\x04\x02")
write("mss", "syn", bytes([1]) + struct.pack("!H", 1360) + syn)
odd = tcp(LAN, NET, 40003, 443, 0x12, b"\x01\x02\x04\x05\xb4\x00")  # MSS at an odd offset
write("mss", "synack_odd", bytes([1]) + struct.pack("!H", 1200) + odd)
write("mss", "no_checksum_fix", bytes([0]) + struct.pack("!H", 536) + syn)

# --- manifest ---
manifest = {
    "version": 3,
    "issued_at": "2026-01-01T00:00:00Z",
    "expires_at": "2027-01-01T00:00:00.5+03:00",
    "trusted_control_hosts": [
        {"host": "ctl.q7.test", "status": "active", "weight": 1.50},
        {"host": "[2001:db8::1]:8603", "status": "revoked"},
        {"host": "https://Ctl2.Q7.Test.", "status": "active"},
    ],
    "notes": "line\nbreak \u2028 <tag> & \"quote\"",
    "signature": "MEUCIQDvG9Y0u3uZ0Y2x7d0uG5yXg1Zl4sX8v2Yw1k0b8F0b3AIgQmJ5f4Zl6v6h2cY5bZ1f8Y9r8f1q2w3e4r5t6y7u8i9=",
}
write("manifest", "infra", json.dumps(manifest, ensure_ascii=False, indent=2).replace("1.5", "1.50"))
write("manifest", "numbers", '{"a":1e3,"b":-0.0,"c":[1.50,2E-7,{"signature":"x","d":null}],"e":true,"f":false}')
write("manifest", "escapes", '{"s":"\\u00e9\\ud83d\\ude00\\/\\b\\f\\n\\r\\t","k\\u0000":""}')

# --- routing: policy JSON, NUL, names ---
policy = {
    "version": 2,
    "domainStrategy": "IPIfNonMatch",
    "dns_servers": ["1.1.1.1"],
    "direct_domains": [".ru", "*.su", "domain:yandex.net", "suffix:by", "regexp:^[a-z]+\\.xn--p1ai$", "Example.COM "],
    "proxy_domains": ["google.com"],
    "direct_ips": ["10.0.0.0/8", " 192.0.2.1 ", "10.0.0.0/8"],
    "proxy_ips": [],
    "outbounds": [{"tag": "direct", "type": "freedom"}, {"tag": "proxy", "type": "vless"}],
    "rules": [
        {"type": "field", "domain": ["vk.com", "regexp:mail\\.ru$"], "ip": ["95.213.0.0/16"], "outboundTag": " Direct "},
        {"type": "field", "network": "udp", "outboundTag": "proxy"},
    ],
}
names = "\n".join(["www.example.ru", "a.b.su", "su", "yandex.net", "x.mail.ru", "vk.com.", "EXAMPLE.com", "example.org"])
write("routing", "policy", json.dumps(policy) + "\0" + names)
write("routing", "empty", "{}\0x")

# --- control ---
response = {
    "protocol_version": 3,
    "status": "ok",
    "message": "",
    "username": "user",
    "expires_at": "2027-01-01T00:00:00Z",
    "traffic_limit_bytes": 18446744073709551615,
    "session_id": "12345",
    "session_key": "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=",
    "tunnel_ip": "10.8.0.2",
    "tunnel_mtu": 1400,
    "data_port": 8604,
    "udp_port": 8605,
    "data_conn_count": 4,
    "data_features": ["superframe", "batch"],
    "transport": "udp",
    "cipher": "chacha20-poly1305",
    "referral_balance": 12.5,
    "nodes": [{"id": "n1", "name": "Node", "country": "NL", "host": "ctl.q7.test", "control_port": 8603,
               "online": True, "fallbacks": [{"host": "10.77.0.2", "control_port": 8603}]}],
    "routing": policy,
}
body = json.dumps(response).encode()
write("control", "json", b"\x02" + body)
write("control", "plaintext", b"\x01" + struct.pack("!H", len(body)) + body + b"padding")
write("control", "raw_frame", b"\x00" + bytes(32) + struct.pack("!H", 20) + bytes(20))

# --- superframe ---
def steps(items):
    out = b""
    for c, data in items:
        out += bytes([c]) + struct.pack("!H", len(data)) + data
    return out


batch = b"\x83" + struct.pack("!H", 2) + struct.pack("!H", len(p1)) + p1 + struct.pack("!H", len(p2)) + p2
write("superframe", "sealed", b"\x01" + steps([(0, b"\x81live"), (0x07, b"\x82" + p1), (0x35, batch), (0x19, b"")]))


def frag(session, fid, idx, count, total, body):
    return struct.pack("!I4sIHHI", session, b"q7SF", fid, idx, count, total) + body


S = 0x51370001
sealed = bytes(range(60))
write("superframe", "fragments", b"\x00" + steps([
    (0, frag(S, 9, 1, 3, 60, sealed[20:40])),
    (0, frag(S, 9, 0, 3, 60, sealed[:20])),
    (0, frag(S, 9, 0, 3, 60, sealed[:20])),
    (0, frag(S, 9, 2, 3, 60, sealed[40:])),
    (0, frag(S, 10, 0, 2, 30, sealed[:15])),
    (0x9F, frag(S, 10, 1, 2, 30, sealed[15:30])),
    (0, sealed),
]))

# --- stream: piece pattern, then length-prefixed frames ---
write("stream", "two_frames", b"\x5a" + struct.pack("!I", 40) + bytes(range(40)) + struct.pack("!I", 3) + b"abc")
write("stream", "cut_short", b"\xff" + struct.pack("!I", 100) + bytes(10))

# --- http_date: the three forms ---
write("http_date", "imf", "Sun, 06 Nov 1994 08:49:37 GMT")
write("http_date", "rfc850", "Sunday, 06-Nov-94 08:49:37 GMT")
write("http_date", "asctime", "Sun Nov  6 08:49:37 1994")

# --- settings: the panel's settings file as written, and older or partial ones ---
full = {"link": "q7://node.example:8443/ak_0123456789abcdef", "transport": "udp", "node": "fra-1",
        "route_mode": "limited", "route_cidr": "10.0.0.0/8", "ru_direct": True, "torrent_bypass": False,
        "torrent_bypass_set": True, "auto_update": True, "auto_update_set": True,
        "token": "0123456789abcdef0123456789abcdef"}
write("settings", "written", json.dumps(full, indent=2, ensure_ascii=False) + "\n")
write("settings", "before_decisions", '{"link":"","transport":"","torrent_bypass":false,"auto_update":false}')
write("settings", "unicode", '{"node":"\\u00e9\\u2028 \\ud83d\\ude00","route_mode":" off ","token":null}')
write("settings", "empty_object", "{}")
write("settings", "null", "null")

# --- panel: mode byte, then the request part (see fuzz/panel.cpp) ---
posted = {"link": " Q7://Node.Example:8443/ak_0123456789abcdef ", "transport": " TCP ", "node": " fra-1 ",
          "route_mode": "", "route_cidr": " 10.0.0.0/8 ", "ru_direct": True, "torrent_bypass": True,
          "auto_update": False, "token": "posted-token-is-ignored"}
write("panel", "config_body", b"\x00" + json.dumps(posted).encode() + b"\r\n")
write("panel", "config_trailing", b"\x00" + b'{"transport":"ws"} {"node":"x"}')
target = b"/api/state?token=0123456789abcdef0123456789abcdef&x=%41+b"
write("panel", "query_token", b"\x01" + bytes([len(target)]) + target + "значение &=+%".encode())
write("panel", "support_form", b"\x02" + "text=%D0%BF%D1%80%D0%B8%D0%B2%D0%B5%D1%82+%26+bye&x=1".encode())
write("panel", "headers", b"\x03" + b"Bearer  0123456789abcdef0123456789abcdef \n0123456789abcdef0123456789abcdef\n"
      b"tok\nhttp://panel.lan:8080\npanel.lan:8080")
