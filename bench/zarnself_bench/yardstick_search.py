#!/usr/bin/env python3
"""In-process yardstick of the self-service search: json.load of the fixture, then
the same rule as the program (prepared entries, sort by signature_date newest
first, every word of "fire fox" in name/description/editor/package/keywords,
ASCII case). Median of five: BENCH_SECONDS= on stderr, the match count on stdout.
Usage: yardstick_search.py FIXTURE.json"""
import json
import sys
import time


def median5(step):
    t = []
    for _ in range(5):
        t0 = time.perf_counter()
        step()
        t.append(time.perf_counter() - t0)
    return sorted(t)[2]


path = sys.argv[1]
entries = None


def load():
    global entries
    with open(path) as f:
        entries = json.load(f)


load()
words = "fire fox".upper().split()


def search():
    s = sorted(entries, key=lambda e: e.get("signature_date", ""), reverse=True)
    out = []
    for e in s:
        hay = " ".join(str(e.get(k, "")) for k in ("name", "description", "editor", "package", "keywords")).upper()
        if all(w in hay for w in words):
            out.append(e)
    return out


print(len(search()))
print("BENCH_SECONDS=%.6f" % median5(search), file=sys.stderr)
