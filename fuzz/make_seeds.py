#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets into corpus/: a few well-formed
streams of each kind, so that fuzzing starts from frames, records and
requests instead of noise. Run it again after changing it; inputs a fuzzer
found failing are kept next to the seeds under names of their own."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(bytes(data))


def frame(code, board, pkt, payload):
    assert len(payload) % 4 == 0
    words = len(payload) // 4
    return bytes([0xAA, 0xEE, code, board, pkt]) + words.to_bytes(3, "big") + payload


def be32s(values):
    return b"".join(struct.pack(">I", v & 0xFFFFFFFF) for v in values)


def spectrum_record(depth, spectrum_id, fill):
    stats = [0] * 32
    stats[0] = 1  # packet count
    stats[1] = spectrum_id
    bins = bytes((fill + i) & 0xFF for i in range(depth * 2))
    return be32s(stats) + bins


def list_units(n):
    out = b""
    for k in range(n):
        value = (100 + k) | ((1000 * k) << 16)
        out += struct.pack(">II", value & 0xFFFFFFFF, value >> 32)
    return out


# Frame finder: first byte picks the depth (0: 1024), second the chunk size.
answers = frame(0xD0, 0, 5, be32s([0x00040201])) + frame(0xD1, 1, 6, b"")
write("frame_finder_fuzz", "answers", b"\x00\x10" + answers)
write("frame_finder_fuzz", "spectrum", b"\x00\x07" + frame(0xD2, 0, 0, spectrum_record(1024, 1, 3)))
write("frame_finder_fuzz", "map_and_list",
      b"\x00\x40" + frame(0xD6, 1, 0, spectrum_record(1024, 2, 9)) + frame(0xD4, 0, 0, list_units(8)))
write("frame_finder_fuzz", "garbage_between",
      b"\x01\x05" + b"\x00\xAA\x12" + answers + b"\xAA\xEE\x01" + frame(0xD3, 0, 0, be32s(range(16))))

# Payload decoders: mode index, depth index, gating, length; then payloads,
# each after a byte that gives its length in 16-byte steps.
def payloads(*chunks):
    out = b""
    for c in chunks:
        n = max(0, (len(c) - 1) // 16)
        c = c[: n * 16 + 1]
        out += bytes([n]) + c
    return out


rec = spectrum_record(1024, 1, 5)
write("payload_decoder_fuzz", "spectrum", b"\x00\x00\x00\x00" + payloads(rec[:241], rec[241:]))
write("payload_decoder_fuzz", "map", b"\x01\x00\x01\x00" + payloads(rec[:241], rec[241:]))
write("payload_decoder_fuzz", "wave", b"\x03\x00\x00\x02" + payloads(be32s(range(64))))
write("payload_decoder_fuzz", "list", b"\x04\x00\x00\x00" + payloads(list_units(30)))
write("payload_decoder_fuzz", "list_wave", b"\x05\x00\x00\x00" + payloads(list_units(60)))


# Request parser: first byte picks the chunk size.
def request(code, board, pkt, address, words):
    body = bytes([board, pkt, address, len(words), 0]) + be32s(words)
    stuffed = body.replace(b"\xDD", b"\xDD\xDD")
    return b"\xDD\xAA\xAA\xEE" + bytes([code]) + stuffed + b"\xDD\x55"


write("request_parser_fuzz", "read_and_write",
      b"\x08" + request(0xD0, 1, 0xDD, 16, []) + request(0xD1, 0, 7, 4, [0x12DD3456]))
write("request_parser_fuzz", "reset", b"\x02" + b"\xDD\x55\xDD\xEE" + request(0xD1, 0, 1, 3, [1]))
