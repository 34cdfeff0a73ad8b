#!/usr/bin/env python3
"""Writes the JSON benchmark documents into DIR (the same ones for every run):
records.json (objects of mixed members), integers.json, reals.json (coordinate pairs),
strings.json (long texts with escapes and non-ASCII), text.json (texts mostly outside ASCII, in
sequences of two, three and four bytes) and nested.json (deep small containers)."""
import json
import os
import random
import sys


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    rng = random.Random(7)
    words = ["alpha", "beta", "gamma", "delta", "update", "patch", "title", "content", "\u00e9t\u00e9",
             "\u20ac", "path/to/file", "quote\"d", "tab\there"]

    scripts = ["\u00e9t\u00e9", "\u03b1\u03bb\u03c6\u03b1", "\u30b2\u30fc\u30e0", "\u66f4\u65b0",
               "\U0001f3ae", "\u20ac12", "title"]

    def word():
        return rng.choice(words)

    records = [{
        "id": "UP%04d-TEST%05d_00-%016X" % (rng.randrange(10000), i, rng.getrandbits(64)),
        "size": rng.randrange(1 << 40), "offset": rng.randrange(1 << 20), "state": rng.randrange(8),
        "enabled": rng.random() < 0.5, "name": " ".join(word() for _ in range(4)),
        "tags": [word() for _ in range(rng.randrange(4))], "progress": rng.random(),
        "owner": {"user": rng.randrange(0x10000000, 0x1FFFFFFF), "account": rng.getrandbits(63)},
        "note": None,
    } for i in range(15000)]
    docs = {
        "records.json": json.dumps(records, indent=1),
        "integers.json": json.dumps([[rng.randrange(-(1 << 62), 1 << 62) for _ in range(10)]
                                     for _ in range(25000)]),
        "reals.json": json.dumps({"type": "polygon", "coordinates": [
            [[round(rng.uniform(-180, 180), 6), round(rng.uniform(-90, 90), 6)] for _ in range(500)]
            for _ in range(200)]}),
        "strings.json": json.dumps([" ".join(word() for _ in range(rng.randrange(20, 200)))
                                    for _ in range(3000)], ensure_ascii=rng.random() < 2),
        "text.json": json.dumps([" ".join(rng.choice(scripts) for _ in range(rng.randrange(20, 200)))
                                 for _ in range(3000)], ensure_ascii=False),
        "nested.json": json.dumps([{"a": [{"b": [[i, {"c": [True, None]}]]}], "d": {"e": {"f": i}}}
                                   for i in range(20000)]),
    }
    for name, text in docs.items():
        with open(os.path.join(out, name), "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
