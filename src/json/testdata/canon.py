#!/usr/bin/env python3
"""Reference for the JSON round-trip test, built on python3's json module.

Every answer is followed by a NUL byte, so that one run serves many documents.

  canon.py FILE...       read each FILE with json.loads and print it the way our writer writes it:
                         compact, members in byte-wise key order, "/" and 0x7F escaped, integers
                         that fit 64 bits as integers (unsigned, or signed above -2^63), every other
                         number as "%f" with a zero fraction cut, NaN and infinities as null.
  canon.py --dumps FILE...
                         print python's own compact dumps (sorted keys, no ASCII escaping).
  canon.py --generate SEED...
                         print a random document for each seed (the same one for the same seed).
  canon.py --text FILE...
                         print each FILE's bytes as our writer writes a string holding them: read
                         as UTF-8 with one U+FFFD for each maximal subpart of an ill-formed
                         sequence (bytes.decode "replace"), then quoted and escaped.
A document that json.loads refuses gives "REJECT <reason>".
"""
import json
import math
import random
import sys

ESCAPES = {8: "\\b", 9: "\\t", 10: "\\n", 12: "\\f", 13: "\\r", 0x22: '\\"', 0x2F: "\\/",
           0x5C: "\\\\"}


def escape(s):
    out = bytearray()
    for b in s.encode("utf-8", "surrogatepass"):
        if b in ESCAPES:
            out += ESCAPES[b].encode()
        elif b < 0x20 or b == 0x7F:
            out += b"\\u%04x" % b
        else:
            out.append(b)
    return b'"' + bytes(out) + b'"'


def real(d):
    if math.isnan(d) or math.isinf(d):
        return b"null"
    text = "%f" % d
    head, _, frac = text.partition(".")
    return (head if frac.strip("0") == "" else text).encode()


def canon(v):
    if v is None:
        return b"null"
    if v is True:
        return b"true"
    if v is False:
        return b"false"
    if isinstance(v, int):
        if -(2 ** 63) < v < 2 ** 64:
            return str(v).encode()
        return real(float(v))
    if isinstance(v, float):
        return real(v)
    if isinstance(v, str):
        return escape(v)
    if isinstance(v, list):
        return b"[" + b",".join(canon(e) for e in v) + b"]"
    items = sorted(v.items(), key=lambda kv: kv[0].encode("utf-8", "surrogatepass"))
    return b"{" + b",".join(escape(k) + b":" + canon(x) for k, x in items) + b"}"


def generate(rng, depth=0):
    kind = rng.randrange(9 if depth < 6 else 6) if depth > 0 else rng.choice([6, 8])
    if kind == 0:
        return None
    if kind == 1:
        return rng.random() < 0.5
    if kind == 2:
        return rng.choice([0, 1, -1, 2 ** 63 - 1, 2 ** 64 - 1, -(2 ** 63) + 1,
                           rng.randrange(-10 ** 12, 10 ** 12)])
    if kind == 3:
        return rng.choice([0.5, -2.25, 1e300, 3.0, rng.uniform(-1e6, 1e6),
                           rng.randrange(1, 10 ** 6) / 1024])
    if kind in (4, 5):
        return text(rng, "ab/\\\"\t\n\x01\x7f \u00e9\u20ac\U0001f600xyz", 0, 12)
    if kind in (6, 7):
        return [generate(rng, depth + 1) for _ in range(rng.randrange(1, 6))]
    # Few distinct keys, so that members often meet again under other parents.
    return {text(rng, "abcB\u00e9_", 1, 4): generate(rng, depth + 1)
            for _ in range(rng.randrange(1, 6))}


def text(rng, alphabet, least, most):
    return "".join(rng.choice(alphabet) for _ in range(rng.randrange(least, most)))


def read(path, dumps):
    with open(path, "rb") as f:
        data = f.read()
    try:
        value = json.loads(data)
    except (ValueError, UnicodeDecodeError) as e:
        return ("REJECT %s" % type(e).__name__).encode()
    if dumps:
        return json.dumps(value, sort_keys=True, separators=(",", ":"),
                          ensure_ascii=False).encode("utf-8", "surrogatepass")
    return canon(value)


def main():
    args = sys.argv[1:]
    out = sys.stdout.buffer
    if args[0] == "--generate":
        for seed in args[1:]:
            rng = random.Random(int(seed))
            doc = json.dumps(generate(rng, 0), ensure_ascii=rng.random() < 0.5,
                             indent=rng.choice([None, 1, "\t"]))
            out.write(doc.encode() + b"\0")
        return 0
    if args[0] == "--text":
        for path in args[1:]:
            with open(path, "rb") as f:
                out.write(escape(f.read().decode("utf-8", "replace")) + b"\0")
        return 0
    dumps = args[0] == "--dumps"
    for path in args[1:] if dumps else args:
        out.write(read(path, dumps) + b"\0")
    return 0


if __name__ == "__main__":
    sys.exit(main())
