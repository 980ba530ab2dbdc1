#!/usr/bin/env python3
"""In-process yardstick of the self-service search: json.load of the fixture, then
the same rule as the program (prepared entries, sort by signature_date newest
first, every word of "fire fox" in name/description/editor/package/keywords,
ASCII case). Best of five, ms. Usage: yardstick_search.py FIXTURE.json"""
import json
import sys
import time


def best(step):
    b = None
    for _ in range(5):
        t0 = time.perf_counter()
        step()
        t = (time.perf_counter() - t0) * 1000
        b = t if b is None or t < b else b
    return b


path = sys.argv[1]
entries = None


def load():
    global entries
    with open(path) as f:
        entries = json.load(f)


print("python json.load              %8.1f ms" % best(load))
words = "fire fox".upper().split()


def search():
    s = sorted(entries, key=lambda e: e.get("signature_date", ""), reverse=True)
    out = []
    for e in s:
        hay = " ".join(str(e.get(k, "")) for k in ("name", "description", "editor", "package", "keywords")).upper()
        if all(w in hay for w in words):
            out.append(e)
    return out


print("python search+sort            %8.1f ms" % best(search))
