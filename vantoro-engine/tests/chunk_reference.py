"""The chunk cut rule and the chunk-list file form written out plainly, apart
from the engine's code and tables, for the chunker's pinned result: 1 MiB of the
tests' seeded bytes (seed 1) at target 65,536, its chunk count and the SHA-256
of its chunk-list bytes. Run: python3 chunk_reference.py [seed]"""
import hashlib
import struct
import sys

# The gear table, eight values a row, row i holding bytes 8i to 8i + 7.
GEAR = [
    0xF6F7F43E, 0x3438B8A5, 0x9BA9295C, 0xE2C00712, 0x6567F35A, 0xB871F479, 0x9D5725A2, 0x37A2BAB3,  # 0
    0x6A981F3B, 0xD999CB51, 0x0E2CC62A, 0xA3A8DEFA, 0x29FB044B, 0x946A2528, 0x2DA3C097, 0xE20028FF,  # 8
    0xFB70CC56, 0x5046329A, 0x8554B569, 0x5ECE9BD5, 0xFA352084, 0x3906C347, 0x439E9D4B, 0x51E65690,  # 16
    0x499E71DB, 0x3CBD6931, 0x77471B06, 0x03755199, 0x4C54FBB4, 0xDA485041, 0xFE07FA1E, 0xB0B91920,  # 24
    0x71D50CDA, 0x33F2327F, 0x716391BB, 0xCA1B5E3E, 0xC1D0D2E2, 0xCD567B8F, 0x938155B6, 0x6049C921,  # 32
    0x6910885C, 0x1344F6C9, 0x351788BB, 0xE2D235F4, 0x866D0E1F, 0xE143BCC8, 0xC6D23D50, 0xDE0532F0,  # 40
    0x26C7D310, 0x9312ED05, 0xF939842E, 0x6942379C, 0xBED4CC6B, 0xD09EAAF9, 0xC4CF9A03, 0xEDEEAE21,  # 48
    0xA051B16A, 0xDBB34573, 0x7A7BEAC9, 0x829CBC7E, 0x8BD4E3B6, 0xB0336DD7, 0xCBE342A3, 0x31AD55B1,  # 56
    0x69641C4D, 0x64620B3E, 0xC9921468, 0x2963B7ED, 0x78D0056F, 0x0BD7607D, 0x0ED190E2, 0x33CE4C7A,  # 64
    0x244D6A9C, 0x5D009003, 0x20A1303F, 0x0B3B1126, 0xAFAE8B4B, 0x70E49AC4, 0x7A3CF187, 0x22236AF2,  # 72
    0x471D2636, 0x7BC9989B, 0x3EA2DD3E, 0xC0929775, 0x84097EF9, 0xB0171DD6, 0x959D0E76, 0xAD33A0F6,  # 80
    0x3B8DF6A3, 0x5333DB60, 0x99569876, 0x04E8606E, 0x30FD71F0, 0x3FF7D083, 0x13099EEB, 0x3CCEB892,  # 88
    0x30BDDE51, 0x4FEB4C76, 0xD7F6FF51, 0xEF174102, 0xB57948D0, 0x479C083D, 0x00D15256, 0x5138C2E3,  # 96
    0x4DB5F90D, 0xA8B41D09, 0x9A3819F2, 0x4732885E, 0x967EAAE2, 0x0B33539A, 0xBF01610F, 0x431D4197,  # 104
    0x09CB17EE, 0xABA2EBBF, 0x5D770227, 0xF28F4CA7, 0x3333B0DC, 0xCF62B9A7, 0x0116F697, 0x193ED28D,  # 112
    0xDE717C46, 0x684734FC, 0xB44F73F2, 0x2E0C3FD5, 0x02BB9B28, 0xC73FD263, 0x18D85D5C, 0x2B377848,  # 120
    0x40C2E639, 0xAA595683, 0x7712E470, 0xC8005DA4, 0xDE90E9CF, 0xF90292A8, 0x33AA44E0, 0xA1925181,  # 128
    0xA9ED89F5, 0x068135DB, 0xF73C335E, 0x290870D3, 0xDF0538B2, 0xA82ADB74, 0x813D2800, 0xBD8AA68E,  # 136
    0x7B91B1F8, 0xA90EFB00, 0x76B27009, 0x38363589, 0xD4E34C22, 0x78D11041, 0x213A77CB, 0x70920E0C,  # 144
    0xEC8525F0, 0xE65B15B9, 0x7434997D, 0xB2612C74, 0x0C67B490, 0xAB3824AE, 0x74CE5EA4, 0x201E25C9,  # 152
    0x98D48B4E, 0xEE456B93, 0xBB9A14F0, 0xD77B32C5, 0x21496AF7, 0x065C36E9, 0x555A371F, 0x5E8EF876,  # 160
    0xFD1E86E9, 0xE7258DB0, 0x41533935, 0x168EF282, 0x31D23C0F, 0x88733EF2, 0xDEB77955, 0xF74EE632,  # 168
    0x45B848B9, 0xC8092F49, 0x6112392B, 0x9BBDE34B, 0xCEDAB570, 0xFD15FB57, 0x16E17A96, 0x0C1C1BC5,  # 176
    0xDC4B86B9, 0x3EBA9CCD, 0x5F0F15EA, 0x0AFF4B0F, 0x1D2415CB, 0xDE1D5BD1, 0x431DCAFC, 0x5B210F79,  # 184
    0x110F102A, 0xD2CCC35F, 0xF1DB56A3, 0x863CBD4E, 0x17672C62, 0x3564329F, 0xACC213A7, 0xE2821436,  # 192
    0x86FBDA5F, 0x7F52D25F, 0x2C30DC92, 0xF1B6DE8E, 0x369366A5, 0x23710B7B, 0xB88915EF, 0x018AB1FD,  # 200
    0xB911CD2A, 0x1E5BE3AA, 0xDE1F00E7, 0xEE72E382, 0x4E3B2DC3, 0x3B945FB8, 0x8E28C4A3, 0x838C02CC,  # 208
    0x5DECFFFC, 0x81AFCF35, 0xFA9A006C, 0x58A0FE07, 0x14C0F07E, 0x3F72FD8D, 0x1CB9178F, 0x3AA85F4A,  # 216
    0x30D9E076, 0x462BFE49, 0x9EAB90B7, 0xB671B05E, 0x8B76E80C, 0x57172CB9, 0x25A836A0, 0xF95135F4,  # 224
    0x5C772E11, 0xB83501A9, 0x3E02A718, 0xA4240A15, 0x528C2A1A, 0x8494DE44, 0xF08C6B3D, 0x5DB392EF,  # 232
    0x5350B91E, 0x1FB20F28, 0xAD1936F9, 0x91AAA570, 0x43267156, 0x0AF0BDDD, 0x63CF834F, 0xBD45FC74,  # 240
    0x8122DA5E, 0x0B31A83C, 0x3A45EC8D, 0x491AA160, 0x6D0958CE, 0x2B880539, 0x147DC842, 0xAA55F91F,  # 248
]
assert len(GEAR) == 256 and len(set(GEAR)) == 256

M64 = (1 << 64) - 1


def random_bytes(n, seed):
    """The tests' xorshift byte generator."""
    out = bytearray(n)
    x = (seed * 0x9E3779B97F4A7C15 + 1) & M64
    for i in range(n):
        x ^= (x << 13) & M64
        x ^= x >> 7
        x ^= (x << 17) & M64
        out[i] = (x >> 32) & 0xFF
    return bytes(out)


def chunk_lengths(data, target):
    k = target.bit_length() - 1
    lengths = []
    h = 0
    length = 0
    for b in data:
        length += 1
        if length <= target // 4:
            continue
        h = (2 * h + GEAR[b]) & 0xFFFFFFFF
        if ((length < target and h < (1 << (31 - k)))
                or (length >= target and h < (1 << (33 - k))) or length == 4 * target):
            lengths.append(length)
            h = 0
            length = 0
    if length:
        lengths.append(length)
    return lengths


def chunk_list_bytes(data, target):
    lengths = chunk_lengths(data, target)
    out = b"VTD1" + struct.pack("<QII", len(data), target, len(lengths))
    start = 0
    for n in lengths:
        out += struct.pack("<I", n) + hashlib.sha256(data[start:start + n]).digest()[:16]
        start += n
    return lengths, out


if __name__ == "__main__":
    seed = int(sys.argv[1]) if len(sys.argv) > 1 else 1
    lengths, body = chunk_list_bytes(random_bytes(1 << 20, seed), 65536)
    print(len(lengths), "chunks:", lengths)
    print("sha256", hashlib.sha256(body).hexdigest())
