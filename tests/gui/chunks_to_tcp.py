#!/usr/bin/env python3
"""Turns a recording's trace.pcapng (one chunk per packet behind a 24-byte record header, link
type 147) into text2pcap input: each chunk a TCP segment on port 4840, its direction from the
record header, so that tshark reads the chunks as OPC UA.

usage: chunks_to_tcp.py TRACE_PCAPNG > text2pcap input
"""
import struct
import sys

HEADER = 24
ENHANCED_PACKET = 6


def packets(data):
    at = 0
    while at + 12 <= len(data):
        kind, length = struct.unpack_from("<II", data, at)
        if length < 12 or at + length > len(data):
            raise SystemExit(f"a block at {at} runs past the file")
        if kind == ENHANCED_PACKET:
            captured = struct.unpack_from("<I", data, at + 20)[0]
            yield data[at + 28 : at + 28 + captured]
        at += length


def main():
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    out = sys.stdout
    for packet in packets(data):
        if len(packet) < HEADER:
            raise SystemExit("a packet shorter than its record header")
        received = packet[1] & 1
        chunk = packet[HEADER:]
        direction = "I" if received else "O"
        for offset in range(0, len(chunk), 16):
            line = " ".join(f"{b:02x}" for b in chunk[offset : offset + 16])
            prefix = f"{direction} " if offset == 0 else ""
            out.write(f"{prefix}{offset:06x} {line}\n")


main()
