#!/usr/bin/env python3
"""Writes the grid fixtures: rows.json (N rows of 12 properties, seeded) and,
with --aaa, a file whose descriptions are all 200 "a" (the glob-bomb input)."""
import json
import random
import sys

def rows(n, seed=7):
    rnd = random.Random(seed)
    words = ["repo", "main", "update", "package", "install", "remove", "agent", "server",
             "Repo", "MAIN", "task", "queue", "déjà", "cache", "sync", "zarn"]
    statuses = ["DONE", "ERROR", "RUNNING", "PENDING", "CANCELLED"]
    users = ["alice", "anna", "bob", "carol", "dave", "Albert", "eve", "arthur"]
    out = []
    for i in range(n):
        desc = " ".join(rnd.choice(words) for _ in range(rnd.randint(4, 14)))
        out.append({
            "id": i + 1,
            "description": desc,
            "install_status": rnd.choice(statuses),
            "created_by": rnd.choice(users),
            "progress": rnd.choice([rnd.randint(0, 100), round(rnd.uniform(0, 100), 1)]),
            "package": "pkg-%04d" % rnd.randint(0, 3000),
            "version": "%d.%d.%d" % (rnd.randint(0, 9), rnd.randint(0, 20), rnd.randint(0, 99)),
            "created_on": "2026-%02d-%02dT%02d:%02d:%02d" % (rnd.randint(1, 12), rnd.randint(1, 28),
                                                           rnd.randint(0, 23), rnd.randint(0, 59), rnd.randint(0, 59)),
            "size": rnd.randint(1000, 10**9),
            "host": "host-%03d.example.lan" % rnd.randint(0, 500),
            "summary": " ".join(rnd.choice(words) for _ in range(rnd.randint(6, 16))),
            "retries": rnd.randint(0, 5),
        })
    return out

def main():
    args = sys.argv[1:]
    if len(args) < 1:
        print("usage: make_rows.py OUT [N] [--aaa]", file=sys.stderr)
        return 2
    n = int(args[1]) if len(args) > 1 and args[1].isdigit() else 50000
    data = rows(n)
    if "--aaa" in args:
        data = [{"id": r["id"], "description": "a" * 200} for r in data]
    with open(args[0], "w", encoding="utf-8") as f:
        json.dump(data, f, ensure_ascii=False, separators=(",", ":"))
    return 0

if __name__ == "__main__":
    sys.exit(main())
