#!/usr/bin/env python3
"""Independent check of the "VTS1" stream handshake bytes.

Given the inputs and the records the engine produced, rebuilds the client
record and the server reply from the key schedule with the Python
`cryptography` package alone, and compares them byte for byte, together with
the stream keys of the stream. Exit status 0 when everything matches.
"""
import hashlib
import hmac
import struct
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDFExpand

HELLO_SALT = b"vantoro hello 3"
SESSION_SALT = b"vantoro session 3"


def extract(salt, ikm):
    return hmac.new(salt, ikm, hashlib.sha256).digest()


def expand(prk, info, length):
    return HKDFExpand(algorithm=hashes.SHA256(), length=length, info=info).derive(prk)


def key_iv(prk, label, context):
    return (expand(prk, label + context + b" key", 32), expand(prk, label + context + b" iv", 12))


def nonce(iv, packet_number):
    tail = int.from_bytes(iv[4:], "big") ^ packet_number
    return iv[:4] + tail.to_bytes(8, "big")


def seal_empty(keys, packet_number, aad):
    key, iv = keys
    return aad + AESGCM(key).encrypt(nonce(iv, packet_number), b"", aad)


def main():
    (secret, client_nonce, session_id, index, count, server_nonce, record, reply, c2s, s2c) = sys.argv[1:]
    secret = bytes.fromhex(secret)
    client_nonce = bytes.fromhex(client_nonce)
    server_nonce = bytes.fromhex(server_nonce)
    index = int(index)
    packet_number = (1 << 40) + index

    hello = key_iv(extract(HELLO_SALT, secret), b"hello", client_nonce)
    aad = b"VTS1" + struct.pack(">I", int(session_id)) + client_nonce + struct.pack(">HBB", index, 0, int(count))
    want_record = seal_empty(hello, packet_number, aad)

    master = expand(extract(SESSION_SALT, secret + client_nonce + server_nonce), b"master", 32)
    want_reply = seal_empty(key_iv(master, b"hello ok", b""), packet_number, b"VTS1" + server_nonce)

    idx = struct.pack(">H", index)
    want_c2s = b"".join(key_iv(master, b"stream", b"c2s" + idx))
    want_s2c = b"".join(key_iv(master, b"stream", b"s2c" + idx))

    failures = []
    for name, want, got in (("record", want_record, record), ("reply", want_reply, reply),
                            ("c2s keys", want_c2s, c2s), ("s2c keys", want_s2c, s2c)):
        if want.hex() != got:
            failures.append(f"{name}: want {want.hex()} got {got}")
    if failures:
        print("\n".join(failures))
        return 1
    print("handshake bytes match")
    return 0


if __name__ == "__main__":
    sys.exit(main())
