#!/usr/bin/env python3
"""Independent derivation of the node certificate, for the golden values of
node_cert_test.cpp: python3 node_cert_oracle.py [PASSWORD...] (no argument:
the network without a password). Prints the key seed, the DER and the
fingerprint in hex, one per line, for each password."""
import datetime
import hashlib
import sys
import warnings

from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519

SEED_LABEL = b"qel2-node-key-seed-1"
SERIAL_LABEL = b"qel2-serial-v1"
DEFAULT_SEED = b"qelnodes"
ITERATIONS = 750_000
# Newer versions of the library warn on the naive dates compared below.
warnings.filterwarnings("ignore", message="Properties that return a na")
ED25519 = bytes.fromhex("06032b6570")  # OID 1.3.101.112


# The certificate builder of `cryptography` refuses serials of 160 bits, so
# the DER is written here by hand and only parsed back with the library.
def tlv(tag: int, body: bytes) -> bytes:
    n = len(body)
    if n < 0x80:
        head = bytes([n])
    else:
        raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
        head = bytes([0x80 | len(raw)]) + raw
    return bytes([tag]) + head + body


def seq(*parts: bytes) -> bytes:
    return tlv(0x30, b"".join(parts))


def integer(v: int) -> bytes:
    raw = v.to_bytes(max(1, (v.bit_length() + 8) // 8), "big")  # room for the sign bit
    return tlv(0x02, raw)


def name(cn: str) -> bytes:
    attr = seq(tlv(0x06, bytes.fromhex("550403")), tlv(0x0C, cn.encode("utf-8")))
    return seq(tlv(0x31, attr))


def derive(seed: bytes):
    d = hashlib.sha256(SEED_LABEL + seed).digest()
    for _ in range(ITERATIONS):
        d = hashlib.sha256(d).digest()
    key = ed25519.Ed25519PrivateKey.from_private_bytes(d)
    pub = key.public_key().public_bytes(serialization.Encoding.Raw,
                                        serialization.PublicFormat.Raw)
    serial = int.from_bytes(hashlib.sha256(SERIAL_LABEL + seed).digest()[:20], "big")
    alg = seq(ED25519)
    subject = name("Deterministic Self-Signed Cert")
    validity = seq(tlv(0x17, b"700101000000Z"), tlv(0x18, b"29690503000000Z"))
    spki = seq(alg, tlv(0x03, b"\x00" + pub))
    san = seq(tlv(0x82, b"deterministic-node"))
    extensions = tlv(0xA3, seq(seq(tlv(0x06, bytes.fromhex("551d11")), tlv(0x04, san))))
    tbs = seq(tlv(0xA0, integer(2)), integer(serial), alg, subject, validity, subject, spki,
              extensions)
    der = seq(tbs, alg, tlv(0x03, b"\x00" + key.sign(tbs)))
    # Parsed back: the library agrees on every field written above.
    cert = x509.load_der_x509_certificate(der)
    assert cert.serial_number == serial
    epoch = datetime.datetime(1970, 1, 1)
    assert cert.not_valid_before == epoch
    assert cert.not_valid_after == epoch + datetime.timedelta(days=365_000)
    assert cert.extensions.get_extension_for_class(x509.SubjectAlternativeName).value \
        .get_values_for_type(x509.DNSName) == ["deterministic-node"]
    key.public_key().verify(cert.signature, cert.tbs_certificate_bytes)
    pkcs8 = key.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
                              serialization.NoEncryption())
    return d, pkcs8, der, hashlib.sha256(der).digest()


def main():
    seeds = [a.encode("utf-8") for a in sys.argv[1:]] or [DEFAULT_SEED]
    for s in seeds:
        d, pkcs8, der, fp = derive(s)
        print(s.decode("utf-8"))
        print(d.hex())
        print(pkcs8.hex())
        print(der.hex())
        print(fp.hex())


if __name__ == "__main__":
    main()
