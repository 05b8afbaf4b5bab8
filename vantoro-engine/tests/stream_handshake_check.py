#!/usr/bin/env python3
"""Independent check of the "VTS1" stream handshake bytes.

Given the inputs and the records the engine produced, rebuilds the client
record and the server reply from the key schedule with the Python
`cryptography` package alone, and compares them byte for byte, together with
the stream keys of the stream. Exit status 0 when everything matches.
"""
import struct
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from key_schedule import HELLO_SALT, SESSION_SALT, expand, extract, key_iv, nonce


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
