#!/usr/bin/env python3
"""Independent check of the UDP hello and lane packet bytes.

Rebuilds the client's hello, the server's reply and one sealed lane packet from
the inputs with the Python `cryptography` package alone, and compares them byte
for byte with what the engine produced. Exit status 0 when everything matches.
"""
import json
import struct
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from key_schedule import HELLO_SALT, SESSION_SALT, expand, extract, key_iv, nonce


def header(kind, conn_id, packet_number):
    return bytes([0x30 | kind, 1, 0, 0]) + struct.pack(">IQ", conn_id, packet_number)


def sealed_hello(keys, kind, conn_id, packet_number, clear_nonce, text, size):
    key, iv = keys
    aad = header(kind, conn_id, packet_number) + clear_nonce
    body = struct.pack(">H", len(text)) + text
    body += bytes(size - len(aad) - len(body) - 16)
    return aad + AESGCM(key).encrypt(nonce(iv, packet_number), body, aad)


def main():
    (secret, client_nonce, server_nonce, conn_id, pn, size, lanes, client, hello, body, reply,
     lane_pn, payload, lane_packet) = sys.argv[1:]
    secret = bytes.fromhex(secret)
    client_nonce = bytes.fromhex(client_nonce)
    server_nonce = bytes.fromhex(server_nonce)
    conn_id, pn, size, lanes, lane_pn = int(conn_id), int(pn), int(size), int(lanes), int(lane_pn)

    text = ('{"v":1,"size":%d,"lanes":%d,"client":%s,"feat":["pace","until","checkprog"]}'
            % (size, lanes, json.dumps(client))).encode()
    hello_keys = key_iv(extract(HELLO_SALT, secret), b"hello", client_nonce)
    want_hello = sealed_hello(hello_keys, 1, conn_id, pn, client_nonce, text, size)

    master = expand(extract(SESSION_SALT, secret + client_nonce + server_nonce), b"master", 32)
    want_reply = sealed_hello(key_iv(master, b"hello ok", b""), 2, conn_id, pn, server_nonce,
                              body.encode(), size)

    key, iv = key_iv(master, b"c2s", (lane_pn >> 22).to_bytes(8, "big"))
    aad = header(3, conn_id, lane_pn)
    want_packet = aad + AESGCM(key).encrypt(nonce(iv, lane_pn), bytes.fromhex(payload), aad)

    problems = []
    if want_hello.hex() != hello:
        problems.append("hello differs")
    if len(bytes.fromhex(hello)) != size:
        problems.append("hello size differs")
    if want_reply.hex() != reply:
        problems.append("reply differs")
    if want_packet.hex() != lane_packet:
        problems.append("lane packet differs")
    if problems:
        print("; ".join(problems))
        return 1
    print("hello bytes match")
    return 0


if __name__ == "__main__":
    sys.exit(main())
