"""The protocol's key schedule, written from the Python `cryptography` package
alone, for the independent byte checks of the hello and the stream handshake."""
import hashlib
import hmac

from cryptography.hazmat.primitives import hashes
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
