#!/usr/bin/env python3
"""Writes a settings-registry file from the file format's description alone, as a reference
that shares no code with the daemon's loader or writer.

Reads one JSON object on standard input:
  {"version": 0x80000, "scramble": null | {"key": "16 hex digits", "seed": int,
   "table": "16 hex digits", "zero": int},
   "entries": [[id, "int", value] | [id, "str", "text"] | [id, "bin", "hex digits"], ...]}
and writes the file's bytes to the path given as the only argument.

Format: a 32-byte head {version, key count, value bytes, hash, 16 reserved}, 16-byte key
records {id u32, type u16, size u16, reserved u16, hash u16, value u32}, then the stored values
in record order; all little-endian. Scrambled files (any version outside 0x80000..0x91520) XOR
every unit (the head, each record, each stored value) with the 8-byte key from the unit's first
byte, and carry hashes: the head's 4 bytes over the 32 head bytes with the hash field 0, a
record's 2 bytes over its 16 bytes with the hash field 0, and a value's 4 bytes in front of the
value over its size bytes, the value padded to a multiple of 4. A hash of n bytes is the n most
significant bytes of a 64-bit state, most significant first: the state starts at the seed and
for the byte d at position k (0 to 7) of each group of 8 becomes
(state + ((d ^ table[k]) << 8k)) * (d or the zero multiplier) modulo 2^64.
"""
import json
import struct
import sys

MASK = (1 << 64) - 1


def state_of(data, c):
    state = c["seed"]
    for i, d in enumerate(data):
        k = i % 8
        x = d ^ c["table"][k]
        m = d if d != 0 else c["zero"]
        state = ((state + (x << (8 * k))) * m) & MASK
    return state


def hash_bytes(data, c, n):
    return state_of(data, c).to_bytes(8, "big")[:n]


def xor(unit, c):
    return bytes(b ^ c["key"][i % 8] for i, b in enumerate(unit))


def main():
    layout = json.load(sys.stdin)
    c = layout.get("scramble")
    if c:
        c = {"key": bytes.fromhex(c["key"]), "seed": c["seed"],
             "table": bytes.fromhex(c["table"]), "zero": c["zero"]}
    records, values, offset = [], b"", 0
    for ident, kind, value in layout["entries"]:
        if kind == "int":
            records.append([ident, 0, 4, value & 0xFFFFFFFF])  # the size is not read for integers
            continue
        data = value.encode() + b"\0" if kind == "str" else bytes.fromhex(value)
        stored = data
        if c:
            stored = hash_bytes(data, c, 4) + data
            stored += b"\0" * (-len(stored) % 4)
            stored = xor(stored, c)
        records.append([ident, 1 if kind == "str" else 2, len(data), offset])
        values += stored
        offset += len(stored)
    out = []
    head = bytearray(struct.pack("<IIII16x", layout["version"], len(records), len(values), 0))
    if c:
        head[12:16] = hash_bytes(head, c, 4)
        head = xor(head, c)
    out.append(bytes(head))
    for ident, kind, size, value in records:
        rec = bytearray(struct.pack("<IHHHHI", ident, kind, size, 0, 0, value))
        if c:
            rec[10:12] = hash_bytes(rec, c, 2)
            rec = xor(rec, c)
        out.append(bytes(rec))
    out.append(values)
    with open(sys.argv[1], "wb") as f:
        f.write(b"".join(out))


main()
