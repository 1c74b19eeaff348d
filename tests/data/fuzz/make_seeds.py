#!/usr/bin/env python3
"""Writes the seed corpora of the fuzzing harnesses (tests/fuzz/) from the
codec golden vectors beside them and from protocol-buffer messages encoded by
protoc. Each seed starts with the harness's selector byte where it has one.
Run from anywhere: python3 tests/data/fuzz/make_seeds.py"""

import configparser
import os
import pathlib
import struct
import subprocess

HERE = pathlib.Path(__file__).resolve().parent
DATA = HERE.parent
ROOT = DATA.parent.parent
PROTO = ROOT / "proto"


def write(name, label, data):
    d = HERE / name
    d.mkdir(exist_ok=True)
    (d / label).write_bytes(bytes(data))


def vectors(file):
    cp = configparser.ConfigParser(comment_prefixes=("#",))
    cp.read(DATA / "codec" / file)
    return cp


def encode(message, text):
    proto = "client.proto" if message.startswith("qel.client") else "control.proto"
    return subprocess.run(["protoc", f"--encode={message}", f"-I{PROTO}", proto],
                          input=text.encode(), capture_output=True, check=True).stdout


# Overlay packets: the sealed golden packets (password "secret") relayed and
# off a peer tunnel with the network key (selector bit 4), the plain ones
# without, the FEC packets and the compressed payloads.
seal = vectors("seal.txt")
for sec in seal.sections():
    sealed = bytes.fromhex(seal[sec]["sealed"])
    write("overlay_packet", f"sealed_{sec}_relayed", b"\x04" + sealed)
    write("overlay_packet", f"sealed_{sec}_peer", b"\x05" + sealed)
    write("overlay_packet", f"plain_{sec}_server", b"\x02" + bytes.fromhex(seal[sec]["plain"]))
fec = vectors("fec_packet.txt")
for sec in fec.sections():
    for key in fec[sec]:
        if key.startswith(("data_", "parity_")):
            write("overlay_packet", f"fec_{sec}_{key}", b"\x00" + bytes.fromhex(fec[sec][key]))
lz4 = vectors("lz4.txt")
for sec in lz4.sections():
    if "compressed" not in lz4[sec]:
        continue
    body = bytes.fromhex(lz4[sec]["compressed"])
    header = bytes([0x81 | 0x00, 0xFF, 0x10, 0, 0, 0, 0, 0, 10, 0, 0, 2, 10, 0, 0, 3])
    write("overlay_packet", f"lz4_{sec}", b"\x00" + header + body)

# Peer messages.
punch_info = encode("qel.client.PunchInfo", """
nat_info { nat_type: Symmetric public_ips: 0x01020304 public_udp_ports: 40000
  public_port_range: 20 local_ipv4s: 0x0A000105 local_udp_ports: 4000
  local_tcp_port: 4000 public_tcp_port: 40001 ipv6: "\\x20\\x01\\x48\\x60\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0\\x01" }
punch_model: 15""")
write("peer_messages", "punch_info", b"\x00" + punch_info)
handshake = encode("qel.client.PeerHandshake", """
identity { ip: 0x0A000002 name: "node" version: "2.0.11" network_code: "0123456789abcdef0123456789abcdef"
  advertised_subnets { network: 0xC0A80100 prefix_len: 24 } }
request_id: 7""")
write("peer_messages", "handshake", b"\x01" + handshake)
write("peer_messages", "handshake_time_form", b"\x01" + struct.pack(">Q", 1700000000000))
write("peer_messages", "punch_proof_hash", b"\x02" + bytes.fromhex("531de01b93e92f7da14ba1cf26014c54"))
write("peer_messages", "punch_proof_time", b"\x0a" + struct.pack(">Q", 1700000000000))

write("selective_broadcast", "targets",
      encode("qel.client.SelectiveBroadcast",
             'ips: 0x0A000002 ips: 0x0A000003 data: "\\x82\\xff\\0\\0\\0\\0\\0\\0\\x0a\\0\\0\\x02\\xff\\xff\\xff\\xff"'))
write("node_announcement", "announcement",
      encode("qel.client.NodeAnnouncement", """
identity { name: "node" version: "2.0.11" advertised_subnets { network: 0xC0A80100 prefix_len: 24 } }
direct_peer_ips: 0x0A000003 direct_peer_ips: 0x0A000004"""))

# Control responses and pushes, one per decoder (selector 0..4).
responses = {
    "reg": 'reg { ip: 0x0A1A0002 prefix_len: 24 gateway: 0x0A1A0001 server_version: "2.0.11" subnet_sync_supported: true }',
    "error": 'error { code: 1 message: "token error" }',
    "confirm": "confirm_reg { success: true }",
    "fast_reg": "fast_reg { success: true }",
    "pong": "subscription_pong { nonce: 9 }",
    "push": 'subscription_push { revision: 3 config { toml: "name = \\"x\\"" managed_ip: 0x0A1A0005 managed_prefix_len: 24 } network_code: "n" device_id: "d" content_sha256: "0123456789abcdef0123456789abcdef" }',
}
for label, text in responses.items():
    write("control_response", f"response_{label}", b"\x00" + encode("qel.control.ResponseMessage", text))
write("control_response", "envelope", b"\x01" + encode("qel.control.SubscriptionConfigEnvelope",
      'revision: 2 config { toml: "name = \\"y\\"" } network_code: "n"'))
write("control_response", "client_list", b"\x02" + encode("qel.control.ClientSimpleInfoList",
      "data_version: 4 list { ip: 0x0A1A0003 online: true } list { ip: 0x0A1A0004 client_type: Ikev2 } is_all: true time: 1"))
write("control_response", "subnet_sync", b"\x03" + encode("qel.control.SubnetSyncResponse",
      'snapshot_hash: "h" nodes { ip: 0x0A1A0003 subnets { } }'))
write("control_response", "rpc", b"\x04" + encode("qel.control.RpcMessageResponse",
      'id: 5 client_list_res { list { name: "a" version: "2.0.11" ip: 0x0A1A0003 } }'))

# Stream handshakes.
for label, text in {
    "tcp": "tcp { src_ip: 0x0A000002 src_port: 1000 dst_ip: 0x0A000003 dst_port: 80 }",
    "ip": "ip { ip_next_header_protocol: 17 src_ip: 0x0A000002 dst_ip: 0x0A000003 }",
    "tcp_port": 'tcp_port { src_ip: "10.0.0.2" src_port: 1 dst_host: "example.test" dst_port: 80 }',
    "udp_port": 'udp_port { src_ip: "::1" src_port: 1 dst_host: "10.0.0.9" dst_port: 53 }',
}.items():
    write("stream_handshake", label, encode("qel.client.QuicProxyHandshake", text))

# STUN: a binding request and an answer with mapped, changed and XOR addresses.
txid = bytes(range(1, 13))
attrs = (struct.pack(">HHBBH4s", 0x0001, 8, 0, 1, 3478, bytes([192, 0, 2, 1]))
         + struct.pack(">HHBBH4s", 0x0005, 8, 0, 1, 3479, bytes([192, 0, 2, 2]))
         + struct.pack(">HHBBH4s", 0x0020, 8, 0, 1, 3478 ^ 0x2112,
                       bytes(a ^ b for a, b in zip([192, 0, 2, 1], [0x21, 0x12, 0xA4, 0x42]))))
write("stun", "binding_request", struct.pack(">HHI", 0x0001, 0, 0x2112A442) + txid)
write("stun", "binding_answer", struct.pack(">HHI", 0x0101, len(attrs), 0x2112A442) + txid + attrs)

# TCP frames: two frames (4-byte big-endian length headers) in pieces.
frames = b"".join(struct.pack(">I", len(p)) + p for p in (b"hello", bytes(300)))
write("tcp_frame", "two_frames_small_chunks", b"\x02" + frames)
write("tcp_frame", "two_frames_whole", b"\x3f" + frames)

# The API's request extractors: a query string and JSON bodies.
write("http_extract", "query", b"\x00file_name=a%20b.toml&x=1")
write("http_extract", "json_file", b'\x01{"file_name":"a.toml"}')
write("http_extract", "json_save", b'\x01{"file_name":"a.toml","config":"name = \\"x\\""}')

# Start configurations: the valid test files, TOML (selector 0) and JSON (1).
for f in sorted((DATA / "config" / "valid").iterdir()):
    sel = b"\x01" if f.suffix == ".json" else b"\x00"
    write("start_config", f.name, sel + f.read_bytes())

# DNS: replies to the query for "lists.example.com" (selector 2) with TXT
# records, one with a compressed owner name; query building from a domain.
def dns_name(domain):
    return b"".join(bytes([len(l)]) + l.encode() for l in domain.split(".")) + b"\x00"


def txt_rdata(*texts):
    return b"".join(bytes([len(t)]) + t for t in texts)


question = dns_name("lists.example.com") + struct.pack(">HH", 16, 1)
records = [txt_rdata(b"tcp://a.example:443", b"udp://10.0.0.1:4433"), txt_rdata(b"")]
body = b"".join(b"\xc0\x0c" + struct.pack(">HHIH", 16, 1, 300, len(r)) + r for r in records)
write("dns_reply", "txt_reply", b"\x02" + struct.pack(">HHHHHH", 0x1234, 0x8180, 1, len(records), 0, 0)
      + question + body)
write("dns_reply", "txt_reply_uncompressed", b"\x02" + struct.pack(">HHHHHH", 0x4321, 0x8180, 1, 1, 0, 0)
      + question + dns_name("lists.example.com") + struct.pack(">HHIH", 16, 1, 60, len(records[0]))
      + records[0])
write("dns_reply", "name_error", b"\x02" + struct.pack(">HHHHHH", 0x0001, 0x8183, 1, 0, 0, 0) + question)
write("dns_reply", "truncated", b"\x02" + struct.pack(">HHHHHH", 0x0002, 0x8380, 1, 0, 0, 0) + question)
write("dns_reply", "domain", b"\x01lists.example.com.")

# Published lists: peer and server list bodies, TXT strings, list URLs.
write("list_text", "peer_list", b"\x00tcp://10.0.0.1:11010\r\n  udp://[fd00::1]:11010 \n\n"
      b"txt:nested.example\nquic://peer.example:4433\n\xef\xbb\xbfws://x:1\n")
write("list_text", "server_list", b"\x01udp://a.example:4433\nTCP://B.example:443\nwss://c.example:443\n"
      b"d.example:80\nbad\n")
write("list_text", "url", b"\x02https://user:p%40ss@lists.example:8443/a/b?c#d\n../other\n"
      b"http://proxy.local:3128\n.example,localhost\n")
write("list_text", "url_ipv6", b"\x02http://[fd00::1]/list\n//other.example/x\nproxy:8080\n*\n")

# The IP stack: scripted steps (step 0x10 fixes lengths and checksums).
def ipv4(proto, src, dst, payload, ident=1, frag=0):
    h = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), ident, frag, 64, proto, 0,
                    bytes(src), bytes(dst))
    return h + payload


def step_packet(pkt):
    return b"\x10" + struct.pack(">H", len(pkt)) + pkt


A, B = [10, 26, 0, 2], [10, 26, 0, 3]
udp = struct.pack(">HHHH", 5000, 53, 8 + 5, 0) + b"hello"
icmp = struct.pack(">BBHHH", 8, 0, 0, 7, 1) + b"ping"
syn = struct.pack(">HHIIBBHHH", 40000, 80, 1000, 0, 0x50, 0x02, 65535, 0, 0)
payload = bytes(range(40))
frag1 = ipv4(17, A, B, (struct.pack(">HHHH", 5000, 53, 8 + 40, 0) + payload)[:24], ident=9, frag=0x2000)
frag2 = ipv4(17, A, B, (struct.pack(">HHHH", 5000, 53, 8 + 40, 0) + payload)[24:], ident=9, frag=3)
write("netstack_input", "udp", b"\x00" + step_packet(ipv4(17, A, B, udp)))
write("netstack_input", "icmp_echo", b"\x01" + step_packet(ipv4(1, A, B, icmp)))
write("netstack_input", "fragments_then_timeout", b"\x00" + b"\x00" + struct.pack(">H", len(frag1)) + frag1
      + b"\x01\x64" + b"\x00" + struct.pack(">H", len(frag2)) + frag2)
write("netstack_input", "fragments", b"\x00" + b"\x00" + struct.pack(">H", len(frag2)) + frag2
      + b"\x00" + struct.pack(">H", len(frag1)) + frag1)
write("netstack_input", "tcp_syn_write_close", b"\x00" + step_packet(ipv4(6, A, B, syn))
      + b"\x02\x04\x01\x0a\x03\x00\x01\xff")

# The HTTP server: requests as a client sends them.
requests = {
    "get_query": b"GET /api/file?file_name=a.toml HTTP/1.1\r\nHost: x\r\n\r\n",
    "post_json": b'POST /api/save HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n'
                 b'Content-Length: 36\r\n\r\n{"file_name":"a.toml","config":"x"}\n',
    "chunked": b"POST /api/clear HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
               b'Transfer-Encoding: chunked\r\n\r\n10\r\n{"file_name":"a"\r\n15\r\n,"fields":["a","b"]}\r\n0\r\n\r\n',
    "pipelined": b"GET /api/file?file_name=a HTTP/1.1\r\nHost: x\r\n\r\n"
                 b'POST /api/preview HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 20\r\n\r\n'
                 b'{"subscription":"x"}',
    "expect_continue": b"PUT /other HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nhi",
    "http10": b"HEAD /api/file?file_name=%41 HTTP/1.0\r\n\r\n",
}
for label, req in requests.items():
    write("http_request", label, req)
