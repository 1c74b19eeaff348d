#!/usr/bin/env python3
"""Golden bytes for vnet_test.cpp: the segments one TCPv4 super-packet splits
into, and the GSO write three segments coalesce into, computed here from the
protocol rules alone (RFC 791/793 checksums, the virtio-net header layout of a
little-endian host)."""
import struct


def csum(data: bytes) -> int:
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return s


SRC, DST = bytes([10, 1, 2, 3]), bytes([10, 9, 8, 7])
OPTIONS = bytes([1, 1, 8, 10, 0, 0, 0, 7, 0, 0, 0, 9])  # NOP NOP timestamp


def ip_header(total: int, ident: int) -> bytes:
    h = struct.pack("!BBHHHBBH4s4s", 0x45, 0, total, ident, 0x4000, 64, 6, 0, SRC, DST)
    return h[:10] + struct.pack("!H", 0xFFFF - csum(h)) + h[12:]


def tcp(seq: int, flags: int, payload: bytes, check=None) -> bytes:
    h = struct.pack("!HHIIBBHHH", 40000, 5201, seq, 0x01020304, (32 // 4) << 4, flags, 512,
                    0, 0) + OPTIONS
    if check is None:
        pseudo = SRC + DST + struct.pack("!BBH", 0, 6, len(h) + len(payload))
        check = 0xFFFF - csum(pseudo + h + payload)
    return h[:16] + struct.pack("!H", check) + h[18:] + payload


def packet(ident: int, seq: int, flags: int, payload: bytes) -> bytes:
    t = tcp(seq, flags, payload)
    return ip_header(20 + len(t), ident) + t


FIN, PSH, ACK, CWR = 0x01, 0x08, 0x10, 0x80
payload = b"0123456789"
seq0 = 0xFFFFFFFA  # wraps in the second segment

print("split: segments of 4 + 4 + 2 payload bytes")
for i, off in enumerate(range(0, len(payload), 4)):
    flags = ACK
    if i == 0:
        flags |= CWR
    if off + 4 >= len(payload):
        flags |= FIN | PSH
    print(packet((0xFFFE + i) & 0xFFFF, (seq0 + off) & 0xFFFFFFFF, flags, payload[off:off + 4]).hex())

print("coalesce: virtio-net header + super-packet")
tcp_len = 32 + len(payload)
pseudo = SRC + DST + struct.pack("!BBH", 0, 6, tcp_len)
t = tcp(seq0, ACK | PSH, payload, check=csum(pseudo))
vnet = struct.pack("<BBHHHH", 1, 1, 52, 4, 20, 16)
print((vnet + ip_header(20 + tcp_len, 0xFFFE) + t).hex())
