#!/usr/bin/env python3
"""Independent check of the route probe's ask and answer bytes.

Rebuilds both 64-byte datagrams from the wire secret, the probe nonce and the
lane id with the Python `cryptography` package alone and compares them byte
for byte with what the program produced. Exit status 0 when they match.
"""
import struct
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from key_schedule import extract, key_iv, nonce

PROBE_SALT = b"vantoro probe 3"


def probe(keys, flags, lane, probe_nonce):
    key, iv = keys
    aad = bytes([0x36, flags, 0, 0]) + struct.pack(">IQ", lane, 0) + probe_nonce
    return aad + AESGCM(key).encrypt(nonce(iv, 0), bytes(16), aad)


def main():
    wire_secret, probe_nonce, lane, ask, answer = sys.argv[1:]
    prk = extract(PROBE_SALT, bytes.fromhex(wire_secret))
    probe_nonce = bytes.fromhex(probe_nonce)
    lane = int(lane)
    problems = []
    if probe(key_iv(prk, b"probe ask", probe_nonce), 1, lane, probe_nonce).hex() != ask:
        problems.append("ask differs")
    if probe(key_iv(prk, b"probe answer", probe_nonce), 3, lane, probe_nonce).hex() != answer:
        problems.append("answer differs")
    if problems:
        print("; ".join(problems))
        return 1
    print("probe bytes match")
    return 0


if __name__ == "__main__":
    sys.exit(main())
